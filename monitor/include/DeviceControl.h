// The card's arrival and removal, the CD install and eject, and the periodic
// modem check: the work of the monitor's notification window, apart from any
// window so that it runs and is tested on its own.
//
// Threads: notifications are handled in order on one worker thread (never on
// the user-interface thread); the CD threads and the protect thread are
// started per volume or USB arrival; the modem thread runs from Start() to
// Stop(). Every wait goes through the given clock and ends at Stop().
#pragma once

#include "DeviceEvent.h"
#include "DeviceInventory.h"
#include "ModemUpkeep.h"
#include "MonitorConfig.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::sys {
class Registry;
}
namespace tessaly {
class Clock;
}

namespace monitor {

class MonitorSystem;

class DeviceControl {
public:
    // Bounds of the install and of one eject attempt.
    static constexpr int kInstallBoundMs = 30 * 60 * 1000;
    static constexpr int kEjectBoundMs = 8000;

    DeviceControl(const MonitorConfig& config, std::string monitorFolder, MonitorSystem& system,
                  kovra::sys::Registry& registry, InventoryPaths paths, tessaly::Clock& clock);
    ~DeviceControl();
    DeviceControl(const DeviceControl&) = delete;
    DeviceControl& operator=(const DeviceControl&) = delete;

    // How the CD threads and the protect thread are started (tests run them
    // inline). Default: a thread that Stop() joins.
    using ThreadStarter = std::function<void(std::function<void()>)>;
    void SetThreadStarter(ThreadStarter starter) { starter_ = std::move(starter); }
    // Runs every step on the calling thread: threads started inline and
    // queued steps at once (tests drive the steps by hand).
    void RunInline()
    {
        inline_ = true;
        starter_ = [](std::function<void()> fn) { fn(); };
    }

    // Starts the worker (which first runs InitDeviceStatus) and the modem thread.
    void Start();
    // Ends every thread and wait; idempotent.
    void Stop();
    bool Stopping() const { return stop_.load(); }
    // Queues a notification for the worker.
    void Post(const DeviceNotification& n);
    // Queues a volume for OnVolumeInsert (WM_KM_DEAL_PRE).
    void PostDealPre(const std::string& mountPoint);
    // Waits (real time, bounded) until the worker has nothing queued; tests.
    bool WaitIdle(int timeoutMs);

    // ---- the steps, on the calling thread ----
    void InitDeviceStatus();
    void OnDevMsg(const DeviceNotification& n);
    void OnArrival(const DeviceNotification& n);
    void OnRemoval(const DeviceNotification& n);
    void OnVolumeInsert(const std::string& mountPoint);
    void OnPortInsert();
    bool EjectZandorCD(const std::string& mountPoint);
    std::string GetZandorCD();
    bool IsClientInstallNeeded(const std::string& mountPoint);
    bool InstallETrova(const std::string& mountPoint);
    pid_t ProcessFind(const std::string& name, const std::string& volume);
    void KillAutorun(const std::string& mountPoint);
    void ReenableAutorun(char letter);
    bool CheckHareWareExist(const std::string& text);
    int CountUsablePorts();
    bool WaitForHareWareLoaded(int timeoutMs);
    void MonitorCDAutoRunThreadProc(const std::string& mountPoint);
    // Stands down when a volume thread runs, or has run since the card's
    // arrival (`volumeRunsBefore`: the count of volume threads then).
    void ProtectThread(std::uint64_t volumeRunsBefore);
    void MonitorModemThreadProc();
    // Whether the mount point is a mounted CD-ROM volume of the card
    // (its USB identity contains USB_VID_PID, its label DRV_PRODUCT).
    bool IsCardVolume(const std::string& mountPoint, std::string* devNode);

    void SetDeviceState(bool usable);
    bool GetDeviceState() const;
    int PortCounter() const { return counter_; }
    ModemUpkeep& Modems() { return modems_; }
    // The modem check period (first, then every next) in ms; Elapse is
    // taken as at most kMaxCheckPeriodMs.
    static constexpr std::int64_t kMaxCheckPeriodMs = 24LL * 60 * 60 * 1000;
    static std::pair<int, int> CheckPeriods(int elapseMs);

private:
    bool Sleep(int ms);  // false when stopped
    void WorkerLoop();
    void Enqueue(std::function<void()> job);

    const MonitorConfig& config_;
    std::string folder_;
    MonitorSystem& system_;
    kovra::sys::Registry& registry_;
    InventoryPaths paths_;
    tessaly::Clock& clock_;
    HelperRunner runner_;
    ModemUpkeep modems_;
    ThreadStarter starter_;

    mutable std::mutex deviceMutex_;
    bool deviceExists_ = false;
    int counter_ = 0;

    std::mutex cdMutex_;
    std::condition_variable cdCv_;
    bool cdThreadRunning_ = false;
    std::uint64_t cdThreadRuns_ = 0;  // volume threads started so far
    std::atomic<bool> volumeBusy_{false};

    std::atomic<bool> stop_{false};
    std::mutex waitMutex_;
    std::condition_variable waitCv_;

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<std::function<void()>> queue_;
    bool working_ = false;
    std::atomic<bool> inline_{false};
    std::thread worker_;
    std::thread modemThread_;
    std::mutex threadsMutex_;
    struct Tracked {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Tracked> threads_;
};

}  // namespace monitor
