// The main window's device bring-up: one worker thread that waits for the
// card, has serial.cfg written with the card's AT ports, creates the phone
// server when the card is there, and tells the main window that start-up may
// go on (WM_APP_START, WM_APP_SHOW with the card's presence, WM_DEVICE_STATUS
// with 2 for found and 0 for absent).
//
// A card whose ports refuse to open (no rights, held by another program) is
// waited for before the server is made: the ports are tried again each
// interval until they open (rights granted, the other program ended) or the
// thread is stopped; meanwhile the status is 1 (initialising). Ports that are
// gone get one interval to come back with the card (searched again, serial.cfg
// written again); a card that is away then, or whose ports stay away for as
// many intervals as the wait for a card has attempts, is not waited for: the
// start goes on as for a card gone at the second search (status 0 meanwhile).
//
// Whether the card counts as present is decided by the search that creates
// the phone server: the window never hears "absent" while a line exists.
// The thread can be stopped at any time; Stop() returns once it has ended, so
// the main window is never touched after it is gone.
#pragma once

#include "WinDefs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CConfig;
class PhoneServer;

// What the bring-up needs of the main window.
class IBringUpTarget {
public:
    virtual ~IBringUpTarget() = default;
    virtual void SetDeviceExist(int exist) = 0;
    virtual std::mutex& GetCritSec() = 0;
    // Called with the lock held.
    virtual void SetPhoneServer(PhoneServer* server) = 0;
    // True while the window exists.
    virtual bool WindowExists() const = 0;
    virtual void Post(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    struct Message {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // Posts messages that the window must handle one right after the other, with
    // nothing that another thread posts meanwhile in between (the window's own
    // target does; this default posts them one by one).
    virtual void PostInOrder(const std::vector<Message>& messages)
    {
        for (const Message& m : messages) Post(m.message, m.wParam, m.lParam);
    }
};

class CDeviceInitThread {
public:
    static constexpr const char* kDefaultDeviceName = "TolvexMobile Wireless Device";

    struct Settings {
        int attempts = 8;
        std::chrono::milliseconds interval{3000};
        // The device description to look for, and the card's hardware id
        // (from the configuration; defaults without one).
        std::string description = kDefaultDeviceName;
        std::string hardwareId;
        // The configuration handed to the serial.cfg writer (not owned; may be null).
        CConfig* config = nullptr;
    };
    // Replaceable steps (tests); empty ones take the defaults: the present
    // serial ports' search, the serial.cfg writer in the current folder and
    // the phone server's single instance.
    struct Steps {
        std::function<std::string(const std::string& description)> queryComport;
        std::function<void(const std::string& hardwareId)> writeSerialConfig;
        std::function<PhoneServer*()> createServer;
        std::function<void(const std::string&)> trace;
        // Whether the ports of serial.cfg open now: 0, else the error and the
        // port (default: probeModemChannels).
        std::function<int(std::string* port)> probePorts;
    };

    // Settings from the configuration (null: the defaults).
    static Settings SettingsFromConfig(CConfig* config);

    // What the user is told when one of the card's ports cannot be opened:
    // the port, why (permission, busy, gone) and what to do, in the user's
    // language; empty for an error that none of these explains.
    static std::string PortOpenMessage(const std::string& port, int error);

    CDeviceInitThread(Settings settings, Steps steps = {});
    ~CDeviceInitThread();  // stops and joins
    CDeviceInitThread(const CDeviceInitThread&) = delete;
    CDeviceInitThread& operator=(const CDeviceInitThread&) = delete;

    // Starts the thread for the target (once).
    void Start(IBringUpTarget* target);
    // Ends the waiting at once and joins the thread; the target is not touched
    // afterwards. A step already running (the port search, serial.cfg, the
    // server) is finished first; nothing is posted after a stop.
    void Stop();
    bool Finished() const { return m_bFinished.load(); }

    // The steps of the thread, public for tests.
    // One presence search: sets the device flag and returns it.
    int IsPhoneAvailable();
    // The wait: up to `attempts` searches, `interval` apart, the first after one
    // interval; 1 when found, 0 when not, -1 when stopped.
    int EnumDeviceExist();

private:
    void Run();
    bool Sleep();
    bool Stopped() const;
    void Trace(const std::string& text);
    // Creates the server when the card is present and tells the window (start,
    // launch page or tabs, status); returns the presence.
    int InitServer(int found);
    // Waits until the card's ports open: 1 when they do, 0 when they are gone,
    // -1 when stopped.
    int WaitForPorts();

    Settings m_settings;
    Steps m_steps;
    IBringUpTarget* m_pTarget = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bStop = false;
    std::atomic<bool> m_bFinished{false};
    std::thread m_thread;
};

// Installs the bring-up into every main window (the program's main() calls it).
void RegisterDeviceBringUp();

class CDeviceBringUp;
class PhoneLine;
// The bring-up of one main window over this thread, with the settings from the
// application's configuration unless given, and the given steps. `lineOf`,
// when set, is how the window finds a line of the server (tests with a server
// of their own); otherwise PhoneServer::line.
std::unique_ptr<CDeviceBringUp> MakeFrameBringUp(
    std::optional<CDeviceInitThread::Settings> settings = std::nullopt, CDeviceInitThread::Steps steps = {},
    std::function<PhoneLine*(PhoneServer*, const std::string&)> lineOf = {});
