// The named set of AT channels of the card: "primary", "secondary", "data",
// "datasetup" and names beginning with "aux".
#pragma once

#include "SerialConfig.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SerialIODevice;
class NullSerialIODevice;

class SerialIODeviceMultiplexer {
public:
    virtual ~SerialIODeviceMultiplexer();
    // The channel for a name, or none; the channel stays owned by the multiplexer.
    virtual SerialIODevice* channelFor(const std::string& name) = 0;

protected:
    SerialIODeviceMultiplexer() = default;
    SerialIODeviceMultiplexer(const SerialIODeviceMultiplexer&) = delete;
    SerialIODeviceMultiplexer& operator=(const SerialIODeviceMultiplexer&) = delete;
};

// One device per channel (serial ports or TCP sockets).
class MultiPortMultiplexer : public SerialIODeviceMultiplexer {
public:
    // Takes the device and registers it as "primary".
    explicit MultiPortMultiplexer(std::unique_ptr<SerialIODevice> primary);
    ~MultiPortMultiplexer() override;

    // The device registered under the name.  When the name is not registered,
    // "secondary" gives the "primary" device and "datasetup" the "data" device.
    SerialIODevice* channelFor(const std::string& name) override;

    // Takes the device; false when the name is registered already (the
    // device is then not kept).
    bool registerChannel(const std::string& name, std::unique_ptr<SerialIODevice> device);
    // Registers a device this multiplexer owns already under a further name.
    bool registerChannel(const std::string& name, SerialIODevice* ownedDevice);

    bool isRegistered(const std::string& name) const;
    std::size_t deviceCount() const;

private:
    SerialIODevice* lookup(const std::string& name) const;

    mutable std::mutex m_mutex;
    std::map<std::string, SerialIODevice*> m_channels;
    std::vector<std::unique_ptr<SerialIODevice>> m_devices;
};

// An inert channel set: a null device for "primary" and "secondary".
class NullSerialIODeviceMultiplexer : public SerialIODeviceMultiplexer {
public:
    explicit NullSerialIODeviceMultiplexer(std::unique_ptr<NullSerialIODevice> device = nullptr);
    ~NullSerialIODeviceMultiplexer() override;
    SerialIODevice* channelFor(const std::string& name) override;

private:
    std::unique_ptr<NullSerialIODevice> m_device;
};

// How the channel factory opens devices; the defaults are those of the program.
struct ModemChannelOptions {
    // The serial.cfg to read. Empty: this run's configuration (the ports the
    // search just found, also when their file could not be written), else
    // serial.cfg in the program folder.
    std::string path;
    int openTries = 300;         // serial port open attempts ...
    unsigned openDelayMs = 100;  // ... and the pause between them
    std::string programFolder;   // whose "logs" takes the traffic logs; empty: the program's
    int closeDownDrainMs = 250;  // bound of the drain after the close-down sequence
    // "sim:" devices on hosts other than loopback addresses are refused unless
    // allowed ([Device] AllowRemoteSimPorts in Config.ini for the program).
    bool allowRemoteSim = false;
    // How long the channels' AT engines wait for the late answer of a timed-out
    // command ([Device] LateAnswerWaitMs in Config.ini for the program; the engines
    // keep it within their range).
    int lateAnswerWaitMs = 5000;
    // Replaces the opening of a record's device (tests); returns none when it does not open.
    std::function<std::unique_ptr<SerialIODevice>(const SerialConfigRecord&)> openDevice;
};

// Reads serial.cfg and builds the channels; never none: a missing or bad
// file, or a first device that does not open, gives the null channel set.
std::unique_ptr<SerialIODeviceMultiplexer> createModemChannels();
std::unique_ptr<SerialIODeviceMultiplexer> createModemChannels(const ModemChannelOptions& options);

// Whether the serial ports of serial.cfg (as createModemChannels() reads it)
// open now: one probe of each (SerialPort::probe), in the file's order. 0 when
// every one opens, else the error of the first that does not, whose name goes
// to *device. TCP channels, and a file that names no channel, give 0: there is
// no port to wait for.
int probeModemChannels(std::string* device = nullptr);

// Opens a record's device: a "sim:" device gives a TCP socket to the host
// after the prefix with the rate as port, anything else a serial port at
// the rate; opened for reading and writing, none when it does not open.
std::unique_ptr<SerialIODevice> openChannelDevice(const SerialConfigRecord& record,
                                                  const ModemChannelOptions& options = {});

// The 27.010 close-down command frame on DLCI 0 followed by CR, written to a
// port that may still be in multiplexer mode from an earlier run.
extern const unsigned char kCloseDownSequence[9];
// Writes the close-down sequence, then for at most `drainMs` drops whatever
// the device has pending, and discards its input.  Never blocks longer.
void sendCloseDownSequence(SerialIODevice& device, int drainMs = 250);
