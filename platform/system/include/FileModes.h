// Files and folders the programs make, with the modes they choose whatever the
// umask of the user who runs them (under umask 000 a plain open() would leave a
// log that names the user readable, and writable, by everyone).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kovra::sys {

// Opens a file for writing: flags are open()'s (O_WRONLY or O_RDWR, with
// O_APPEND, O_TRUNC or O_EXCL as the caller needs). A new file gets exactly
// mode. An existing one must be a regular file: a symbolic link at the name
// (ELOOP), a FIFO or a device (EINVAL) is refused without blocking; a name that
// another link shares is replaced by a new file, so that nothing is written
// through it. An existing file of ours that allows more than mode (a log an
// older version, or another umask, left 0644 or 0666) loses the extra bits.
// Returns the descriptor (close-on-exec), or -1 with errno set; *created
// tells whether the file is a new one. Safe in a signal handler.
int OpenFileWithMode(const char* path, int flags, mode_t mode, bool* created = nullptr);

// Writes data as the whole of the file, opened as OpenFileWithMode does
// (O_TRUNC). False, with errno set, when it could not be opened or written.
bool WriteFileWithMode(const std::string& path, std::string_view data, mode_t mode);

// Creates the folder and its missing parents; each folder made gets exactly
// mode (folders that were there keep theirs). True when the folder exists
// afterwards.
bool MakeFolders(const std::string& folder, mode_t mode = 0755);

}  // namespace kovra::sys
