#include "PduTranslator.h"

#include "AtText.h"
#include "Convert.h"
#include "SMSGsmAlphabet.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

CPduTranslator::~CPduTranslator() = default;

namespace pbtext {
namespace {

const char kHex[] = "0123456789ABCDEF";

std::string toHex(std::string_view octets)
{
    std::string out;
    out.reserve(octets.size() * 2);
    for (unsigned char c : octets) {
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
    return out;
}

bool allBelow80(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void putUnit(std::string& out, unsigned u)
{
    out += static_cast<char>((u >> 8) & 0xFF);
    out += static_cast<char>(u & 0xFF);
}

// Valid UTF-8 of possibly invalid bytes: each bad byte becomes U+FFFD.
std::string sanitise(std::string_view bytes)
{
    if (CConvert::IsValidText(bytes)) return std::string(bytes);
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        int n = 0;
        bool valid = false;
        CConvert::DecodeChar(bytes, pos, &n, &valid);
        if (n <= 0) break;
        if (valid)
            out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
        else
            out += "\xEF\xBF\xBD";
        pos += static_cast<std::size_t>(n);
    }
    return out;
}

std::string withLength(std::string_view octets)
{
    std::string out(1, static_cast<char>(octets.size()));
    out.append(octets);
    return out;
}

unsigned octetAt(std::string_view o, std::size_t i) { return static_cast<unsigned char>(o[i]); }

// UTF-8 of UCS-2 codes (high octet first; an odd last octet is not a code):
// trailing U+0000 and U+FFFF codes are padding, a U+0000 ends the text.
std::string textFromUnits(std::string_view units)
{
    std::size_t n = units.size() / 2;
    while (n > 0) {
        const unsigned u = (octetAt(units, 2 * n - 2) << 8) | octetAt(units, 2 * n - 1);
        if (u != 0x0000 && u != 0xFFFF) break;
        --n;
    }
    return sanitise(CConvert::StringGBFromUnicode(units.substr(0, 2 * n)));
}

// The forms 0x81 and 0x82: a character count, a base code (0x81: one octet,
// bits 15 to 8 of a half-page base, i.e. octet << 7; 0x82: two octets, high
// first), then one octet per character: bit 8 clear, a character of the GSM
// 7-bit default alphabet (an escape and the octet after it are one extension
// character); bit 8 set, base + the low 7 bits. Octets after the counted ones
// are padding. False when the header or the counted octets are not all there.
bool textFromHalfPage(std::string_view o, std::string& text)
{
    const bool wide = octetAt(o, 0) == 0x82;
    const std::size_t head = wide ? 4 : 3;
    if (o.size() < head) return false;
    const std::size_t count = octetAt(o, 1);
    if (count > o.size() - head) return false;
    const unsigned base = wide ? (octetAt(o, 2) << 8) | octetAt(o, 3) : octetAt(o, 2) << 7;
    const std::string_view chars = o.substr(head, count);
    std::string units;
    units.reserve(2 * count);
    std::size_t i = 0;
    while (i < chars.size()) {
        if (octetAt(chars, i) & 0x80) {
            // Past U+FFFF the code has no UCS-2 form: a replacement character.
            const unsigned code = base + (octetAt(chars, i) & 0x7F);
            putUnit(units, code > 0xFFFF ? 0xFFFD : code);
            ++i;
            continue;
        }
        std::vector<std::uint8_t> septets;
        while (i < chars.size() && !(octetAt(chars, i) & 0x80))
            septets.push_back(static_cast<std::uint8_t>(octetAt(chars, i++)));
        const std::string run = gsm7::decode(septets.data(), septets.size());
        std::size_t pos = 0;
        while (pos < run.size()) {
            int bytes = 0;
            const char32_t c = CConvert::DecodeChar(run, pos, &bytes);
            putUnit(units, static_cast<unsigned>(c));  // the GSM alphabets lie within U+FFFF
            pos += static_cast<std::size_t>(bytes > 0 ? bytes : 1);
        }
    }
    text = textFromUnits(units);
    return true;
}

}  // namespace

std::string alphaOctets(std::string_view text)
{
    if (allBelow80(text)) return std::string(text.substr(0, std::min(text.size(), kMaxFieldOctets)));
    // The characters, full-width digits as ASCII digits (the card shows them so).
    std::vector<char32_t> chars;
    std::size_t pos = 0;
    while (pos < text.size()) {
        int n = 0;
        bool valid = false;
        char32_t cp = CConvert::DecodeChar(text, pos, &n, &valid);
        if (n <= 0) break;
        pos += static_cast<std::size_t>(n);
        if (!valid) cp = 0xFFFD;
        if (cp >= 0xFF10 && cp <= 0xFF19) cp = U'0' + (cp - 0xFF10);
        chars.push_back(cp);
    }

    // 0x80: the UCS-2 codes, a character outside the BMP as its two surrogates.
    std::string ucs2(1, '\x80');
    for (char32_t cp : chars) {
        const std::size_t need = cp > 0xFFFF ? 4 : 2;
        if (ucs2.size() + need > kMaxFieldOctets) break;
        if (cp > 0xFFFF) {
            const unsigned v = static_cast<unsigned>(cp) - 0x10000;
            putUnit(ucs2, 0xD800 + (v >> 10));
            putUnit(ucs2, 0xDC00 + (v & 0x3FF));
        } else {
            putUnit(ucs2, static_cast<unsigned>(cp));
        }
    }
    const std::size_t ucs2Chars = [&] {
        std::size_t units = (ucs2.size() - 1) / 2, count = 0;
        for (char32_t cp : chars) {
            const std::size_t u = cp > 0xFFFF ? 2 : 1;
            if (u > units) break;
            units -= u;
            ++count;
        }
        return count;
    }();

    // 0x81 and 0x82 (TS 102 221 annex A): a character of the GSM default
    // alphabet (or its extension, after an escape) as its septet, bit 8 clear;
    // every other character as base + an offset of 0 to 127, bit 8 set.
    std::vector<std::string> coded;  // per character; empty when it needs the base
    bool anyOffset = false;
    char32_t low = 0xFFFF, high = 0;
    for (char32_t cp : chars) {
        std::uint8_t septets[2];
        const int n = gsm7::septetsOf(cp, septets);
        if (n > 0) {
            coded.emplace_back(reinterpret_cast<const char*>(septets), static_cast<std::size_t>(n));
            continue;
        }
        if (cp > 0xFFFF) return ucs2;  // no offset reaches it
        coded.emplace_back();
        anyOffset = true;
        low = std::min(low, cp);
        high = std::max(high, cp);
    }
    if (anyOffset && high - low > 0x7F) return ucs2;
    // 0x81: a half page (a multiple of 128 below 0x8000) that holds them all;
    // else 0x82 with the lowest code as base.
    const unsigned halfPage = anyOffset ? static_cast<unsigned>(low) & ~0x7Fu : 0;
    const bool wide = !(halfPage < 0x8000 && (!anyOffset || high <= halfPage + 0x7F));
    const unsigned base = wide ? static_cast<unsigned>(low) : halfPage;
    const std::size_t head = wide ? 4 : 3;
    std::string body;
    std::size_t halfChars = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::string c = coded[i].empty() ? std::string(1, static_cast<char>(0x80 | (chars[i] - base))) : coded[i];
        if (head + body.size() + c.size() > kMaxFieldOctets) break;
        body += c;
        ++halfChars;
    }
    std::string form(1, static_cast<char>(wide ? 0x82 : 0x81));
    form += static_cast<char>(body.size());
    if (wide)
        putUnit(form, base);
    else
        form += static_cast<char>(base >> 7);
    form += body;
    // The form that holds more of the text; of two that hold all, the shorter
    // (0x80 when they are as long).
    if (halfChars > ucs2Chars || (halfChars == ucs2Chars && form.size() < ucs2.size())) return form;
    return ucs2;
}

bool alphaText(std::string_view octets, std::string& text)
{
    text.clear();
    if (octets.empty()) return true;
    switch (octetAt(octets, 0)) {
    case 0x80: text = textFromUnits(octets.substr(1)); return true;
    case 0x81:
    case 0x82: return textFromHalfPage(octets, text);
    default: break;
    }
    std::size_t end = 0;
    while (end < octets.size() && octets[end] != '\0' && octetAt(octets, end) != 0xFF) ++end;
    text = sanitise(octets.substr(0, end));
    return true;
}

std::string textFromAlphaOctets(std::string_view octets)
{
    std::string text;
    alphaText(octets, text);
    return text;
}

std::string bcdOctets(std::string_view digits, std::size_t maxOctets)
{
    std::string out;
    int half = -1;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c == '*')
            v = 0xA;
        else if (c == '#')
            v = 0xB;
        else
            continue;
        if (half < 0) {
            if (out.size() >= maxOctets) break;
            half = v;
        } else {
            out += static_cast<char>((v << 4) | half);
            half = -1;
        }
    }
    if (half >= 0) out += static_cast<char>(0xF0 | half);
    return out;
}

