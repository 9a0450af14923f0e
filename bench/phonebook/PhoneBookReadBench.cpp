// Reading whole phonebooks through their AT back ends (reply reader, text or
// PDU translation, the cache and its checks, entriesReady; the cache is cleared
// before each read) against a baseline that only splits the same reply into
// lines and turns each entry's hex text into octets. The project's reads and
// the baseline's run round by round in one loop.
//
// UsimRead500: 500 USIM entries; entries per second of the back end and the
// median ratio of the two times.
//
// SimReadGrowth, UsimReadGrowth: how the cost grows from 500 to 5,000 entries:
// the median growth of the back end and of the baseline (which is linear), and
// the median of the one over the other (1 when the back end is linear too).
// readFew and readMany are kept apart so that the instruction counts of each
// (valgrind --tool=callgrind, inclusive costs) give the growth as well.

#include "Convert.h"
#include "PduTranslator.h"
#include "PhoneBook.h"
#include "PhoneBook3G.h"
#include "PhoneBook3GPrivate.h"
#include "PhoneBookPrivate.h"
#include "PhoneLine.h"
#include "PhoneLineAt.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kFew = 500;
constexpr int kMany = 5000;

// Answers every command from memory (response text by command text, "" for
// the others, always "OK"), at once, on the caller's thread.
class MemoryPort : public PhoneAtPort {
public:
    std::map<std::string, std::string> replies;
    void queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* data, int) override
    {
        AtResult r;
        r.setUserData(data);
        if (auto it = replies.find(command); it != replies.end()) r.setResponseText(it->second);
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

// A line on one port that answers from replies.
std::unique_ptr<PhoneLine> lineAnswering(std::map<std::string, std::string> replies)
{
    auto port = std::make_shared<MemoryPort>();
    port->replies = std::move(replies);
    auto set = std::make_unique<Ports>();
    set->p = port;
    return std::make_unique<PhoneLine>(new PhoneLineAt(nullptr, "", std::move(set)));
}

// Splits reply into lines; hexOf gives the hex text of a line's entry (empty
// for none), which is turned into octets. The entries seen.
template <class HexOf>
std::size_t bareDecode(const std::string& reply, HexOf hexOf)
{
    std::size_t n = 0, start = 0;
    std::string octets;
    std::string_view before;
    while (start < reply.size()) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string::npos) end = reply.size();
        const std::string_view line(reply.data() + start, end - start);
        const std::string_view hex = hexOf(before, line);
        if (!hex.empty()) {
            CConvert::HexToOctets(hex, octets);
            benchmark::DoNotOptimize(octets);
            ++n;
        }
        before = line;
        start = end + 1;
    }
    return n;
}

