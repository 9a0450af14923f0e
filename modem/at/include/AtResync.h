#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Getting back in step with the card when a timed-out command's late answer was waited
// for in vain. The card answers every command it received, in order; what it still
// owes may come at any time. Before the next real command, the engine writes a probe:
// a query whose information line no command it waits for could send ("AT+CMEE?"
// answers "+CMEE: <n>"). Every line and final result before that information line is
// part of an older answer and is dropped; the final result after it ends the probe,
// and the queue goes on in step. A probe that gets no such answer in time is followed
// by another one with a different information line, up to kMaxProbes; then the queue
// goes on without (a card that answers nothing keeps nothing busy).
namespace AtResync {

inline constexpr int kMaxProbes = 2;

struct Probe {
    std::string command;     // "AT+CMEE?"
    std::string infoPrefix;  // "+CMEE:"
};

// The probe of try `attempt` (0 first): the first whose item none of the texts owed an
// answer names (the commands that timed out and the probes written since, so each try
// differs); none past the last try, or when every probe is named.
std::optional<Probe> probeFor(int attempt, const std::vector<std::string_view>& owed);

enum class Step {
    Drop,  // part of an older answer
    Info,  // the probe's information line
    Done   // the probe's final result: in step again
};

// What a received line means while the probe is outstanding. finalResult: the line is
// a final result (OK, ERROR, +CME ERROR:, ...); infoSeen: the information line came.
Step step(std::string_view line, bool finalResult, const Probe& probe, bool infoSeen);

}  // namespace AtResync
