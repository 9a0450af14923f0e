// Reading a small file whole: a value of the system (sysfs attributes, /proc
// entries, pid files, interface counters) or a file named by a setting.
//
// The file is opened without blocking and read only when it is a regular
// file: a FIFO, a device, a socket or a folder in its place is refused at
// once, and a device is not even opened when it is there from the start (an
// open may have effects on a device, as on a serial port's lines). Whatever
// the path passes through may be a symbolic link (sysfs is made of them);
// the last component may be one only when links are followed. At most
// maxBytes are read: a longer file is refused, unless its first maxBytes are
// asked for.
#pragma once

#include <sys/stat.h>
#include <cstddef>
#include <optional>
#include <string>

namespace kovra::sys {

enum class FileRead {
    Ok,
    Missing,     // no such file (errno ENOENT or ENOTDIR)
    NotRegular,  // a FIFO, device, socket or folder (errno EINVAL)
    Link,        // a symbolic link where links are refused (errno ELOOP)
    TooLarge,    // longer than the bound (errno EFBIG)
    Failed,      // opening or reading failed otherwise (errno as the system gave it)
};

struct ReadOptions {
    // False: a symbolic link as the last component is refused (O_NOFOLLOW),
    // for files that are never links.
    bool followLinks = true;
    // True: a longer file gives its first maxBytes (Ok) instead of TooLarge.
    bool firstBytes = false;
    // When set and the file was opened: its status as opened (fstat).
    struct stat* info = nullptr;
};

// Reads the file into *bytes (cleared first; left empty unless Ok). On
// anything but Ok errno tells why, as noted at FileRead.
FileRead ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string* bytes,
                       const ReadOptions& options = {});

// The file's bytes, or nullopt when it cannot be read as above.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes);

// A short reason for a result other than Ok, for messages ("not a regular file").
const char* FileReadText(FileRead result);

// Whether users other than the effective one may write the file or folder of
// this status: its write bit for others, or for its group unless that group
// is the user's own private one (no other members).
bool WritableByOthers(const struct stat& st);

}  // namespace kovra::sys
