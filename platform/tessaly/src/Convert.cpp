/*
 * Converts between UTF-8 text and big-endian UTF-16 octets, and between octets and hex text.
 * DecodeChar is a strict UTF-8 decoder shared by validation, UTF-16 length counting,
 * length-limited cutting and input cleanup. Bulk conversion goes through iconv with one descriptor
 * per direction per thread, wrapped by convertRun. When a sequence is rejected, the callers emit
 * U+FFFD, skip the bad input and continue. An optional ok flag reports whether anything was
 * replaced or lost.
 */
#include "Convert.h"

#include "AtText.h"

#include <iconv.h>
#include <cerrno>
#include <cstring>

namespace {

// Substituted for every sequence that cannot be decoded or converted.
constexpr char32_t kReplacement = 0xFFFD;

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, 0xFFFD becomes EF BF BD.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One iconv descriptor per direction and thread (iconv state is not shareable).
class Converter {
public:
    // iconv_open returns (iconv_t)-1 on failure. valid() reports that, and the destructor then
    // skips iconv_close.
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter()
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Created on first use in each thread and closed when that thread exits.
Converter& toUtf8()
{
    thread_local Converter c("UTF-8", "UTF-16BE");
    return c;
}

Converter& toUtf16()
{
    thread_local Converter c("UTF-16BE", "UTF-8");
    return c;
}

// Invalid means iconv met a bad sequence (EILSEQ). Incomplete means the input ended mid-sequence
// (EINVAL). Failed means the descriptor is unusable or another error occurred.
enum class Step { Done, Invalid, Incomplete, Failed };

// Converts as much as iconv can; in/inLeft advance past what was converted.
Step convertRun(Converter& conv, const char*& in, std::size_t& inLeft, std::string& out)
{
    if (!conv.valid()) return Step::Failed;
    // Resets the conversion state, so nothing left over from a previous run affects this one.
    iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
    char buffer[1024];
    while (inLeft > 0) {
        char* dst = buffer;
        std::size_t dstLeft = sizeof buffer;
        char* src = const_cast<char*>(in);
        std::size_t r = iconv(conv.get(), &src, &inLeft, &dst, &dstLeft);
        // Output is appended and in is advanced even when iconv stops with an error, so the caller
        // sees everything converted so far and in points at the rejected input.
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        in = src;
        if (r == static_cast<std::size_t>(-1)) {
            // E2BIG only means the 1024-byte buffer is full. It has been flushed above, so the
            // loop continues.
            if (errno == E2BIG) continue;
            if (errno == EILSEQ) return Step::Invalid;
            if (errno == EINVAL) return Step::Incomplete;
            return Step::Failed;
        }
    }
    return Step::Done;
}

}  // namespace

// Decodes the code point at byte pos. At or past the end it returns 0 with 0 bytes and valid set.
// On any error it returns U+FFFD, consumes one byte and clears valid, so callers resume at the
// next byte.
char32_t CConvert::DecodeChar(std::string_view text, std::size_t pos, int* bytes, bool* valid)
{
    auto result = [&](char32_t cp, int n, bool ok) {
        if (bytes) *bytes = n;
        if (valid) *valid = ok;
        return cp;
    };
    if (pos >= text.size()) return result(0, 0, true);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t left = text.size() - pos;
    unsigned char b0 = s[0];
    if (b0 < 0x80) return result(b0, 1, true);
    int need;
    char32_t cp;
    char32_t minimum;
    // Lead bytes C0, C1 and F5 to FF are rejected outright, because they can only start overlong
    // or out-of-range forms. Continuation bytes 80 to BF are invalid as a lead.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return result(kReplacement, 1, false);
    }
    // A sequence cut off by the end of the text needs need+1 bytes but has fewer left.
    if (left < static_cast<std::size_t>(need) + 1) return result(kReplacement, 1, false);  // truncated
    for (int i = 1; i <= need; ++i) {
        unsigned char b = s[i];
        if ((b & 0xC0) != 0x80) return result(kReplacement, 1, false);
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF (F4 90 80
    // 80 gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return result(kReplacement, 1, false);
    return result(cp, need + 1, true);
}

bool CConvert::IsValidText(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        int n = 0;
        bool ok = true;
        DecodeChar(text, pos, &n, &ok);
        if (!ok) return false;
        pos += static_cast<std::size_t>(n);
    }
    return true;
}

// Counts the size of the text in UTF-16 octets: 2 per BMP character and 4 per supplementary one.
// Each invalid byte counts 2, as its replacement. For example, "a€😀" gives 2+2+4 = 8. The result
// is clamped to the int maximum.
int CConvert::GetStringUnicodeLength(std::string_view text, bool* ok)
{
    long long octets = 0;
    bool allValid = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        int n = 0;
        bool valid = true;
        char32_t cp = DecodeChar(text, pos, &n, &valid);
        allValid = allValid && valid;
        octets += cp >= 0x10000 ? 4 : 2;
        pos += static_cast<std::size_t>(n);
    }
    if (ok) *ok = allValid;
    return octets > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(octets);
}