std::string digitsFromBcd(std::string_view octets)
{
    static const char kDigit[] = "0123456789*#";
    std::string out;
    bool skipNext = false;
    for (unsigned char o : octets) {
        for (int v : {o & 0x0F, o >> 4}) {
            if (skipNext) {
                skipNext = false;
                continue;
            }
            if (v <= 0xB)
                out += kDigit[v];
            else if (v == 0xD)
                skipNext = true;
            else
                return out;
        }
    }
    return out;
}

std::string alphaField(std::string_view text) { return withLength(alphaOctets(text)); }

std::string numberField(std::string_view number)
{
    if (number.empty()) return std::string(1, '\0');
    char type = '\x81';
    std::string_view digits = number;
    if (digits.substr(0, 1) == "+") {
        type = '\x91';
        digits.remove_prefix(1);
    } else if (digits.substr(0, 2) == "00") {
        type = '\x91';
        digits.remove_prefix(2);
    }
    std::string body(1, type);
    body += bcdOctets(digits, kMaxNumberOctets);
    return withLength(body);
}

std::string digitsField(std::string_view digits) { return withLength(bcdOctets(digits, kMaxDigitsOctets)); }

std::string octetsField(std::string_view text)
{
    // The bytes as they are, cut on a character boundary when they do not fit.
    if (text.size() <= kMaxFieldOctets) return withLength(text);
    std::size_t end = kMaxFieldOctets;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return withLength(text.substr(0, end));
}

