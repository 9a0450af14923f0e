// Short-message coding and listing. Each benchmark runs the project's path and
// a baseline in alternation, round by round, and reports the median of the
// per-round time ratios (project / baseline) with the project's rate:
//   - encode / decode of a 160-septet 7-bit text, a 70-character UCS-2 text and
//     a 3-part message; baseline: the same PDU octets to hex and back (the
//     floor of any PDU path);
//   - a listing of N records (30% parts of concatenated messages) through list
//     parsing, decoding and reassembly; baseline: the hex conversion of the
//     same PDUs. ns_per_record at N = 55, 550 and 5500 shows the growth.
#include "SMSPdu.h"
#include "SMSRequestAt.h"
#include "SMSRequestPrivate.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double timeBatch(int n, F&& f)
{
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The baseline: octets to hex and back, as every PDU crosses the AT channel.
std::string hexRoundTrip(const std::string& hex)
{
    static const char k[] = "0123456789ABCDEF";
    std::string octets;
    octets.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        auto v = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        octets.push_back(static_cast<char>(v(hex[i]) * 16 + v(hex[i + 1])));
    }
    std::string out;
    out.reserve(hex.size());
    for (unsigned char c : octets) {
        out.push_back(k[c >> 4]);
        out.push_back(k[c & 15]);
    }
    return out;
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

SMSMessage message(int which)
{
    SMSMessage m;
    m.setRecipient("+8613900000001");
    m.setServiceCenter("+8613800100500");
    switch (which) {
    case 0:
        m.setText(repeat("The quick brown fox jumps. ", 6).substr(0, 159) + "!");
        m.setForceSevenBit(true);
        break;
    case 1: m.setText(repeat("\xE4\xBD\xA0\xE5\xA5\xBD", 35)); break;
    default:
        m.setText(repeat("Concatenated message text. ", 15));
        m.setForceSevenBit(true);
        break;
    }
    return m;
}

void BM_SmsEncodeDecode(benchmark::State& state)
{
    const SMSMessage m = message(static_cast<int>(state.range(0)));
    const std::vector<SMSMessage> parts = smsPartCount(m) > 1 ? smsSplitMessage(m, 7) : std::vector<SMSMessage>{m};
    std::vector<std::string> pdus;
    for (const SMSMessage& p : parts) {
        SMSPduBuffer b;
        b.encodeSubmit(p);
        pdus.push_back(b.toHex());
    }
    constexpr int kBatch = 200;
    std::vector<double> ratios;
    double projectSeconds = 0;
    std::size_t messages = 0;
    for (auto _ : state) {
        const double project = timeBatch(kBatch, [&] {
            for (const SMSMessage& p : parts) {
                SMSPduBuffer b;
                b.encodeSubmit(p);
                const std::string hex = b.toHex();
                SMSPduBuffer r;
                r.fromHex(hex);
                benchmark::DoNotOptimize(r.decodeMessage());
            }
        });
        const double baseline = timeBatch(kBatch, [&] {
            for (const std::string& hex : pdus) benchmark::DoNotOptimize(hexRoundTrip(hex));
        });
        ratios.push_back(project / baseline);
        projectSeconds += project;
        messages += kBatch;
        state.SetIterationTime(project);
    }
    state.counters["messages_per_s"] = static_cast<double>(messages) / projectSeconds;
    state.counters["median_ratio"] = median(ratios);
    state.counters["parts"] = static_cast<double>(parts.size());
}
BENCHMARK(BM_SmsEncodeDecode)
    ->ArgName("msg")  // 0: 160 septets, 1: 70 UCS-2 characters, 2: 3 parts
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(40);

std::string hexOf(const SMSPduBuffer& b)
{
    static const char k[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < b.cursor(); ++i) {
        hex += k[b.data()[i] >> 4];
        hex += k[b.data()[i] & 15];
    }
    return hex;
}

// A "^DMGL:" reply of n received messages; 30% are parts of 3-part messages.
std::string listing(int n)
{
    std::string reply;
    int index = 1;
    while (index <= n) {
        const bool concatenated = (index % 10) < 3 && index + 2 <= n;
        const int count = concatenated ? 3 : 1;
        const int first = index;
        const std::string sender = "+86139" + std::to_string(10000000 + first);
        for (int k = 1; k <= count; ++k) {
            SMSPduBuffer address;
            address.writeAddress(sender, false);
            SMSOctets header;
            if (concatenated)
                header = {0x00, 0x03, static_cast<std::uint8_t>(first & 0xFF), 3, static_cast<std::uint8_t>(k)};
            SMSPduBuffer ud;
            ud.writeUserData("Message " + std::to_string(index) + " part " + std::to_string(k), 0, header);
            const std::string pdu = std::string("0891683108100005F0") + (concatenated ? "44" : "04") + hexOf(address) +
                                    "000062101241303400" + hexOf(ud);
            reply += "^DMGL: " + std::to_string(index) + ",1,,30\n" + pdu + "\n";
            ++index;
        }
    }
    return reply;
}

void BM_SmsListing(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::string reply = listing(n);
    const std::vector<SmsListEntry> entries = parseSmsList(reply, "^DMGL:");
    std::vector<double> ratios;
    double projectSeconds = 0;
    std::size_t rounds = 0, kept = 0;
    for (auto _ : state) {
        const double project = timeBatch(1, [&] {
            std::vector<SMSMessageRecord*> records;
            records.reserve(static_cast<std::size_t>(n));
            for (const SmsListEntry& e : parseSmsList(reply, "^DMGL:")) {
                auto* r = new SMSMessageRecord;
                r->info.identifier = "SM:" + std::to_string(e.index);
                r->info.status = e.stat;
                SMSPduBuffer b;
                b.fromHex(e.pdu);
                r->message = b.decodeMessage();
                records.push_back(r);
            }
            std::vector<std::string> del;
            reassembleMessages(records, del);
            kept = records.size();
            for (auto* r : records) delete r;
        });
        const double baseline = timeBatch(1, [&] {
            for (const SmsListEntry& e : entries) benchmark::DoNotOptimize(hexRoundTrip(e.pdu));
        });
        ratios.push_back(project / baseline);
        projectSeconds += project;
        ++rounds;
        state.SetIterationTime(project);
    }
    state.counters["ns_per_record"] = projectSeconds * 1e9 / static_cast<double>(rounds * static_cast<std::size_t>(n));
    state.counters["median_ratio"] = median(ratios);
    state.counters["messages"] = static_cast<double>(kept);
}
BENCHMARK(BM_SmsListing)->Arg(55)->Arg(550)->Arg(5500)->UseManualTime()->Iterations(30);

}  // namespace
