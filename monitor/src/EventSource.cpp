/*
 * Supplies three DeviceEventSource producers, each calling the sink from its own PollThread.
 * UdevSource receives udev netlink events for usb devices, tty and block, and turns mount-table
 * changes into synthetic "mount" events. ScriptSource reads udev-style text blocks from a named
 * FIFO. ScanSource rescans sysfs every period and turns snapshot differences into add and remove
 * events. Start launches the thread; Stop, also run by each destructor, writes to the wake pipe,
 * joins the thread and releases descriptors. MountEvent and ScanSysfs build events shaped so that
 * EventTranslator handles them like real udev ones.
 */
#include "EventSource.h"

#include "KmLog.h"
#include "PortDiscovery.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace monitor {

namespace {

// A thread that polls some descriptors and a wake-up pipe.
class PollThread {
public:
    ~PollThread() { Stop(); }
    // Open must run before Run so that WakeFd is valid inside the loop body.
    bool Open() { return pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0; }
    template <typename F>
    void Run(F body)
    {
        thread_ = std::thread([body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), "kmon-events");
            body();
        });
    }
    // The byte written makes the loop's poll report the wake descriptor, so the body returns and
    // join can finish. A second call finds no joinable thread and descriptors already at -1, and
    // does nothing more.
    void Stop()
    {
        if (thread_.joinable()) {
            char c = 1;
            (void)!write(wake_[1], &c, 1);
            thread_.join();
        }
        for (int& fd : wake_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    int WakeFd() const { return wake_[0]; }

private:
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Both paths are made canonical and the root prefix is cut off, always leaving a leading slash:
// root "/sys" and "/sys/devices/x/sr0" give "/devices/x/sr0". The result is empty if either path
// fails to resolve or lies outside the root, which makes ScanSysfs drop the entry.
std::string RelativeDevPath(const fs::path& sysPath, const fs::path& sysfsRoot)
{
    std::error_code ec;
    fs::path real = fs::canonical(sysPath, ec);
    if (ec) return {};
    fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec) return {};
    std::string r = real.string();
    std::string base = root.string();
    if (r.rfind(base, 0) != 0) return {};
    std::string rel = r.substr(base == "/" ? 0 : base.size());
    return rel.empty() || rel.front() != '/' ? "/" + rel : rel;
}

// Maps block name to mount point for mounted CD-ROM volumes only; unmounted drives are absent.
std::map<std::string, std::string> MountSet(const InventoryPaths& paths)
{
    std::map<std::string, std::string> set;
    for (const auto& v : CdVolumes(paths)) {
        if (!v.mountPoint.empty()) set[v.blockName] = v.mountPoint;
    }
    return set;
}

// ID_CDROM of "1" lets Volume skip the sysfs type check, and MOUNTPOINT is taken as the mount
// point instead of a table lookup.
RawDeviceEvent MountEvent(const InventoryPaths& paths, const std::string& block, const std::string& mountPoint)
{
    RawDeviceEvent ev;
    ev.properties["ACTION"] = "mount";
    ev.properties["SUBSYSTEM"] = "block";
    ev.properties["DEVPATH"] = RelativeDevPath(paths.sysfsRoot / "class/block" / block, paths.sysfsRoot);
    ev.properties["DEVNAME"] = "/dev/" + block;
    ev.properties["ID_CDROM"] = "1";
    ev.properties["MOUNTPOINT"] = mountPoint;
    return ev;
}

// ---- udev ----

class UdevSource : public DeviceEventSource {
public:
    explicit UdevSource(InventoryPaths paths) : paths_(std::move(paths)) {}
    ~UdevSource() override { Stop(); }

    // Only usb_device, tty and block events pass the filter. mountinfo is watched for POLLPRI
    // change marks; if it cannot be opened, the loop polls only two descriptors. mounts_ is filled
    // before the thread starts, so existing mounts are not announced.
    bool Start(Sink sink, std::string* error) override
    {
        udev_ = udev_new();
        if (!udev_) return Fail(error, "udev_new failed");
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (!monitor_) return Fail(error, "cannot open the udev monitor");
        if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0)
            return Fail(error, "cannot start the udev monitor");
        mountsFd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        mounts_ = MountSet(paths_);
        if (!thread_.Open()) return Fail(error, "pipe failed");
        thread_.Run([this, sink] { Loop(sink); });
        return true;
    }

    void Stop() override
    {
        thread_.Stop();
        if (mountsFd_ >= 0) close(mountsFd_);
        mountsFd_ = -1;
        if (monitor_) udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        if (udev_) udev_unref(udev_);
        udev_ = nullptr;
    }

private:
    static bool Fail(std::string* error, const char* why)
    {
        if (error) *error = why;
        return false;
    }

    // Waits without a timeout; EINTR retries, while a poll error or any wake-pipe activity ends
    // the thread. Each wake drains every queued udev device, keeping at most 128 properties per
    // event.
    void Loop(const Sink& sink)
    {
        int fd = udev_monitor_get_fd(monitor_);
        for (;;) {
            pollfd p[3] = {{fd, POLLIN, 0}, {thread_.WakeFd(), POLLIN, 0}, {mountsFd_, POLLPRI, 0}};
            int r = poll(p, mountsFd_ >= 0 ? 3 : 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || p[1].revents) return;
            if (p[0].revents & POLLIN) {
                while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
                    RawDeviceEvent ev;
                    for (udev_list_entry* e = udev_device_get_properties_list_entry(dev); e;
                         e = udev_list_entry_get_next(e)) {
                        const char* name = udev_list_entry_get_name(e);
                        const char* value = udev_list_entry_get_value(e);
                        if (name && value && ev.properties.size() < 128) ev.properties[name] = value;
                    }
                    udev_device_unref(dev);
                    sink(ev);
                }
            }
            if (mountsFd_ >= 0 && (p[2].revents & (POLLPRI | POLLERR))) {
                // Reading the table anew clears the change mark.
                char buffer[4096];
                lseek(mountsFd_, 0, SEEK_SET);
                while (read(mountsFd_, buffer, sizeof buffer) > 0) {
                }
                // Only new or changed mount points emit events; a mount that disappears emits
                // nothing here.
                auto now = MountSet(paths_);
                for (const auto& [block, point] : now) {
                    auto it = mounts_.find(block);
                    if (it == mounts_.end() || it->second != point) sink(MountEvent(paths_, block, point));
                }
                mounts_ = std::move(now);
            }
        }
    }

    InventoryPaths paths_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int mountsFd_ = -1;
    std::map<std::string, std::string> mounts_;
    PollThread thread_;
};