std::string buildEntryPdu(const PhoneBook3GEntry& e)
{
    std::string pdu = alphaField(e.name) + numberField(e.number) + digitsField(e.digits);

    auto list = [&pdu](const auto& items, auto keep, auto code) {
        std::string body;
        unsigned count = 0;
        for (auto it = items.rbegin(); it != items.rend() && count < 255; ++it) {
            if (!keep(*it)) continue;
            body += code(*it);
            ++count;
        }
        pdu += static_cast<char>(count);
        pdu += body;
    };
    const auto notEmpty = [](const std::string& s) { return !s.empty(); };
    list(e.alphaList, notEmpty, [](const std::string& s) { return alphaField(s); });
    pdu += alphaField(e.secondText);
    list(e.octetList, notEmpty, [](const std::string& s) { return octetsField(s); });
    list(
        e.numberList, [](const PhoneBook3GRecord& r) { return !r.isEmpty(); },
        [](const PhoneBook3GRecord& r) { return alphaField(r.name) + numberField(r.number) + digitsField(r.digits); });
    pdu += static_cast<char>(e.flag & 0xFF);
    return toHex(pdu);
}

std::string groupNameHex(std::string_view name) { return toHex(alphaOctets(name)); }

std::string groupNameFromHex(std::string_view hex)
{
    std::string octets;
    hexToOctets(hex, octets);
    std::string_view name = octets;
    // The counted forms hold 0xFF as a character; their count ends the name.
    if (name.empty() || (octetAt(name, 0) != 0x81 && octetAt(name, 0) != 0x82))
        name = name.substr(0, name.find('\xFF'));
    return textFromAlphaOctets(name);
}

