#include "Registry.h"

#include "AtText.h"

#include "FileModes.h"
#include "SmallFile.h"
#include "SystemPaths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace kovra::sys {

namespace {

constexpr std::size_t kMaxRegistryFileBytes = 4 * 1024 * 1024;

// Key paths: no leading or trailing separators, no empty components.
std::string NormaliseKey(const std::string& key)
{
    std::string out;
    for (char c : key) {
        if (c == '\\' || c == '/') {
            if (!out.empty() && out.back() != '\\') out += '\\';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

bool KeyUsable(const std::string& key)
{
    if (key.empty()) return false;
    return std::none_of(key.begin(), key.end(), [](char c) { return c == '\n' || c == '\r' || c == ']' || c == '\0'; });
}

std::string Escape(const std::string& text, bool isName)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        case '=': out += isName ? "\\=" : "="; break;
        case '[':
        case ';':
        case '#':
            if (isName && i == 0) out += '\\';
            out += c;
            break;
        default: out += c;
        }
    }
    return out;
}

// Reads an escaped field up to an unescaped stop character (or the end).
std::string Unescape(const std::string& text, size_t& pos, char stop)
{
    std::string out;
    while (pos < text.size()) {
        char c = text[pos];
        if (c == stop) break;
        if (c == '\\' && pos + 1 < text.size()) {
            char n = text[pos + 1];
            switch (n) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            default: out += n; break;
            }
            pos += 2;
            continue;
        }
        out += c;
        ++pos;
    }
    return out;
}

Registry::Key* FindKey(Registry::Contents& contents, const std::string& path)
{
    for (auto& key : contents) {
        if (attext::equalsNoCase(key.path, path)) return &key;
    }
    return nullptr;
}

}  // namespace

Registry::Registry() : path_(DefaultPath()) {}

Registry::Registry(std::string path) : path_(std::move(path)) {}

std::string Registry::DefaultPath() { return JoinPath(JoinPath(ConfigHome(), "kovra"), "registry.ini"); }

Registry::Contents Registry::Parse(const std::string& text)
{
    Contents contents;
    Key* current = nullptr;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            if (end == text.size()) break;
            continue;
        }
        if (line[0] == '[') {
            size_t close = line.rfind(']');
            std::string path = NormaliseKey(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            current = FindKey(contents, path);
            if (!current && !path.empty()) {
                contents.push_back(Key{path, {}});
                current = &contents.back();
            }
        } else if (current) {
            size_t pos = 0;
            std::string name = Unescape(line, pos, '=');
            if (pos < line.size()) {
                ++pos;  // '='
                std::string data = Unescape(line, pos, '\n');
                auto it = std::find_if(current->values.begin(), current->values.end(),
                                       [&](const Value& v) { return attext::equalsNoCase(v.name, name); });
                if (it != current->values.end())
                    it->data = data;
                else
                    current->values.push_back(Value{name, data});
            }
        }
        if (end == text.size()) break;
    }
    return contents;
}

