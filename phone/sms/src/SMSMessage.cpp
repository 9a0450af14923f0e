/*
 * SMSMessage keeps its fields in a heap-held Record and holds the body as a list of
 * SMSMessagePart. That list holds text parts and typed binary parts, such as ports and port data,
 * that are found by content type. text() joins the text parts and caches the result until the
 * parts change. effectiveCoding() picks GSM 7-bit or UCS-2, and the port accessors read and
 * rewrite a single ports part. CBSMessage holds plain values for one cell-broadcast page. The free
 * functions merge and check storage identifiers, and reassembleMessages() joins concatenated
 * records by the key from multipartKey().
 */
#include "SMSMessage.h"

#include "AtText.h"
#include "Convert.h"

#include "SMSGsmAlphabet.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

struct SMSMessage::Record {
    std::string serviceCenter;
    std::string recipient;
    std::string sender;
    boost::posix_time::ptime timestamp;  // not-a-date-time
    // 2880 minutes is two days.
    int validityMinutes = 2880;
    bool replyPath = false;
    bool statusReportRequested = false;
    bool forceSevenBit = false;
    int messageKind = 0;
    // -1 asks effectiveCoding() to choose the coding from the text.
    int coding = -1;
    SMSOctets header;
    std::vector<SMSMessagePart> parts;
    // Mutable so that the const text() can fill it; every method that changes the parts clears it.
    mutable std::string textCache;
    // -1 means no explicit scheme; encodeSubmit then uses 0xF5 for port-addressed messages.
    int dataCodingScheme = -1;
};

SMSMessage::SMSMessage() : d(std::make_unique<Record>()) {}
// Copies the whole Record, so copies share neither parts nor cache.
SMSMessage::SMSMessage(const SMSMessage& other) : d(std::make_unique<Record>(*other.d)) {}
SMSMessage& SMSMessage::operator=(const SMSMessage& other)
{
    if (this != &other) *d = *other.d;
    return *this;
}
// The moved-from object gets a fresh Record, so its accessors can still dereference d.
SMSMessage::SMSMessage(SMSMessage&& other) noexcept : d(std::move(other.d)) { other.d = std::make_unique<Record>(); }
SMSMessage& SMSMessage::operator=(SMSMessage&& other) noexcept
{
    // Swaps, so the source ends up holding this object's previous content.
    std::swap(d, other.d);
    return *this;
}
SMSMessage::~SMSMessage() = default;

const std::string& SMSMessage::serviceCenter() const { return d->serviceCenter; }
void SMSMessage::setServiceCenter(const std::string& v) { d->serviceCenter = v; }
const std::string& SMSMessage::recipient() const { return d->recipient; }
void SMSMessage::setRecipient(const std::string& v) { d->recipient = v; }
const std::string& SMSMessage::sender() const { return d->sender; }
void SMSMessage::setSender(const std::string& v) { d->sender = v; }
const boost::posix_time::ptime& SMSMessage::timestamp() const { return d->timestamp; }
void SMSMessage::setTimestamp(const boost::posix_time::ptime& v) { d->timestamp = v; }
int SMSMessage::validityMinutes() const { return d->validityMinutes; }
void SMSMessage::setValidityMinutes(int v) { d->validityMinutes = v; }
bool SMSMessage::replyPath() const { return d->replyPath; }
void SMSMessage::setReplyPath(bool v) { d->replyPath = v; }
bool SMSMessage::statusReportRequested() const { return d->statusReportRequested; }
void SMSMessage::setStatusReportRequested(bool v) { d->statusReportRequested = v; }
bool SMSMessage::forceSevenBit() const { return d->forceSevenBit; }
void SMSMessage::setForceSevenBit(bool v) { d->forceSevenBit = v; }
int SMSMessage::messageKind() const { return d->messageKind; }
void SMSMessage::setMessageKind(int v) { d->messageKind = v; }
int SMSMessage::coding() const { return d->coding; }
void SMSMessage::setCoding(int v) { d->coding = v; }
const SMSOctets& SMSMessage::userDataHeader() const { return d->header; }
void SMSMessage::setUserDataHeader(const SMSOctets& v) { d->header = v; }
const std::vector<SMSMessagePart>& SMSMessage::parts() const { return d->parts; }
int SMSMessage::dataCodingScheme() const { return d->dataCodingScheme; }
void SMSMessage::setDataCodingScheme(int v) { d->dataCodingScheme = v; }

