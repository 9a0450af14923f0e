#include "MonitorApp.h"

#include "Clock.h"
#include "KmLog.h"
#include "MessageBox.h"
#include "MonitorCommand.h"
#include "Remote.h"
#include "SystemPaths.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace monitor {

namespace {

std::string FolderOfProcess(pid_t pid)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[4096];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return "<unknown>";
    std::string exe(target, static_cast<std::size_t>(n));
    std::size_t slash = exe.find_last_of('/');
    return slash == std::string::npos ? "<unknown>" : exe.substr(0, slash == 0 ? 1 : slash);
}

// Waits up to ms for a process to end (not our child: it is watched through
// a pidfd, or by probing when there is none).
bool WaitProcessEnd(pid_t pid, int ms)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        close(fd);
        return r > 0;
    }
    for (int waited = 0; waited < ms; waited += 10) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// The service of the old version has no counterpart here.
bool StopOldService(const std::string& name)
{
    MonitorTrace("service %s: no services on this system; nothing to stop", name.c_str());
    return false;
}

}  // namespace

int CloseOtherMonitors(const std::string& folder)
{
    MonitorTraceText("==>CloseOtherMonitors");
    int closed = 0;
    for (HWND h : kovra::wnd::FindRemoteWindowsByTitle(kMonitorTitle)) {
        pid_t pid = kovra::wnd::RemoteWindowProcess(h);
        if (pid <= 0 || pid == getpid()) continue;
        std::string other = FolderOfProcess(pid);
        MonitorTrace("monitor %d in %s", static_cast<int>(pid), other.c_str());
        // Folders compare exactly: on this system two spellings are two folders.
        if (other == "<unknown>" || other != folder) continue;
        kovra::wnd::PostRemoteMessage(h, WM_CLOSE, 0, 0);
        if (!WaitProcessEnd(pid, 700)) {
            MonitorTrace("monitor %d did not end; killed", static_cast<int>(pid));
            kill(pid, SIGKILL);
            WaitProcessEnd(pid, 700);
        }
        ++closed;
    }
    MonitorTrace("<==CloseOtherMonitors %d", closed);
    return closed;
}

// ---- notification window ----

CDeviceControlWnd::CDeviceControlWnd(const MonitorConfig& config, const std::string& folder)
    : config_(config), folder_(folder), paths_(InventoryPaths::FromEnvironment())
{
    MapMessage(WM_TIMER, [this](WPARAM w, LPARAM) {
        OnTimer(static_cast<UINT_PTR>(w));
        return 0;
    });
    MapMessage(WM_KOVRA_EXIT, [this](WPARAM, LPARAM) {
        OnKovraExit();
        return 0;
    });
    MapMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
        if (!exited_) OnKovraExit();
        return 0;
    });
}

CDeviceControlWnd::~CDeviceControlWnd()
{
    if (!exited_) OnKovraExit();
}

BOOL CDeviceControlWnd::CreateNotificationWindow(CWnd* parent)
{
    control_ =
        std::make_unique<DeviceControl>(config_, folder_, system_, registry_, paths_, tessaly::Clock::instance());
    translator_ = std::make_unique<EventTranslator>(paths_);
    if (!Create("Notification Window", WS_CHILD, CRect(0, 0, 0, 0), parent, 0)) return FALSE;
    return OnCreate() == 0;
}

LRESULT CDeviceControlWnd::OnCreate()
{
    // The device events: a scripted stream when one is named, udev when it
    // can be reached and the devices are the machine's own, else a slow scan.
    const char* script = std::getenv("KOVRA_DEVICE_EVENTS");
    const char* fakeRoot = std::getenv("KOVRA_SYSFS_ROOT");
    std::string error;
    auto sink = [this](const RawDeviceEvent& ev) {
        std::string why;
        auto notes = translator_->Translate(ev, &why);
        if (!why.empty()) MonitorTrace("device event skipped: %s", why.c_str());
        for (const auto& n : notes) control_->Post(n);
    };
    if (script && *script) {
        source_ = MakeScriptSource(script);
    } else if ((!fakeRoot || !*fakeRoot) && UdevReachable()) {
        source_ = MakeUdevSource(paths_);
    }
    if (source_ && !source_->Start(sink, &error)) {
        MonitorTrace("device events: %s", error.c_str());
        source_.reset();
    }
    if (!source_) {
        int period = kScanPeriodMs;
        if (const char* p = std::getenv("KOVRA_DEVICE_SCAN_MS"); p && *p) {
            // 64-bit and clamped, as every period read from outside.
            const long long ms = std::strtoll(p, nullptr, 10);
            if (ms >= 100) period = static_cast<int>(std::min<long long>(ms, DeviceControl::kMaxCheckPeriodMs));
        }
        if (fakeRoot && *fakeRoot)
            MonitorTrace("devices of %s are scanned every %d ms", fakeRoot, period);
        else
            MonitorTrace("udev is not reachable: the devices are scanned every %d ms", period);
        source_ = MakeSysfsScanSource(paths_, period);
        if (!source_->Start(sink, &error)) {
            AfxMessageBox("Can't register device notification: " + error, MB_OK | MB_ICONWARNING);
            source_.reset();
        }
    }
    SetTimer(MONITOR_INIT_TIMER, 10);
    return 0;
}

void CDeviceControlWnd::OnTimer(UINT_PTR id)
{
    if (id != MONITOR_INIT_TIMER) return;
    KillTimer(MONITOR_INIT_TIMER);
    // InitDeviceStatus and the modem thread run on the device worker.
    control_->Start();
}