// ---- scripted FIFO ----

class ScriptSource : public DeviceEventSource {
public:
    explicit ScriptSource(std::string path) : path_(std::move(path)) {}
    ~ScriptSource() override { Stop(); }

    bool Start(Sink sink, std::string* error) override
    {
        // An existing FIFO is reused; the opened file must then be a FIFO owned by the effective
        // user, or Start fails.
        if (mkfifo(path_.c_str(), 0600) != 0 && errno != EEXIST) {
            if (error) *error = "cannot make " + path_ + ": " + std::strerror(errno);
            return false;
        }
        // Read and write, so that the end of one writer is no end of file.
        fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
            if (error) *error = "cannot open " + path_;
            return false;
        }
        if (!thread_.Open()) return false;
        thread_.Run([this, sink] { Loop(sink); });
        return true;
    }

    void Stop() override
    {
        thread_.Stop();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    // Each wake reads up to 4096 bytes and appends them, so a block split across reads is
    // completed later by SplitEventBlocks. A read of zero or less, as with EAGAIN, just polls
    // again; unparsable blocks are traced and skipped.
    void Loop(const Sink& sink)
    {
        std::string buffer;
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {thread_.WakeFd(), POLLIN, 0}};
            int r = poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || p[1].revents) return;
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) continue;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (const auto& block : SplitEventBlocks(buffer)) {
                std::string why;
                if (auto ev = ParseEventBlock(block, &why))
                    sink(*ev);
                else
                    MonitorTrace("device event skipped: %s", why.c_str());
            }
        }
    }

    std::string path_;
    int fd_ = -1;
    PollThread thread_;
};

// ---- sysfs scan ----

class ScanSource : public DeviceEventSource {
public:
    ScanSource(InventoryPaths paths, int periodMs) : paths_(std::move(paths)), periodMs_(periodMs) {}
    ~ScanSource() override { Stop(); }

    bool Start(Sink sink, std::string* error) override
    {
        // The first snapshot is the baseline, so devices present at start are not announced.
        known_ = ScanSysfs(paths_);
        if (!thread_.Open()) return false;
        thread_.Run([this, sink] { Loop(sink); });
        return true;
    }

    void Stop() override { thread_.Stop(); }

private:
    // Including MOUNTPOINT makes a new mount point of the same block device a new key and thus a
    // new mount event.
    static std::string Key(const RawDeviceEvent& ev)
    {
        return ev.Get("SUBSYSTEM") + "|" + ev.Get("DEVPATH") + "|" + ev.Get("MOUNTPOINT");
    }
    static std::set<std::string> Keys(const std::vector<RawDeviceEvent>& events)
    {
        std::set<std::string> keys;
        for (const auto& ev : events) keys.insert(Key(ev));
        return keys;
    }