// The length is rounded down to whole 16-bit units. Each 0x0000 unit ends a run: the runs are
// converted separately with CConvert::StringGBFromUnicode and joined by '\0'. For example, 00 41
// 00 00 00 42 gives the conversion of the first unit, then '\0', then the conversion of the last
// unit.
std::string smsTextFromUcs2(const std::uint8_t* octets, std::size_t length)
{
    length &= ~std::size_t(1);
    std::string text;
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; i += 2) {
        if (octets[i] != 0 || octets[i + 1] != 0) continue;
        text += CConvert::StringGBFromUnicode(octets + start, i - start);
        text += '\0';
        start = i + 2;
    }
    text += CConvert::StringGBFromUnicode(octets + start, length - start);
    return text;
}

std::string SMSMessage::text() const
{
    const auto& parts = d->parts;
    if (parts.empty()) return {};
    // A lone text part is returned directly, without using the cache.
    if (parts.size() == 1 && parts.front().isText()) return parts.front().text();
    // An empty cache means it must be rebuilt, so text parts that join to nothing are re-joined on
    // every call.
    if (d->textCache.empty()) {
        // Neighbouring parts read from UCS-2 are joined before they are
        // converted: a character may have been split between them.
        SMSOctets run;
        auto flush = [&] {
            if (!run.empty()) d->textCache += smsTextFromUcs2(run.data(), run.size());
            run.clear();
        };
        for (const SMSMessagePart& p : parts) {
            if (!p.isText()) continue;
            if (!p.ucs2().empty()) {
                run.insert(run.end(), p.ucs2().begin(), p.ucs2().end());
                continue;
            }
            // A text part without UCS-2 octets ends the run, so raw octets are never joined across
            // it.
            flush();
            d->textCache += p.text();
        }
        flush();
    }
    return d->textCache;
}

// Replaces every part, binary ones included, with a single text part.
void SMSMessage::setText(const std::string& text)
{
    d->parts.clear();
    d->textCache.clear();
    d->parts.emplace_back(text);
}

namespace {
// Detects the placeholder left by setText("") so that addPart and addParts replace it instead of
// keeping it in front.
bool isLoneEmptyText(const std::vector<SMSMessagePart>& parts)
{
    return parts.size() == 1 && parts.front().isText() && parts.front().text().empty();
}
}  // namespace

void SMSMessage::addPart(const SMSMessagePart& part)
{
    if (isLoneEmptyText(d->parts)) d->parts.clear();
    d->parts.push_back(part);
    d->textCache.clear();
}

void SMSMessage::addParts(const std::vector<SMSMessagePart>& parts)
{
    if (isLoneEmptyText(d->parts)) d->parts.clear();
    d->parts.insert(d->parts.end(), parts.begin(), parts.end());
    d->textCache.clear();
}

void SMSMessage::removeParts(const std::string& contentType)
{
    auto& parts = d->parts;
    // Only non-text parts can match; text parts are never removed by content type.
    parts.erase(std::remove_if(parts.begin(), parts.end(),
                               [&](const SMSMessagePart& p) { return !p.isText() && p.contentType() == contentType; }),
                parts.end());
    d->textCache.clear();
}

void SMSMessage::clearParts()
{
    d->parts.clear();
    d->textCache.clear();
}

int SMSMessage::effectiveCoding() const
{
    const std::string t = text();
    int coding = d->coding;
    // With no text, or with 7-bit forced, the default is GSM 7-bit; otherwise it is UCS-2.
    if (coding == -1) coding = (t.empty() || d->forceSevenBit) ? Gsm7 : Ucs2;
    // 7-bit text loses what the alphabet cannot hold: such text goes as UCS-2.
    if (coding == Gsm7 && !gsm7::canEncode(t)) coding = Ucs2;
    return coding;
}

