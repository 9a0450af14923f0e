/*
 * Runs the device bring-up on a worker thread. Start launches Run, which polls the presence hook
 * up to hooks_.attempts times with a stoppable sleep before each try. It then writes the serial
 * configuration, creates the phone server under the frame's lock and posts start, show and status
 * messages to the frame's window. Stop sets stop_ under lock_ and wakes the condition variable so
 * a pending Sleep returns at once, then joins the thread unless it runs on it. lock_ guards stop_
 * and finished_; the destructor calls Stop.
 */
#include "DeviceBringUp.h"

#include "FrameApp.h"

DeviceBringUp::DeviceBringUp(Hooks hooks) : hooks_(std::move(hooks)) {}

DeviceBringUp::~DeviceBringUp()
{
    Stop();
}

void DeviceBringUp::Start(CMainFrame* frame)
{
    // A null frame, or a thread still held, makes Start do nothing, so a second Start never
    // replaces a running worker.
    if (!frame || thread_.joinable())
        return;
    // The handle is read on the caller's thread, and the worker posts to that handle.
    HWND hwnd = frame->m_hWnd;
    thread_ = std::thread([this, frame, hwnd] { Run(frame, hwnd); });
}

void DeviceBringUp::Stop()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joining from the worker itself would throw std::system_error, so a Stop reached on the
    // worker only sets the flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool DeviceBringUp::Finished() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return finished_;
}

bool DeviceBringUp::Sleep()
{
    std::unique_lock<std::mutex> lock(lock_);
    // wait_for with a predicate returns true once stop_ is set, so Sleep is true only when the
    // whole interval passed without a Stop; a Stop mid-wait makes it false at once.
    return !wake_.wait_for(lock, hooks_.interval, [this] { return stop_; });
}

int DeviceBringUp::IsPhoneAvailable(CMainFrame* frame)
{
    KovraTrace("&&&& is phone available : ");
    // A missing presence hook counts as not found.
    int found = hooks_.presence && hooks_.presence() ? 1 : 0;
    frame->SetDeviceExist(found);
    KovraTrace(std::to_string(found) + "\n");
    return found;
}

int DeviceBringUp::EnumDeviceExist(CMainFrame* frame)
{
    // Each try sleeps first, so even the first check waits one interval, and attempts of 0 or less
    // return 0 with no check. Example: attempts 3, device seen on the second check: two sleeps,
    // result 1; a Stop during any sleep gives -1.
    for (int attempt = 0; attempt < hooks_.attempts; ++attempt) {
        if (!Sleep())
            return -1;
        if (IsPhoneAvailable(frame))
            return 1;
    }
    return 0;
}

void DeviceBringUp::InitServer(int found, CMainFrame* frame, HWND hwnd)
{
    int present = IsPhoneAvailable(frame);
    std::string closing;
    frame->SetDeviceExist(found);
    if (present && hooks_.createServer) {
        KovraTrace("&&& Qt Initialize!\n");
        std::lock_guard<std::mutex> lock(frame->GetCritSec());
        PhoneServer* server = hooks_.createServer();
        // lineOf is copied into the lambda, so the frame's callback holds its own copy rather than
        // reading hooks_.
        auto lineOf = hooks_.lineOf;
        frame->SetPhoneServer(server, [server, lineOf](const std::string& name) {
            return lineOf ? lineOf(server, name) : nullptr;
        });
        KovraTrace("&&& Qt Initialize Succeed!\n");
        closing = "app started!";
    } else {
        closing = "frame post app start msg!";
    }
    // IsWindow skips the posts when the window was destroyed meanwhile; WM_APP_SHOW carries found
    // as its wParam.
    if (::IsWindow(hwnd)) {
        ::PostMessage(hwnd, WM_APP_START, 0, 0);
        ::PostMessage(hwnd, WM_APP_SHOW, static_cast<WPARAM>(found), 0);
    }
    KovraTrace(closing + "\n");
}

void DeviceBringUp::Run(CMainFrame* frame, HWND hwnd)
{
    // -1 means a Stop came during enumeration: nothing else runs and the thread goes straight to
    // finished_.
    int found = EnumDeviceExist(frame);
    if (found >= 0) {
        if (hooks_.writeSerialConfig)
            hooks_.writeSerialConfig();
        bool stopped;
        {
            std::lock_guard<std::mutex> lock(lock_);
            // stop_ is read again after the serial write, so a Stop during it skips server
            // creation and the status post.
            stopped = stop_;
        }
        // The status goes out after InitServer, with lParam 2 when found and 0 otherwise, matching
        // the frame's kDeviceStatusStrings.
        if (!stopped) {
            InitServer(found, frame, hwnd);
            ::PostMessage(hwnd, WM_DEVICE_STATUS, 0, found ? 2 : 0);
        }
    }
    // finished_ is set on every path, stopped or not.
    std::lock_guard<std::mutex> lock(lock_);
    finished_ = true;
}
