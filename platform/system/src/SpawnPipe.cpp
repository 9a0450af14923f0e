#include "SpawnPipe.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace kovra::sys {

// Starts program with stdout on the write end of a new pipe and hands back the read end, or -1 on
// failure. The parent's copy of the write end is closed, so reads see end of file once the child's
// copies are closed.
SpawnResult SpawnWithOutputPipe(const std::string& program, const std::vector<std::string>& args, int* readFd)
{
    SpawnResult result;
    *readFd = -1;
    if (program.empty()) {
        result.error = ENOENT;
        return result;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    SpawnOptions options;
    options.outputFd = fds[1];
    result = SpawnWith(program, args, options);
    ::close(fds[1]);
    if (!result.ok()) {
        ::close(fds[0]);
        return result;
    }
    *readFd = fds[0];
    return result;
}

}  // namespace kovra::sys
