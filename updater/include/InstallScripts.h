// Shell scripts the install writes or runs. Every path written into a script
// is single-quoted; every wait has a bound.
#pragma once

#include <sys/types.h>
#include <string>

namespace quv {

// 'text' for /bin/sh, with each ' written as '\''.
std::string ShellQuote(const std::string& text);

// update/delup.sh: waits (at most waitSeconds) for the updater process `pid`
// to end, puts the new updater in place of the old one (copy beside it, then
// rename), deletes the new copy and itself.
std::string DelupScript(const std::string& oldPath, const std::string& newPath, const std::string& scriptPath,
                        pid_t pid, int waitSeconds = 60);

}  // namespace quv
