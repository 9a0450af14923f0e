/*
 * Decodes a hex SMS-SUBMIT PDU into a SubmitPdu and formats the result as one line. readSubmit
 * turns the hex into octets and walks the fields in order with a cursor, checking the length
 * before each read. On any failure it returns early with error set, before ok is set. 7-bit text
 * goes through the default and extension tables, UCS-2 text has its surrogate pairs joined, and
 * both are written out through utf8.
 */
#include "SmsPdu.h"

#include <cstdint>
#include <cstdio>

namespace cardemu {
namespace {

// 23.038 6.2.1: the default alphabet, one code point per septet.
const char16_t kBasic[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8,
    0x000D, 0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398,
    0x039E, 0x00A0, 0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026,
    0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033,
    0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x00A1,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D,
    0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A,
    0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, 0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074,
    0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,
};

// 23.038 6.2.1.1: the extension table after an escape.
char32_t extension(unsigned code)
{
    switch (code) {
    case 0x0A: return 0x0C;
    case 0x14: return '^';
    case 0x28: return '{';
    case 0x29: return '}';
    case 0x2F: return '\\';
    case 0x3C: return '[';
    case 0x3D: return '~';
    case 0x3E: return ']';
    case 0x40: return '|';
    case 0x65: return 0x20AC;
    // 0 means the code has no extension entry, and the caller then falls back to the default
    // table.
    default: return 0;
    }
}

// Writes one to four bytes depending on the range, e.g. 0x20AC becomes E2 82 AC.
void utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

struct Reader {
    std::vector<std::uint8_t> o;
    std::size_t at = 0;
    // True when n more octets remain from the cursor.
    bool more(std::size_t n) const { return at + n <= o.size(); }
};

}  // namespace

SubmitPdu readSubmit(const std::string& hex)
{
    SubmitPdu p;
    Reader r;
    if (hex.size() % 2) {
        p.error = "odd hex length";
        return p;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &v) != 1) {
            p.error = "not hex";
            return p;
        }
        r.o.push_back(static_cast<std::uint8_t>(v));
    }
    auto fail = [&](const char* why) {
        p.error = why;
        return p;
    };
    if (!r.more(1)) return fail("empty");
    // The first octet is the service-centre address length in octets, so it and the address are
    // skipped; the check below covers the result.
    r.at += 1 + r.o[0];  // service centre
    if (!r.more(2)) return fail("no first octet");
    const std::uint8_t first = r.o[r.at++];
    // Message type bits 0..1 equal 1 for SMS-SUBMIT.
    if ((first & 3) != 1) return fail("not an SMS-SUBMIT");
    // The validity-period format sets how many octets are skipped later: 0 none, 2 one, 1 or 3
    // seven.
    const int vpf = (first >> 3) & 3;
    const bool udhi = first & 0x40;
    p.statusReport = first & 0x20;
    r.at++;  // message reference
    if (!r.more(2)) return fail("no destination");
    // The address length counts digits, not octets; e.g. 11 digits take 6 octets.
    const unsigned digits = r.o[r.at];
    const std::uint8_t toa = r.o[r.at + 1];
    r.at += 2;
    if (!r.more((digits + 1) / 2)) return fail("destination cut short");
    // A type of number 1 (international) gets a leading '+'.
    if ((toa & 0x70) == 0x10) p.recipient = "+";
    for (unsigned i = 0; i < digits; ++i) {
        const std::uint8_t b = r.o[r.at + i / 2];
        // Semi-octets are read low nibble first, so octet 0x21 gives "12".
        const unsigned d = (i % 2) ? (b >> 4) : (b & 0x0F);
        p.recipient.push_back("0123456789*#abc?"[d]);
    }
    r.at += (digits + 1) / 2;
    if (!r.more(2)) return fail("no PID/DCS");
    r.at++;  // protocol identifier
    p.dcs = r.o[r.at++];
    r.at += vpf == 2 ? 1 : (vpf == 0 ? 0 : 7);
    if (!r.more(1)) return fail("no user-data length");
    // UDL counts septets for 7-bit text and octets otherwise.
    const unsigned udl = r.o[r.at++];
    const std::size_t udStart = r.at;

    // 0 is the 7-bit alphabet, 1 is 8-bit data copied raw, and 2 is UCS-2; other coding groups and
    // the reserved value 3 are treated as 8-bit.
    if ((p.dcs & 0xC0) == 0)
        p.alphabet = (p.dcs >> 2) & 3;
    else if ((p.dcs & 0xF0) == 0xF0)
        p.alphabet = (p.dcs & 4) ? 1 : 0;
    else
        p.alphabet = 1;
    if (p.alphabet == 3) p.alphabet = 1;

    std::size_t headerOctets = 0;
    if (udhi) {
        if (!r.more(1)) return fail("no header length");
        const unsigned udhl = r.o[udStart];
        if (!r.more(1 + udhl)) return fail("header cut short");
        std::size_t i = udStart + 1;
        // The header's information elements are walked in order; the walk stops at one that would
        // run past the header, and unknown ones are skipped.
        while (i + 2 <= udStart + 1 + udhl) {
            const unsigned iei = r.o[i], len = r.o[i + 1];
            if (i + 2 + len > udStart + 1 + udhl) break;
            if (iei == 0x00 && len == 3) {
                p.reference = r.o[i + 2];
                p.total = r.o[i + 3];
                p.sequence = r.o[i + 4];
            } else if (iei == 0x08 && len == 4) {
                p.reference = r.o[i + 2] * 256 + r.o[i + 3];
                p.total = r.o[i + 4];
                p.sequence = r.o[i + 5];
            }
            i += 2 + len;
        }
        headerOctets = 1 + udhl;
    }

    if (p.alphabet == 0) {
        // Septets are rounded up to octets, e.g. UDL 160 needs 140 octets.
        const std::size_t octets = (udl * 7 + 7) / 8;
        if (!r.more(octets)) return fail("user data cut short");
        // The septets covering the header and its fill bits are skipped, e.g. a 6-octet header (48
        // bits) skips 7 septets.
        const std::size_t skip = (headerOctets * 8 + 6) / 7;
        bool escape = false;
        for (std::size_t j = skip; j < udl; ++j) {
            const std::size_t bit = j * 7;
            // Septet j starts at bit j*7, low bits first. When it crosses an octet boundary, its
            // upper bits come from the next octet; e.g. j = 1 takes bit 7 of octet 0 and bits 0..5
            // of octet 1.
            unsigned v = r.o[udStart + bit / 8] >> (bit % 8);
            if (bit % 8 > 1) v |= r.o[udStart + bit / 8 + 1] << (8 - bit % 8);
            v &= 0x7F;
            if (escape) {
                const char32_t e = extension(v);
                // An escape followed by a code without an extension falls back to that code's
                // default character.
                utf8(p.text, e ? e : kBasic[v]);
                escape = false;
            } else if (v == 0x1B) {
                escape = true;
            } else {
                utf8(p.text, kBasic[v]);
            }
        }
    } else {
        // Here UDL is in octets and must include the header.
        if (!r.more(udl) || udl < headerOctets) return fail("user data cut short");
        const std::size_t from = udStart + headerOctets, to = udStart + udl;
        if (p.alphabet == 1) {
            p.text.assign(r.o.begin() + static_cast<long>(from), r.o.begin() + static_cast<long>(to));
        } else {
            // Octets are read as big-endian pairs, and a trailing odd octet is ignored. A high
            // surrogate followed by a low one is joined, e.g. D83D DE00 gives 0x1F600.
            for (std::size_t i = from; i + 1 < to; i += 2) {
                char32_t u = (r.o[i] << 8) | r.o[i + 1];
                if (u >= 0xD800 && u < 0xDC00 && i + 3 < to) {
                    const char32_t low = (r.o[i + 2] << 8) | r.o[i + 3];
                    if (low >= 0xDC00 && low < 0xE000) {
                        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                        i += 2;
                    }
                }
                utf8(p.text, u);
            }
        }
    }
    p.ok = true;
    return p;
}

// Writes space-separated fields, with the text as uppercase hex of its UTF-8 bytes; an empty
// recipient or empty text is shown as "-".
std::string describeSubmit(const SubmitPdu& p)
{
    static const char k[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : p.text) {
        text.push_back(k[c >> 4]);
        text.push_back(k[c & 15]);
    }
    return (p.recipient.empty() ? "-" : p.recipient) + " " + std::to_string(p.alphabet) + " " +
           std::to_string(p.reference) + " " + std::to_string(p.total) + " " + std::to_string(p.sequence) + " " +
           (text.empty() ? "-" : text);
}

}  // namespace cardemu
