// Link-level control commands: bytes on a link outside any frame.
//
//   wire <link> <text>        write the bytes (C escapes decoded) straight onto
//                             the link, e.g. between two multiplexer frames
//   noise <link> <text>|off   write these bytes after every frame the
//                             multiplexer sends on the link, until "off"
#include "AtText.h"
#include "Emulator.h"

namespace cardemu {

std::optional<std::vector<std::string>> Emulator::wireControl(const std::string& verb, const std::string& rest)
{
    if (verb != "wire" && verb != "noise") return std::nullopt;
    const std::size_t space = rest.find(' ');
    const std::string link = rest.substr(0, space);
    const std::string text = space == std::string::npos ? std::string() : rest.substr(space + 1);
    auto it = links_.find(link);
    if (link.empty() || it == links_.end()) return std::vector<std::string>{"ERR usage: " + verb + " <link> <text>"};
    if (verb == "noise") {
        it->second.noise = text == "off" ? std::string() : decodeEscapes(text);
        return std::vector<std::string>{"OK"};
    }
    const std::string bytes = decodeEscapes(text);
    if (bytes.empty()) return std::vector<std::string>{"ERR usage: wire <link> <text>"};
    if (it->second.write) it->second.write(bytes);
    return std::vector<std::string>{"OK"};
}

}  // namespace cardemu
