// A card that floods its port with one unsolicited line.
//
//   flood <port|*> <count> <text>   send the line (C escapes decoded, CR LF around
//                                   it) count times, as fast as the port's link
//                                   takes it; answers at once
//   longline <port|*> <count> <length> <before>|<fill>|<after>
//                                   the same with a line of length characters:
//                                   before, fill repeated (the last copy cut to
//                                   fit), after
//   flood                           the lines still to go, then OK
//   flood stop                      drop what is still to go
//
// The lines go out in batches while the link holds little unwritten, so a flood
// of any length never piles up in the emulator; answers to commands and other
// unsolicited lines go out between two batches, never inside a line: a line longer
// than a batch goes out in pieces, and what the port sends meanwhile waits for its
// end.
#include "AtText.h"
#include "Emulator.h"

namespace cardemu {

namespace {

constexpr std::uint64_t kMaxFloodLines = 100'000'000;
constexpr std::uint64_t kMaxLongLine = 64ull << 20;
// What one pass writes at most, and the backlog it leaves the link.
constexpr std::size_t kBatchBytes = 16 * 1024;
constexpr std::size_t kLinkRoom = 64 * 1024;
constexpr int kPassMs = 1;

// "<before>|<fill>|<after>" (a backslash before a bar makes it a bar of the text)
// made length characters long.
std::optional<std::string> widenedLine(const std::string& pattern, std::uint64_t length)
{
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            // An escape stays for decodeEscapes; a backslash and a bar is a bar of the text.
            if (pattern[i + 1] != '|') parts.back() += pattern[i];
            parts.back() += pattern[++i];
        } else if (pattern[i] == '|') {
            parts.emplace_back();
        } else {
            parts.back() += pattern[i];
        }
    }
    if (parts.size() != 3) return std::nullopt;
    const std::string before = decodeEscapes(parts[0]);
    const std::string fill = decodeEscapes(parts[1]);
    const std::string after = decodeEscapes(parts[2]);
    if (fill.empty() || before.size() + after.size() > length) return std::nullopt;
    std::string line = before;
    const std::size_t end = static_cast<std::size_t>(length) - after.size();
    while (line.size() < end) line.append(fill, 0, std::min(fill.size(), end - line.size()));
    return line + after;
}

}  // namespace

std::optional<std::vector<std::string>> Emulator::floodControl(const std::string& verb, const std::string& rest)
{
    if (verb != "flood" && verb != "longline") return std::nullopt;
    auto err = [](const std::string& why) { return std::vector<std::string>{"ERR " + why}; };
    std::vector<std::string> words;  // target, count and, for a long line, its length
    std::size_t at = 0;
    while (words.size() < (verb == "flood" ? 2u : 3u) && at != std::string::npos) {
        const std::size_t space = rest.find(' ', at);
        words.push_back(rest.substr(at, space == std::string::npos ? std::string::npos : space - at));
        at = space == std::string::npos ? space : space + 1;
    }
    if (verb == "longline") {
        const char* usage = "usage: longline <port|*> <count> <length> <before>|<fill>|<after>";
        if (words.size() < 3 || at == std::string::npos) return err(usage);
        const auto count = parseNumber(words[1]);
        const auto length = parseNumber(words[2]);
        if (!count || *count <= 0 || static_cast<std::uint64_t>(*count) > kMaxFloodLines || !length ||
            static_cast<std::uint64_t>(*length) > kMaxLongLine)
            return err(usage);
        const std::optional<std::string> line = widenedLine(rest.substr(at), static_cast<std::uint64_t>(*length));
        if (!line) return err(usage);
        return startFlood(words[0], static_cast<std::uint64_t>(*count), *line);
    }
    if (rest.empty()) {
        std::uint64_t left = 0;
        for (const Flood& f : floods_) left += f.left;
        return std::vector<std::string>{std::to_string(left), "OK"};
    }
    if (rest == "stop") {
        // A line cut short stays so; what waited for its end goes now.
        std::vector<Flood> stopped;
        stopped.swap(floods_);
        for (const Flood& f : stopped)
            if (!f.held.empty()) writeNow(f.port, f.held);
        return std::vector<std::string>{"OK"};
    }
    if (words.size() < 2 || at == std::string::npos)
        return err("usage: flood <port|*> <count> <text> | flood | flood stop");
    const auto count = parseNumber(words[1]);
    const std::string text = decodeEscapes(rest.substr(at));
    if (!count || *count <= 0 || static_cast<std::uint64_t>(*count) > kMaxFloodLines || text.empty())
        return err("usage: flood <port|*> <count> <text> (count 1 to " + std::to_string(kMaxFloodLines) + ")");
    return startFlood(words[0], static_cast<std::uint64_t>(*count), text);
}

std::vector<std::string> Emulator::startFlood(const std::string& target, std::uint64_t count, const std::string& line)
{
    std::vector<std::string> targets;
    if (target == "*") {
        targets = portNames();
    } else {
        const std::string p = resolvePort(target);
        if (p.empty()) return {"ERR no such port " + target};
        targets.push_back(p);
    }
    for (const std::string& p : targets) floods_.push_back(Flood{p, "\r\n" + line + "\r\n", count, 0, {}});
    runFloods();
    return {"OK"};
}

bool Emulator::holdForFlood(const std::string& port, const std::string& bytes)
{
    for (Flood& f : floods_) {
        if (f.port != port || f.offset == 0) continue;
        f.held += bytes;
        return true;
    }
    return false;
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
            if (it->offset > 0 || it->bytes.size() > kBatchBytes) {
                // A line longer than a batch: the next piece of it.
                const std::size_t piece = std::min(kBatchBytes, it->bytes.size() - it->offset);
                writeNow(it->port, it->bytes.substr(it->offset, piece));
                it->offset += piece;
                if (it->offset < it->bytes.size()) continue;
                it->offset = 0;
                --it->left;
                std::string held;
                held.swap(it->held);
                if (!held.empty()) writeNow(it->port, held);
                continue;
            }
            std::string batch;
            while (it->left > 0 && batch.size() + it->bytes.size() <= kBatchBytes) {
                batch += it->bytes;
                --it->left;
            }
            writeNow(it->port, batch);
        }
        it = it->left == 0 ? floods_.erase(it) : it + 1;
    }
    if (!floods_.empty() && !floodsScheduled_) {
        floodsScheduled_ = true;
        at(now_ + std::chrono::milliseconds(kPassMs), [this] { runFloods(); });
    }
}

}  // namespace cardemu
