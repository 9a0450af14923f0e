#include "VersionFile.h"

// Kept apart from the version file so that the archiver shim needs nothing else.
namespace quv {

bool IsSafeRelativePath(std::string_view path)
{
    if (path.empty()) return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size()) {
            const unsigned char c = static_cast<unsigned char>(path[i]);
            if (c < 0x20 || c == 0x7F) return false;
            if (c != '/' && c != '\\') continue;
        }
        const std::string_view part = path.substr(start, i - start);
        if (part.empty() || part == "..") return false;  // covers a leading separator too
        start = i + 1;
    }
    return true;
}

std::string ToSlashes(std::string_view path)
{
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace quv
