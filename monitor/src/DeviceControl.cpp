#include "DeviceControl.h"

#include "AtText.h"
#include "Clock.h"
#include "InstallConfig.h"
#include "KmLog.h"
#include "MonitorSystem.h"
#include "Registry.h"
#include "SystemPaths.h"

#include <pthread.h>
#include <sys/stat.h>
#include <algorithm>

namespace monitor {

namespace {

constexpr const char* kExplorerPolicies =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";

bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Basename(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DeviceControl::DeviceControl(const MonitorConfig& config, std::string monitorFolder, MonitorSystem& system,
                             kovra::sys::Registry& registry, InventoryPaths paths, tessaly::Clock& clock)
    : config_(config),
      folder_(std::move(monitorFolder)),
      system_(system),
      registry_(registry),
      paths_(std::move(paths)),
      clock_(clock),
      runner_(system, clock, [this] { return stop_.load(); }),
      modems_(config, folder_, registry, runner_,
              [this] { return PortDiscovery::presentPorts(paths_.sysfsRoot, paths_.devRoot); })
{
    runner_.SetSleeper([this](int ms) { return Sleep(ms); });
    starter_ = [this](std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        if (stop_) return;
        // Threads that have ended are joined here, so none piles up.
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([fn = std::move(fn), done] {
                                fn();
                                *done = true;
                            }),
                            done});
    };
}

DeviceControl::~DeviceControl() { Stop(); }

// ---- threads and waits ----

bool DeviceControl::Sleep(int ms)
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    return !clock_.waitFor(lock, waitCv_, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void DeviceControl::Enqueue(std::function<void()> job)
{
    if (inline_) {
        // Steps driven by hand (tests): run at once.
        if (!stop_) job();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (stop_) return;
        queue_.push_back(std::move(job));
    }
    queueCv_.notify_all();
}

void DeviceControl::WorkerLoop()
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        queueCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        working_ = true;
        lock.unlock();
        job();
        lock.lock();
        working_ = false;
        queueCv_.notify_all();
    }
}

bool DeviceControl::WaitIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    return queueCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return stop_ || (queue_.empty() && !working_); });
}

void DeviceControl::Start()
{
    // Notifications that came before the start wait behind the first step.
    auto init = [this] {
        InitDeviceStatus();
        if (!Sleep(100)) return;
        std::lock_guard<std::mutex> lock(threadsMutex_);
        if (!stop_)
            modemThread_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "kmon-modem");
                MonitorModemThreadProc();
            });
    };
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_front(init);
    }
    worker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "kmon-worker");
        WorkerLoop();
    });
}

void DeviceControl::Stop()
{
    {
        std::lock_guard<std::mutex> a(waitMutex_);
        std::lock_guard<std::mutex> b(queueMutex_);
        std::lock_guard<std::mutex> c(cdMutex_);
        stop_ = true;
    }
    waitCv_.notify_all();
    queueCv_.notify_all();
    cdCv_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        for (auto& t : threads_) threads.push_back(std::move(t.thread));
        threads_.clear();
        if (modemThread_.joinable()) threads.push_back(std::move(modemThread_));
    }
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

void DeviceControl::Post(const DeviceNotification& n)
{
    Enqueue([this, n] { OnDevMsg(n); });
}

void DeviceControl::PostDealPre(const std::string& mountPoint)
{
    Enqueue([this, mountPoint] { OnVolumeInsert(mountPoint); });
}

// ---- device flag ----

void DeviceControl::SetDeviceState(bool usable)
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (deviceExists_ != usable) MonitorTrace("device state %s", usable ? "usable" : "gone");
    deviceExists_ = usable;
}

bool DeviceControl::GetDeviceState() const
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return deviceExists_;
}

std::pair<int, int> DeviceControl::CheckPeriods(int elapseMs)
{
    // In 64 bits and clamped: a huge Elapse must not wrap into a negative
    // period (a wait that ends at once, again and again).
    const std::int64_t steps =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(elapseMs) / 100, 60, kMaxCheckPeriodMs / 100);
    return {static_cast<int>((steps + 2) * 100), static_cast<int>((steps + 1) * 100)};
}

// ---- start ----

