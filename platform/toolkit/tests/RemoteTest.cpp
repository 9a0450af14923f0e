#include "Remote.h"
#include "TestSupport.h"
#include "Wnd.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using kovra::wnd::RemoteFrame;

int RunPeer(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::vector<std::string> all{TOOLKIT_REMOTE_PEER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipefd[2];
    if (::pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return -1;
    }
    std::string text;
    char buf[256];
    ssize_t k;
    while ((k = ::read(pipefd[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(k));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Target : public CWnd {
public:
    std::vector<std::tuple<UINT, WPARAM, LPARAM>> got;
    LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override
    {
        if (m == WM_COMMAND || m == WM_CLOSE || m == kovra::wnd::kRemoteAppEnd || m == WM_REMOTE_RAISE ||
            m >= WM_USER) {
            got.emplace_back(m, w, l);
            if (m == WM_CLOSE) return 0;  // stays open
        }
        return CWnd::WindowProc(m, w, l);
    }
};

TEST(TkRemoteFrameCoding, RoundTripsLittleEndianAndRejectsWrongSizes)
{
    const RemoteFrame f{0x4CC, -2, 0x1122334455667788LL};
    const auto bytes = kovra::wnd::EncodeFrame(f);
    ASSERT_EQ(bytes.size(), kovra::wnd::kRemoteFrameSize);
    EXPECT_EQ(bytes[0], 0xCC);
    EXPECT_EQ(bytes[1], 0x04);
    EXPECT_EQ(bytes[4], 0xFE);  // -2, low byte first
    EXPECT_EQ(bytes[12], 0x88);
    const auto back = kovra::wnd::DecodeFrame(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->message, f.message);
    EXPECT_EQ(back->wParam, f.wParam);
    EXPECT_EQ(back->lParam, f.lParam);
    EXPECT_FALSE(kovra::wnd::DecodeFrame(bytes.data(), bytes.size() - 1));
    EXPECT_FALSE(kovra::wnd::DecodeFrame(nullptr, 20));
}

TEST(TkRemoteChecks, OnlyTheCrossingMessagesWithPlainParametersPass)
{
    struct Case {
        RemoteFrame f;
        bool allowed;
    } cases[] = {
        {{0x4CC, 0, 0}, true},           // WM_APP_END
        {{WM_COMMAND, 33787, 0}, true},  // tray exit
        {{WM_COMMAND, 33786, 0}, true},  // tray open
        {{WM_CLOSE, 0, 0}, true},
        {{WM_REMOTE_RAISE, 0, 0}, true},
        {{WM_COMMAND, 33788, 0}, false},           // another command
        {{WM_COMMAND, 33787, 0x7fff1234}, false},  // a control handle never crosses
        {{WM_COMMAND, MAKEWPARAM(33787, 1), 0}, false},
        {{0x4CC, 0, 0x55aa}, false},  // a pointer-like parameter
        {{WM_CLOSE, 1, 0}, false},
        {{WM_USER + 1, 0, 0}, false},
        {{WM_DESTROY, 0, 0}, false},
        {{WM_TIMER, 1, 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kovra::wnd::IsRemoteMessageAllowed(c.f), c.allowed) << c.f.message << " " << c.f.wParam;
}

TEST(TkRemoteChecks, OnlyTheSameUserMayConnect)
{
    EXPECT_TRUE(kovra::wnd::IsPeerAllowed(1000, 1000));
    EXPECT_FALSE(kovra::wnd::IsPeerAllowed(1001, 1000));
    EXPECT_FALSE(kovra::wnd::IsPeerAllowed(0, 1000));
}

class TkRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestGui();
        ASSERT_TRUE(wnd.Create("Remote Target", WS_OVERLAPPEDWINDOW, CRect(0, 0, 50, 50), nullptr));
        ASSERT_TRUE(wnd.EnableRemoteAccess());
    }
    std::string H() const { return std::to_string(wnd.m_hWnd); }
    Target wnd;
};

TEST_F(TkRemote, FolderAndSocketArePrivate)
{
    const std::string folder = kovra::wnd::WindowFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder, PrivateRuntimeDir() + "/kovra/wnd");
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/" + H()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(TkRemote, AnotherProgramPostsOnlyTheAllowedMessages)
{
    struct Case {
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {{"post", H(), "0x4CC", "0", "0"}, 0},     {{"post", H(), "0x111", "33787", "0"}, 0},
        {{"post", H(), "0x111", "33786", "0"}, 0}, {{"post", H(), "0x10", "0", "0"}, 0},
        {{"post", H(), "0x111", "33788", "0"}, 1}, {{"post", H(), "0x401", "0", "0"}, 1},
        {{"post", H(), "0x4CC", "0", "12345"}, 1}, {{"raw", H(), "cc04"}, 1},  // a short frame
    };
    for (const auto& c : cases) EXPECT_EQ(RunPeer(c.args), c.exit) << c.args[2];
    ASSERT_TRUE(WaitFor([&] { return wnd.got.size() >= 4; }));
    PumpMessages();
    using M = std::tuple<UINT, WPARAM, LPARAM>;
    const std::vector<M> want{M{0x4CC, 0, 0}, M{WM_COMMAND, 33787, 0}, M{WM_COMMAND, 33786, 0}, M{WM_CLOSE, 0, 0}};
    EXPECT_EQ(wnd.got, want);
}

// Connects as another user (effective uid) and sends an allowed frame.
// Exit code 0 when the frame was accepted.
int PostAsUser(const std::string& socketPath, uid_t euid)
{
    const auto frame = kovra::wnd::EncodeFrame({WM_CLOSE, 0, 0});
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The real uid stays 0, so the file-system uid may stay 0 and reach the
        // private folder; the socket sees the effective uid.
        if (euid != 0 && ::seteuid(euid) != 0) ::_exit(3);
        ::setfsuid(0);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, socketPath.c_str(), socketPath.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(2);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) ::_exit(1);
        unsigned char ans = 0;
        ::_exit(::read(fd, &ans, 1) == 1 && ans == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(TkRemote, AConnectionFromAnotherUserIsRefused)
{
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string sock = kovra::wnd::WindowFolder() + "/" + H();
    EXPECT_EQ(PostAsUser(sock, 65534), 1);
    EXPECT_EQ(PostAsUser(sock, 0), 0);  // the same user, same frame: accepted
    ASSERT_TRUE(WaitFor([&] { return !wnd.got.empty(); }));
    PumpMessages();
    EXPECT_EQ(wnd.got.size(), 1u) << "only the same user's frame arrived";
}

TEST_F(TkRemote, PostMessageToAHandleOfAnotherProcessGoesOverTheSocket)
{
    // This process's own handles never go to a socket; a foreign-looking
    // handle that nobody serves fails.
    EXPECT_FALSE(::PostMessage((static_cast<HWND>(::getpid()) << 32) | 0xFFFFFF, WM_CLOSE, 0, 0));
    EXPECT_FALSE(::PostMessage(HWND{0x7FFFFFFF00000001}, WM_CLOSE, 0, 0));
}

TEST_F(TkRemote, FindsTheWindowByTitleFromAnotherProgramAndFollowsRenames)
{
    std::string out;
    ASSERT_EQ(RunPeer({"find", "Remote Target"}, &out), 0);
    EXPECT_EQ(std::stoll(out), wnd.m_hWnd);
    wnd.SetWindowText("Renamed Target");
    EXPECT_EQ(RunPeer({"find", "Remote Target"}, &out), 1);
    ASSERT_EQ(RunPeer({"find", "Renamed Target"}, &out), 0);
    EXPECT_EQ(std::stoll(out), wnd.m_hWnd);
    // In this process the registry answers directly.
    EXPECT_EQ(::FindWindow(nullptr, "Renamed Target"), wnd.m_hWnd);
}

TEST_F(TkRemote, AStaleEntryIsNotFoundAndIsRemoved)
{
    const std::string folder = kovra::wnd::WindowFolder();
    const std::string stale = folder + "/999999999999";
    FILE* f = std::fopen((stale + ".title").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("Ghost", f);
    std::fclose(f);
    std::string out;
    EXPECT_EQ(RunPeer({"find", "Ghost"}, &out), 1);
    struct stat st;
    EXPECT_NE(::stat((stale + ".title").c_str(), &st), 0);
}

TEST_F(TkRemote, EntriesOfEndedProcessesAreSweptWhenAWindowStartsListening)
{
    const std::string folder = kovra::wnd::WindowFolder();
    // A process id that is not running: a finished child's.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    ::waitpid(pid, nullptr, 0);
    const std::string dead = folder + "/" + std::to_string((static_cast<long long>(pid) << 32) | 1);
    FILE* f = std::fopen((dead + ".title").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("Dead", f);
    std::fclose(f);
    Target another;
    ASSERT_TRUE(another.Create("Another", WS_OVERLAPPEDWINDOW, CRect(0, 0, 10, 10), nullptr));
    ASSERT_TRUE(another.EnableRemoteAccess());
    struct stat st;
    EXPECT_NE(::stat((dead + ".title").c_str(), &st), 0);
    EXPECT_EQ(::stat((folder + "/" + H() + ".title").c_str(), &st), 0) << "live entries stay";
}

TEST_F(TkRemote, RaiseFromAnotherProgramRestoresAMinimisedWindow)
{
    wnd.ShowWindow(SW_SHOW);
    wnd.ShowWindow(SW_MINIMIZE);
    ASSERT_EQ(RunPeer({"post", H(), std::to_string(WM_REMOTE_RAISE), "0", "0"}), 0);
    ASSERT_TRUE(WaitFor([&] { return !wnd.got.empty(); }));
    EXPECT_EQ(std::get<0>(wnd.got[0]), WM_REMOTE_RAISE);
    EXPECT_FALSE(wnd.IsIconic());
    EXPECT_TRUE(wnd.IsWindowVisible());
}

TEST_F(TkRemote, ASilentClientDoesNotHoldUpTheWindowsEnd)
{
    // A client that connects and sends half a frame, then waits. With a very
    // long frame wait, a listener that waited for the rest of the frame would
    // hold the window's end for a minute.
    kovra::wnd::SetFrameWaitMs(60000);
    const std::string sock = kovra::wnd::WindowFolder() + "/" + H();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // One whole frame first: once its answer is back, the listener is busy
    // with this connection.
    const auto whole = kovra::wnd::EncodeFrame({WM_USER + 1, 0, 0});
    ASSERT_EQ(::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(whole.size()));
    unsigned char answer = 9;
    ASSERT_EQ(::read(fd, &answer, 1), 1);
    EXPECT_EQ(answer, 0);  // refused, but answered
    const unsigned char half[5] = {0x10, 0, 0, 0, 0};
    ASSERT_EQ(::send(fd, half, sizeof(half), MSG_NOSIGNAL), 5);
    const auto start = std::chrono::steady_clock::now();
    wnd.DestroyWindow();
    kovra::wnd::SetFrameWaitMs(1000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ::close(fd);
}

TEST_F(TkRemote, AStalledClientDoesNotKeepOthersOut)
{
    // One client connects, sends half a frame and waits, with a long frame
    // wait in this process; another program still gets its frame through.
    kovra::wnd::SetFrameWaitMs(60000);
    const std::string sock = kovra::wnd::WindowFolder() + "/" + H();
    std::vector<int> stalled;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        const unsigned char half[5] = {0x10, 0, 0, 0, 0};
        ASSERT_EQ(::send(fd, half, sizeof(half), MSG_NOSIGNAL), 5);
        stalled.push_back(fd);
    }
    // The peer waits its own default time (1 s) for the answer.
    EXPECT_EQ(RunPeer({"post", H(), "0x111", "33787", "0"}), 0);
    ASSERT_TRUE(WaitFor([&] { return !wnd.got.empty(); }));
    EXPECT_EQ(wnd.got.back(), (std::tuple<UINT, WPARAM, LPARAM>{WM_COMMAND, 33787, 0}));
    kovra::wnd::SetFrameWaitMs(1000);
    for (int fd : stalled) ::close(fd);
}

TEST_F(TkRemote, TheSocketGoesWithTheWindow)
{
    const std::string sock = kovra::wnd::WindowFolder() + "/" + H();
    const HWND h = wnd.m_hWnd;
    wnd.DestroyWindow();
    struct stat st;
    EXPECT_NE(::stat(sock.c_str(), &st), 0);
    EXPECT_NE(::stat((sock + ".title").c_str(), &st), 0);
    EXPECT_EQ(RunPeer({"post", std::to_string(h), "0x10", "0", "0"}), 1);
}

}  // namespace
