/*
 * Finds the running executable's folder, creates folders with mode 0755 and formats the local time
 * with milliseconds.
 */
#include "ProgramFolder.h"

#include "FileModes.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tessaly {

std::string programFolder()
{
    char buffer[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // An executable at the root, such as "/prog", yields "/" rather than an empty string.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool makeFolders(const std::string& folder) { return kovra::sys::MakeFolders(folder, 0755); }

std::string localTimeStamp()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    // The milliseconds come from the same instant as the seconds, so the two agree.
    int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buffer;
}

}  // namespace tessaly