void DeviceControl::InitDeviceStatus()
{
    MonitorTraceText("==>InitDeviceStatus");
    for (char letter : config_.autorunLetters) ReenableAutorun(letter);
    std::string volume = GetZandorCD();
    bool ejected = false;
    if (!volume.empty()) ejected = EjectZandorCD(volume);
    if (WaitForHareWareLoaded(ejected ? 10000 : 300)) SetDeviceState(true);
    MonitorTraceText("<==InitDeviceStatus");
}

// ---- notifications ----

void DeviceControl::OnDevMsg(const DeviceNotification& n)
{
    if (n.event == DeviceNotification::Event::Arrival)
        OnArrival(n);
    else
        OnRemoval(n);
}

void DeviceControl::OnArrival(const DeviceNotification& n)
{
    switch (n.type) {
    case DeviceNotification::Type::Volume: {
        MonitorTrace("volume arrival %s", n.mountPoint.c_str());
        std::string mountPoint = n.mountPoint;
        starter_([this, mountPoint] {
            pthread_setname_np(pthread_self(), "kmon-volume");
            MonitorCDAutoRunThreadProc(mountPoint);
        });
        return;
    }
    case DeviceNotification::Type::Port: return;
    case DeviceNotification::Type::DeviceInterface: break;
    }
    MonitorTrace("device arrival %s", n.name.c_str());
    if (!config_.USB_VID_PID.empty() && attext::containsNoCase(n.name, config_.USB_VID_PID)) {
        // The volume threads that ran before this arrival do not count; one
        // that runs after it does, even when it has ended before the
        // protect thread gets going.
        std::uint64_t volumeRuns;
        {
            std::lock_guard<std::mutex> lock(cdMutex_);
            volumeRuns = cdThreadRuns_;
        }
        starter_([this, volumeRuns] {
            pthread_setname_np(pthread_self(), "kmon-protect");
            ProtectThread(volumeRuns);
        });
        return;
    }
    if (config_.SERIAL_VID_PID.empty() || !attext::containsNoCase(n.name, config_.SERIAL_VID_PID)) {
        MonitorTrace("%s is not the card", n.name.c_str());
        return;
    }
    int count = CountUsablePorts();
    ++counter_;
    if (counter_ <= config_.MAX_COM_PORTS) return;
    if (GetDeviceState()) return;
    for (int i = 0; i < 10; ++i) {
        if (count >= config_.MAX_COM_PORTS) break;
        if (!Sleep(1000)) return;
        count = CountUsablePorts();
    }
    if (count < config_.MAX_COM_PORTS) {
        MonitorTrace("only %d of %d ports present", count, config_.MAX_COM_PORTS);
        return;
    }
    SetDeviceState(true);
    if (!Sleep(1000)) return;
    OnPortInsert();
}

void DeviceControl::OnRemoval(const DeviceNotification& n)
{
    if (n.type != DeviceNotification::Type::DeviceInterface) return;
    MonitorTrace("device removal %s", n.name.c_str());
    if (!config_.SERIAL_VID_PID.empty() && attext::containsNoCase(n.name, config_.SERIAL_VID_PID)) {
        --counter_;
        int count = CountUsablePorts();
        if (counter_ == 1 && count == 0 && GetDeviceState()) SetDeviceState(false);
        if (counter_ < 0) {
            counter_ = 0;
            if (count == 0 && GetDeviceState()) SetDeviceState(false);
        }
        return;
    }
    if (GetDeviceState() && CountUsablePorts() == 0) {
        SetDeviceState(false);
        counter_ = 0;
    }
}

void DeviceControl::OnPortInsert()
{
    MonitorTraceText("==>OnPortInsert");
    if (!config_.clientInstalled && !config_.mainInstalled) {
        MonitorTraceText("neither the client nor the main program is installed");
        return;
    }
    WaitForHareWareLoaded(3000);
    for (const auto& m : config_.modems) {
        if (Stopping()) return;
        modems_.CheckDialup(m.DLname, m.DLphone, m.DLsetup);
    }
    if (config_.AutoRun && config_.clientInstalled) {
        if (!kovra::sys::IsSafeFileName(config_.ExeName) || config_.ExePath.empty() || config_.ExePath.front() != '/') {
            MonitorTrace("client path unusable: %s / %s", config_.ExePath.c_str(), config_.ExeName.c_str());
        } else {
            std::string program = kovra::sys::JoinPath(config_.ExePath, config_.ExeName);
            bool ok = system_.StartDetached(program, {}, config_.ExePath);
            MonitorTrace("open client %s: %s", program.c_str(), ok ? "started" : "failed");
        }
    }
    MonitorTraceText("<==OnPortInsert");
}

