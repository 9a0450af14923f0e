#include "Trace.h"

#include "AtText.h"

#include <array>

namespace {

struct Pattern {
    std::string_view text;
    int kind;
};

// Kinds match AtSecretMasker::Kind (1 Pin, 2 Clck, 3 Cpwd, 4 Dpin2, 5 Camm, 6 Cpuc, 7 Cpbs).
// Every argument of +CPIN2 (PIN2 or PUK2 and new PIN2) and of +CACM (the PIN2
// that resets the call meter) is secret; +CAMM and +CPUC carry the PIN2 last.
constexpr std::array<Pattern, 9> kPatterns{{
    {"+CPIN=", 1},
    {"+CLCK=", 2},
    {"+CPWD=", 3},
    {"^DPIN2=", 4},
    {"+CPIN2=", 1},
    {"+CACM=", 1},
    {"+CAMM=", 5},
    {"+CPUC=", 6},
    {"+CPBS=", 7},
}};

constexpr std::string_view kMask = "****";

// 0: no pattern can start here; -1: the rest is a proper prefix of a pattern;
// otherwise the index + 1 of the full pattern matched.
int matchAt(std::string_view s, std::size_t i)
{
    bool prefix = false;
    for (std::size_t p = 0; p < kPatterns.size(); ++p) {
        std::string_view pat = kPatterns[p].text;
        std::size_t n = 0;
        while (n < pat.size() && i + n < s.size() && attext::upper(s[i + n]) == pat[n]) ++n;
        if (n == pat.size()) return static_cast<int>(p) + 1;
        if (i + n == s.size() && n > 0) prefix = true;
    }
    return prefix ? -1 : 0;
}

bool isTerminator(char c) { return c == '\r' || c == '\n' || c == 0x1A || c == 0x1B; }

}  // namespace

void AtSecretMasker::reset()
{
    kind_ = Kind::None;
    arg_ = 0;
    quoted_ = false;
    argStarted_ = false;
    hold_.clear();
}

bool AtSecretMasker::argumentMasked() const
{
    switch (kind_) {
    case Kind::Clck: return arg_ == 2 || arg_ >= 4;
    case Kind::Cpwd:
    case Kind::Camm:
    case Kind::Cpbs: return arg_ >= 1;
    case Kind::Cpuc: return arg_ >= 2;
    default: return true;
    }
}

bool AtSecretMasker::midSecret() const
{
    if (kind_ == Kind::None) return false;
    return !argStarted_ || (quoted_ && argumentMasked());
}

void AtSecretMasker::step(char c, std::string& out)
{
    // Inside the arguments of a secret-carrying command. Which arguments carry
    // secrets: every one of +CPIN, +CPIN2, +CACM and ^DPIN2; the passwords of
    // +CPWD (all but the facility); the password of +CLCK (the third; facility,
    // mode and class stay); the PIN2 of +CAMM (second) and +CPUC (third); the
    // password of a phonebook storage with +CPBS (the storage stays).
    const bool masked = argumentMasked();

    if (isTerminator(c) || (c == ';' && !quoted_)) {
        kind_ = Kind::None;
        out += c;
        return;
    }
    if (quoted_) {
        if (c == '"') {
            quoted_ = false;
            out += c;
        } else if (!masked) {
            out += c;
        }
        return;
    }
    if (c == ',') {
        ++arg_;
        argStarted_ = false;
        out += c;
        return;
    }
    if (arg_ == 0 && !argStarted_ && c == '?') {
        // "=?" asks for the supported values: nothing secret follows.
        kind_ = Kind::None;
        out += c;
        return;
    }
    const bool first = !argStarted_;
    argStarted_ = true;
    if (c == '"') {
        quoted_ = true;
        out += c;
        if (masked && first) out += kMask;
        return;
    }
    if (!masked)
        out += c;
    else if (first)
        out += kMask;
}

std::string AtSecretMasker::feed(std::string_view piece)
{
    std::string buffer;
    std::string_view s = piece;
    if (!hold_.empty()) {
        buffer = std::move(hold_);
        hold_.clear();
        buffer.append(piece);
        s = buffer;
    }
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        if (kind_ != Kind::None) {
            step(s[i], out);
            ++i;
            continue;
        }
        int m = matchAt(s, i);
        if (m > 0) {
            const Pattern& p = kPatterns[static_cast<std::size_t>(m - 1)];
            out.append(s.substr(i, p.text.size()));
            i += p.text.size();
            kind_ = static_cast<Kind>(p.kind);
            arg_ = 0;
            quoted_ = false;
            argStarted_ = false;
            continue;
        }
        if (m < 0) {
            hold_.assign(s.substr(i));
            break;
        }
        out += s[i];
        ++i;
    }
    return out;
}

std::string AtSecretMasker::flush()
{
    std::string rest = std::move(hold_);
    hold_.clear();
    return rest;
}

std::string maskAtSecrets(std::string_view text)
{
    // Every secret-carrying command has its arguments after '=': a text without
    // one (most received lines) has nothing to mask.
    if (text.find('=') == std::string_view::npos) return std::string(text);
    AtSecretMasker masker;
    std::string out = masker.feed(text);
    out += masker.flush();
    return out;
}