// The UCS-2 hex of an ASCII text.
std::string ucs2Hex(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += "00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// A SIM card in UCS-2: one "+CPBR:" line an entry, its name in hex.
struct SimBook {
    static std::string reply(int entries)
    {
        std::string reply;
        for (int i = 1; i <= entries; ++i) {
            if (!reply.empty()) reply += '\n';
            reply += "+CPBR: " + std::to_string(i) + ",\"138" + std::to_string(10000000 + i) + "\",129,\"" +
                     ucs2Hex("Contact " + std::to_string(i)) + "\"";
        }
        return reply;
    }

    explicit SimBook(int entries)
    {
        line = lineAnswering({{"AT+CSCS?", "+CSCS: \"UCS2\""},
                              {"AT+CPBR=?", "+CPBR: (1-" + std::to_string(entries) + "),40,14"},
                              {"AT+CPBR=1," + std::to_string(entries), reply(entries)}});
        conn = line->phoneBook()->connectEntriesReady(
            [this](const PhoneLine&, const std::string&, const std::vector<PhoneBookEntry>& e) { got = e.size(); });
    }
    std::size_t read()
    {
        line->phoneBook()->backEnd()->clearCache();
        got = 0;
        line->phoneBook()->requestEntries("SM");
        return got;
    }

    // Baseline: the name of each line (its last quoted field).
    static std::size_t bare(const std::string& reply)
    {
        return bareDecode(reply, [](std::string_view, std::string_view line) {
            const std::size_t close = line.rfind('"');
            if (close == std::string_view::npos || close == 0) return std::string_view{};
            const std::size_t open = line.rfind('"', close - 1);
            return open == std::string_view::npos ? std::string_view{} : line.substr(open + 1, close - open - 1);
        });
    }

    std::unique_ptr<PhoneLine> line;
    boost::signals2::scoped_connection conn;
    std::size_t got = 0;
};

// The USIM phonebook: one "^DPBR:" line an entry, followed by its PDU.
struct UsimBook {
    static std::string reply(int entries)
    {
        std::string reply;
        for (int i = 1; i <= entries; ++i) {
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

    explicit UsimBook(int entries)
    {
        line = lineAnswering({{"AT^DPBR=?", "^DPBR: (1-" + std::to_string(entries) + "),40,14,20,40,8,15,3,15,1,40"},
                              {"AT^DPBR=1," + std::to_string(entries), reply(entries)}});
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

    // Baseline: the PDU line after each "^DPBR:" line.
    static std::size_t bare(const std::string& reply)
    {
        return bareDecode(reply, [](std::string_view before, std::string_view line) {
            return before.rfind("^DPBR:", 0) == 0 ? line : std::string_view{};
        });
    }

    std::unique_ptr<PhoneLine> line;
    boost::signals2::scoped_connection conn;
    std::size_t got = 0;
};

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;
double nsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::nano>(b - a).count();
}

void UsimRead500(benchmark::State& state)
{
    const std::string reply = UsimBook::reply(kFew);
    UsimBook usim(kFew);
    std::vector<double> ratios;
    double projectNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const std::size_t a = usim.read();
        const auto t1 = Clock::now();
        const std::size_t b = UsimBook::bare(reply);
        const auto t2 = Clock::now();
        if (a != kFew || b != kFew) {
            state.SkipWithError("entries lost");
            return;
        }
        const double p = nsBetween(t0, t1);
        const double q = nsBetween(t1, t2);
        projectNs += p;
        ratios.push_back(q > 0 ? p / q : 0);
    }
    const double n = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["entries_per_s"] = projectNs > 0 ? kFew * n * 1e9 / projectNs : 0;
    state.counters["median_ratio"] = median(ratios);
}
BENCHMARK(UsimRead500)->Unit(benchmark::kMillisecond);

// Neither inlined nor folded into one function.
#if defined(__clang__)
#define KEPT_APART __attribute__((noinline))
#else
#define KEPT_APART __attribute__((noipa))
#endif

template <class Book>
KEPT_APART std::size_t readFew(Book& book)
{
    return book.read();
}

template <class Book>
KEPT_APART std::size_t readMany(Book& book)
{
    return book.read();
}

template <class Book>
void ReadGrowth(benchmark::State& state)
{
    // The memory freed by one round stays with the process for the next, as
    // it does for the 500 entries by itself: left to its defaults, glibc gives
    // the larger read's back to the kernel every round (it passes the trim
    // threshold), and the growth would measure page faults, not the reading.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    Book few(kFew), many(kMany);
    const std::string fewReply = Book::reply(kFew), manyReply = Book::reply(kMany);
    std::vector<double> growth, bareGrowth, relative;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const std::size_t a = readFew(few);
        const auto t1 = Clock::now();
        const std::size_t b = readMany(many);
        const auto t2 = Clock::now();
        const std::size_t c = Book::bare(fewReply);
        const auto t3 = Clock::now();
        const std::size_t d = Book::bare(manyReply);
        const auto t4 = Clock::now();
        if (a != kFew || b != kMany || c != kFew || d != kMany) {
            state.SkipWithError("entries lost");
            return;
        }
        const double p = nsBetween(t1, t2) / std::max(1.0, nsBetween(t0, t1));
        const double q = nsBetween(t3, t4) / std::max(1.0, nsBetween(t2, t3));
        growth.push_back(p);
        bareGrowth.push_back(q);
        relative.push_back(q > 0 ? p / q : 0);
    }
    state.counters["growth_5000_vs_500"] = median(growth);
    state.counters["baseline_growth"] = median(bareGrowth);
    state.counters["median_ratio"] = median(relative);
}

void SimReadGrowth(benchmark::State& state) { ReadGrowth<SimBook>(state); }
void UsimReadGrowth(benchmark::State& state) { ReadGrowth<UsimBook>(state); }
BENCHMARK(SimReadGrowth)->Unit(benchmark::kMillisecond);
BENCHMARK(UsimReadGrowth)->Unit(benchmark::kMillisecond);

}  // namespace
