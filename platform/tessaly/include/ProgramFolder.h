#pragma once
#include <string>

namespace tessaly {
// Folder of the running executable (from /proc/self/exe), without a trailing '/'.
std::string programFolder();
// Creates the folder and its parents (mode 0755 whatever the umask); true when
// it exists afterwards.
bool makeFolders(const std::string& folder);
// Local time "YYYY-MM-DD HH:MM:SS.mmm".
std::string localTimeStamp();
}  // namespace tessaly
