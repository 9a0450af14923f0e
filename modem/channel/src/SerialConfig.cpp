/*
 * Parses and writes the serial.cfg text, whose words are separated by white space. A multi file
 * holds the word multi, a record count and records of device, rate, flag and channel name. A
 * single file holds single and one record of device, rate and flag, followed by two words that are
 * not read. parseSerialConfig first rejects oversized text or any overlong word, then reads
 * records through WordReader and readRecord, returning either a config or an error message. A
 * malformed trailing record adds a warning instead.
 */
#include "SerialConfig.h"

#include "AtText.h"

#include <charconv>
#include <climits>

namespace {

using attext::isSpace;

// Walks the text one word at a time and counts words from 1 so error messages can name the bad
// one. The returned views point into the caller's text, which must outlive them.
class WordReader {
public:
    explicit WordReader(std::string_view text) : text_(text) {}

    // Next word; false at the end of the text.
    bool next(std::string_view& word)
    {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
        // Trailing white space is consumed here, so only a real word returns true.
        if (pos_ >= text_.size()) return false;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !isSpace(text_[pos_])) ++pos_;
        word = text_.substr(start, pos_ - start);
        ++index_;
        return true;
    }
    int index() const { return index_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int index_ = 0;
};

// Allows one leading plus, then requires from_chars to consume the whole rest of the word. For
// example, +115200 gives 115200, while 12ab, a lone + and out-of-range values fail.
bool parseInt(std::string_view word, int& value)
{
    if (word.empty()) return false;
    const char* first = word.data();
    const char* last = word.data() + word.size();
    if (*first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && ptr == last && first != last;
}

// Makes a word printable for an error message: at most 40 characters, with control characters and
// DEL shown as ? and ... marking a cut.
std::string quoteWord(std::string_view word)
{
    std::string out = "\"";
    for (char c : word.substr(0, 40)) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    if (word.size() > 40) out += "...";
    return out + "\"";
}

// Reads one record; with `withName` the fourth word is the channel name.
// Returns an empty text on success, else why it failed.
std::string readRecord(WordReader& reader, bool withName, SerialConfigRecord& record)
{
    std::string_view word;
    // parseSerialConfig compares against this exact text to tell a file that simply ended from a
    // broken record.
    if (!reader.next(word)) return "missing device";
    record.device = std::string(word);
    if (!reader.next(word)) return "missing rate after device " + quoteWord(record.device);
    // The rate must be a positive integer; the flag below may be any integer, zero and negatives
    // included.
    if (!parseInt(word, record.rate) || record.rate <= 0) return "bad rate " + quoteWord(word);
    if (!reader.next(word)) return "missing flag";
    if (!parseInt(word, record.flag)) return "bad flag " + quoteWord(word);
    if (withName) {
        if (!reader.next(word)) return "missing channel name";
        record.name = std::string(word);
    }
    return {};
}

}  // namespace

bool isSimDevice(std::string_view device) { return device.substr(0, 4) == kSimDevicePrefix; }

SerialConfigParseResult parseSerialConfig(std::string_view text)
{
    SerialConfigParseResult result;
    if (text.size() > kMaxSerialConfigSize) {
        result.error = "serial.cfg: file too large (" + std::to_string(text.size()) + " bytes)";
        return result;
    }
    {
        // A first pass checks every word's length before any record is built. An overlong word is
        // therefore reported by its position even if it lies past the records that would be read.
        WordReader scan(text);
        std::string_view word;
        while (scan.next(word)) {
            if (word.size() > kMaxSerialConfigWord) {
                result.error = "serial.cfg: word " + std::to_string(scan.index()) + " is too long";
                return result;
            }
        }
    }

    WordReader reader(text);
    std::string_view word;
    if (!reader.next(word)) {
        result.error = "serial.cfg: empty file";
        return result;
    }
    SerialConfig& config = result.config;
    if (word == "multi") {
        config.layout = SerialConfig::Layout::Multi;
        if (!reader.next(word)) {
            result.error = "serial.cfg: missing record count after \"multi\"";
            return result;
        }
        // A count of 0 is accepted, but the first record is still required.
        if (!parseInt(word, config.count) || config.count < 0) {
            result.error = "serial.cfg: bad record count " + quoteWord(word);
            return result;
        }
        SerialConfigRecord first;
        if (std::string why = readRecord(reader, true, first); !why.empty()) {
            result.error = "serial.cfg: first record: " + why;
            return result;
        }
        config.records.push_back(std::move(first));
        // Reads records 2 to count. Words beyond count records are ignored. With count 2 and one
        // record, the second read ends at "missing device" and no warning is set.
        for (int i = 1; i < config.count; ++i) {
            SerialConfigRecord record;
            std::string why = readRecord(reader, true, record);
            if (!why.empty()) {
                // The end of the file before `count` records is normal for
                // the writer's own file; anything else is worth a remark.
                if (why != "missing device")
                    config.warning = "serial.cfg: record " + std::to_string(i + 1) + ": " + why;
                // A broken later record only stops reading; the records so far are kept and the
                // parse still succeeds.
                break;
            }
            config.records.push_back(std::move(record));
        }
        result.ok = true;
        return result;
    }
    if (word == "single") {
        config.layout = SerialConfig::Layout::Single;
        // The count is fixed at 1 for this layout, whatever the file holds.
        config.count = 1;
        SerialConfigRecord record;
        if (std::string why = readRecord(reader, false, record); !why.empty()) {
            result.error = "serial.cfg: single record: " + why;
            return result;
        }
        // A frame-size number and a flag follow; they are not used.
        config.records.push_back(std::move(record));
        result.ok = true;
        return result;
    }
    // Any first word other than multi or single is an error.
    result.error = "serial.cfg: unknown layout " + quoteWord(word) + " (expected \"multi\" or \"single\")";
    return result;
}

// Builds the default multi layout from discovered ports: the first becomes primary at 115200 with
// flag 1, the second becomes secondary at 38400 with flag 0. The count stays 2 however many ports
// are given, and the parser accepts a file that ends early.
std::string formatSerialConfig(const std::vector<std::string>& ports)
{
    SerialConfig config;
    config.layout = SerialConfig::Layout::Multi;
    config.count = 2;
    if (!ports.empty()) config.records.push_back({ports[0], 115200, 1, "primary"});
    if (ports.size() > 1) config.records.push_back({ports[1], 38400, 0, "secondary"});
    return formatSerialConfig(config);
}

std::string formatSerialConfig(const SerialConfig& config)
{
    std::string out;
    if (config.layout == SerialConfig::Layout::Single) {
        out = "single\n";
        if (!config.records.empty()) {
            const SerialConfigRecord& r = config.records.front();
            // The 31 and 0 are the two trailing words the single parser leaves unread.
            out += r.device + "\n" + std::to_string(r.rate) + "\n" + std::to_string(r.flag) + "\n31\n0\n";
        }
        return out;
    }
    // The count written is config.count, not the number of records that follow.
    out = "multi\n" + std::to_string(config.count) + "\n";
    for (const SerialConfigRecord& r : config.records)
        out += r.device + "\n" + std::to_string(r.rate) + "\n" + std::to_string(r.flag) + "\n" + r.name + "\n";
    return out;
}