namespace {
const SMSMessagePart* findPart(const std::vector<SMSMessagePart>& parts, const char* type)
{
    for (const SMSMessagePart& p : parts)
        if (!p.isText() && p.contentType() == type) return &p;
    return nullptr;
}
}  // namespace

int SMSMessage::destinationPort() const
{
    const SMSMessagePart* p = findPart(d->parts, smspart::kPorts);
    if (!p) return -1;
    const SMSOctets& o = p->data();
    // Four octets are 16-bit ports in the order destination high, destination low, source high,
    // source low; two octets are 8-bit destination and source. For example, 23 F4 00 00 gives
    // destination 9204.
    if (o.size() == 4) return o[0] * 256 + o[1];
    if (o.size() == 2) return o[0];
    return -1;
}

int SMSMessage::sourcePort() const
{
    const SMSMessagePart* p = findPart(d->parts, smspart::kPorts);
    if (!p) return -1;
    const SMSOctets& o = p->data();
    if (o.size() == 4) return o[2] * 256 + o[3];
    if (o.size() == 2) return o[1];
    return -1;
}

void SMSMessage::setDestinationPort(int port)
{
    const bool had = findPart(d->parts, smspart::kPorts) != nullptr;
    // Keeps the current source port; a ports part of another size reads as -1 and is clamped to 0.
    const int source = had ? std::max(sourcePort(), 0) : 0;
    removeParts(smspart::kPorts);
    // Always rewritten in the four-octet form, with the port masked to 16 bits.
    addPart(SMSMessagePart(
        smspart::kPorts,
        SMSOctets{static_cast<std::uint8_t>((port >> 8) & 0xFF), static_cast<std::uint8_t>(port & 0xFF),
                  static_cast<std::uint8_t>((source >> 8) & 0xFF), static_cast<std::uint8_t>(source & 0xFF)}));
}

void SMSMessage::setSourcePort(int port)
{
    const bool had = findPart(d->parts, smspart::kPorts) != nullptr;
    const int dest = had ? std::max(destinationPort(), 0) : 0;
    removeParts(smspart::kPorts);
    addPart(SMSMessagePart(
        smspart::kPorts,
        SMSOctets{static_cast<std::uint8_t>((dest >> 8) & 0xFF), static_cast<std::uint8_t>(dest & 0xFF),
                  static_cast<std::uint8_t>((port >> 8) & 0xFF), static_cast<std::uint8_t>(port & 0xFF)}));
}

SMSOctets SMSMessage::applicationData() const
{
    SMSOctets out;
    // Every port-data part is concatenated in list order.
    for (const SMSMessagePart& p : d->parts)
        if (!p.isText() && p.contentType() == smspart::kPortData)
            out.insert(out.end(), p.data().begin(), p.data().end());
    return out;
}

void SMSMessage::setApplicationData(const SMSOctets& data)
{
    removeParts(smspart::kPortData);
    addPart(SMSMessagePart(smspart::kPortData, data));
}

// Walks the user-data header as id, length and data elements. Id 0 carries an 8-bit reference and
// id 8 a 16-bit one, each followed by total and number. For example, header 00 03 2A 03 02 from
// sender "+123" gives key "+123&42", part 2 and total 3.
bool SMSMessage::multipartKey(std::string& key, int& part, int& total) const
{
    const SMSOctets& h = d->header;
    std::size_t pos = 0;
    // pos only advances after the bounds check below, so it never passes h.size() and the unsigned
    // subtraction cannot wrap.
    while (h.size() - pos >= 2) {
        const int id = h[pos];
        const std::size_t len = h[pos + 1];
        // An element that runs past the header ends the walk.
        if (pos + 2 + len > h.size()) break;
        const std::uint8_t* data = h.data() + pos + 2;
        int ref = -1, tot = 0, num = 0;
        if (id == 0 && len >= 3) {
            ref = data[0];
            tot = data[1];
            num = data[2];
        } else if (id == 8 && len >= 4) {
            ref = data[0] * 256 + data[1];
            tot = data[2];
            num = data[3];
        }
        // An element whose number is zero or above its total is skipped, and the search goes on to
        // the next element.
        if (ref >= 0 && tot != 0 && num != 0 && num <= tot) {
            key = d->sender + "&" + std::to_string(ref);
            part = num;
            total = tot;
            return true;
        }
        pos += 2 + len;
    }
    return false;
}

