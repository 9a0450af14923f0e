// A card that floods its port with one unsolicited line.
//
//   flood <port|*> <count> <text>   send the line (C escapes decoded, CR LF around
//                                   it) count times, as fast as the port's link
//                                   takes it; answers at once
//   flood                           the lines still to go, then OK
//   flood stop                      drop what is still to go
//
// The lines go out in batches while the link holds little unwritten, so a flood
// of any length never piles up in the emulator; answers to commands and other
// unsolicited lines go out between two batches.
#include "AtText.h"
#include "Emulator.h"

namespace cardemu {

namespace {

constexpr std::uint64_t kMaxFloodLines = 100'000'000;
// What one pass writes at most, and the backlog it leaves the link.
constexpr std::size_t kBatchBytes = 16 * 1024;
constexpr std::size_t kLinkRoom = 64 * 1024;
constexpr int kPassMs = 1;

}  // namespace

std::optional<std::vector<std::string>> Emulator::floodControl(const std::string& verb, const std::string& rest)
{
    if (verb != "flood") return std::nullopt;
    auto err = [](const std::string& why) { return std::vector<std::string>{"ERR " + why}; };
    if (rest.empty()) {
        std::uint64_t left = 0;
        for (const Flood& f : floods_) left += f.left;
        return std::vector<std::string>{std::to_string(left), "OK"};
    }
    if (rest == "stop") {
        floods_.clear();
        return std::vector<std::string>{"OK"};
    }
    const std::size_t first = rest.find(' ');
    const std::size_t second = first == std::string::npos ? std::string::npos : rest.find(' ', first + 1);
    if (second == std::string::npos) return err("usage: flood <port|*> <count> <text> | flood | flood stop");
    const std::string target = rest.substr(0, first);
    const auto count = parseNumber(rest.substr(first + 1, second - first - 1));
    const std::string text = decodeEscapes(rest.substr(second + 1));
    if (!count || *count <= 0 || static_cast<std::uint64_t>(*count) > kMaxFloodLines || text.empty())
        return err("usage: flood <port|*> <count> <text> (count 1 to " + std::to_string(kMaxFloodLines) + ")");
    std::vector<std::string> targets;
    if (target == "*") {
        targets = portNames();
    } else {
        const std::string p = resolvePort(target);
        if (p.empty()) return err("no such port " + target);
        targets.push_back(p);
    }
    for (const std::string& p : targets)
        floods_.push_back(Flood{p, "\r\n" + text + "\r\n", static_cast<std::uint64_t>(*count)});
    runFloods();
    return std::vector<std::string>{"OK"};
}

void Emulator::runFloods()
{
    floodsScheduled_ = false;
    for (auto it = floods_.begin(); it != floods_.end();) {
        auto port = ports_.find(it->port);
        auto link = port == ports_.end() ? links_.end() : links_.find(port->second.link);
        if (link == links_.end()) {
            it = floods_.erase(it);  // the port went
            continue;
        }
        const auto backlog = [&link] { return link->second.backlog ? link->second.backlog() : std::size_t{0}; };
        while (it->left > 0 && backlog() < kLinkRoom) {
            std::string batch;
            while (it->left > 0 && batch.size() + it->bytes.size() <= kBatchBytes) {
                batch += it->bytes;
                --it->left;
            }
            if (batch.empty()) {  // one line longer than a batch
                batch = it->bytes;
                --it->left;
            }
            writePort(it->port, batch);
        }
        it = it->left == 0 ? floods_.erase(it) : it + 1;
    }
    if (!floods_.empty() && !floodsScheduled_) {
        floodsScheduled_ = true;
        at(now_ + std::chrono::milliseconds(kPassMs), [this] { runFloods(); });
    }
}

}  // namespace cardemu