// ---- CD ----

bool DeviceControl::IsCardVolume(const std::string& mountPoint, std::string* devNode)
{
    if (!IsUsableMountPoint(mountPoint)) return false;
    for (const auto& v : CdVolumes(paths_)) {
        if (v.mountPoint != mountPoint) continue;
        if (!v.usb || config_.USB_VID_PID.empty() || !attext::containsNoCase(v.usb->HardwareId(), config_.USB_VID_PID))
            return false;
        if (v.label.find(config_.DRV_PRODUCT) == std::string::npos) return false;
        if (devNode) *devNode = v.devNode;
        return true;
    }
    return false;
}

void DeviceControl::MonitorCDAutoRunThreadProc(const std::string& mountPoint)
{
    {
        std::lock_guard<std::mutex> lock(cdMutex_);
        cdThreadRunning_ = true;
        ++cdThreadRuns_;
    }
    cdCv_.notify_all();
    if (IsCardVolume(mountPoint, nullptr)) {
        KillAutorun(mountPoint);
        PostDealPre(mountPoint);
    } else {
        MonitorTrace("volume %s is not the card's", mountPoint.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(cdMutex_);
        cdThreadRunning_ = false;
    }
}

void DeviceControl::ProtectThread(std::uint64_t volumeRunsBefore)
{
    {
        std::unique_lock<std::mutex> lock(cdMutex_);
        if (clock_.waitFor(lock, cdCv_, std::chrono::milliseconds(5000), [this, volumeRunsBefore] {
                return cdThreadRunning_ || cdThreadRuns_ != volumeRunsBefore || stop_.load();
            }))
            return;
    }
    std::string volume = GetZandorCD();
    if (volume.empty()) return;
    KillAutorun(volume);
    PostDealPre(volume);
}

void DeviceControl::OnVolumeInsert(const std::string& mountPoint)
{
    if (volumeBusy_.exchange(true)) return;
    if (!EjectZandorCD(mountPoint)) WaitForHareWareLoaded(300);
    volumeBusy_ = false;
}

bool DeviceControl::EjectZandorCD(const std::string& mountPoint)
{
    MonitorTrace("==>EjectZandorCD %s", mountPoint.c_str());
    if (!CheckHareWareExist(config_.USB_VID_PID)) {
        MonitorTraceText("<==EjectZandorCD: the card's CD device is not present");
        return false;
    }
    std::string devNode;
    if (!kovra::sys::IsSafeFileName(config_.CDFile) || !IsCardVolume(mountPoint, &devNode)) {
        MonitorTraceText("<==EjectZandorCD: not the card's volume");
        return false;
    }
    const std::string marker = kovra::sys::JoinPath(mountPoint, config_.CDFile);
    if (!IsRegularFile(marker)) {
        MonitorTraceText("<==EjectZandorCD: no autorun program on the volume");
        return false;
    }
    if (IsClientInstallNeeded(mountPoint)) {
        InstallETrova(mountPoint);
        if (!Sleep(300)) return false;
    }
    auto start = clock_.now();
    int round = 0;
    for (;;) {
        if (!Sleep(1000)) return false;
        ++round;
        KillAutorun(mountPoint);
        if (system_.Eject(devNode, mountPoint)) {
            if (!Sleep(100)) return false;
        }
        if (!Sleep(50)) return false;
        if (!IsRegularFile(marker)) {
            Sleep(500);
            MonitorTrace("<==EjectZandorCD: ejected after %d rounds", round);
            return true;
        }
        if (clock_.now() - start > std::chrono::milliseconds(kEjectBoundMs)) break;
    }
    MonitorTrace("<==EjectZandorCD: not ejected after %d rounds", round);
    return false;
}

std::string DeviceControl::GetZandorCD()
{
    auto volumes = CdVolumes(paths_);
    for (auto it = volumes.rbegin(); it != volumes.rend(); ++it) {
        if (it->mountPoint.empty() || !IsUsableMountPoint(it->mountPoint)) continue;
        if (!it->usb || config_.USB_VID_PID.empty() ||
            !attext::containsNoCase(it->usb->HardwareId(), config_.USB_VID_PID))
            continue;
        if (it->label.find(config_.DRV_PRODUCT) == std::string::npos) continue;
        if (!kovra::sys::IsSafeFileName(config_.CDFile) ||
            !IsRegularFile(kovra::sys::JoinPath(it->mountPoint, config_.CDFile)))
            continue;
        return it->mountPoint;
    }
    return {};
}

bool DeviceControl::IsClientInstallNeeded(const std::string& mountPoint)
{
    CInstallConfig install;
    std::string error;
    if (!install.Load(mountPoint, &error)) {
        MonitorTrace("Install.ini: %s", error.c_str());
        return false;
    }
    auto onCd = VersionNumber(install.ETrovaVersion);
    auto installed = InstalledClientVersion(registry_);
    if (!onCd || !installed) {
        MonitorTraceText("client version refused; nothing installed");
        return false;
    }
    return *onCd > *installed;
}

bool DeviceControl::InstallETrova(const std::string& mountPoint)
{
    std::string program = kovra::sys::JoinPath(mountPoint, "Setup");
    MonitorTrace("==>InstallETrova %s", program.c_str());
    pid_t pid = system_.Start(program, {}, mountPoint);
    if (pid <= 0) {
        MonitorTraceText("<==InstallETrova: the installer did not start");
        return false;
    }
    for (int waited = 0; waited < kInstallBoundMs; waited += 1000) {
        if (system_.Poll(pid)) {
            MonitorTraceText("<==InstallETrova: done");
            return true;
        }
        if (!Sleep(1000)) break;
    }
    if (system_.Poll(pid)) return true;
    system_.Kill(pid);
    MonitorTraceText("<==InstallETrova: the installer was ended at its bound");
    return false;
}

pid_t DeviceControl::ProcessFind(const std::string& name, const std::string& volume)
{
    if (name.empty() || volume.empty()) return 0;
    std::string prefix = volume.back() == '/' ? volume : volume + "/";
    for (const auto& p : system_.Processes()) {
        if (p.exe.rfind(prefix, 0) != 0) continue;
        if (attext::equalsNoCase(Basename(p.exe), name)) return p.pid;
    }
    return 0;
}

void DeviceControl::KillAutorun(const std::string& mountPoint)
{
    pid_t pid = ProcessFind(config_.CDFile, mountPoint);
    if (pid > 0) {
        MonitorTrace("ending autorun program %d", static_cast<int>(pid));
        system_.Terminate(pid);
    }
}

void DeviceControl::ReenableAutorun(char letter)
{
    if (letter < 'A' || letter > 'Z') return;
    auto mask = registry_.GetDword(kExplorerPolicies, "NoDriveAutoRun");
    if (!mask) return;
    registry_.SetDword(kExplorerPolicies, "NoDriveAutoRun", *mask & ~(1u << (letter - 'A')));
}

bool DeviceControl::CheckHareWareExist(const std::string& text)
{
    if (text.empty()) return false;
    for (const auto& d : UsbDevices(paths_)) {
        if (attext::containsNoCase(d.identity.HardwareId(), text)) return true;
    }
    return false;
}

int DeviceControl::CountUsablePorts()
{
    int count = 0;
    for (const auto& p : PortDiscovery::presentPorts(paths_.sysfsRoot, paths_.devRoot)) {
        if (!config_.SERIAL_VID_PID.empty() && attext::containsNoCase(p.hardwareId, config_.SERIAL_VID_PID)) ++count;
    }
    return count;
}

bool DeviceControl::WaitForHareWareLoaded(int timeoutMs)
{
    auto start = clock_.now();
    for (;;) {
        if (modems_.AllModemsHavePorts()) return true;
        if (clock_.now() - start > std::chrono::milliseconds(timeoutMs)) return false;
        if (!Sleep(300)) return false;
    }
}

// ---- modem check ----

void DeviceControl::MonitorModemThreadProc()
{
    auto [first, next] = CheckPeriods(config_.Elapse);
    int period = first;
    while (Sleep(period)) {
        period = next;
        if (GetDeviceState()) modems_.CheckAllModems();
    }
}

}  // namespace monitor
