/*
 * Converts between UTF-8 text and the GSM 7-bit default alphabet together with its escape-prefixed
 * extension table. kDefault maps septets to code points. A reverse table built on first use
 * answers code points below U+0400, and kExtension is searched for the rest, so septetsOf() yields
 * one, two or zero septets. canEncode, septetCount, encode and split all walk the text with
 * CConvert::DecodeChar and septetsOf. decode goes the other way and emits UTF-8 through
 * appendUtf8.
 */
#include "SMSGsmAlphabet.h"

#include "Convert.h"

#include <array>

namespace gsm7 {
namespace {

// Default alphabet, septet -> Unicode (0x1B is the escape; shown as a space).
constexpr char32_t kDefault[128] = {
    U'@',      U'\u00A3', U'$',      U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC', U'\u00F2', U'\u00C7',
    U'\n',     U'\u00D8', U'\u00F8', U'\r',     U'\u00C5', U'\u00E5', U'\u0394', U'_',      U'\u03A6', U'\u0393',
    U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8', U'\u03A3', U'\u0398', U'\u039E', U' ',      U'\u00C6', U'\u00E6',
    U'\u00DF', U'\u00C9', U' ',      U'!',      U'"',      U'#',      U'\u00A4', U'%',      U'&',      U'\'',
    U'(',      U')',      U'*',      U'+',      U',',      U'-',      U'.',      U'/',      U'0',      U'1',
    U'2',      U'3',      U'4',      U'5',      U'6',      U'7',      U'8',      U'9',      U':',      U';',
    U'<',      U'=',      U'>',      U'?',      U'\u00A1', U'A',      U'B',      U'C',      U'D',      U'E',
    U'F',      U'G',      U'H',      U'I',      U'J',      U'K',      U'L',      U'M',      U'N',      U'O',
    U'P',      U'Q',      U'R',      U'S',      U'T',      U'U',      U'V',      U'W',      U'X',      U'Y',
    U'Z',      U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7', U'\u00BF', U'a',      U'b',      U'c',
    U'd',      U'e',      U'f',      U'g',      U'h',      U'i',      U'j',      U'k',      U'l',      U'm',
    U'n',      U'o',      U'p',      U'q',      U'r',      U's',      U't',      U'u',      U'v',      U'w',
    U'x',      U'y',      U'z',      U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',
};

// One extension entry: the septet that follows the escape, and the character the pair stands for.
struct Ext {
    std::uint8_t code;
    char32_t ch;
};
constexpr Ext kExtension[] = {
    {0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'\u20AC'},
};

// Unicode -> septet for the Latin-1 range and the Greek capitals, built once.
struct Reverse {
    // 0x400 entries cover every code point in kDefault; the Greek capitals end at U+03A9.
    std::array<std::int16_t, 0x400> low{};  // U+0000..U+03FF: septet, or -1
    Reverse()
    {
        low.fill(-1);
        for (int i = 0; i < 128; ++i)
            if (i != kEscape && kDefault[i] < low.size()) low[kDefault[i]] = static_cast<std::int16_t>(i);
        // 0x1B shows as a space, but a space is 0x20.
        low[U' '] = 0x20;
    }
};
const Reverse& reverse()
{
    // A function-local static, so the table is built only once, on the first call.
    static const Reverse r;
    return r;
}

}  // namespace

// The default alphabet is tried first. For example, '{' has no entry in low, so it is found in
// kExtension and gives the escape followed by 0x28, returning 2. A return of 0 means the character
// cannot be encoded, and out is left untouched.
int septetsOf(char32_t c, std::uint8_t out[2])
{
    if (c < 0x400) {
        const std::int16_t s = reverse().low[c];
        if (s >= 0) {
            out[0] = static_cast<std::uint8_t>(s);
            return 1;
        }
    }
    for (const Ext& e : kExtension) {
        if (e.ch == c) {
            out[0] = kEscape;
            out[1] = e.code;
            return 2;
        }
    }
    return 0;
}

bool canEncode(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        int bytes = 0;
        bool valid = true;
        const char32_t c = CConvert::DecodeChar(text, pos, &bytes, &valid);
        std::uint8_t s[2];
        // An invalid UTF-8 sequence also makes the text unencodable.
        if (!valid || septetsOf(c, s) == 0) return false;
        // Advances by at least one byte, so a decoded length of zero cannot stall the loop.
        pos += static_cast<std::size_t>(bytes > 0 ? bytes : 1);
    }
    return true;
}

std::size_t septetCount(std::string_view text)
{
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        int bytes = 0;
        const char32_t c = CConvert::DecodeChar(text, pos, &bytes);
        std::uint8_t s[2];
        const int k = septetsOf(c, s);
        // An unencodable character counts as one septet, matching the single '?' that encode()
        // writes for it.
        n += k ? static_cast<std::size_t>(k) : 1;
        pos += static_cast<std::size_t>(bytes > 0 ? bytes : 1);
    }
    return n;
}

bool encode(std::string_view text, std::vector<std::uint8_t>& septets)
{
    bool ok = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        int bytes = 0;
        const char32_t c = CConvert::DecodeChar(text, pos, &bytes);
        std::uint8_t s[2];
        const int k = septetsOf(c, s);
        if (k == 0) {
            // ASCII '?' is 0x3F, which is also the septet for '?' in kDefault.
            septets.push_back('?');
            ok = false;
        } else {
            // Appends after any content the caller has already put in the vector.
            septets.insert(septets.end(), s, s + k);
        }
        pos += static_cast<std::size_t>(bytes > 0 ? bytes : 1);
    }
    return ok;
}

void appendUtf8(std::string& out, char32_t c)
{
    // Standard UTF-8 byte layout; for example U+20AC becomes E2 82 AC.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string decode(const std::uint8_t* septets, std::size_t count)
{
    std::string out;
    // Reserves a little extra room because non-ASCII characters take two or three bytes.
    out.reserve(count + count / 4);
    for (std::size_t i = 0; i < count; ++i) {
        // The top bit is masked off, so every index stays within the 128 table entries.
        const std::uint8_t s = septets[i] & 0x7F;
        if (s != kEscape) {
            appendUtf8(out, kDefault[s]);
            continue;
        }
        // A trailing escape with no code after it is dropped.
        if (i + 1 >= count) break;
        const std::uint8_t e = septets[++i] & 0x7F;
        char32_t c = 0;
        for (const Ext& x : kExtension)
            if (x.code == e) c = x.ch;
        // An unknown extension code falls back to the default character for the same septet; for
        // example, the escape followed by 0x41 gives 'A'.
        appendUtf8(out, c ? c : kDefault[e]);
    }
    return out;
}

// Pieces are views into text, so text must outlive them. A piece ends before any character that
// would not fit, so an escape pair is never divided. For example, "ab{" with a limit of 3 gives
// "ab" and "{". An empty text gives no pieces.
std::vector<std::string_view> split(std::string_view text, std::size_t maxSeptets)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0, pos = 0, used = 0;
    while (pos < text.size()) {
        int bytes = 0;
        const char32_t c = CConvert::DecodeChar(text, pos, &bytes);
        std::uint8_t s[2];
        int k = septetsOf(c, s);
        if (k == 0) k = 1;
        if (used + static_cast<std::size_t>(k) > maxSeptets) {
            pieces.push_back(text.substr(start, pos - start));
            start = pos;
            used = 0;
        }
        used += static_cast<std::size_t>(k);
        pos += static_cast<std::size_t>(bytes > 0 ? bytes : 1);
    }
    if (pos > start) pieces.push_back(text.substr(start, pos - start));
    return pieces;
}

}  // namespace gsm7
