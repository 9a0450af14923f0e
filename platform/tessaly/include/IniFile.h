#pragma once
// Small INI reader/writer that keeps what it does not know.
//
// Sections "[name]", entries "key=value", comments starting with ';' or '#',
// blank lines. Section and key names compare case-insensitively; values are
// kept as written (surrounding blanks trimmed). A rewrite keeps comments,
// unknown keys and the order of lines; new keys go at the end of their section,
// new sections at the end of the file. Saving writes a temporary file beside
// the target, flushes it and renames it into place.
// Not thread-safe by itself (CConfig adds the lock).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

class IniFile {
public:
    enum class LoadResult { Ok, Missing, Unreadable, Malformed };

    IniFile() = default;

    // Parses text. Malformed text (a line that is not a section, an entry, a
    // comment or blank; an unterminated section header; a NUL byte) gives
    // Malformed with the first bad line number in *badLine; the object is then
    // left unchanged.
    LoadResult parse(std::string_view text, int* badLine = nullptr);
    // Settings files are small: a larger one is refused.
    static constexpr std::size_t kMaxFileSize = 1024 * 1024;

    // Reads and parses the file. Missing: no file (the object is cleared).
    // Unreadable also for what is not a regular file (a FIFO, a device: errno
    // EINVAL, nothing is waited for) and for a file above kMaxFileSize (EFBIG).
    LoadResult load(const std::string& path, int* badLine = nullptr);
    // The bytes of a settings file as load() reads them: opened without
    // blocking, only a regular file of at most maxSize bytes (Missing,
    // Unreadable with errno EINVAL or EFBIG as load() gives them; Ok).
    static LoadResult readFile(const std::string& path, std::string* bytes, std::size_t maxSize = kMaxFileSize);
    // Removes what an interrupted save() of this path left behind (its
    // temporary files beside it); returns how many went.
    static int removeLeftoverTemps(const std::string& path);
    // Writes the whole file through a temporary file and a rename. False on failure
    // (errno kept), the old file then unchanged.
    bool save(const std::string& path) const;
    std::string text() const;

    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    std::string get(std::string_view section, std::string_view key, std::string_view def) const;
    // Decimal integer (optional sign, blanks trimmed); def when absent or not a number.
    long long getInt(std::string_view section, std::string_view key, long long def) const;
    // Sets (adds or replaces) an entry. Keys and sections with '=', '[', ']',
    // CR or LF, and values with CR or LF, are refused (false).
    bool set(std::string_view section, std::string_view key, std::string_view value);
    bool setInt(std::string_view section, std::string_view key, long long value);
    // Removes an entry; true when it existed.
    bool remove(std::string_view section, std::string_view key);
    // Removes a section with all its entries and comments inside it.
    bool removeSection(std::string_view section);

    bool hasSection(std::string_view section) const;
    std::vector<std::string> sections() const;
    std::vector<std::string> keys(std::string_view section) const;
    void clear();

private:
    struct Line {
        enum Kind { Blank, Comment, Section, Entry } kind;
        std::string raw;      // the line as read (for Blank/Comment, kept verbatim)
        std::string section;  // Section: its name
        std::string key;      // Entry
        std::string value;    // Entry
    };
    int findSection(std::string_view section) const;  // index of its header line, -1
    int sectionEnd(int headerIndex) const;            // index after its last entry
    int findEntry(std::string_view section, std::string_view key) const;

    std::vector<Line> lines_;  // lines before the first section belong to section ""
};

}  // namespace tessaly
