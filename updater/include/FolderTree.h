// What the install does to the program folder, done relative to the folder's
// descriptor one path part at a time, never following a symbolic link: a
// path with a link on its way is not reached, and a link at the end of a path
// is moved or removed itself, never what it points at. So neither a link
// already in the folder nor one that an archive put there leads a backup, a
// restore or a clean-up outside the folder.
#pragma once

#include <string>

struct stat;

namespace quv {

class FolderTree {
public:
    enum class Kind {
        Missing,  // nothing there (or a file where a folder part is needed)
        File,     // a regular file
        Folder,
        Link,       // a symbolic link (not followed)
        Other,      // a FIFO, socket or device
        LinkOnWay,  // a folder part of the path is a symbolic link
    };

    // folder: the program folder (itself reached as given).
    explicit FolderTree(const std::string& folder);
    ~FolderTree();
    FolderTree(const FolderTree&) = delete;
    FolderTree& operator=(const FolderTree&) = delete;
    bool ok() const { return fd_ >= 0; }

    // rel: a path relative to the folder, parts separated by "/".
    Kind KindOf(const std::string& rel) const;
    // Creates the folder rel with its missing parents (mode 0755 whatever the umask).
    bool MakeFolders(const std::string& rel) const;
    // Moves the entry rel (a link itself) to the relative path `to`, creating
    // the folders of `to`; replaces a file there.
    bool Move(const std::string& rel, const std::string& to) const;
    // Copies the regular file rel to `to` (created anew, mode kept less set-id
    // bits and writing by others, whatever the umask).
    bool CopyFile(const std::string& rel, const std::string& to) const;
    // Removes the entry rel: a file or link is unlinked, a folder only when empty.
    bool Remove(const std::string& rel) const;
    // Removes the folder rel when it is an empty folder (never a link).
    bool RemoveEmptyFolder(const std::string& rel) const;
    // What lstat says of the entry rel (not followed); false when it can't be reached.
    bool Stat(const std::string& rel, struct stat* st) const;

private:
    // The folder holding rel, opened without following links (creating the
    // missing folders when `create`); -1 when it can't be reached. *leaf: the
    // last part; *linkOnWay: a part was a link.
    int OpenParent(const std::string& rel, bool create, std::string* leaf, bool* linkOnWay = nullptr) const;
    int fd_ = -1;
};

}  // namespace quv
