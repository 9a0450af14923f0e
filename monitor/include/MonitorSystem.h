// The machine services the monitor acts through: processes, the CD drive's
// eject, and starting helper programs. The real one works on /proc, the
// drive's ioctls and posix_spawn; tests give fakes.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace monitor {

struct ProcessInfo {
    pid_t pid = 0;
    std::string exe;  // full path of the executable
};

class MonitorSystem {
public:
    virtual ~MonitorSystem() = default;

    // Processes of this user whose executable can be read.
    virtual std::vector<ProcessInfo> Processes() = 0;
    // Ends a process; false when it could not be signalled.
    virtual bool Terminate(pid_t pid) = 0;

    // One eject round on the drive: media present (CDROM_DRIVE_STATUS), the
    // volume unmounted, CDROMEJECT. True when the eject request succeeded.
    virtual bool Eject(const std::string& devNode, const std::string& mountPoint) = 0;

    // Starts a program with an argument vector in a working folder; -1 when
    // it could not be started.
    virtual pid_t Start(const std::string& program, const std::vector<std::string>& args,
                        const std::string& folder) = 0;
    // The exit status of a started program once it has ended (it is reaped
    // then; 128 + the signal when a signal ended it, -1 when unknown);
    // nullopt while it runs.
    virtual std::optional<int> Poll(pid_t pid) = 0;
    // Ends a started program at once and reaps it.
    virtual void Kill(pid_t pid) = 0;
    // Starts a program that runs on by itself (reaped when it ends).
    virtual bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                               const std::string& folder) = 0;
};

// The real machine.
class PosixMonitorSystem : public MonitorSystem {
public:
    std::vector<ProcessInfo> Processes() override;
    bool Terminate(pid_t pid) override;
    bool Eject(const std::string& devNode, const std::string& mountPoint) override;
    pid_t Start(const std::string& program, const std::vector<std::string>& args, const std::string& folder) override;
    std::optional<int> Poll(pid_t pid) override;
    void Kill(pid_t pid) override;
    bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                       const std::string& folder) override;
};

}  // namespace monitor
