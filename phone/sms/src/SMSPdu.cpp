/*
 * Encodes SMS-SUBMIT PDUs from an SMSMessage and decodes received PDUs and cell-broadcast pages,
 * all through SMSPduBuffer. That buffer is fixed in size, with a cursor cur_, a data end end_ and
 * a failed_ flag that put, get and fail set in place of throwing. Callers load bytes with fromHex
 * or setOctets, then call decodeMessage or decodeCellBroadcast; encodeSubmit rebuilds the buffer,
 * and toHex reads it out. Decoding reads fields in PDU order: service-centre address, first octet,
 * addresses, protocol identifier, coding scheme, timestamp or validity, then user data. Header
 * elements in the user data become message parts through unpackHeaderParts.
 */
#include "SMSPdu.h"

#include "Convert.h"
#include "SMSGsmAlphabet.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>

namespace {

// Maps semi-octet values 0..14 to characters, with digitValue as the inverse; the filler value
// 0x0F is never looked up.
constexpr char kDigits[] = "0123456789*#abc";
constexpr std::size_t kMaxUserData = 140;
// 140 octets of user data hold 160 septets, since 140 × 8 / 7 = 160.
constexpr std::size_t kMaxSeptets = 160;

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int digitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    switch (c) {
    case '*': return 10;
    case '#': return 11;
    case 'a':
    case 'A': return 12;
    case 'b':
    case 'B': return 13;
    case 'c':
    case 'C': return 14;
    default: return -1;
    }
}

// Septets j (from the start of the user data) live at bit 7j.
void packSeptets(std::uint8_t* ud, std::size_t firstSeptet, const std::vector<std::uint8_t>& septets)
{
    for (std::size_t i = 0; i < septets.size(); ++i) {
        const std::size_t bit = 7 * (firstSeptet + i);
        const std::size_t octet = bit / 8, shift = bit % 8;
        const unsigned v = septets[i] & 0x7F;
        ud[octet] = static_cast<std::uint8_t>(ud[octet] | (v << shift));
        if (shift > 1) ud[octet + 1] = static_cast<std::uint8_t>(ud[octet + 1] | (v >> (8 - shift)));
    }
}

std::uint8_t septetAt(const std::uint8_t* ud, std::size_t octets, std::size_t j)
{
    const std::size_t bit = 7 * j;
    const std::size_t octet = bit / 8, shift = bit % 8;
    unsigned v = ud[octet] >> shift;
    // The second octet is read only when it lies within octets; the first octet is taken to be in
    // range.
    if (shift > 1 && octet + 1 < octets) v |= static_cast<unsigned>(ud[octet + 1]) << (8 - shift);
    return static_cast<std::uint8_t>(v & 0x7F);
}

// Header octets, length octet included, rounded up to whole septets; for example, k = 6 gives 48
// bits and so 7 septets, with one fill bit.
std::size_t headerSeptets(std::size_t k) { return (8 * k + 6) / 7; }

bool validDate(int y, int mo, int d, int h, int mi, int s)
{
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] || h > 23 || mi > 59 || s > 59) return false;
    // The year matters only for 29 February.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return !(mo == 2 && d == 29 && !leap);
}

}  // namespace

// ---------------------------------------------------------------- buffer basics

void SMSPduBuffer::put(std::uint8_t v)
{
    // Writes past the end are dropped and flagged; end_ is not moved here.
    if (cur_ >= kSize) {
        failed_ = true;
        return;
    }
    buf_[cur_++] = v;
}

std::uint8_t SMSPduBuffer::get()
{
    // Past the data it returns 0 and flags failure, so a caller can read a whole field and check
    // failed_ once.
    if (cur_ >= end_) {
        failed_ = true;
        return 0;
    }
    return buf_[cur_++];
}

void SMSPduBuffer::fail()
{
    failed_ = true;
    // Also moves the cursor to the end, so left() is 0 and later reads fail too.
    cur_ = end_;
}

void SMSPduBuffer::setOctets(const SMSOctets& octets)
{
    buf_.fill(0);
    const std::size_t n = std::min(octets.size(), kSize);
    std::copy_n(octets.begin(), n, buf_.begin());
    end_ = n;
    cur_ = 0;
    failed_ = false;
}

std::string SMSPduBuffer::toHex() const
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(end_ * 2);
    for (std::size_t i = 0; i < end_; ++i) {
        out += kHex[buf_[i] >> 4];
        out += kHex[buf_[i] & 0x0F];
    }
    return out;
}

