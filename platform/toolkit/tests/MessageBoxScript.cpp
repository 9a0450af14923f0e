// Answers the message boxes of a whole program under test. Preloaded
// (LD_PRELOAD) into a program started by a test: when KOVRA_MESSAGEBOX_LOG
// names a file, no box is shown; each request is appended to that file as one
// line "caption<TAB>text<TAB>type" (line breaks of the text written as \n) and
// the answer is KOVRA_MESSAGEBOX_ANSWER (a button id) or else the box's first
// button (IDOK, IDYES, IDABORT, IDRETRY); KOVRA_MESSAGEBOX_ANSWER=0 leaves the
// box to be shown after noting it. Without the log variable the box shows.
//
// It needs nothing but the C library, so that the programs a program under
// test starts (shells, bsdtar, pppd) can inherit it harmlessly.
#include "WinDefs.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
int FirstButton(unsigned type)
{
    switch (type & MB_TYPEMASK) {
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO: return IDYES;
    case MB_RETRYCANCEL: return IDRETRY;
    default: return IDOK;
    }
}

std::string OneLine(const char* s, bool escapeBreaks)
{
    std::string out;
    for (; *s; ++s) {
        if (escapeBreaks && *s == '\n')
            out += "\\n";
        else if (escapeBreaks && *s == '\r')
            out += "\\r";
        else if (*s == '\t' || *s == '\n' || *s == '\r')
            out += ' ';
        else
            out += *s;
    }
    return out;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int kovra_answer_message_box(const char* caption, const char* text,
                                                                               unsigned type)
{
    const char* log = std::getenv("KOVRA_MESSAGEBOX_LOG");
    if (!log || !*log) return 0;
    if (FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%s\t%s\t%u\n", OneLine(caption, false).c_str(), OneLine(text, true).c_str(), type);
        std::fclose(f);
    }
    const char* answer = std::getenv("KOVRA_MESSAGEBOX_ANSWER");
    return answer && *answer ? std::atoi(answer) : FirstButton(type);
}
