// Every device-control request with input and output lengths of 0 to 64 and
// random bytes, on an open port. Any broken kernel rule aborts.
#include "Facade.h"

#include <cstdio>
#include <cstdlib>

using namespace kessvor;
using namespace kessvor::sim;

namespace {

// The 45 request codes an input can name directly, by index 0 to 44 in the low seven bits of its
// first byte. A higher index builds a code instead.
const ULONG kCodes[] = {
    IOCTL_SERIAL_SET_BAUD_RATE,
    IOCTL_SERIAL_SET_QUEUE_SIZE,
    IOCTL_SERIAL_SET_LINE_CONTROL,
    IOCTL_SERIAL_SET_BREAK_ON,
    IOCTL_SERIAL_SET_BREAK_OFF,
    IOCTL_SERIAL_IMMEDIATE_CHAR,
    IOCTL_SERIAL_SET_TIMEOUTS,
    IOCTL_SERIAL_GET_TIMEOUTS,
    IOCTL_SERIAL_SET_DTR,
    IOCTL_SERIAL_CLR_DTR,
    IOCTL_SERIAL_RESET_DEVICE,
    IOCTL_SERIAL_SET_RTS,
    IOCTL_SERIAL_CLR_RTS,
    IOCTL_SERIAL_SET_XOFF,
    IOCTL_SERIAL_SET_XON,
    IOCTL_SERIAL_GET_WAIT_MASK,
    IOCTL_SERIAL_SET_WAIT_MASK,
    IOCTL_SERIAL_WAIT_ON_MASK,
    IOCTL_SERIAL_PURGE,
    IOCTL_SERIAL_GET_BAUD_RATE,
    IOCTL_SERIAL_GET_LINE_CONTROL,
    IOCTL_SERIAL_GET_CHARS,
    IOCTL_SERIAL_SET_CHARS,
    IOCTL_SERIAL_GET_HANDFLOW,
    IOCTL_SERIAL_SET_HANDFLOW,
    IOCTL_SERIAL_GET_MODEMSTATUS,
    IOCTL_SERIAL_GET_COMMSTATUS,
    IOCTL_SERIAL_XOFF_COUNTER,
    IOCTL_SERIAL_GET_PROPERTIES,
    IOCTL_SERIAL_GET_DTRRTS,
    IOCTL_SERIAL_LSRMST_INSERT,
    IOCTL_SERIAL_CONFIG_SIZE,
    IOCTL_SERIAL_GET_COMMCONFIG,
    IOCTL_SERIAL_SET_COMMCONFIG,
    IOCTL_SERIAL_GET_STATS,
    IOCTL_SERIAL_CLEAR_STATS,
    IOCTL_SERIAL_GET_MODEM_CONTROL,
    IOCTL_SERIAL_SET_MODEM_CONTROL,
    IOCTL_SERIAL_SET_FIFO_CONTROL,
    IOCTL_KESSVOR_IDLE_START,
    IOCTL_KESSVOR_IDLE_CANCEL,
    IOCTL_KESSVOR_IDLE_SETTINGS,
    IOCTL_KESSVOR_SET_RESUME_EVENT,
    IOCTL_KESSVOR_SET_SUSPEND_EVENT,
    IOCTL_KESSVOR_GET_POWER_STATE,
};

// Built once, on the first input, as a function-local static, and never torn down. Every later
// input shares this kernel state, device and open port.
struct World {
    World()
    {
        Kernel::instance().reset();
        Kernel::instance().systemSize = 1;
        host = new Host(u"KessvorU1");
        Kernel::instance().setDeviceParameter(host->card().pdo(), u"PortName", {false, 0, u"COM3"});
        host->addDevice();
        host->start();
        port = new Port(*host);
        port->open();
    }
    Host* host;
    Port* port;
};

void check()
{
    auto v = Kernel::instance().violations();
    if (!v.empty()) {
        std::fprintf(stderr, "kernel rule broken: %s\n", v.front().what.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World w;
    // Fewer than four bytes cannot hold the header of code pick, function byte and two lengths.
    if (size < 4) return 0;
    size_t nCodes = sizeof kCodes / sizeof kCodes[0];
    ULONG code;
    bool internal = data[0] & 0x80;
    UCHAR pick = data[0] & 0x7F;
    // Example: pick 45, which is odd, with data[1] = 3 gives 0x1B0000 | 0xC | 0x220000 = 0x3B000C.
    // Pick 46 gives 0x1B000C. data[1] spans function numbers 0 to 255.
    if (pick < nCodes)
        code = kCodes[pick];
    else
        code = 0x1B0000u | (ULONG(data[1]) << 2) | 0x220000u * (pick & 1);
    // Example: with size 6 and inLen 10, two input bytes are copied and eight zeros follow.
    ULONG inLen = data[2] % 65;
    ULONG outLen = data[3] % 65;
    std::vector<UCHAR> in(data + 4, data + std::min(size, size_t(4 + inLen)));
    in.resize(inLen, 0);
    // The mask keeps internal codes between 0x1B0000 and 0x1B003C. For example, 0x3B000C becomes
    // 0x1B000C, the basic-settings code.
    RequestPtr r = internal ? w.port->internalIoctl(code & 0x1B003C, in, outLen) : w.port->ioctl(code, in, outLen);
    check();
    // Whatever stays pending (a wait, an immediate character) is cancelled.
    if (!Port::finished(r)) w.port->cancel(r);
    Kernel::instance().advance(10);
    w.port->wait(r);
    check();
    // After the cancel, clock step and wait, every request must have completed; any still open
    // aborts the run.
    if (!r->finished) std::abort();
    // Undo what would stop later inputs from reaching the driver.
    if (w.host->port()->IdleArmed || w.host->port()->DeviceState != DEVICE_STATE_WORKING) {
        // Close and reopen to bring the shared port back to a working, unarmed state for the next
        // input.
        w.port->close();
        w.port->open();
    }
    // A status query after every input shows the port still answers. Its output length of 20 is
    // the size of SERIAL_STATUS.
    w.port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
    check();
    return 0;
}
