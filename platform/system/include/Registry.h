// The registry of the suite: one key-value file per user,
// $XDG_CONFIG_HOME/kovra/registry.ini (default ~/.config/kovra/registry.ini).
//
// Sections are key paths ("HKEY_LOCAL_MACHINE\\SYSTEM\\..."), lines are
// name=value. Key paths and value names compare without regard to ASCII case,
// as on the original platform; the case of the first write is kept.
// Every call reads the file afresh; every change is written to a temporary file
// that is renamed into place, under a lock file so that processes do not lose
// each other's changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::sys {

class Registry {
public:
    // Uses DefaultPath().
    Registry();
    explicit Registry(std::string path);

    static std::string DefaultPath();
    const std::string& path() const { return path_; }

    std::optional<std::string> GetString(const std::string& key, const std::string& name) const;
    std::optional<uint32_t> GetDword(const std::string& key, const std::string& name) const;
    bool SetString(const std::string& key, const std::string& name, const std::string& value);
    bool SetDword(const std::string& key, const std::string& name, uint32_t value);
    // True when the value existed and was removed.
    bool DeleteValue(const std::string& key, const std::string& name);
    // Removes the key, its values and every key below it; true when something was removed.
    bool DeleteKey(const std::string& key);

    bool KeyExists(const std::string& key) const;
    std::vector<std::string> ValueNames(const std::string& key) const;
    // Direct sub-key names (one level) of a key.
    std::vector<std::string> SubKeys(const std::string& key) const;

    // The file's contents, parsed. Keys are kept in file order.
    struct Value {
        std::string name;
        std::string data;
    };
    struct Key {
        std::string path;
        std::vector<Value> values;
    };
    using Contents = std::vector<Key>;
    static Contents Parse(const std::string& text);
    static std::string Serialize(const Contents& contents);

private:
    // *readable: false when a file is there but cannot be read (not a
    // regular file, too large, no right to read it).
    Contents Load(bool* readable = nullptr) const;
    bool Store(const Contents& contents) const;
    template <typename F>
    bool Change(F&& change);

    std::string path_;
};

}  // namespace kovra::sys
