// The device bring-up thread of the main window: waits for the card (up to
// `attempts` presence searches, `interval` apart), has serial.cfg written,
// creates the phone server when the card is there, and posts WM_APP_START,
// WM_APP_SHOW (wParam: found) and WM_DEVICE_STATUS (lParam 2 found, 0 not) to
// the main window. Stop() ends the waiting at once and joins the thread, so
// the frame is never touched after it is gone.
#pragma once

#include "MainFrm.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class DeviceBringUp : public CDeviceBringUp {
public:
    struct Hooks {
        std::function<bool()> presence;            // one presence search
        std::function<void()> writeSerialConfig;   // finds the AT ports, writes serial.cfg
        std::function<PhoneServer*()> createServer;
        std::function<PhoneLine*(PhoneServer*, const std::string&)> lineOf;
        std::chrono::milliseconds interval{3000};
        int attempts = 8;
    };

    explicit DeviceBringUp(Hooks hooks);
    ~DeviceBringUp() override;

    void Start(CMainFrame* frame) override;
    void Stop() override;
    bool Finished() const;

private:
    void Run(CMainFrame* frame, HWND hwnd);
    // Waits for the interval; false when stopped meanwhile.
    bool Sleep();
    int EnumDeviceExist(CMainFrame* frame);
    int IsPhoneAvailable(CMainFrame* frame);
    void InitServer(int found, CMainFrame* frame, HWND hwnd);

    Hooks hooks_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool finished_ = false;
    std::thread thread_;
};

// The bring-up with the real presence search, serial.cfg writer and phone server.
std::unique_ptr<CDeviceBringUp> MakeDeviceBringUp();
