// For fuzz targets whose code under test reads files: a scratch folder (on a
// memory file system when there is one) that lives as long as the process,
// and the parts of an input that become the files.
#pragma once

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fuzzfiles {

class Scratch {
public:
    explicit Scratch(const std::string& name)
    {
        std::error_code ec;
        const char* base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/kovra-fuzz-" + name + ".XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        root_ = pattern;
    }
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Writes the bytes to root()/relative (an absolute path is taken as it
    // is), making its folders.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const
    {
        const std::filesystem::path p = root_ / relative;
        std::error_code ec;
        std::filesystem::create_directories(p.parent_path(), ec);
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        return p;
    }

    // Removes everything below root().
    void clear() const
    {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_, ec)) std::filesystem::remove_all(e.path(), ec);
    }

private:
    std::filesystem::path root_;
};

// The parts of the input between separators; `count` parts, the missing ones
// empty, the last one taking the rest.
inline std::vector<std::string_view> split(std::string_view input, std::string_view separator, std::size_t count)
{
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const std::size_t at = input.find(separator);
        if (at == std::string_view::npos) break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + separator.size());
    }
    parts.push_back(input);
    parts.resize(count);
    return parts;
}

}  // namespace fuzzfiles