// ---------------------------------------------------------------- CBSMessage

struct CBSMessage::Record {
    int messageCode = 0;
    int geographicalScope = 0;
    int updateNumber = 0;
    int channel = 0;
    int language = 1;
    int totalPages = 1;
    int page = 1;
    std::string text;
    // The defaulted comparison compares every field memberwise.
    bool operator==(const Record&) const = default;
};

CBSMessage::CBSMessage() : d(std::make_unique<Record>()) {}
CBSMessage::CBSMessage(const CBSMessage& other) : d(std::make_unique<Record>(*other.d)) {}
CBSMessage& CBSMessage::operator=(const CBSMessage& other)
{
    if (this != &other) *d = *other.d;
    return *this;
}
CBSMessage::~CBSMessage() = default;

int CBSMessage::messageCode() const { return d->messageCode; }
void CBSMessage::setMessageCode(int v) { d->messageCode = v; }
int CBSMessage::geographicalScope() const { return d->geographicalScope; }
void CBSMessage::setGeographicalScope(int v) { d->geographicalScope = v; }
int CBSMessage::updateNumber() const { return d->updateNumber; }
void CBSMessage::setUpdateNumber(int v) { d->updateNumber = v; }
int CBSMessage::channel() const { return d->channel; }
void CBSMessage::setChannel(int v) { d->channel = v; }
int CBSMessage::language() const { return d->language; }
void CBSMessage::setLanguage(int v) { d->language = v; }
int CBSMessage::totalPages() const { return d->totalPages; }
void CBSMessage::setTotalPages(int v) { d->totalPages = v; }
int CBSMessage::page() const { return d->page; }
void CBSMessage::setPage(int v) { d->page = v; }
const std::string& CBSMessage::text() const { return d->text; }
void CBSMessage::setText(const std::string& v) { d->text = v; }
bool CBSMessage::operator==(const CBSMessage& other) const { return *d == *other.d; }

// ---------------------------------------------------------------- identifiers

void mergeIdentifier(std::string& accumulated, const std::string& further)
{
    // further must be longer than its three-character prefix and contain ':'. Otherwise it is
    // ignored.
    if (further.size() <= 3 || further.find(':') == std::string::npos) return;
    // An accumulated value that is only a prefix, as reassembleMessages() starts with, is replaced
    // outright.
    if (accumulated.size() <= 3) {
        accumulated = further;
        return;
    }
    const std::string prefix = further.substr(0, 3);
    const std::size_t p = accumulated.find(prefix);
    if (p == std::string::npos) {
        accumulated += ";" + further;
        return;
    }
    // Puts further's numbers right after the matching prefix. For example, "SM:3" merged with
    // "SM:5" becomes "SM:5,3", while "ME:7" would be appended as "SM:3;ME:7".
    accumulated.insert(p + 3, further.substr(3) + ",");
}

bool isValidMessageId(const std::string& id)
{
    if (id.empty()) return false;
    std::size_t pos = 0;
    while (true) {
        // Each group starts with two letters, as judged by attext::isAlpha, followed by ':'.
        if (pos + 3 > id.size() || !attext::isAlpha(id[pos]) || !attext::isAlpha(id[pos + 1]) || id[pos + 2] != ':')
            return false;
        pos += 3;
        while (true) {
            const std::size_t start = pos;
            while (pos < id.size() && id[pos] >= '0' && id[pos] <= '9') ++pos;
            // Each number has one to nine digits, so "SM:1,,2" is rejected.
            if (pos == start || pos - start > 9) return false;
            if (pos < id.size() && id[pos] == ',') {
                ++pos;
                continue;
            }
            break;
        }
        if (pos == id.size()) return true;
        // After ';' another full group must follow, so a trailing ';' is rejected.
        if (id[pos] != ';') return false;
        ++pos;
    }
}

