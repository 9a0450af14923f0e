// Reading 500 USIM phonebook entries: the "^DPBR=" reply of a whole storage
// through the AT back end (reply reader, PDU and text translation, cache,
// entriesReady; the cache is cleared before each read) against a baseline that only splits the reply into lines and
// turns each PDU's hex into octets. Both run round by round in one loop; the
// counters give entries per second of the back end and the median ratio of
// the two times.

#include "Convert.h"
#include "PduTranslator.h"
#include "PhoneBook3G.h"
#include "PhoneBook3GPrivate.h"
#include "PhoneLine.h"
#include "PhoneLineAt.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kEntries = 500;

// Answers "AT^DPBR=?" and the read from memory, at once, on the caller's thread.
class MemoryPort : public PhoneAtPort {
public:
    std::string readReply;
    void queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* data, int) override
    {
        AtResult r;
        r.setUserData(data);
        if (command == "AT^DPBR=?")
            r.appendResponseLine("^DPBR: (1-" + std::to_string(kEntries) + "),40,14,20,40,8,15,3,15,1,40");
        else if (command.rfind("AT^DPBR=", 0) == 0)
            r.setResponseText(readReply);
        r.setResultText("OK");
        if (handler) handler(true, r);
    }
    void queueSimpleCommand(const std::string&) override {}
    void registerNotification(const std::string&, LineHandler, bool) override {}
    boost::signals2::connection connectCallProgress(LineHandler) override { return {}; }
    void setMarkerChars(char, char, char, char) override {}
};

class Ports : public PhoneChannelSet {
public:
    std::shared_ptr<PhoneAtPort> p;
    std::shared_ptr<PhoneAtPort> port(const std::string& name) override { return name == "primary" ? p : nullptr; }
};

std::string buildReply()
{
    std::string reply;
    for (int i = 1; i <= kEntries; ++i) {
        PhoneBook3GEntry e;
        e.name = i % 2 ? "\xE5\xBC\xA0\xE4\xB8\x89" + std::to_string(i) : "Contact " + std::to_string(i);
        e.number = "+86138" + std::to_string(10000000 + i);
        e.secondText = "note";
        e.alphaList = {"1"};
        e.numberList = {{0, "010" + std::to_string(60000000 + i), "office", ""}};
        if (!reply.empty()) reply += '\n';
        reply += "^DPBR: " + std::to_string(i) + ",1\n" + pbtext::buildEntryPdu(e);
    }
    return reply;
}

// The project's path: the back end forgets its cache and reads the storage again.
struct UsimLine {
    explicit UsimLine(const std::string& reply)
    {
        auto port = std::make_shared<MemoryPort>();
        port->readReply = reply;
        auto set = std::make_unique<Ports>();
        set->p = port;
        line = std::make_unique<PhoneLine>(new PhoneLineAt(nullptr, "", std::move(set)));
        conn = line->phoneBook3G()->connectEntriesReady(
            [this](const PhoneLine&, const std::string&, const std::vector<PhoneBook3GEntry>& e) { got = e.size(); });
    }
    std::size_t read()
    {
        line->phoneBook3G()->backEnd()->clearCache();
        got = 0;
        line->phoneBook3G()->requestEntries("SM");
        return got;
    }
    std::unique_ptr<PhoneLine> line;
    boost::signals2::scoped_connection conn;
    std::size_t got = 0;
};

// Baseline: lines and hex only.
std::size_t bareDecode(const std::string& reply)
{
    std::size_t n = 0, start = 0;
    std::string octets;
    bool pduNext = false;
    while (start < reply.size()) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string::npos) end = reply.size();
        const std::string_view line(reply.data() + start, end - start);
        if (pduNext) {
            CConvert::HexToOctets(line, octets);
            benchmark::DoNotOptimize(octets);
            ++n;
        }
        pduNext = line.rfind("^DPBR:", 0) == 0;
        start = end + 1;
    }
    return n;
}

void UsimRead500(benchmark::State& state)
{
    const std::string reply = buildReply();
    UsimLine usim(reply);
    std::vector<double> ratios;
    double projectNs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t a = usim.read();
        const auto t1 = std::chrono::steady_clock::now();
        const std::size_t b = bareDecode(reply);
        const auto t2 = std::chrono::steady_clock::now();
        if (a != kEntries || b != kEntries) {
            state.SkipWithError("entries lost");
            return;
        }
        const double p = std::chrono::duration<double, std::nano>(t1 - t0).count();
        const double q = std::chrono::duration<double, std::nano>(t2 - t1).count();
        projectNs += p;
        ratios.push_back(q > 0 ? p / q : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    const double n = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["entries_per_s"] = projectNs > 0 ? kEntries * n * 1e9 / projectNs : 0;
    state.counters["median_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}
BENCHMARK(UsimRead500)->Unit(benchmark::kMillisecond);

}  // namespace