// Returns the longest run of whole characters, starting at byte start, whose UTF-16 size fits in n
// octets. For example, "ab😀" with n=5 gives "ab" (4 octets), because the emoji would make 8.
std::string CConvert::GetUnicodeLengthSubString(std::string_view text, std::size_t start, int n)
{
    if (start >= text.size() || n <= 0) return {};
    long long total = 0;
    std::size_t pos = start;
    while (pos < text.size()) {
        int bytes = 0;
        char32_t cp = DecodeChar(text, pos, &bytes);
        int octets = cp >= 0x10000 ? 4 : 2;
        if (total + octets > n) break;
        total += octets;
        pos += static_cast<std::size_t>(bytes);
    }
    return std::string(text.substr(start, pos - start));
}

// A null pointer gives 0 and sets bytes to 0.
unsigned short CConvert::SingleUnicodeFromGBChar(const char* p, int* bytes)
{
    if (!p) {
        if (bytes) *bytes = 0;
        return 0;
    }
    // At most four bytes, and never past the terminating NUL.
    return SingleUnicodeFromGBChar(std::string_view(p, strnlen(p, 4)), 0, bytes);
}

// Returns the character as a single 16-bit unit. A supplementary character does not fit and
// becomes U+FFFD, but bytes still reports its full length (4), so the caller skips it whole.
unsigned short CConvert::SingleUnicodeFromGBChar(std::string_view text, std::size_t pos, int* bytes)
{
    int n = 0;
    char32_t cp = DecodeChar(text, pos, &n);
    if (bytes) *bytes = n;
    if (cp >= 0x10000) return static_cast<unsigned short>(kReplacement);
    return static_cast<unsigned short>(cp);
}

// Converts UTF-16BE octets to UTF-8. An odd length drops the last octet and reports not ok.
std::string CConvert::StringGBFromUnicode(const void* octets, std::size_t length, bool* ok)
{
    bool good = true;
    const char* in = static_cast<const char*>(octets);
    if (!in) length = 0;
    if (length % 2 != 0) {
        good = false;
        --length;
    }
    // Ends at a NUL code, as a C wide string does.
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        if (in[i] == 0 && in[i + 1] == 0) {
            length = i;
            break;
        }
    }
    std::string out;
    out.reserve(length * 3 / 2);
    std::size_t left = length;
    while (left > 0) {
        // After Invalid or Incomplete, in points at the unit iconv rejected.
        Step step = convertRun(toUtf8(), in, left, out);
        if (step == Step::Done) break;
        if (step == Step::Failed) {
            good = false;
            break;
        }
        // A lone surrogate (invalid, or a high one at the very end): one
        // replacement character for its two octets, then go on.
        good = false;
        appendUtf8(out, kReplacement);
        in += 2;
        left -= left >= 2 ? 2 : left;
    }
    if (ok) *ok = good;
    return out;
}

std::string CConvert::StringGBFromUnicode(std::string_view octets, bool* ok)
{
    return StringGBFromUnicode(octets.data(), octets.size(), ok);
}

// Converts UTF-8 to UTF-16BE octets. Each invalid byte becomes one U+FFFD, so the output size
// matches what GetStringUnicodeLength counts.
std::string CConvert::StringUnicodeFromGB(std::string_view text, bool* ok)
{
    // Replace what is not valid UTF-8 first, so that iconv sees clean input
    // and the result agrees with GetStringUnicodeLength.
    bool good = true;
    std::string clean;
    if (!IsValidText(text)) {
        good = false;
        std::size_t pos = 0;
        while (pos < text.size()) {
            int n = 0;
            bool valid = true;
            char32_t cp = DecodeChar(text, pos, &n, &valid);
            if (valid)
                clean.append(text.substr(pos, static_cast<std::size_t>(n)));
            else
                appendUtf8(clean, cp);
            pos += static_cast<std::size_t>(n);
        }
        // From here text views clean, which lives until the function returns.
        text = clean;
    }
    std::string out;
    out.reserve(text.size() * 2);
    const char* in = text.data();
    std::size_t left = text.size();
    // The cleaned input normally finishes in one Done run. If iconv still rejects a character, FF
    // FD (U+FFFD big-endian) is written and the character's decoded length is skipped.
    while (left > 0) {
        Step step = convertRun(toUtf16(), in, left, out);
        if (step == Step::Done) break;
        good = false;
        if (step == Step::Failed) break;
        int n = 0;
        DecodeChar(std::string_view(in, left), 0, &n);
        if (n <= 0) n = 1;
        out += '\xFF';
        out += '\xFD';
        in += n;
        left -= static_cast<std::size_t>(n);
    }
    if (ok) *ok = good;
    return out;
}

// Uppercase, two digits per byte. For example, bytes 0A FF give "0AFF".
std::string CConvert::OctetsToHex(std::string_view octets)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(octets.size() * 2);
    for (char ch : octets) {
        unsigned char c = static_cast<unsigned char>(ch);
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Fails on an odd length or on any character hexValue rejects. octets is assigned only on success,
// so a failure leaves it unchanged.
bool CConvert::HexToOctets(std::string_view hex, std::string& octets)
{
    if (hex.size() % 2 != 0) return false;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = attext::hexValue(hex[i]);
        int lo = attext::hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>((hi << 4) | lo);
    }
    octets = std::move(out);
    return true;
}
