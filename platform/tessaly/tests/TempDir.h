/*
 * Gives each test its own fresh folder under the system temporary directory, created by mkdtemp
 * and removed with everything in it when the object is destroyed. file() builds paths inside the
 * folder, and the static read and write move whole files as raw bytes.
 */
#pragma once
// A private temporary folder for one test, removed with its contents afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaly-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place and returns null on failure.
        char* made = ::mkdtemp(pattern.data());
        // On failure path_ stays empty, and the destructor then removes nothing.
        path_ = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

private:
    std::string path_;
};
