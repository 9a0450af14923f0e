// Reaching windows of other programs of the same user.
//
// Each top-level window that must be reachable listens on a Unix socket
// <runtime>/wnd/<handle>; a file <runtime>/wnd/<handle>.title beside it holds
// the window's title (UTF-8) so the window can be found by title. A frame is
// 20 bytes, little-endian: u32 message, i64 wParam, i64 lParam. Only the same
// user may connect, and only a few messages are accepted (see
// IsRemoteMessageAllowed).
#pragma once

#include "WinDefs.h"

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra::wnd {

// Message numbers that may cross programs.
constexpr UINT kRemoteAppEnd = 0x4CC;    // the main program's end request
constexpr UINT kRemoteTrayOpen = 33786;  // WM_COMMAND id: open/restore
constexpr UINT kRemoteTrayExit = 33787;  // WM_COMMAND id: exit

struct RemoteFrame {
    UINT message = 0;
    std::int64_t wParam = 0;
    std::int64_t lParam = 0;
};
constexpr std::size_t kRemoteFrameSize = 20;

std::vector<std::uint8_t> EncodeFrame(const RemoteFrame& frame);
// Exactly kRemoteFrameSize bytes, else nullopt.
std::optional<RemoteFrame> DecodeFrame(const std::uint8_t* data, std::size_t size);

// <runtime>/wnd (the runtime folder: kovra::sys::RuntimeFolder),
// created with mode 0700 and refused when owned by someone else; "" when unusable.
std::string WindowFolder(std::string* error = nullptr);

// How long a listener waits for each frame of a connection, and a client for
// the answer (default 1000 ms; tests lengthen it).
void SetFrameWaitMs(int ms);

// The checks applied to each incoming connection and frame.
bool IsPeerAllowed(uid_t peerUid, uid_t ownUid);
bool IsRemoteMessageAllowed(const RemoteFrame& frame);

// Sends one frame to the window's socket. False when nobody listens.
bool PostRemoteMessage(HWND hwnd, UINT message, std::int64_t wParam, std::int64_t lParam);
// Brings the window of another program to the front (WM_REMOTE_RAISE). A
// program whose windows nobody can see (on Qt's offscreen platform) says so
// in its answer: NotOnScreen.
enum class RemoteRaise { NotReached, Raised, NotOnScreen };
RemoteRaise RaiseRemoteWindow(HWND hwnd);
// True when a window of that handle listens.
bool IsRemoteWindow(HWND hwnd);
// Handle of a reachable window (any process of this user) with this exact
// title; stale entries (nobody listening) are removed. 0 when none.
HWND FindRemoteWindowByTitle(const std::string& title);
// Every reachable window with this exact title (several programs may carry
// the same title); stale entries are removed.
std::vector<HWND> FindRemoteWindowsByTitle(const std::string& title);
// The process that listens for a reachable window, as the kernel tells it
// for the socket (SO_PEERCRED); -1 when nobody listens or it is another user's.
pid_t RemoteWindowProcess(HWND hwnd);

}  // namespace kovra::wnd
