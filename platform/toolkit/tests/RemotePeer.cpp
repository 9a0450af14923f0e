// A second program for the cross-process tests.
//   toolkit_remote_peer post <handle> <message> <wParam> <lParam>   exit 0 when accepted
//   toolkit_remote_peer find <title>                               prints the handle, exit 0 when found
//   toolkit_remote_peer raw <handle> <hex bytes>                    sends raw bytes, exit 0 when answered 1
//   toolkit_remote_peer signals <bound ms>     catches SIGTERM/SIGINT/SIGHUP, prints "handled <sig>" for each
#include "App.h"
#include "ExitSignals.h"
#include "Remote.h"
#include "Wnd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "signals") == 0) {
        EnsureGuiApplication();
        // The handler only tells: the process must end by the second signal or the bound.
        InstallExitSignalHandler([](int sig) { std::printf("handled %d\n", sig), std::fflush(stdout); },
                                 std::atoi(argv[2]));
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) PumpMessagesUntil([] { return false; }, 60000);
    }
    if (argc >= 6 && std::strcmp(argv[1], "post") == 0) {
        const HWND h = std::strtoll(argv[2], nullptr, 10);
        const UINT m = static_cast<UINT>(std::strtoul(argv[3], nullptr, 0));
        const long long w = std::strtoll(argv[4], nullptr, 0);
        const long long l = std::strtoll(argv[5], nullptr, 0);
        return kovra::wnd::PostRemoteMessage(h, m, w, l) ? 0 : 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "find") == 0) {
        const HWND h = ::FindWindow(nullptr, argv[2]);
        std::printf("%lld\n", static_cast<long long>(h));
        return h ? 0 : 1;
    }
    if (argc >= 4 && std::strcmp(argv[1], "raw") == 0) {
        const std::string path = kovra::wnd::WindowFolder() + "/" + argv[2];
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 2;
        std::string hex = argv[3];
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 2;
        ::shutdown(fd, SHUT_WR);
        unsigned char ans = 0;
        const ssize_t k = ::read(fd, &ans, 1);
        ::close(fd);
        return (k == 1 && ans == 1) ? 0 : 1;
    }
    std::fprintf(stderr, "usage\n");
    return 3;
}
