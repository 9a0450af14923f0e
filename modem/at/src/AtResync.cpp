#include "AtResync.h"

#include "AtText.h"

namespace {

// Read forms of 27.007 settings every card answers with one information line.
struct Candidate {
    const char* command;
    const char* item;  // as named in command texts
    const char* infoPrefix;
};
constexpr Candidate kCandidates[] = {
    {"AT+CMEE?", "CMEE", "+CMEE:"},
    {"AT+CSCS?", "CSCS", "+CSCS:"},
    {"AT+CFUN?", "CFUN", "+CFUN:"},
    {"AT+CMGF?", "CMGF", "+CMGF:"},
};

}  // namespace

namespace AtResync {

std::optional<Probe> probeFor(int attempt, const std::vector<std::string_view>& owed)
{
    if (attempt < 0 || attempt >= kMaxProbes) return std::nullopt;
    for (const Candidate& c : kCandidates) {
        bool named = false;
        for (std::string_view text : owed) named = named || attext::findNoCase(text, c.item) != std::string_view::npos;
        if (!named) return Probe{c.command, c.infoPrefix};
    }
    return std::nullopt;
}

Step step(std::string_view line, bool finalResult, const Probe& probe, bool infoSeen)
{
    if (finalResult) return infoSeen ? Step::Done : Step::Drop;
    if (!infoSeen && attext::startsWithNoCase(line, probe.infoPrefix)) return Step::Info;
    return Step::Drop;
}

}  // namespace AtResync