bool hexToOctets(std::string_view hex, std::string& octets)
{
    std::size_t good = 0;
    while (good < hex.size() && attext::isHexDigit(hex[good])) ++good;
    const std::size_t even = good & ~static_cast<std::size_t>(1);
    octets.clear();
    CConvert::HexToOctets(hex.substr(0, even), octets);
    return even == hex.size();
}

namespace {

enum class CharacterSet { Ucs2, Hex, Gsm, Latin1, Utf8, Ascii };

CharacterSet characterSetNamed(std::string_view set)
{
    if (attext::equalsNoCase(set, "UCS2")) return CharacterSet::Ucs2;
    if (attext::equalsNoCase(set, "HEX")) return CharacterSet::Hex;
    if (attext::equalsNoCase(set, "GSM")) return CharacterSet::Gsm;
    if (attext::equalsNoCase(set, "8859-1")) return CharacterSet::Latin1;
    if (attext::equalsNoCase(set, "UTF-8")) return CharacterSet::Utf8;
    return CharacterSet::Ascii;
}

// The characters of valid UTF-8 text; false for text that is not.
bool charactersOf(std::string_view text, std::vector<char32_t>& chars)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        int n = 0;
        bool valid = false;
        const char32_t c = CConvert::DecodeChar(text, pos, &n, &valid);
        if (!valid || n <= 0) return false;
        chars.push_back(c);
        pos += static_cast<std::size_t>(n);
    }
    return true;
}

// The GSM octets of the text; false when a character is outside the alphabet.
bool gsmOctets(const std::vector<char32_t>& chars, std::string& octets)
{
    for (char32_t c : chars) {
        std::uint8_t septets[2];
        const int n = gsm7::septetsOf(c, septets);
        if (n == 0) return false;
        octets.append(reinterpret_cast<const char*>(septets), static_cast<std::size_t>(n));
    }
    return true;
}

// UTF-8 of GSM octets; false when one is not a septet.
bool textFromGsmOctets(std::string_view octets, std::string& text)
{
    if (!allBelow80(octets)) return false;
    text = gsm7::decode(reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size());
    return true;
}

}  // namespace

bool textToCharacterSet(std::string_view set, std::string_view text, std::string& coded)
{
    coded.clear();
    std::vector<char32_t> chars;
    if (!charactersOf(text, chars)) return false;
    std::string out;
    switch (characterSetNamed(set)) {
    case CharacterSet::Ucs2:
        for (char32_t c : chars) {
            if (c > 0xFFFF) return false;  // no UCS-2 code
            putUnit(out, static_cast<unsigned>(c));
        }
        out = toHex(out);
        break;
    case CharacterSet::Hex:
        if (!gsmOctets(chars, out)) return false;
        out = toHex(out);
        break;
    case CharacterSet::Gsm:
        if (!gsmOctets(chars, out)) return false;
        break;
    case CharacterSet::Latin1:
        for (char32_t c : chars) {
            if (c > 0xFF) return false;
            out += static_cast<char>(c);
        }
        break;
    case CharacterSet::Utf8: out = text; break;
    case CharacterSet::Ascii:
        if (!allBelow80(text)) return false;
        out = text;
        break;
    }
    coded = std::move(out);
    return true;
}