// ---------------------------------------------------------------- reassembly

namespace {

struct Group {
    // The map is keyed by part number, so iteration runs in part order and a duplicate number
    // fails to emplace.
    std::map<int, SMSMessageRecord*> parts;  // by part number
};

// Records are raw owned pointers; reassembly deletes those it merges or drops.
void destroy(SMSMessageRecord* r) { delete r; }

}  // namespace

// On return, records holds the surviving records plus newly allocated merged ones. Deleted
// port-addressed messages have their identifiers appended to toDelete. The result is true when any
// group is incomplete or any part number repeats.
bool reassembleMessages(std::vector<SMSMessageRecord*>& records, std::vector<std::string>& toDelete)
{
    // Groups by key text, then total: parts that disagree on the total are not
    // one message.
    std::map<std::pair<std::string, int>, Group> groups;
    std::vector<SMSMessageRecord*> singles;
    bool incomplete = false;

    for (SMSMessageRecord* r : records) {
        // Null entries are dropped from the result.
        if (!r) continue;
        std::string key;
        int number = 0, total = 0;
        if (r->message.multipartKey(key, number, total)) {
            Group& g = groups[{key, total}];
            if (g.parts.emplace(number, r).second) continue;
            // A second part with the same number is kept as a record of its own.
            r->info.incomplete = true;
            r->info.partsReceived = std::to_string(number) + ";" + key + "," + std::to_string(total);
            singles.push_back(r);
            incomplete = true;
            continue;
        }
        // A single port-addressed record is deleted and its identifier queued, never kept.
        if (r->message.destinationPort() != -1) {
            toDelete.push_back(r->info.identifier);
            destroy(r);
            continue;
        }
        singles.push_back(r);
    }

    std::vector<SMSMessageRecord*> result = std::move(singles);
    for (auto& [gk, g] : groups) {
        const int total = gk.second;
        // Complete only with exactly the numbers 1..total (the map is keyed by
        // number and every number is at most the total).
        const bool complete = static_cast<int>(g.parts.size()) == total;
        if (complete) {
            SMSMessageRecord* first = g.parts.begin()->second;
            // Starts as a copy of the lowest-numbered part. Its text and header are then cleared,
            // so it no longer reads as a fragment. The empty text left by setText is then replaced
            // by addParts.
            auto* merged = new SMSMessageRecord{first->message, first->info};
            merged->info.unread = false;
            merged->message.setText(std::string());
            merged->message.setUserDataHeader({});
            // Starts from the bare prefix, which the first mergeIdentifier call replaces. Parts
            // "SM:4" and then "SM:5" end as "SM:5,4".
            std::string id = first->info.identifier.substr(0, 3);
            for (auto& [number, part] : g.parts) {
                mergeIdentifier(id, part->info.identifier);
                if (part->info.unread) merged->info.unread = true;
                if (part->info.damaged) merged->info.damaged = true;
                merged->message.addParts(part->message.parts());
                // Each fragment is deleted as soon as its parts have been copied into merged.
                destroy(part);
            }
            merged->info.identifier = id;
            // A complete port-addressed message is deleted and queued under its merged identifier.
            if (merged->message.destinationPort() != -1) {
                toDelete.push_back(id);
                destroy(merged);
            } else {
                result.push_back(merged);
            }
            continue;
        }
        // Incomplete: every part stays (port-addressed ones too, on the card
        // and in the list) until the rest arrives.
        incomplete = true;
        for (auto& [number, part] : g.parts) {
            part->info.incomplete = true;
            // Takes the form "number;key,total", for example "2;+123&42,3".
            part->info.partsReceived = std::to_string(number) + ";" + gk.first + "," + std::to_string(total);
            result.push_back(part);
        }
    }
    // Singles come first, then groups in key order.
    records = std::move(result);
    return incomplete;
}
