#pragma once
// Common set-up of the driver tests: a fresh kernel model, a simulated card,
// the driver loaded, the device added and started, and the invariants every
// test ends with: no rule of the kernel broken, every request answered, and
// the driver's pool balanced once the device is gone and the driver unloaded.

#include "Facade.h"

#include <gtest/gtest.h>

namespace kessvor::test {

using namespace kessvor::sim;

inline std::vector<std::string> Violations()
{
    std::vector<std::string> v;
    for (auto& x : Kernel::instance().violations()) v.push_back(x.what);
    return v;
}

inline std::vector<UCHAR> Text(const std::string& s) { return {s.begin(), s.end()}; }

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kernel::instance().reset();
        host = std::make_unique<Host>(serviceName(), layout());
        ASSERT_EQ(host->loadStatus(), STATUS_SUCCESS);
        Kernel::instance().setDeviceParameter(host->card().pdo(), u"PortName", {false, 0, u"COM7"});
        ASSERT_EQ(host->addDevice(), STATUS_SUCCESS);
        if (autoStart()) ASSERT_EQ(host->start(), STATUS_SUCCESS);
        port = std::make_unique<Port>(*host);
    }
    void TearDown() override
    {
        port.reset();
        host.reset();
        Kernel::instance().quiesce();
        EXPECT_EQ(Kernel::instance().outstandingAllocations(KESSVOR_TAG), 0u) << "driver pool leaked";
        EXPECT_EQ(Kernel::instance().outstandingIrps(), 0u) << "requests never freed";
        EXPECT_EQ(Violations(), std::vector<std::string>{});
        Kernel::instance().reset();
    }
    virtual std::u16string serviceName() const { return u"KessvorU2"; }
    virtual CardLayout layout() const { return {}; }
    virtual bool autoStart() const { return true; }

    void openPort() { ASSERT_EQ(port->open(), STATUS_SUCCESS); }
    void setTimeouts(ULONG interval, ULONG multiplier, ULONG constant, ULONG wm = 0, ULONG wc = 0)
    {
        SERIAL_TIMEOUTS t{interval, multiplier, constant, wm, wc};
        ASSERT_EQ(port->call(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(t)).status, STATUS_SUCCESS);
    }
    void advance(LONGLONG ms) { Kernel::instance().advance(ms); }

    std::unique_ptr<Host> host;
    std::unique_ptr<Port> port;
};

}  // namespace kessvor::test
