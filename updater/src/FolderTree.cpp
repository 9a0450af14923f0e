#include "FolderTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

namespace quv {

namespace {

constexpr mode_t kFolderMode = 0755;

std::vector<std::string> Parts(const std::string& rel)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        auto end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start && rel.compare(start, end - start, ".") != 0) parts.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool Usable(const std::string& part) { return part != ".."; }

// A folder below dirFd, not followed when it is a link.
int OpenFolderAt(int dirFd, const std::string& name)
{
    return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool WriteAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

}  // namespace

FolderTree::FolderTree(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

FolderTree::~FolderTree()
{
    if (fd_ >= 0) ::close(fd_);
}

int FolderTree::OpenParent(const std::string& rel, bool create, std::string* leaf, bool* linkOnWay) const
{
    if (linkOnWay) *linkOnWay = false;
    const auto parts = Parts(rel);
    if (fd_ < 0 || parts.empty()) return -1;
    for (const auto& p : parts)
        if (!Usable(p)) return -1;
    int dir = ::dup(fd_);
    for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        int next = OpenFolderAt(dir, parts[i]);
        if (next < 0 && errno == ENOENT && create && ::mkdirat(dir, parts[i].c_str(), kFolderMode) == 0) {
            next = OpenFolderAt(dir, parts[i]);
            if (next >= 0) ::fchmod(next, kFolderMode);  // not the umask's
        }
        if (next < 0) {
            struct stat st {};
            if (linkOnWay && ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                *linkOnWay = true;
        }
        ::close(dir);
        dir = next;
    }
    if (dir >= 0) *leaf = parts.back();
    return dir;
}

FolderTree::Kind FolderTree::KindOf(const std::string& rel) const
{
    std::string leaf;
    bool linkOnWay = false;
    const int dir = OpenParent(rel, false, &leaf, &linkOnWay);
    if (dir < 0) return linkOnWay ? Kind::LinkOnWay : Kind::Missing;
    struct stat st {};
    const int r = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    ::close(dir);
    if (r != 0) return Kind::Missing;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    return Kind::Other;
}

bool FolderTree::MakeFolders(const std::string& rel) const
{
    std::string leaf;
    const int dir = OpenParent(rel, true, &leaf);
    if (dir < 0) return false;
    const bool fresh = ::mkdirat(dir, leaf.c_str(), kFolderMode) == 0;
    if (!fresh && errno != EEXIST) {
        ::close(dir);
        return false;
    }
    const int made = OpenFolderAt(dir, leaf);
    ::close(dir);
    if (made < 0) return false;
    if (fresh) ::fchmod(made, kFolderMode);  // not the umask's
    ::close(made);
    return true;
}

bool FolderTree::Move(const std::string& rel, const std::string& to) const
{
    std::string fromLeaf, toLeaf;
    const int from = OpenParent(rel, false, &fromLeaf);
    if (from < 0) return false;
    const int dest = OpenParent(to, true, &toLeaf);
    if (dest < 0) {
        ::close(from);
        return false;
    }
    const bool ok = ::renameat(from, fromLeaf.c_str(), dest, toLeaf.c_str()) == 0;
    ::close(from);
    ::close(dest);
    return ok;
}

bool FolderTree::CopyFile(const std::string& rel, const std::string& to) const
{
    std::string fromLeaf, toLeaf;
    const int from = OpenParent(rel, false, &fromLeaf);
    if (from < 0) return false;
    const int in = ::openat(from, fromLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(from);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const int dest = OpenParent(to, true, &toLeaf);
    if (dest < 0) {
        ::close(in);
        return false;
    }
    // A link at the destination is replaced, not written through.
    ::unlinkat(dest, toLeaf.c_str(), 0);
    const int out =
        ::openat(dest, toLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    ::close(dest);
    if (out < 0) {
        ::close(in);
        return false;
    }
    // The copy has its source's mode, not the umask's, and is never writable
    // by others.
    bool ok = ::fchmod(out, st.st_mode & 0777 & ~S_IWOTH) == 0;
    char buf[65536];
    for (;;) {
        const ssize_t k = ::read(in, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) ok = false;
        if (k <= 0) break;
        if (!WriteAll(out, buf, static_cast<std::size_t>(k))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0) ok = false;
    return ok;
}

bool FolderTree::Remove(const std::string& rel) const
{
    std::string leaf;
    const int dir = OpenParent(rel, false, &leaf);
    if (dir < 0) return false;
    struct stat st {};
    bool ok = false;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        ok = ::unlinkat(dir, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
    ::close(dir);
    return ok;
}

bool FolderTree::RemoveEmptyFolder(const std::string& rel) const
{
    std::string leaf;
    const int dir = OpenParent(rel, false, &leaf);
    if (dir < 0) return false;
    // unlinkat with AT_REMOVEDIR refuses anything but a folder, a link to one included.
    const bool ok = ::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0;
    ::close(dir);
    return ok;
}

bool FolderTree::Stat(const std::string& rel, struct stat* st) const
{
    std::string leaf;
    const int dir = OpenParent(rel, false, &leaf);
    if (dir < 0) return false;
    const bool ok = ::fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(dir);
    return ok;
}

}  // namespace quv
