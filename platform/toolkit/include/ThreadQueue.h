// Message queues of worker threads: PostThreadMessage, GetMessage and
// window-less timers (SetTimer with no window), for threads that run a
// message loop of their own.
//
//   DWORD id = GetCurrentThreadId();   // the queue exists from here on
//   UINT_PTR t = ::SetTimer(0, 1, 1000);  // WM_TIMER(1) to this thread
//   MSG msg;
//   while (GetMessage(&msg)) { if (msg.message == WM_TIMER) Poll(); }
//   ::KillTimer(0, t);
//
// Another thread ends the loop with PostThreadMessage(id, WM_QUIT, 0, 0).
#pragma once

#include "WinDefs.h"

struct MSG {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Id of the calling thread (its kernel thread id); creates its queue.
DWORD GetCurrentThreadId();
// FALSE when that thread has no queue (it never asked for its id, never made
// a window-less timer and never waited for a message) or has ended.
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Waits for the next message of the calling thread's queue; FALSE for WM_QUIT.
// Due window-less timers arrive as WM_TIMER with the timer id in wParam.
BOOL GetMessage(MSG* msg);
// As GetMessage, with a bound (ms); FALSE also when nothing came in time
// (msg->message is then WM_NULL).
BOOL GetMessageTimeout(MSG* msg, UINT timeoutMs);
// Takes a waiting message without blocking; FALSE when there is none.
BOOL PeekMessage(MSG* msg);
// Removes the calling thread's queue (call before the thread ends; also done
// automatically when the thread exits).
void ReleaseThreadQueue();
