// The archiver of the program folder ("rar"), over bsdtar:
//   rar vb ARCHIVE            lists the members, one a line
//   rar x -o+ ARCHIVE TARGET  extracts into TARGET, overwriting
// A member whose name is not a safe relative path (".." part, leading "/",
// empty part, control character), and a member that is not a plain file or
// folder (a symbolic or hard link, a device, a FIFO), refuses the whole
// archive before anything is written. Files are extracted with the caller's
// umask (never world-writable) and without set-user-id, set-group-id or
// sticky bits, whoever runs it. Exit status: 0 done, 1 wrong use, 2 refused,
// 3 bsdtar failed.
#include "ArchiveNames.h"
#include "Spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Debian's bsdtar, never one named by the environment. (A test build names
// a stand-in that reports how it was started.)
#ifdef KOVRA_RAR_BSDTAR
std::string Bsdtar() { return KOVRA_RAR_BSDTAR; }
#else
std::string Bsdtar() { return "/usr/bin/bsdtar"; }
#endif

// Runs bsdtar with the arguments; its standard output into *out when given,
// its errors to ours.
int Run(const std::vector<std::string>& args, std::string* out)
{
    int pipeFd[2] = {-1, -1};
    kovra::sys::SpawnOptions options;
    if (out) {
        if (::pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
        options.outputFd = pipeFd[1];
        options.errorFd = kovra::sys::SpawnOptions::kCallersError;
    }
    // The suite's one start-up: default signal handling and an empty signal
    // mask, whatever the caller left blocked or ignored.
    const kovra::sys::SpawnResult started = kovra::sys::SpawnWith(Bsdtar(), args, options);
    const pid_t pid = started.pid;
    if (out) ::close(pipeFd[1]);
    if (!started.ok()) {
        if (out) ::close(pipeFd[0]);
        std::fprintf(stderr, "rar: can't start %s: %s\n", Bsdtar().c_str(), std::strerror(started.error));
        return -1;
    }
    if (out) {
        char buf[8192];
        for (;;) {
            const ssize_t k = ::read(pipeFd[0], buf, sizeof buf);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            out->append(buf, static_cast<std::size_t>(k));
        }
        ::close(pipeFd[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::optional<std::vector<std::string>> Listing(const std::string& archive, int* rc)
{
    std::string out, verbose;
    *rc = Run({"-t", "-f", archive}, &out);
    if (*rc != 0) return std::nullopt;
    // The verbose listing gives each member's type (first character of its mode).
    *rc = Run({"-tv", "-f", archive}, &verbose);
    if (*rc != 0) return std::nullopt;
    std::string bad;
    auto names = quv::CheckArchiveListing(out, verbose, &bad);
    if (!names) {
        std::string shown;
        for (unsigned char c : bad) shown += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
        std::fprintf(stderr, "rar: refused member \"%s\" in %s (only files and folders with safe relative names)\n",
                     shown.c_str(), archive.c_str());
        *rc = 2;
    }
    return names;
}

int Usage()
{
    std::fprintf(stderr, "usage: rar vb ARCHIVE | rar x -o+ ARCHIVE TARGET\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Names are UTF-8 on this system: bsdtar lists and writes them so (and
    // says what went wrong in the words the updater reads).
    ::setenv("LC_ALL", "C.UTF-8", 1);
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 2 && a[0] == "vb") {
        int rc = 0;
        auto names = Listing(a[1], &rc);
        if (!names) return rc == 2 ? 2 : 3;
        for (const auto& n : *names) std::printf("%s\n", n.c_str());
        return std::fflush(stdout) == 0 ? 0 : 3;
    }
    if (a.size() == 4 && a[0] == "x" && a[1] == "-o+") {
        int rc = 0;
        if (!Listing(a[2], &rc)) return rc == 2 ? 2 : 3;
        // bsdtar itself also refuses ".." and absolute names and writing
        // through symbolic links; files are replaced. Run by root, bsdtar
        // would restore the archive's modes whole (set-id bits included,
        // umask ignored): the modes are the archive's less the umask, which
        // always takes away writing by others, and less the set-id bits.
        const mode_t mask = ::umask(0);
        ::umask(mask | S_IWOTH);
        rc = Run({"-x", "-f", a[2], "-C", a[3], "--no-same-owner", "--no-same-permissions"}, nullptr);
        return rc == 0 ? 0 : 3;
    }
    return Usage();
}
