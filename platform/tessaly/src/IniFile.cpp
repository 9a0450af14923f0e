/*
 * Models an INI file as a list of lines (blank, comment, section header, entry), each keeping its
 * raw text. Lines that are never edited are written back exactly as read. parse builds the list.
 * Lookups scan it, comparing section and key names without regard to case. set edits an entry in
 * place or inserts it after the last entry of its section, appending a new section at the end when
 * needed. save writes through a temporary file that is synced and then renamed over the target.
 * removeLeftoverTemps deletes temporary files that interrupted saves left behind.
 */
#include "IniFile.h"

#include "AtText.h"
#include "SmallFile.h"

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <sstream>

namespace tessaly {

namespace {

using attext::trim;

// Rejects characters the parser reads as structure, and surrounding whitespace, since parse trims
// names and " a" could never be found again. An empty name passes here; set rejects an empty key
// separately, and an empty section means the top level.
bool validName(std::string_view s)
{
    for (char c : s)
        if (c == '=' || c == '[' || c == ']' || c == '\r' || c == '\n' || c == '\0') return false;
    return trim(s) == s;
}

// A line break would split the entry into separate lines, and a NUL would make the next parse
// reject the whole file.
bool validValue(std::string_view s)
{
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

}  // namespace

// Parses into a local vector and replaces lines_ only on success, so a Malformed result leaves the
// previous contents. badLine receives the 1-based number of the offending line.
IniFile::LoadResult IniFile::parse(std::string_view text, int* badLine)
{
    std::vector<Line> lines;
    // A UTF-8 byte order mark at the start is accepted and dropped.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    int number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A final line without a newline is still parsed. Text that ends in "\n" yields no extra
        // empty line.
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view t = trim(raw);
        Line line;
        line.raw = std::string(raw);
        if (raw.find('\0') != std::string_view::npos) {
            if (badLine) *badLine = number;
            return LoadResult::Malformed;
        }
        if (t.empty()) {
            line.kind = Line::Blank;
        } else if (t.front() == ';' || t.front() == '#') {
            line.kind = Line::Comment;
        } else if (t.front() == '[') {
            std::size_t close = t.find(']');
            if (close == std::string_view::npos) {
                if (badLine) *badLine = number;
                return LoadResult::Malformed;
            }
            std::string_view after = trim(t.substr(close + 1));
            if (!after.empty() && after.front() != ';' && after.front() != '#') {
                if (badLine) *badLine = number;
                return LoadResult::Malformed;
            }
            line.kind = Line::Section;
            line.section = std::string(trim(t.substr(1, close - 1)));
        } else {
            // The key is the text before the first '=' and the value is everything after it,
            // trimmed. For example, "a = b=c" gives key "a" and value "b=c". A ';' inside a value
            // stays part of the value.
            std::size_t eq = t.find('=');
            if (eq == std::string_view::npos || trim(t.substr(0, eq)).empty()) {
                if (badLine) *badLine = number;
                return LoadResult::Malformed;
            }
            line.kind = Line::Entry;
            line.key = std::string(trim(t.substr(0, eq)));
            line.value = std::string(trim(t.substr(eq + 1)));
        }
        lines.push_back(std::move(line));
    }
    lines_ = std::move(lines);
    return LoadResult::Ok;
}

IniFile::LoadResult IniFile::readFile(const std::string& path, std::string* bytes, std::size_t maxSize)
{
    // Non-blocking, so that a FIFO in the file's place does not hold the
    // program; only a regular file of a sane size is read.
    switch (kovra::sys::ReadSmallFile(path, maxSize, bytes)) {
    case kovra::sys::FileRead::Ok: return LoadResult::Ok;
    // A missing result maps to Missing only when errno is ENOENT. Any other cause is treated as
    // Unreadable.
    case kovra::sys::FileRead::Missing: return errno == ENOENT ? LoadResult::Missing : LoadResult::Unreadable;
    default: return LoadResult::Unreadable;
    }
}

IniFile::LoadResult IniFile::load(const std::string& path, int* badLine)
{
    std::string text;
    const LoadResult r = readFile(path, &text);
    // A missing file empties the model, while an unreadable one keeps lines_ as they were.
    if (r == LoadResult::Missing) lines_.clear();
    if (r != LoadResult::Ok) return r;
    return parse(text, badLine);
}

// Lines with raw text are written back unchanged. Edited or new lines have an empty raw and are
// rebuilt as "[section]" or "key=value". Every line ends in '\n', so CRLF input is saved with LF
// and a missing final newline is added.
std::string IniFile::text() const
{
    std::string out;
    for (const Line& line : lines_) {
        switch (line.kind) {
        case Line::Blank:
        case Line::Comment: out += line.raw; break;
        case Line::Section:
            if (!line.raw.empty())
                out += line.raw;
            else
                out += "[" + line.section + "]";
            break;
        case Line::Entry:
            if (!line.raw.empty())
                out += line.raw;  // untouched entries keep their spelling
            else
                out += line.key + "=" + line.value;
            break;
        }
        out += '\n';
    }
    return out;
}

bool IniFile::save(const std::string& path) const
{
    const std::string data = text();
    // The temporary file is in the same folder, so the rename stays on one filesystem and swaps
    // the file in one step.
    std::string tmp = path + ".tmpXXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    // Keep the old file's permissions; a fresh one gets 0644, whatever the
    // umask (settings, no secrets: the program folder's files are 0644). The
    // name itself decides: a link, or a file with another name as well, lends
    // nothing (the rename replaces the name only).
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        ::fchmod(fd, st.st_mode & 07777);
    } else {
        ::fchmod(fd, 0644);
    }
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // Retries after EINTR and continues after a partial write until every byte is written.
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            // errno is saved because close and unlink may overwrite it, and callers then see the
            // error of the write itself.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return false;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    // The data is synced before the rename, so the name is never given to a file whose contents
    // are still unflushed.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

int IniFile::removeLeftoverTemps(const std::string& path)
{
    // save() writes path + ".tmp" + six characters of mkstemp.
    const std::size_t slash = path.find_last_of('/');
    // With no slash the folder is "."; "/x.ini" gives "/" and "a/b.ini" gives "a".
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Only names of exactly prefix plus six characters match, for example "b.ini.tmpA1b2C3".
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string full = folder + "/" + name;
        struct stat st {};
        // lstat does not follow links. Only regular files owned by the current user are unlinked,
        // and the function returns how many were removed.
        if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
            ::unlink(full.c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

// Returns the first header that matches without regard to case. A later duplicate header is never
// returned.
int IniFile::findSection(std::string_view section) const
{
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].kind == Line::Section && attext::equalsNoCase(lines_[i].section, section))
            return static_cast<int>(i);
    return -1;
}

int IniFile::sectionEnd(int headerIndex) const
{
    // After the last entry of the section (comments and blanks trailing it
    // belong to what follows, usually the next section's header).
    int last = headerIndex;
    for (std::size_t i = static_cast<std::size_t>(headerIndex) + 1; i < lines_.size(); ++i) {
        if (lines_[i].kind == Line::Section) break;
        if (lines_[i].kind == Line::Entry) last = static_cast<int>(i);
    }
    // For the lines [A], x=1, ;c, [B] and header 0, last is 1 and the result is 2, so a new entry
    // goes before the comment. A section with no entries returns header+1.
    return last + 1;
}

// An empty section means entries before the first header. Every header whose name matches is
// searched, so keys in a duplicate section are found too. The first match wins.
int IniFile::findEntry(std::string_view section, std::string_view key) const
{
    bool inside = section.empty();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (line.kind == Line::Section) {
            inside = attext::equalsNoCase(line.section, section);
            continue;
        }
        if (inside && line.kind == Line::Entry && attext::equalsNoCase(line.key, key)) return static_cast<int>(i);
    }
    return -1;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const
{
    int i = findEntry(section, key);
    if (i < 0) return std::nullopt;
    return lines_[static_cast<std::size_t>(i)].value;
}

std::string IniFile::get(std::string_view section, std::string_view key, std::string_view def) const
{
    auto v = get(section, key);
    return v ? *v : std::string(def);
}

// Accepts a decimal integer with surrounding whitespace. "12 " gives 12, while "12x" and "0x10"
// give def because text remains after the number. A value out of range sets ERANGE and also gives
// def.
long long IniFile::getInt(std::string_view section, std::string_view key, long long def) const
{
    auto v = get(section, key);
    if (!v || v->empty()) return def;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    if (errno != 0 || end == v->c_str() || !trim(std::string_view(end)).empty()) return def;
    return n;
}

bool IniFile::set(std::string_view section, std::string_view key, std::string_view value)
{
    // A rejected name or value returns false and leaves lines_ unchanged.
    if (!validName(section) || !validName(key) || key.empty() || !validValue(value)) return false;
    int i = findEntry(section, key);
    if (i >= 0) {
        Line& line = lines_[static_cast<std::size_t>(i)];
        // Values are stored trimmed. raw is cleared only on a real change, so an entry set to its
        // current value keeps its original spelling.
        if (line.value != trim(value)) {
            line.value = std::string(trim(value));
            line.raw.clear();
        }
        return true;
    }
    Line entry;
    entry.kind = Line::Entry;
    entry.key = std::string(key);
    entry.value = std::string(trim(value));
    if (section.empty()) {
        // Entries without a section go before the first section.
        std::size_t at = 0;
        // The new entry goes after the last top-level entry, or at the very top when there is
        // none.
        for (std::size_t j = 0; j < lines_.size(); ++j) {
            if (lines_[j].kind == Line::Section) break;
            if (lines_[j].kind == Line::Entry) at = j + 1;
        }
        lines_.insert(lines_.begin() + static_cast<long>(at), std::move(entry));
        return true;
    }
    int header = findSection(section);
    // A new section is appended at the end, separated by a blank line unless the last line is
    // already blank. An empty file gets no leading blank line.
    if (header < 0) {
        if (!lines_.empty() && lines_.back().kind != Line::Blank) {
            Line blank;
            blank.kind = Line::Blank;
            lines_.push_back(blank);
        }
        Line head;
        head.kind = Line::Section;
        head.section = std::string(section);
        lines_.push_back(std::move(head));
        lines_.push_back(std::move(entry));
        return true;
    }
    int end = sectionEnd(header);
    lines_.insert(lines_.begin() + end, std::move(entry));
    return true;
}

bool IniFile::setInt(std::string_view section, std::string_view key, long long value)
{
    return set(section, key, std::to_string(value));
}

// Removes only the first matching entry.
bool IniFile::remove(std::string_view section, std::string_view key)
{
    int i = findEntry(section, key);
    if (i < 0) return false;
    lines_.erase(lines_.begin() + i);
    return true;
}

// Removes the first matching header and every line up to the next header, including the trailing
// comments and blanks that sectionEnd treats as part of what follows.
bool IniFile::removeSection(std::string_view section)
{
    int header = findSection(section);
    if (header < 0) return false;
    std::size_t end = static_cast<std::size_t>(header) + 1;
    while (end < lines_.size() && lines_[end].kind != Line::Section) ++end;
    lines_.erase(lines_.begin() + header, lines_.begin() + static_cast<long>(end));
    return true;
}

bool IniFile::hasSection(std::string_view section) const { return findSection(section) >= 0; }

// Lists names in file order, with a duplicate section listed as often as it appears.
std::vector<std::string> IniFile::sections() const
{
    std::vector<std::string> out;
    for (const Line& line : lines_)
        if (line.kind == Line::Section) out.push_back(line.section);
    return out;
}

// Uses the same scan as findEntry, so keys from every matching section are included.
std::vector<std::string> IniFile::keys(std::string_view section) const
{
    std::vector<std::string> out;
    bool inside = section.empty();
    for (const Line& line : lines_) {
        if (line.kind == Line::Section)
            inside = attext::equalsNoCase(line.section, section);
        else if (inside && line.kind == Line::Entry)
            out.push_back(line.key);
    }
    return out;
}

void IniFile::clear() { lines_.clear(); }

}  // namespace tessaly
