// Folders the programs of the suite live and work in.
#pragma once

#include <optional>
#include <string>

namespace kovra::sys {

// Full path of the running executable, read from /proc/self/exe ("" when unreadable).
std::string ExecutablePath();

// Folder of the running executable without the trailing separator ("" when unknown).
// Never derived from argv[0] or the current folder.
std::string ProgramFolder();

// Base name of the running executable ("Kovra").
std::string ExecutableName();

// Joins a folder and a relative name with one "/".
std::string JoinPath(const std::string& folder, const std::string& name);

// The per-user runtime folder, one for every start of the user's programs
// whatever its environment: $XDG_RUNTIME_DIR/kovra when XDG_RUNTIME_DIR
// names a folder of ours; else /run/user/<uid>/kovra when /run/user/<uid> is
// a folder of ours with mode 0700 (the one the login manager makes for the
// user's sessions, which their XDG_RUNTIME_DIR names: a start from su, sudo -u
// or cron meets the desktop's programs there); else /tmp/kovra-<uid>.
// Created with mode 0700 when missing. A folder that is a symbolic link, not a
// directory, or owned by another user is refused (nullopt, reason in *error).
// Group and other permission bits of our own folder are removed.
std::optional<std::string> RuntimeFolder(std::string* error = nullptr);

// A folder below the runtime folder ("mutex", "wnd"), created with mode 0700 and
// checked like the runtime folder itself.
std::optional<std::string> RuntimeSubfolder(const std::string& name, std::string* error = nullptr);

// Creates a folder owned by us with mode 0700, or checks an existing one
// (directory, not a link, ours); fixes its mode. Used for the runtime folders.
bool EnsurePrivateFolder(const std::string& path, std::string* error = nullptr);

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
std::string ConfigHome();

// True when a name is safe as one path component: not empty, not "." or "..",
// no "/", no NUL and no control characters.
bool IsSafeFileName(const std::string& name);

// Encodes an arbitrary name as one safe path component: ASCII letters, digits,
// "-", "_" and "." stay (a leading "." is encoded), anything else becomes %XX.
std::string EncodeFileName(const std::string& name);

}  // namespace kovra::sys
