// The card as a device that can be started (presence check, power-on) and
// stopped (power-off).
#pragma once

#include <functional>
#include <string>

class CPowerAssistor;

class CUeDevice {
public:
    explicit CUeDevice(CPowerAssistor* power) : m_pPowerAssistor(power) {}
    virtual ~CUeDevice() = default;

    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual int Start() = 0;
    virtual void Stop() = 0;

    virtual void OnAttach() {}
    virtual void OnDetach() {}
    virtual void OnSuspend() {}
    virtual void OnResume() {}

    CPowerAssistor* GetPowerAssistor() const { return m_pPowerAssistor; }

protected:
    CPowerAssistor* m_pPowerAssistor;  // not owned
};

class CDataCardDevice : public CUeDevice {
public:
    // Finds the port of the first present device whose description holds the
    // text; "" when there is none.
    using PortSearch = std::function<std::string(const std::string& description)>;

    // `description`: the device description to look for; `search` defaults to
    // the present serial ports' search.
    CDataCardDevice(CPowerAssistor* power, std::string description, PortSearch search = {});

    void Open() override {}
    void Close() override {}
    // Presence check, then power-on; 1 when powered on, 0 when the card's
    // port is not present.
    int Start() override;
    // The presence check alone: whether the card's port is present now.
    bool IsPresent() const;
    // Power-off.
    void Stop() override;

private:
    std::string m_strDescription;
    PortSearch m_search;
};

// Nothing creates one.
class CDeviceCheck {
public:
    virtual ~CDeviceCheck() = default;
};

namespace launch {
constexpr const char* kDefaultDeviceName = "TolvexMobile Wireless Device";
}
