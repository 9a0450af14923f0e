/*
 * Parses modem AT answers into QoS records and a service-mapping index, builds the request that
 * configures a dial from the operation profiles and an optional USIM QoS record, and shortens and
 * maps state texts for display. Parsing runs in three steps: LineWithPrefix picks the answer line,
 * SplitFields cuts it into quoted or numeric fields, and FillRecord places those fields into value
 * slots, texts and tail numbers. No helper keeps state. Each returns a fresh value, or nullopt
 * when a required part is missing.
 */
#include "DialLogic.h"

#include "RasStates.h"

#include <algorithm>
#include <climits>

namespace dialup {
namespace {

// One field of an answer line. text holds the content without quotes; number and value are set
// only for an unquoted run of up to ten digits that fits in an int.
struct Field {
    bool quoted = false;
    bool number = false;
    long long value = 0;
    std::string text;
};

// The first line that begins with prefix, without the prefix; nullopt when none.
std::optional<std::string> LineWithPrefix(const std::string& answer, std::string_view prefix)
{
    // Lines are split on LF, and leading CR and spaces and trailing CR are dropped before
    // comparing, so CRLF answers and indented lines still match. The loop runs while pos <= size
    // so that a last line without LF is still checked.
    std::size_t pos = 0;
    while (pos <= answer.size()) {
        std::size_t end = answer.find('\n', pos);
        if (end == std::string::npos) end = answer.size();
        std::string_view line(answer.data() + pos, end - pos);
        while (!line.empty() && (line.front() == '\r' || line.front() == ' ')) line.remove_prefix(1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
        pos = end + 1;
    }
    return std::nullopt;
}

// Comma-separated fields; a quoted field may hold commas.
std::vector<Field> SplitFields(std::string_view line)
{
    std::vector<Field> out;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && line[i] == ' ') ++i;
        Field f;
        // A quoted field keeps everything up to the closing quote, commas included; anything
        // between that quote and the next comma is skipped.
        if (i < line.size() && line[i] == '"') {
            f.quoted = true;
            ++i;
            while (i < line.size() && line[i] != '"') f.text += line[i++];
            if (i < line.size()) ++i;
            while (i < line.size() && line[i] != ',') ++i;
        } else {
            std::size_t start = i;
            while (i < line.size() && line[i] != ',') ++i;
            std::string_view raw = line.substr(start, i - start);
            while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
            f.text = std::string(raw);
            // At most ten digits cannot overflow the long long sum, and the INT_MAX test keeps,
            // for example, 4294967295 as text only.
            if (!raw.empty() && raw.size() <= 10) {
                bool digits = true;
                long long v = 0;
                for (char c : raw) {
                    if (c < '0' || c > '9') {
                        digits = false;
                        break;
                    }
                    v = v * 10 + (c - '0');
                }
                if (digits && v <= INT_MAX) {
                    f.number = true;
                    f.value = v;
                }
            }
        }
        out.push_back(std::move(f));
        // The loop ends only at the line's end. So an empty line gives one empty field, and a
        // trailing comma gives a final empty field: "1," yields two fields.
        if (i >= line.size()) break;
        ++i;  // the comma
    }
    return out;
}

// Numbers fill values from firstSlot through slot 7, then two texts and three tail numbers follow,
// with k running over the fields throughout. A missing or non-numeric field past slot 3 leaves its
// slot untouched, and slots below firstSlot are not set here. E.g. fields 3,64,384 with firstSlot
// 1 set slots 1 to 3 and leave the rest at their defaults.
std::optional<TQosRecord> FillRecord(const std::vector<Field>& fields, int firstSlot)
{
    TQosRecord r;
    std::size_t k = 0;
    for (int slot = firstSlot; slot < 8; ++slot, ++k) {
        if (k < fields.size() && fields[k].number)
            r.values[slot] = static_cast<int>(fields[k].value);
        else if (slot <= 3)
            return std::nullopt;  // the class and the rates are required
    }
    // A value above 4 in slot 1 rejects the whole record.
    if (r.values[1] > 4) return std::nullopt;
    for (int t = 0; t < 2; ++t, ++k)
        if (k < fields.size()) r.texts[t] = fields[k].text;
    for (int t = 0; t < 3; ++t, ++k)
        if (k < fields.size() && fields[k].number) r.tail[t] = static_cast<int>(fields[k].value);
    return r;
}

int Utf8Length(unsigned char lead)
{
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

// Tech type 3 selects profile mode 1; every other value selects mode 0.
int ProfileModeForTech(int techType) { return techType == 3 ? 1 : 0; }

// The first entry with the wanted mode and a non-zero priority wins. With none, a
// default-constructed config is returned.
LumoConfig::TOperationConfig FindOperationConfig(const std::vector<LumoConfig::TOperationConfig>& list, int mode)
{
    for (const auto& p : list)
        if (p.mode == mode && p.priority) return p;
    return {};
}

std::optional<TQosRecord> ParseUsimQos(const std::string& answer)
{
    auto line = LineWithPrefix(answer, "^DTQOS: ");
    if (!line) return std::nullopt;
    return FillRecord(SplitFields(*line), 1);
}

std::optional<TQosRecord> Parse3GServiceQuality(const std::string& answer)
{
    auto line = LineWithPrefix(answer, "+CGEQREQ: ");
    if (!line) return std::nullopt;
    auto fields = SplitFields(*line);
    if (fields.empty() || !fields[0].number) return std::nullopt;
    return FillRecord(fields, 0);
}

// Each ^DSML line holds a type and an index. A line of type 2 decides at once; otherwise the index
// of the last valid line is used, and an index of 0 counts as none. E.g. "1,4" then "3,0" give
// nullopt, while "1,4" then "2,0" give 0.
std::optional<int> UsimQosIndexFromServiceMapping(const std::string& answer)
{
    std::optional<int> last;
    std::size_t pos = 0;
    while (pos < answer.size()) {
        std::size_t end = answer.find('\n', pos);
        if (end == std::string::npos) end = answer.size();
        std::string line = answer.substr(pos, end - pos);
        pos = end + 1;
        auto body = LineWithPrefix(line, "^DSML: ");
        if (!body) continue;
        auto fields = SplitFields(*body);
        if (fields.size() < 2 || !fields[0].number || !fields[1].number) continue;
        int type = static_cast<int>(fields[0].value);
        int index = static_cast<int>(fields[1].value);
        if (type == 2) return index;
        last = index;
    }
    if (last && *last != 0) return last;
    return std::nullopt;
}

ConfigureRequest BuildConfigureRequest(const std::vector<LumoConfig::TOperationConfig>& list, int techType,
                                       const TQosRecord* usimQos)
{
    // The APN always comes from the profile, even when the USIM record supplies the class and the
    // rates.
    const LumoConfig::TOperationConfig profile = FindOperationConfig(list, ProfileModeForTech(techType));
    ConfigureRequest r;
    r.apn = profile.apn;
    r.profileMode = ProfileModeForTech(techType);
    // This is the same test FindOperationConfig uses, so it is false exactly when profile is the
    // default value.
    r.profileFound =
        std::any_of(list.begin(), list.end(), [&r](const auto& p) { return p.mode == r.profileMode && p.priority; });
    if (usimQos) {
        r.fromUsim = true;
        r.trafficClass = usimQos->TrafficClass();
        r.upRate = usimQos->UpRate();
        r.downRate = usimQos->DownRate();
    } else {
        r.trafficClass = profile.serviceType;
        r.upRate = profile.upRate;
        r.downRate = profile.downRate;
    }
    return r;
}

// Single-byte characters weigh 1 and multi-byte ones weigh 2. Text wider than 20 is cut at a whole
// character and gets an ellipsis: 12 three-byte characters weigh 24, so 10 are kept (width 20) and
// the ellipsis follows.
std::string CutStateText(const std::string& text)
{
    int width = 0;
    for (std::size_t i = 0; i < text.size();) {
        int len = Utf8Length(static_cast<unsigned char>(text[i]));
        width += len == 1 ? 1 : 2;
        i += len;
    }
    if (width <= 20) return text;
    std::string out;
    width = 0;
    for (std::size_t i = 0; i < text.size();) {
        int len = Utf8Length(static_cast<unsigned char>(text[i]));
        int w = len == 1 ? 1 : 2;
        // A sequence that runs past the end of the string stops the copy, so no partial character
        // is emitted.
        if (width + w > 20 || i + len > text.size()) break;
        out.append(text, i, len);
        width += w;
        i += len;
    }
    return out + "……";
}

unsigned StateTextId(unsigned state)
{
    switch (state) {
    case ras::kStateOpenPort: return 2705;
    case ras::kStatePortOpened: return 2706;
    case ras::kStateConnectDevice: return 2707;
    case ras::kStateDeviceConnected: return 2708;
    case ras::kStateAuthenticate: return 2709;
    case ras::kStateAuthenticated: return 2710;
    case ras::kStateConnected: return 2711;
    case ras::kStateDisconnected: return 2704;
    default: return 0;
    }
}

}  // namespace dialup