std::size_t SMSPduBuffer::serviceCentreFieldLength() const
{
    // The first octet is the service-centre length in octets, and one more counts that octet
    // itself; 07 gives 8.
    return end_ == 0 ? 0 : static_cast<std::size_t>(buf_[0]) + 1;
}

void SMSPduBuffer::fromHex(std::string_view hex)
{
    // Stops at the first non-hex pair or a lone trailing character and keeps what came before;
    // "07A1Z" gives two octets.
    buf_.fill(0);
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < hex.size() && n < kSize; i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        buf_[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    end_ = n;
    cur_ = 0;
    failed_ = false;
}

// ---------------------------------------------------------------- addresses

void SMSPduBuffer::writeAddress(const std::string& number, bool serviceCentre)
{
    std::vector<int> digits;
    bool international = false;
    // Looks at no more than 60 characters. Characters that are not digits are skipped, and a '+'
    // anywhere marks the number international.
    const std::size_t n = std::min<std::size_t>(number.size(), 60);
    for (std::size_t i = 0; i < n; ++i) {
        if (number[i] == '+') international = true;
        const int v = digitValue(number[i]);
        if (v >= 0) digits.push_back(v);
    }
    if (digits.empty()) {
        put(0x00);
        // An address field always carries its type octet; only the empty
        // service-centre field is the single length octet.
        if (!serviceCentre) put(0x81);
        return;
    }
    const std::size_t count = digits.size();
    // The service-centre length counts octets, type octet included; an address length counts
    // digits. Seven digits give 5 for a service centre and 7 for an address.
    put(static_cast<std::uint8_t>(serviceCentre ? (count + 1) / 2 + 1 : count));
    put(international ? 0x91 : 0x81);
    for (std::size_t i = 0; i < count; i += 2) {
        const int lo = digits[i];
        // The first digit goes in the low nibble and an odd count is padded with 0xF, so "12345"
        // becomes 21 43 F5.
        const int hi = i + 1 < count ? digits[i + 1] : 0x0F;
        put(static_cast<std::uint8_t>(lo | (hi << 4)));
    }
}

std::string SMSPduBuffer::readAddress(bool serviceCentre)
{
    if (left() == 0) return {};
    const std::size_t len = get();
    if (serviceCentre && len == 0) return {};
    // The service-centre length counts octets (type included); an address
    // length counts semi-octets and is followed by the type octet.
    const std::size_t octets = serviceCentre ? len : 1 + (len + 1) / 2;
    if (left() < octets) {
        fail();
        return {};
    }
    const std::uint8_t type = get();
    const std::size_t digitOctets = octets - 1;
    if (!serviceCentre && (type & 0x70) == 0x50) {
        // Alphanumeric: GSM 7-bit text packed in the address octets.
        const std::uint8_t* p = buf_.data() + cur_;
        std::vector<std::uint8_t> septets;
        // len counts semi-octets, so its len × 4 bits hold len × 4 / 7 septets; len 14 gives 8
        // septets in 7 octets.
        const std::size_t count = len * 4 / 7;
        for (std::size_t j = 0; j < count; ++j) septets.push_back(septetAt(p, digitOctets, j));
        // septetAt reads without get(), so the cursor is moved by hand.
        cur_ += digitOctets;
        return gsm7::decode(septets.data(), septets.size());
    }
    std::string out;
    // The international type of number, as in 0x91, gets a leading '+'.
    if ((type & 0x70) == 0x10) out += '+';
    for (std::size_t i = 0; i < digitOctets; ++i) {
        const std::uint8_t o = get();
        if ((o & 0x0F) != 0x0F) out += kDigits[o & 0x0F];
        if ((o >> 4) != 0x0F) out += kDigits[o >> 4];
    }
    return out;
}

// ---------------------------------------------------------------- time and validity

boost::posix_time::ptime SMSPduBuffer::readTimeStamp()
{
    if (left() < 7) {
        fail();
        return {};
    }
    int v[6];
    bool digits = true;
    for (int i = 0; i < 6; ++i) {
        const std::uint8_t o = get();
        const int lo = o & 0x0F, hi = o >> 4;
        digits = digits && lo <= 9 && hi <= 9;
        // Digits are swapped within each octet, so 0x21 reads as 12.
        v[i] = lo * 10 + hi;
    }
    get();  // time zone
    // Two-digit years 80..99 fall in the 1900s, and the rest in the 2000s.
    const int year = v[0] > 79 ? 1900 + v[0] : 2000 + v[0];
    // An invalid date gives not-a-date-time without flagging failure.
    if (!digits || !validDate(year, v[1], v[2], v[3], v[4], v[5])) return {};
    using namespace boost::posix_time;
    return ptime(boost::gregorian::date(static_cast<unsigned short>(year), static_cast<unsigned short>(v[1]),
                                        static_cast<unsigned short>(v[2])),
                 hours(v[3]) + minutes(v[4]) + seconds(v[5]));
}

// Maps minutes to the one-octet relative validity code. For example, 2880 minutes rounds up to 2
// days and gives 168, and minutesFromValidityCode(168) gives 2880 back. 60 minutes gives 11, which
// maps back to 60.
int validityCodeFromMinutes(int m)
{
    if (m < 5) return 0;
    if (m <= 720) return m / 5 - 1;
    if (m <= 1440) return (m - 721) / 30 + 144;
    const int days = (m + 1439) / 1440;
    if (days <= 30) return days + 166;
    // Beyond 441 days, which is 63 weeks, the code saturates at 255.
    if (days > 441) return 255;
    return (days + 6) / 7 + 192;
}

int minutesFromValidityCode(int code)
{
    code &= 0xFF;
    if (code <= 143) return (code + 1) * 5;
    if (code <= 167) return 720 + (code - 143) * 30;
    if (code <= 196) return (code - 166) * 1440;
    return (code - 192) * 7 * 1440;
}

// ---------------------------------------------------------------- user data

int alphabetOfDcs(int dcs)
{
    dcs &= 0xFF;
    const int group = dcs >> 4;
    if (group <= 7) {
        // General data coding (with or without automatic deletion); a
        // compressed text is handed on as octets.
        if (dcs & 0x20) return 4;
        switch ((dcs >> 2) & 3) {
        case 0: return 0;
        case 2: return 8;
        default: return 4;
        }
    }
    if (group == 0xC || group == 0xD) return 0;  // message waiting, GSM 7-bit
    if (group == 0xE) return 8;                  // message waiting, UCS-2
    if (group == 0xF) return (dcs & 0x04) ? 4 : 0;
    return 4;  // reserved groups
}

// A coding of 0, 4 or 8 is taken as the alphabet itself; any other value is read as a coding
// scheme. The header is capped at 139 octets, and k counts it together with its length octet.
void SMSPduBuffer::writeUserData(const std::string& text, int coding, const SMSOctets& header, bool noLength)
{
    const std::size_t h = std::min<std::size_t>(header.size(), kMaxUserData - 1);
    const std::size_t k = h > 0 ? h + 1 : 0;
    auto writeHeader = [&] {
        if (h > 0) {
            put(static_cast<std::uint8_t>(h));
            for (std::size_t i = 0; i < h; ++i) put(header[i]);
        }
    };
    const int alphabet = (coding == 0 || coding == 4 || coding == 8) ? coding : alphabetOfDcs(coding);

    if (alphabet == 0) {
        std::vector<std::uint8_t> septets;
        gsm7::encode(text, septets);
        // The header takes the first skip septets and the text gets the rest; a 5-octet header
        // gives k 6, skip 7 and room for 153 septets.
        const std::size_t skip = headerSeptets(k);
        const std::size_t room = kMaxSeptets > skip ? kMaxSeptets - skip : 0;
        if (septets.size() > room) {
            septets.resize(room);
            // Never leave half an extension character.
            std::size_t escapes = 0;
            // An odd run of trailing escapes means the last one has lost its code.
            for (std::size_t i = septets.size(); i > 0 && septets[i - 1] == gsm7::kEscape; --i) ++escapes;
            if (escapes % 2 == 1) septets.pop_back();
        }
        // In 7-bit coding the length counts septets, header septets included.
        if (!noLength) put(static_cast<std::uint8_t>(skip + septets.size()));
        const std::size_t udStart = cur_;
        writeHeader();
        // For example, 160 septets need 140 octets.
        const std::size_t octets = (7 * (skip + septets.size()) + 7) / 8;
        if (udStart + octets > kSize) {
            failed_ = true;
            return;
        }
        // packSeptets only ORs bits in, so everything from the end of the header to the end of the
        // user data is zeroed first.
        std::fill(buf_.begin() + static_cast<long>(cur_), buf_.begin() + static_cast<long>(udStart + octets), 0);
        // Packing starts at septet skip, which lies past the header octets, so the header is left
        // intact.
        packSeptets(buf_.data() + udStart, skip, septets);
        cur_ = udStart + octets;
        return;
    }

    const std::size_t room = kMaxUserData - k;
    std::string body;
    if (alphabet == 4) {
        body = text.substr(0, room);
    } else {
        // The text is cut with CConvert::GetUnicodeLengthSubString using room as the limit, then
        // converted to UCS-2 octets.
        const std::string cut = CConvert::GetUnicodeLengthSubString(text, 0, static_cast<int>(room));
        body = CConvert::StringUnicodeFromGB(cut);
    }
    // For 8-bit and UCS-2 data the length counts octets.
    if (!noLength) put(static_cast<std::uint8_t>(k + body.size()));
    writeHeader();
    for (char c : body) put(static_cast<std::uint8_t>(c));
}

// n is the user-data length: septets for 7-bit, octets otherwise. lastUcs2_ is filled only when
// UCS-2 text starts or ends inside a surrogate pair.
std::string SMSPduBuffer::readUserData(int dcs, bool hasHeader, bool noLength, SMSOctets& header)
{
    header.clear();
    lastUcs2_.clear();
    const int alphabet = alphabetOfDcs(dcs);
    std::size_t n;
    if (noLength) {
        // Without a length octet, every remaining octet is user data; 82 octets give 93 septets.
        n = alphabet == 0 ? left() * 8 / 7 : left();
    } else {
        if (left() == 0) {
            fail();
            return {};
        }
        n = get();
    }
    const std::size_t udStart = cur_;
    auto takeHeader = [&](std::size_t limit) -> bool {
        if (left() == 0) {
            fail();
            return false;
        }
        const std::size_t h = buf_[cur_];
        // The header and its length octet must fit both within limit and within the buffer.
        if (h + 1 > limit || h + 1 > left()) {
            fail();
            return false;
        }
        ++cur_;
        header.assign(buf_.begin() + static_cast<long>(cur_), buf_.begin() + static_cast<long>(cur_ + h));
        cur_ += h;
        return true;
    };

    if (alphabet == 0) {
        const std::size_t needed = (7 * n + 7) / 8;
        std::size_t skip = 0;
        if (needed > left()) failed_ = true;  // read what is there
        if (hasHeader) {
            if (needed > left()) {
                fail();
                return {};
            }
            if (!takeHeader(needed)) return {};
            // 7-bit text carrying a port element yields no text; the caller takes the octets after
            // the header as port data.
            if (headerHasPortElement(header)) return {};
            // Starting at septet skip passes over the fill bits after the header.
            skip = headerSeptets(header.size() + 1);
            if (skip > n) {
                fail();
                return {};
            }
        }
        // Counts only the octets actually present from the start of the user data, up to needed.
        const std::size_t octets = std::min(left() + (cur_ - udStart), needed);
        std::vector<std::uint8_t> septets;
        septets.reserve(n);
        // Only whole septets: user data cut short ends at the last one that is all there.
        for (std::size_t j = skip; j < n && 7 * j + 7 <= 8 * octets; ++j)
            septets.push_back(septetAt(buf_.data() + udStart, octets, j));
        cur_ = udStart + octets;
        return gsm7::decode(septets.data(), septets.size());
    }

    if (alphabet == 8) {
        if (n > left()) {
            fail();
            return {};
        }
        if (hasHeader) {
            if (!takeHeader(n)) return {};
            // What is left of n is the text length after the header.
            n -= header.size() + 1;
        }
        // An odd trailing octet is dropped.
        n &= ~std::size_t(1);
        const std::uint8_t* units = buf_.data() + cur_;
        std::string text = smsTextFromUcs2(units, n);
        // Half a surrogate pair at either end: the sender may have split the
        // character between two parts; the octets go with the text.
        auto isHigh = [](std::uint8_t o) { return o >= 0xD8 && o <= 0xDB; };
        auto isLow = [](std::uint8_t o) { return o >= 0xDC && o <= 0xDF; };
        // Keeping the raw octets lets SMSMessage::text() join them with the neighbouring parts
        // before converting.
        if (n >= 2 && (isLow(units[0]) || isHigh(units[n - 2]))) lastUcs2_.assign(units, units + n);
        cur_ += n;
        return text;
    }

    // Short 8-bit data is flagged and read as far as it goes.
    if (n > left()) {
        failed_ = true;
        n = left();
    }
    if (hasHeader) {
        if (!takeHeader(n)) return {};
        n -= header.size() + 1;
        // A port-addressed 8-bit body yields no text, and its octets are left for the caller.
        if (headerHasPortElement(header)) return {};
    }
    std::string text(reinterpret_cast<const char*>(buf_.data() + cur_), n);
    cur_ += n;
    return text;
}

bool headerHasPortElement(const SMSOctets& header)
{
    std::size_t pos = 0;
    while (header.size() - pos >= 2) {
        const int id = header[pos];
        const std::size_t len = header[pos + 1];
        if (pos + 2 + len > header.size()) break;
        // Ids 4 and 5 are 8-bit and 16-bit application port addressing.
        if (id == 4 || id == 5) return true;
        pos += 2 + len;
    }
    return false;
}

// Characters that are not hex digits are skipped, and a lone trailing digit is dropped; "0A:1"
// gives 0A.
SMSOctets hexToBytes(std::string_view text)
{
    SMSOctets out;
    int pending = -1;
    for (char c : text) {
        const int v = hexValue(c);
        if (v < 0) continue;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    return out;
}

// Each recognised element becomes a part, and other ids are ignored here. For sounds, melodies and
// animations the first data octet is passed as the part's extra argument. Pictures are
// bit-inverted and prefixed with 00 00, width and height.
void unpackHeaderParts(SMSMessage& message, const SMSOctets& header)
{
    std::size_t pos = 0;
    while (header.size() - pos >= 2) {
        const int id = header[pos];
        const std::size_t len = header[pos + 1];
        if (pos + 2 + len > header.size()) break;
        const std::uint8_t* d = header.data() + pos + 2;
        // from is clamped to len, so a short element gives an empty tail.
        auto tail = [&](std::size_t from) { return SMSOctets(d + std::min(from, len), d + len); };
        auto picture = [&](std::uint8_t w, std::uint8_t h, std::size_t from) {
            SMSOctets o{0x00, 0x00, w, h};
            for (std::uint8_t b : tail(from)) o.push_back(static_cast<std::uint8_t>(~b));
            return o;
        };
        switch (id) {
        case 4:
        case 5: message.addPart(SMSMessagePart(smspart::kPorts, SMSOctets(d, d + len))); break;
        case 11:
            if (len >= 2) message.addPart(SMSMessagePart(smspart::kSound, tail(1), d[0]));
            break;
        case 12:
            if (len >= 2) message.addPart(SMSMessagePart(smspart::kMelody, tail(1), d[0]));
            break;
        case 13:
            if (len >= 2) message.addPart(SMSMessagePart(smspart::kAnimation, tail(1), d[0]));
            break;
        case 14:
        case 16:
            if (len >= 1) message.addPart(SMSMessagePart(smspart::kPicture, picture(32, 32, 1), d[0]));
            break;
        case 15:
        case 17:
            if (len >= 1) message.addPart(SMSMessagePart(smspart::kPicture, picture(16, 16, 1), d[0]));
            break;
        case 18:
            if (len >= 3) message.addPart(SMSMessagePart(smspart::kPicture, picture(d[1], d[2], 3), d[0]));
            break;
        default: break;
        }
        pos += 2 + len;
    }
}

// Text that follows "//SCKL" up to the first space is read as hex. Its first four bytes become the
// ports part, and the rest of the text after the space is the payload. For example,
// "//SCKL23F40000 data" gives destination 9204 and the payload bytes "data". Text without a space
// becomes a plain text part.
void parseTextPortHeader(SMSMessage& message, const std::string& text)
{
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) {
        message.addPart(SMSMessagePart(text));
        return;
    }
    const SMSOctets q = hexToBytes(std::string_view(text).substr(6, space > 6 ? space - 6 : 0));
    const std::string payload = text.substr(space + 1);
    message.addPart(SMSMessagePart(
        smspart::kPorts, SMSOctets(q.begin(), q.begin() + static_cast<long>(std::min<std::size_t>(q.size(), 4)))));
    if (q.size() > 4) {
        // Bytes beyond the ports are wrapped as element id 0 with their length, which multipartKey
        // reads as a concatenation element.
        SMSOctets h{0x00, static_cast<std::uint8_t>(q.size() - 4)};
        h.insert(h.end(), q.begin() + 4, q.end());
        message.setUserDataHeader(h);
    }
    const int port = message.destinationPort();
    // For these destination ports the payload bytes are kept as they are; for any other port they
    // are hex-decoded.
    if (port == 226 || port == 228 || port == 9204 || port == 9205)
        message.addPart(SMSMessagePart(smspart::kPortData, SMSOctets(payload.begin(), payload.end())));
    else
        message.addPart(SMSMessagePart(smspart::kPortData, hexToBytes(payload)));
}

// ---------------------------------------------------------------- messages

void SMSPduBuffer::encodeSubmit(const SMSMessage& message)
{
    // Clears the whole buffer so that the packing in writeUserData starts from zeros.
    buf_.fill(0);
    cur_ = end_ = 0;
    failed_ = false;

    writeAddress(message.serviceCenter(), true);

    SMSOctets header = message.userDataHeader();
    const int coding = message.effectiveCoding();
    int dcs = coding;
    const SMSMessagePart* ports = nullptr;
    for (const SMSMessagePart& p : message.parts())
        if (!p.isText() && p.contentType() == smspart::kPorts) {
            ports = &p;
            break;
        }
    if (ports) {
        const SMSOctets& pd = ports->data();
        // Ports are appended as element 5 when they have four octets, and as element 4 otherwise.
        header.push_back(pd.size() == 4 ? 5 : 4);
        header.push_back(static_cast<std::uint8_t>(pd.size()));
        header.insert(header.end(), pd.begin(), pd.end());
        // 0xF5 decodes through alphabetOfDcs as 8-bit data.
        dcs = message.dataCodingScheme() == -1 ? 0xF5 : message.dataCodingScheme();
    }

    // Message type 1 marks an SMS-SUBMIT, and validity format 2 means a one-octet relative
    // validity. Bits 5, 6 and 7 flag a status report request, a user-data header and a reply path.
    std::uint8_t first = 0x01 | (2 << 3);
    if (message.statusReportRequested()) first |= 0x20;
    if (!header.empty()) first |= 0x40;
    if (message.replyPath()) first |= 0x80;
    put(first);
    // The message reference is written as 0.
    put(0x00);
    writeAddress(message.recipient(), false);
    // The protocol identifier is written as 0.
    put(0x00);
    put(static_cast<std::uint8_t>(dcs & 0xFF));
    put(static_cast<std::uint8_t>(validityCodeFromMinutes(message.validityMinutes())));

    if (ports) {
        SMSOctets payload = message.applicationData();
        // The port path writes an octet length and the raw payload, whatever the coding.
        const std::size_t h = std::min<std::size_t>(header.size(), kMaxUserData - 1);
        const std::size_t room = kMaxUserData - h - 1;
        if (payload.size() > room) payload.resize(room);
        put(static_cast<std::uint8_t>(h + 1 + payload.size()));
        put(static_cast<std::uint8_t>(h));
        for (std::size_t i = 0; i < h; ++i) put(header[i]);
        for (std::uint8_t b : payload) put(b);
    } else {
        writeUserData(message.text(), coding, header);
    }
    // end_ becomes the written length, so toHex emits just that.
    end_ = std::min(cur_, kSize);
}

// ok is optional. Type 0 reads a sender and a timestamp. Type 1 skips the reference, reads the
// recipient and then validity according to vpf. Type 2, a status report, skips the reference,
// stores the recipient as sender, reads a timestamp and stops.
SMSMessage SMSPduBuffer::decodeMessage(bool* ok)
{
    SMSMessage m;
    cur_ = 0;
    failed_ = end_ == 0;
    auto done = [&]() -> SMSMessage {
        if (ok) *ok = !failed_;
        return m;
    };

    m.setServiceCenter(readAddress(true));
    if (left() == 0) {
        failed_ = true;
        return done();
    }
    const std::uint8_t first = get();
    const int mti = first & 0x03;
    const bool udhi = (first & 0x40) != 0;
    m.setStatusReportRequested((first & 0x20) != 0);
    m.setReplyPath((first & 0x80) != 0);
    const int vpf = (first >> 3) & 0x03;

    switch (mti) {
    case 0: m.setSender(readAddress(false)); break;
    case 1:
        if (left() < 1) {
            failed_ = true;
            return done();
        }
        get();
        m.setRecipient(readAddress(false));
        break;
    case 2:
        m.setMessageKind(2);
        if (left() < 1) {
            failed_ = true;
            return done();
        }
        get();
        m.setSender(readAddress(false));
        // Only the first timestamp is read, and the rest of the report is ignored.
        if (!failed_ && left() >= 2) m.setTimestamp(readTimeStamp());
        return done();
    default:
        // Reserved type: nothing more can be read with certainty.
        failed_ = true;
        return done();
    }
    if (failed_) return done();
    if (left() < 2) {
        failed_ = true;
        return done();
    }
    get();  // protocol identifier
    const int dcs = get();
    m.setDataCodingScheme(dcs);

    if (mti == 0) {
        m.setTimestamp(readTimeStamp());
    } else if (vpf == 2) {
        if (left() < 1) {
            failed_ = true;
            return done();
        }
        m.setValidityMinutes(minutesFromValidityCode(get()));
    } else if (vpf == 3) {
        m.setTimestamp(readTimeStamp());
    } else if (vpf == 1) {
        if (left() < 7) {
            fail();
            return done();
        }
        // The seven-octet enhanced validity is skipped; format 0 has no validity field at all.
        cur_ += 7;
    }
    if (failed_) return done();

    SMSOctets header;
    const std::string text = readUserData(dcs, udhi, false, header);
    // Without a header, text starting with "//SCKL" is parsed as a text port header in place of
    // plain text.
    if (!udhi && text.rfind("//SCKL", 0) == 0) {
        parseTextPortHeader(m, text);
        return done();
    }
    if (udhi) {
        m.setUserDataHeader(header);
        unpackHeaderParts(m, header);
        if (headerHasPortElement(header)) {
            // readUserData stopped right after the header, so everything from there to the end is
            // the port payload.
            m.addPart(SMSMessagePart(smspart::kPortData, SMSOctets(buf_.begin() + static_cast<long>(cur_),
                                                                   buf_.begin() + static_cast<long>(end_))));
            cur_ = end_;
        }
    }
    if (!text.empty())
        m.addPart(lastUcs2_.empty() ? SMSMessagePart(text) : SMSMessagePart::textWithUcs2(text, lastUcs2_));
    return done();
}

CBSMessage SMSPduBuffer::decodeCellBroadcast()
{
    CBSMessage page;
    cur_ = 0;
    failed_ = false;
    // With fewer than six octets a default page is returned, and no failure is recorded.
    if (left() < 6) return page;
    const std::uint8_t o1 = get(), o2 = get(), o3 = get(), o4 = get(), o5 = get(), o6 = get();
    // Serial number (TS 23.041 9.4.1.2.1): scope in the two high bits, then
    // the 10-bit message code, then the 4-bit update number.
    page.setGeographicalScope(o1 >> 6);
    // For example, 40 15 gives scope 1, message code 1 and update number 5.
    page.setMessageCode((o1 & 0x3F) * 16 + (o2 >> 4));
    page.setUpdateNumber(o2 & 0x0F);
    page.setChannel(o3 * 256 + o4);
    page.setLanguage(o5 & 0x0F);
    page.setTotalPages(o6 & 0x0F);
    // The page is in the high nibble and the total in the low one; 0x13 means page 1 of 3.
    page.setPage(o6 >> 4);

    // Cell-broadcast data coding scheme (TS 23.041 clause 5).
    int alphabet = 0;
    std::size_t skipOctets = 0, skipChars = 0;
    switch (o5 >> 4) {
    case 0x0:
    case 0x2:
    case 0x3: alphabet = 0; break;
    case 0x1:
        if ((o5 & 0x0F) == 0x01) {
            alphabet = 8;
            skipOctets = 2;  // language, two GSM 7-bit characters
        } else {
            alphabet = 0;
            skipChars = 3;  // language and CR in front of the text
        }
        break;
    case 0x4:
    case 0x5:
    case 0x6:
    case 0x7:
    case 0x9: alphabet = alphabetOfDcs(o5 & 0x0F); break;
    case 0xF: alphabet = (o5 & 0x04) ? 4 : 0; break;
    default: alphabet = 4; break;
    }
    // The skip is clamped to what remains in the buffer.
    cur_ += std::min(skipOctets, left());
    SMSOctets header;
    // Passing no length octet makes every remaining octet user data.
    std::string text = readUserData(alphabet, false, true, header);
    if (skipChars) text.erase(0, std::min(skipChars, text.size()));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '\0')) text.pop_back();
    page.setText(text);
    return page;
}