    void Loop(const Sink& sink)
    {
        for (;;) {
            pollfd p{thread_.WakeFd(), POLLIN, 0};
            int r = poll(&p, 1, periodMs_);
            if (r < 0 && errno == EINTR) continue;
            // A return of 0 is the timeout that triggers a rescan; wake-pipe activity or a poll
            // error ends the thread.
            if (r != 0) return;
            // In the order udev tells them: a device's arrival before those
            // of its ports and its volume (whose handlers look for the
            // device), removals the other way round.
            std::vector<RawDeviceEvent> now = ScanSysfs(paths_);
            const std::set<std::string> before = Keys(known_), after = Keys(now);
            for (auto it = known_.rbegin(); it != known_.rend(); ++it) {
                // Synthetic mount entries are never turned into removals; only usb and tty entries
                // that vanish are reported as "remove".
                if (!after.count(Key(*it)) && it->Get("ACTION") != "mount") {
                    RawDeviceEvent gone = *it;
                    gone.properties["ACTION"] = "remove";
                    sink(gone);
                }
            }
            for (const auto& ev : now) {
                if (!before.count(Key(ev))) sink(ev);
            }
            known_ = std::move(now);
        }
    }

    InventoryPaths paths_;
    int periodMs_;
    std::vector<RawDeviceEvent> known_;  // in the order of ScanSysfs
    PollThread thread_;
};

}  // namespace

// udev counts as reachable when its control socket path exists.
bool UdevReachable() { return access("/run/udev/control", F_OK) == 0; }

// Builds add events in a fixed order: USB devices, then tty ports, then mounted CD-ROMs. Ids are
// written as four lower-case hex digits, and the interface number as two. Any entry whose DEVPATH
// came out empty is left out of the result.
std::vector<RawDeviceEvent> ScanSysfs(const InventoryPaths& paths)
{
    std::vector<RawDeviceEvent> out;
    char hex[8];
    for (const auto& d : UsbDevices(paths)) {
        RawDeviceEvent ev;
        ev.properties["ACTION"] = "add";
        ev.properties["SUBSYSTEM"] = "usb";
        ev.properties["DEVTYPE"] = "usb_device";
        ev.properties["DEVPATH"] = RelativeDevPath(d.sysPath, paths.sysfsRoot);
        std::snprintf(hex, sizeof hex, "%04x", d.identity.vendorId);
        ev.properties["ID_VENDOR_ID"] = hex;
        std::snprintf(hex, sizeof hex, "%04x", d.identity.productId);
        ev.properties["ID_MODEL_ID"] = hex;
        out.push_back(std::move(ev));
    }
    for (const auto& p : PortDiscovery::presentPorts(paths.sysfsRoot, paths.devRoot)) {
        RawDeviceEvent ev;
        ev.properties["ACTION"] = "add";
        ev.properties["SUBSYSTEM"] = "tty";
        ev.properties["DEVPATH"] = RelativeDevPath(paths.sysfsRoot / "class/tty" / p.name, paths.sysfsRoot);
        ev.properties["DEVNAME"] = "/dev/" + p.name;
        std::snprintf(hex, sizeof hex, "%04x", p.vendorId);
        ev.properties["ID_VENDOR_ID"] = hex;
        std::snprintf(hex, sizeof hex, "%04x", p.productId);
        ev.properties["ID_MODEL_ID"] = hex;
        std::snprintf(hex, sizeof hex, "%02x", p.interfaceNumber & 0xFF);
        ev.properties["ID_USB_INTERFACE_NUM"] = hex;
        out.push_back(std::move(ev));
    }
    for (const auto& [block, point] : MountSet(paths)) out.push_back(MountEvent(paths, block, point));
    // Entries whose sysfs path could not be resolved are left out.
    std::vector<RawDeviceEvent> usable;
    for (auto& ev : out) {
        if (!ev.Get("DEVPATH").empty()) usable.push_back(std::move(ev));
    }
    return usable;
}

std::unique_ptr<DeviceEventSource> MakeUdevSource(InventoryPaths paths)
{
    return std::make_unique<UdevSource>(std::move(paths));
}

std::unique_ptr<DeviceEventSource> MakeScriptSource(std::string path)
{
    return std::make_unique<ScriptSource>(std::move(path));
}

std::unique_ptr<DeviceEventSource> MakeSysfsScanSource(InventoryPaths paths, int periodMs)
{
    return std::make_unique<ScanSource>(std::move(paths), periodMs);
}

}  // namespace monitor