std::string textFromCharacterSet(std::string_view set, std::string_view text)
{
    std::string octets, out;
    switch (characterSetNamed(set)) {
    case CharacterSet::Ucs2:
        if (text.size() % 4 != 0 || !CConvert::HexToOctets(text, octets)) break;
        return sanitise(CConvert::StringGBFromUnicode(octets));
    case CharacterSet::Hex:
        if (!CConvert::HexToOctets(text, octets) || !textFromGsmOctets(octets, out)) break;
        return out;
    case CharacterSet::Gsm:
        if (!textFromGsmOctets(text, out)) break;
        return out;
    case CharacterSet::Latin1:
        for (char c : text) gsm7::appendUtf8(out, static_cast<unsigned char>(c));
        return out;
    case CharacterSet::Utf8:
    case CharacterSet::Ascii: break;
    }
    return std::string(text);
}

}  // namespace pbtext

namespace {

// A cursor over the PDU octets: every read checks what is left.
class Fields {
public:
    explicit Fields(std::string_view o) : o_(o) {}
    bool octet(unsigned& v)
    {
        if (pos_ >= o_.size()) return false;
        v = static_cast<unsigned char>(o_[pos_++]);
        return true;
    }
    // The octets behind a length octet.
    bool field(std::string_view& body)
    {
        unsigned len = 0;
        if (!octet(len) || len > o_.size() - pos_) return false;
        body = o_.substr(pos_, len);
        pos_ += len;
        return true;
    }

private:
    std::string_view o_;
    std::size_t pos_ = 0;
};

std::string numberFrom(std::string_view body)
{
    // body is the octets after L: the type octet, then the digits.
    if (body.size() < 2 || body.size() == 0xFF) return {};
    const unsigned type = static_cast<unsigned char>(body[0]);
    std::string digits = pbtext::digitsFromBcd(body.substr(1));
    if ((type & 0x70) == 0x10 && digits.find('+') == std::string::npos) digits.insert(0, "+");
    return digits;
}

}  // namespace

bool ParsePduToPbParam(std::string_view hex, PhoneBook3GEntry& entry)
{
    entry = PhoneBook3GEntry{};
    std::string octets;
    const bool hexOk = pbtext::hexToOctets(hex, octets);
    Fields f(octets);
    std::string_view body;

    bool textsOk = true;
    auto alpha = [&textsOk](std::string_view octets) {
        std::string text;
        if (!pbtext::alphaText(octets, text)) textsOk = false;
        return text;
    };

    if (!f.field(body)) return false;
    entry.name = alpha(body);
    if (!f.field(body)) return false;
    entry.number = numberFrom(body);
    if (!f.field(body)) return false;
    entry.digits = pbtext::digitsFromBcd(body);

    unsigned n = 0;
    if (!f.octet(n)) return false;
    for (unsigned i = 0; i < n; ++i) {
        if (!f.field(body)) return false;
        std::string text = alpha(body);
        if (!text.empty()) entry.alphaList.push_back(std::move(text));
    }
    if (!f.field(body)) return false;
    entry.secondText = alpha(body);

    if (!f.octet(n)) return false;
    for (unsigned i = 0; i < n; ++i) {
        if (!f.field(body)) return false;
        std::string text = alpha(body);
        if (!text.empty()) entry.octetList.push_back(std::move(text));
    }

    if (!f.octet(n)) return false;
    for (unsigned i = 0; i < n; ++i) {
        PhoneBook3GRecord r;
        if (!f.field(body)) return false;
        r.name = alpha(body);
        if (!f.field(body)) return false;
        r.number = numberFrom(body);
        if (!f.field(body)) return false;
        r.digits = pbtext::digitsFromBcd(body);
        entry.numberList.push_back(std::move(r));
    }
    unsigned flag = 0;
    if (!f.octet(flag)) return false;
    entry.flag = static_cast<int>(flag);
    return hexOk && textsOk;
}