std::string Registry::Serialize(const Contents& contents)
{
    std::string out;
    for (const auto& key : contents) {
        out += '[';
        out += key.path;
        out += "]\n";
        for (const auto& value : key.values) {
            out += Escape(value.name, true);
            out += '=';
            out += Escape(value.data, false);
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

Registry::Contents Registry::Load(bool* readable) const
{
    // Without blocking, and only a regular file of a sane size: what else is
    // there is read as an empty registry, and is not written over.
    std::string text;
    const FileRead read = ReadSmallFile(path_, kMaxRegistryFileBytes, &text);
    if (readable) *readable = read == FileRead::Ok || read == FileRead::Missing;
    return Parse(text);
}

bool Registry::Store(const Contents& contents) const
{
    size_t slash = path_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::string folder = path_.substr(0, slash);
        // Create the folder (and its parent, ~/.config) when missing.
        size_t parent = folder.find_last_of('/');
        if (parent != std::string::npos && parent > 0) mkdir(folder.substr(0, parent).c_str(), 0700);
        mkdir(folder.c_str(), 0700);
    }
    std::string temp = path_ + ".tmp." + std::to_string(getpid());
    int fd = OpenFileWithMode(temp.c_str(), O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::string text = Serialize(contents);
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) unlink(temp.c_str());
    return ok;
}

template <typename F>
bool Registry::Change(F&& change)
{
    // The lock file serialises read-modify-write between processes.
    std::string lockPath = path_ + ".lock";
    size_t slash = path_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::string folder = path_.substr(0, slash);
        size_t parent = folder.find_last_of('/');
        if (parent != std::string::npos && parent > 0) mkdir(folder.substr(0, parent).c_str(), 0700);
        mkdir(folder.c_str(), 0700);
    }
    int lock = OpenFileWithMode(lockPath.c_str(), O_RDWR, 0600);
    if (lock >= 0) {
        while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    bool readable = false;
    Contents contents = Load(&readable);
    bool changed = readable && change(contents);
    bool ok = changed && Store(contents);
    if (lock >= 0) close(lock);
    return ok;
}

std::optional<std::string> Registry::GetString(const std::string& key, const std::string& name) const
{
    Contents contents = Load();
    const Key* k = FindKey(contents, NormaliseKey(key));
    if (!k) return std::nullopt;
    for (const auto& v : k->values) {
        if (attext::equalsNoCase(v.name, name)) return v.data;
    }
    return std::nullopt;
}

std::optional<uint32_t> Registry::GetDword(const std::string& key, const std::string& name) const
{
    auto text = GetString(key, name);
    if (!text || text->empty()) return std::nullopt;
    uint64_t value = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    int base = 10;
    if (text->size() > 2 && (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X')) {
        first += 2;
        base = 16;
    }
    auto [ptr, ec] = std::from_chars(first, last, value, base);
    if (ec != std::errc() || ptr != last || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool Registry::SetString(const std::string& key, const std::string& name, const std::string& value)
{
    std::string path = NormaliseKey(key);
    if (!KeyUsable(path)) return false;
    return Change([&](Contents& contents) {
        Key* k = FindKey(contents, path);
        if (!k) {
            contents.push_back(Key{path, {}});
            k = &contents.back();
        }
        for (auto& v : k->values) {
            if (attext::equalsNoCase(v.name, name)) {
                v.data = value;
                return true;
            }
        }
        k->values.push_back(Value{name, value});
        return true;
    });
}

bool Registry::SetDword(const std::string& key, const std::string& name, uint32_t value)
{
    return SetString(key, name, std::to_string(value));
}

bool Registry::DeleteValue(const std::string& key, const std::string& name)
{
    std::string path = NormaliseKey(key);
    return Change([&](Contents& contents) {
        Key* k = FindKey(contents, path);
        if (!k) return false;
        auto it = std::find_if(k->values.begin(), k->values.end(),
                               [&](const Value& v) { return attext::equalsNoCase(v.name, name); });
        if (it == k->values.end()) return false;
        k->values.erase(it);
        return true;
    });
}

bool Registry::DeleteKey(const std::string& key)
{
    std::string path = NormaliseKey(key);
    if (path.empty()) return false;
    return Change([&](Contents& contents) {
        auto before = contents.size();
        contents.erase(std::remove_if(contents.begin(), contents.end(),
                                      [&](const Key& k) {
                                          return attext::equalsNoCase(k.path, path) ||
                                                 attext::startsWithNoCase(k.path, path + "\\");
                                      }),
                       contents.end());
        return contents.size() != before;
    });
}

bool Registry::KeyExists(const std::string& key) const
{
    std::string path = NormaliseKey(key);
    Contents contents = Load();
    return std::any_of(contents.begin(), contents.end(), [&](const Key& k) {
        return attext::equalsNoCase(k.path, path) || attext::startsWithNoCase(k.path, path + "\\");
    });
}

std::vector<std::string> Registry::ValueNames(const std::string& key) const
{
    Contents contents = Load();
    std::vector<std::string> names;
    if (const Key* k = FindKey(contents, NormaliseKey(key))) {
        for (const auto& v : k->values) names.push_back(v.name);
    }
    return names;
}

std::vector<std::string> Registry::SubKeys(const std::string& key) const
{
    std::string prefix = NormaliseKey(key) + "\\";
    Contents contents = Load();
    std::vector<std::string> names;
    for (const auto& k : contents) {
        if (!attext::startsWithNoCase(k.path, prefix)) continue;
        std::string rest = k.path.substr(prefix.size());
        std::string first = rest.substr(0, rest.find('\\'));
        if (first.empty()) continue;
        bool known = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& n) { return attext::equalsNoCase(n, first); });
        if (!known) names.push_back(first);
    }
    return names;
}

}  // namespace kovra::sys
