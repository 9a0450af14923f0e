/*
 * Builds the user-valued AT commands. A quoted value passes the ESC/Ctrl-Z check and then
 * quoteAtText, while the voice-mail number is not escaped and so must pass the raw check and hold
 * no quote.
 */
#include "AtCommands.h"

namespace attext {

std::string quoteAtText(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '\r' || c == '\n') {
            unsigned char b = static_cast<unsigned char>(c);
            out += '\\';
            // High nibble then low: a double quote, 0x22, becomes \22, and LF becomes \0A.
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

bool isSafeRawAtValue(std::string_view value)
{
    bool inQuotes = false;
    for (char c : value) {
        switch (c) {
        case '\r':
        case '\n':
        case '\x1a':
        case '\x1b': return false;
        // Each quote toggles the state, so three quotes, as in "a"", leave a string open and the
        // value is refused at the end.
        case '"': inQuotes = !inQuotes; break;
        case ';':
            if (!inQuotes) return false;
            break;
        default: break;
        }
    }
    return !inQuotes;
}

bool isSafeQuotedAtValue(std::string_view value) { return value.find_first_of("\x1a\x1b") == std::string_view::npos; }

std::optional<std::string> enterPinCommand(std::string_view pin)
{
    if (!isSafeQuotedAtValue(pin)) return std::nullopt;
    return "AT+CPIN=\"" + quoteAtText(pin) + "\"";
}

std::optional<std::string> enterPukCommand(std::string_view puk, std::string_view newPin)
{
    if (!isSafeQuotedAtValue(puk) || !isSafeQuotedAtValue(newPin)) return std::nullopt;
    return "AT+CPIN=\"" + quoteAtText(puk) + "\",\"" + quoteAtText(newPin) + "\"";
}

std::optional<std::string> voiceMailNumberCommand(std::string_view number)
{
    if (number.empty()) return std::string("AT+CSVM=0");
    const bool international = number[0] == '+';
    // The plus only selects type 145 and is not sent, so "+86..." goes out as "86...",145.
    if (international) number.remove_prefix(1);
    if (!isSafeRawAtValue(number) || number.find('"') != std::string_view::npos) return std::nullopt;
    return "AT+CSVM=1,\"" + std::string(number) + (international ? "\",145" : "\",129");
}

}  // namespace attext
