#pragma once
// Trace sink: the program's debug output channel.
//
// Every trace line goes through TraceOutput(). It is off by default and then
// costs one check; the environment variable KOVRA_TRACE=1 writes it to stderr. Tests install a
// hook (or a TraceCapture) to see the lines instead. AT secrets (PINs, PUKs,
// passwords) are masked before any text leaves the sink.
// All functions are thread-safe.

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Writes one trace text (as given, usually ending in "\n"). A null pointer is ignored.
void TraceOutput(const char* text);
void TraceOutput(std::string_view text);

// printf-style trace; the formatted text is not truncated.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceV(const char* format, va_list args);

namespace kovra::trace {

// Receives each (already masked) text passed to TraceOutput.
using Hook = std::function<void(std::string_view text)>;

// Installs a hook (an empty function removes it) and returns the previous one.
// While a hook is installed, texts go to the hook and not to stderr.
Hook setHook(Hook hook);

// True when texts currently go anywhere (a hook is installed or stderr output is on).
// Lock-free: callers check it before they build a text.
bool enabled();

// Collects every trace text while it lives (installs a hook, restores the previous one).
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> texts() const;  // each text as passed to TraceOutput
    std::string joined() const;              // all texts concatenated
    bool contains(std::string_view needle) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    Hook previous_;
};

}  // namespace kovra::trace

// Masks the arguments of the AT commands that carry secrets, wherever they occur
// in the text (also several commands on one line, any letter case):
//   AT+CPIN=<pin>[,<newpin>]           every argument masked
//   AT+CPWD=<fac>,<old>,<new>          facility kept, both passwords masked
//   AT+CLCK=<fac>,<mode>[,<pwd>[,<class>]]  facility, mode and class kept, password masked
//   AT^DPIN2=<args>                    every argument masked
//   AT+CPIN2=<pin2>[,<newpin2>], AT+CACM=<pin2>   every argument masked
//   AT+CAMM=<max>[,<pin2>]             maximum kept, PIN2 masked
//   AT+CPUC=<cur>,<ppu>[,<pin2>]       currency and price kept, PIN2 masked
//   AT+CPBS=<storage>[,<password>]     storage kept, password masked
// A masked argument becomes "****" (keeping its quotes when it was quoted), so
// neither the secret nor its length shows. The end of a command is CR, LF, ';'
// or the end of the text.
std::string maskAtSecrets(std::string_view text);

// The same rules for text that arrives in pieces (a serial stream): a command
// cut between two pieces stays masked in the second. feed() returns the text
// that is ready; a piece that may start a secret command is held back until the
// next feed() or flush().
class AtSecretMasker {
public:
    std::string feed(std::string_view piece);
    std::string flush();
    void reset();
    // True when the text so far stops inside a secret argument that has not
    // begun yet or sits in an open quote, so that the next piece may carry the rest.
    bool midSecret() const;

private:
    enum class Kind { None, Pin, Clck, Cpwd, Dpin2, Camm, Cpuc, Cpbs };
    void step(char c, std::string& out);
    bool argumentMasked() const;

    Kind kind_ = Kind::None;
    int arg_ = 0;
    bool quoted_ = false;
    bool argStarted_ = false;
    std::string hold_;
};