void CDeviceControlWnd::OnKovraExit()
{
    if (exited_) return;
    exited_ = true;
    MonitorTraceText("==>OnKovraExit");
    if (source_) source_->Stop();
    if (control_) control_->Stop();
    MonitorTraceText("<==OnKovraExit");
}

// ---- dialog ----

CKovraMonitorDlg::CKovraMonitorDlg(const MonitorConfig& config, const std::string& folder, CWnd* parent)
    : CDialog(102, parent), config_(config), folder_(folder)
{
    SetChildDialog(true);
}

CKovraMonitorDlg::~CKovraMonitorDlg() = default;

BOOL CKovraMonitorDlg::OnInitDialog()
{
    notify_ = std::make_unique<CDeviceControlWnd>(config_, folder_);
    if (!notify_->CreateNotificationWindow(this)) {
        AfxMessageBox("create Device control window failed...", MB_OK);
        notify_.reset();
        return FALSE;
    }
    started_ = true;
    return TRUE;
}

void CKovraMonitorDlg::OnCancel()
{
    if (notify_ && notify_->m_hWnd) notify_->SendMessage(WM_KOVRA_EXIT);
    EndDialog(IDCANCEL);
}

// ---- frame ----

CKmFrame::CKmFrame()
{
    MapMessage(WM_CLOSE, [this](WPARAM, LPARAM) {
        MonitorTraceText("WM_CLOSE");
        if (dlg_) dlg_->OnCancel();
        DestroyWindow();
        return 0;
    });
}

void CKmFrame::PostNcDestroy() { PostQuitMessage(0); }

// ---- application ----

CKovraMonitorApp::CKovraMonitorApp() : CWinApp("KovraMonitor") {}

CKovraMonitorApp::~CKovraMonitorApp() = default;

BOOL CKovraMonitorApp::InitInstance()
{
    folder_ = kovra::sys::ProgramFolder();
    kovra::sys::Registry registry;
    std::string error;
    if (!ReadMonitorConfig(folder_, registry, &config_, &error)) {
        MonitorTrace("config: %s", error.c_str());
        AfxMessageBox("fail to read config info!", MB_OK);
        return FALSE;
    }
    // The log file is a plain name in the monitor's folder.
    if (kovra::sys::IsSafeFileName(config_.LogFile))
        CKmLog::Instance().SetFile(kovra::sys::JoinPath(folder_, config_.LogFile));
    else
        MonitorTrace("LogFile refused: %s", config_.LogFile.c_str());
    CKmLog::Instance().SetEnabled(config_.Log != 0);
    for (const auto* guid : {&config_.USB_CLASS_GUID, &config_.SERIAL_CLASS_GUID, &config_.MODEM_CLASS_GUID}) {
        if (!IsGuidText(*guid)) MonitorTrace("not a GUID: %s", guid->c_str());
    }

    switch (ParseMonitorCommand(args_)) {
    case MonitorCommand::StopService:
        if (StopOldService(config_.Name)) MonitorTraceText("old service deleted");
        CloseOtherMonitors(folder_);
        return FALSE;
    case MonitorCommand::CloseOthers: CloseOtherMonitors(folder_); return FALSE;
    case MonitorCommand::End: return FALSE;
    case MonitorCommand::ArgumentError: MonitorTraceText("start command arguments error"); return FALSE;
    case MonitorCommand::Run: break;
    }

    MonitorTraceText("==>KovraMonitor start");
    auto state = mutex_.Create(config_.MonitorMutex);
    if (state == kovra::sys::NamedMutex::State::AlreadyExists ||
        (state == kovra::sys::NamedMutex::State::Failed && mutex_.error() == EACCES)) {
        MonitorTrace("another monitor runs (%s)", config_.MonitorMutex.c_str());
        mutex_.Release();
        return FALSE;
    }
    if (state == kovra::sys::NamedMutex::State::Failed)
        MonitorTrace("mutex %s: %s; running without it", config_.MonitorMutex.c_str(), std::strerror(mutex_.error()));
    StopOldService(config_.Name);

    frame_ = std::make_unique<CKmFrame>();
    if (!frame_->CreateFrame(kMonitorTitle, WS_OVERLAPPED)) {
        MonitorTraceText("cannot create the frame");
        return FALSE;
    }
    m_pMainWnd = frame_.get();
    if (!frame_->EnableRemoteAccess())
        MonitorTraceText("the window cannot be reached from other programs (runtime folder unusable)");
    dlg_ = std::make_unique<CKovraMonitorDlg>(config_, folder_, frame_.get());
    frame_->SetDialog(dlg_.get());
    if (!dlg_->Create(102, frame_.get()) || !dlg_->Started()) {
        MonitorTraceText("the monitor dialog did not start");
        frame_->SetDialog(nullptr);
        dlg_.reset();
        frame_->DestroyWindow();
        frame_.reset();
        m_pMainWnd = nullptr;
        return FALSE;
    }
    MonitorTraceText("<==KovraMonitor start");
    return TRUE;
}

int CKovraMonitorApp::ExitInstance()
{
    if (dlg_ && dlg_->m_hWnd) dlg_->OnCancel();
    mutex_.Release();
    if (frame_ && frame_->m_hWnd) frame_->DestroyWindow();
    MonitorTraceText("KovraMonitor ended");
    return 0;
}

}  // namespace monitor
