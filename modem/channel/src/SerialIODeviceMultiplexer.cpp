/*
 * Builds the named modem channels the rest of the program asks for. createModemChannels reads
 * serial.cfg, or the in-memory text from the writer, parses it and opens devices. A single layout
 * opens one device, sends the close-down bytes and wraps the device in a Gsm0710Multiplexer. A
 * multi layout opens one device per record into a MultiPortMultiplexer. A read or parse failure,
 * or a first device that does not open, yields a NullSerialIODeviceMultiplexer instead.
 */
#include "SerialIODeviceMultiplexer.h"

#include "AtChat.h"
#include "Config.h"
#include "Gsm0710Multiplexer.h"
#include "NullSerialIODevice.h"
#include "ProgramFolder.h"
#include "SerialConfigFile.h"
#include "SerialPort.h"
#include "Socket.h"
#include "Trace.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

SerialIODeviceMultiplexer::~SerialIODeviceMultiplexer() = default;

// ---------------------------------------------------------------------------
// MultiPortMultiplexer

MultiPortMultiplexer::MultiPortMultiplexer(std::unique_ptr<SerialIODevice> primary)
{
    // A null primary leaves the multiplexer with no primary channel.
    if (primary) {
        m_channels["primary"] = primary.get();
        m_devices.push_back(std::move(primary));
    }
}

// Moves the devices out under the lock and destroys them after it is released, so no device
// destructor runs with m_mutex held.
MultiPortMultiplexer::~MultiPortMultiplexer()
{
    std::vector<std::unique_ptr<SerialIODevice>> devices;
    {
        std::lock_guard lock(m_mutex);
        m_channels.clear();
        devices.swap(m_devices);
    }
    // Each device once, in the order they were registered.
    for (auto& device : devices) device.reset();
}

// The caller must hold m_mutex.
SerialIODevice* MultiPortMultiplexer::lookup(const std::string& name) const
{
    const auto it = m_channels.find(name);
    return it == m_channels.end() ? nullptr : it->second;
}

// An exact name wins. Otherwise secondary falls back to primary and datasetup to data, and other
// unknown names give null. The returned pointer stays owned by the multiplexer.
SerialIODevice* MultiPortMultiplexer::channelFor(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    if (SerialIODevice* device = lookup(name)) return device;
    if (name == "secondary") return lookup("primary");
    if (name == "datasetup") return lookup("data");
    return nullptr;
}

bool MultiPortMultiplexer::isRegistered(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    return lookup(name) != nullptr;
}

// Takes ownership and maps the name to the device. It fails on null or a taken name, and then the
// device is destroyed on return. If the same object is already owned, the argument lets go of it
// so it is not owned twice.
bool MultiPortMultiplexer::registerChannel(const std::string& name, std::unique_ptr<SerialIODevice> device)
{
    if (!device) return false;
    std::lock_guard lock(m_mutex);
    if (lookup(name)) return false;
    m_channels[name] = device.get();
    const bool owned =
        std::any_of(m_devices.begin(), m_devices.end(), [&](const auto& d) { return d.get() == device.get(); });
    if (!owned)
        m_devices.push_back(std::move(device));
    else
        (void)device.release();  // the same object is owned already
    return true;
}

// Adds another name for a device this multiplexer already owns; unknown pointers are refused, so
// each name points to an owned object.
bool MultiPortMultiplexer::registerChannel(const std::string& name, SerialIODevice* ownedDevice)
{
    std::lock_guard lock(m_mutex);
    if (!ownedDevice || lookup(name)) return false;
    const bool owned =
        std::any_of(m_devices.begin(), m_devices.end(), [&](const auto& d) { return d.get() == ownedDevice; });
    if (!owned) return false;
    m_channels[name] = ownedDevice;
    return true;
}

std::size_t MultiPortMultiplexer::deviceCount() const
{
    std::lock_guard lock(m_mutex);
    return m_devices.size();
}

// ---------------------------------------------------------------------------
// NullSerialIODeviceMultiplexer

NullSerialIODeviceMultiplexer::NullSerialIODeviceMultiplexer(std::unique_ptr<NullSerialIODevice> device)
    : m_device(device ? std::move(device) : std::make_unique<NullSerialIODevice>())
{}

NullSerialIODeviceMultiplexer::~NullSerialIODeviceMultiplexer() = default;

// Only primary and secondary map to the single device; any other name gives null.
SerialIODevice* NullSerialIODeviceMultiplexer::channelFor(const std::string& name)
{
    if (name == "primary" || name == "secondary") return m_device.get();
    return nullptr;
}

// ---------------------------------------------------------------------------
// The channel factory

const unsigned char kCloseDownSequence[9] = {0xF9, 0x03, 0xEF, 0x05, 0xC3, 0x01, 0xF2, 0xF9, 0x0D};

// Writes the nine bytes of kCloseDownSequence, then for drainMs reads and drops whatever arrives,
// sleeping at most 10 ms between checks. Finally it discards and drains any input left over. A
// short write is traced but does not stop the drain, and an invalid device is left untouched.
void sendCloseDownSequence(SerialIODevice& device, int drainMs)
{
    if (!device.isValid()) return;
    if (device.write(reinterpret_cast<const char*>(kCloseDownSequence), sizeof kCloseDownSequence) !=
        static_cast<int>(sizeof kCloseDownSequence))
        Trace("serial.cfg: the close-down sequence could not be written\n");
    using Clock = std::chrono::steady_clock;
    // A negative drain time counts as 0, so the loop is skipped.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, drainMs));
    char scratch[256];
    // Read only what is pending: a read never waits.
    auto dropPending = [&] {
        const long long pending = device.pendingBytes();
        if (pending <= 0) return false;
        // Reads at most 256 bytes and returns true only when bytes were removed, so the loop
        // retries at once only while data keeps flowing.
        return device.read(scratch, static_cast<int>(std::min<long long>(pending, sizeof scratch))) > 0;
    };
    while (Clock::now() < deadline) {
        if (dropPending()) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    device.discardInput();
    dropPending();
}

// options.openDevice, when set, replaces all the logic below. A device with the simulator prefix
// opens a socket to the host after the prefix, using the rate as a TCP port from 1 to 65535 and
// refusing non-loopback hosts unless allowRemoteSim is set. Other devices open as a SerialPort for
// reading and writing, with the configured retries. Any failure returns null.
std::unique_ptr<SerialIODevice> openChannelDevice(const SerialConfigRecord& record, const ModemChannelOptions& options)
{
    if (options.openDevice) return options.openDevice(record);
    if (isSimDevice(record.device)) {
        if (record.rate <= 0 || record.rate > 65535) {
            Trace("serial.cfg: %s: %d is not a TCP port\n", record.device.c_str(), record.rate);
            return nullptr;
        }
        const std::string_view host = std::string_view(record.device).substr(std::strlen(kSimDevicePrefix));
        if (!options.allowRemoteSim && !isLoopbackSimHost(host)) {
            Trace("serial.cfg: %s is not a loopback address; refused (AllowRemoteSimPorts is off)\n",
                  record.device.c_str());
            return nullptr;
        }
        auto socket = Socket::create(record.device, record.rate, record.flag != 0);
        return socket;
    }
    auto port = std::make_unique<SerialPort>(record.device, record.rate, record.flag != 0, options.programFolder);
    port->setOpenRetries(options.openTries, options.openDelayMs);
    if (!port->open(IODevice::ReadWrite)) return nullptr;
    return port;
}

namespace {

std::unique_ptr<SerialIODeviceMultiplexer> nullChannels() { return std::make_unique<NullSerialIODeviceMultiplexer>(); }

// An empty path uses the default file and prefers the text published for that path by
// setCurrentSerialConfigText. An explicit path always reads the file, with all its checks.
bool readConfigText(const std::string& path, std::string& text)
{
    const std::string file = path.empty() ? defaultSerialConfigPath() : path;
    if (path.empty()) {
        if (std::optional<std::string> current = currentSerialConfigText(file)) {
            text = *current;
            return true;
        }
    }
    std::string error;
    if (!readSerialConfigFile(file, text, error)) {
        Trace("%s\n", error.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Returns the first nonzero SerialPort::probe result over the real devices named in serial.cfg and
// stores that device in *device when given. It returns 0 when the text cannot be read or parsed,
// or when every probe gives 0; simulator devices are never probed.
int probeModemChannels(std::string* device)
{
    std::string text;
    if (!readConfigText({}, text)) return 0;
    const SerialConfigParseResult parsed = parseSerialConfig(text);
    if (!parsed.ok) return 0;
    // The channels skip a record whose name is taken (the first record is
    // "primary" whatever its name), so does the probe.
    std::set<std::string> names;
    for (const SerialConfigRecord& record : parsed.config.records) {
        // names is empty only for the first record, which is checked under the name primary.
        const std::string& name = names.empty() ? std::string("primary") : record.name;
        // Only the multi layout tracks names. A later record that reuses a name, such as a second
        // primary, is skipped just as createModemChannels skips it.
        if (parsed.config.layout == SerialConfig::Layout::Multi && !names.insert(name).second) continue;
        if (isSimDevice(record.device)) continue;
        if (const int error = SerialPort::probe(record.device)) {
            if (device) *device = record.device;
            return error;
        }
    }
    return 0;
}

std::unique_ptr<SerialIODeviceMultiplexer> createModemChannels()
{
    ModemChannelOptions options;
    // Settings come from Config.ini in the program folder.
    CConfig config(CConfig::CONFIG_TYPE_INI, tessaly::programFolder() + "/Config.ini");
    options.allowRemoteSim = config.GetAllowRemoteSimPorts() != 0;
    options.lateAnswerWaitMs = config.GetLateAnswerWaitMs();
    return createModemChannels(options);
}

std::unique_ptr<SerialIODeviceMultiplexer> createModemChannels(const ModemChannelOptions& options)
{
    // The engines the channels make from now on wait this long.
    AtChat::setDefaultLateAnswerWaitMs(options.lateAnswerWaitMs);
    std::string text;
    if (!readConfigText(options.path, text)) {
        Trace("serial.cfg: cannot read %s; no channel is opened\n",
              options.path.empty() ? defaultSerialConfigPath().c_str() : options.path.c_str());
        return nullChannels();
    }
    const SerialConfigParseResult parsed = parseSerialConfig(text);
    if (!parsed.ok) {
        Trace("%s; no channel is opened\n", parsed.error.c_str());
        return nullChannels();
    }
    if (!parsed.config.warning.empty()) Trace("%s\n", parsed.config.warning.c_str());

    const SerialConfig& config = parsed.config;
    // parseSerialConfig succeeds only after reading at least one record, so front() has an
    // element.
    const SerialConfigRecord& first = config.records.front();

    if (config.layout == SerialConfig::Layout::Single) {
        std::unique_ptr<SerialIODevice> device = openChannelDevice(first, options);
        if (!device) {
            Trace("serial.cfg: %s does not open; no channel is opened\n", first.device.c_str());
            return nullChannels();
        }
        sendCloseDownSequence(*device, options.closeDownDrainMs);
        return std::make_unique<Gsm0710Multiplexer>(std::move(device), Gsm0710Multiplexer::kDefaultFrameSize, false);
    }

    std::unique_ptr<SerialIODevice> primary = openChannelDevice(first, options);
    if (!primary) {
        Trace("serial.cfg: %s does not open; no channel is opened\n", first.device.c_str());
        return nullChannels();
    }
    // The first record is the primary channel whatever its name.
    auto mux = std::make_unique<MultiPortMultiplexer>(std::move(primary));
    for (std::size_t i = 1; i < config.records.size(); ++i) {
        const SerialConfigRecord& record = config.records[i];
        // A taken name, including primary taken by the first record, skips the record before its
        // device is opened.
        if (mux->isRegistered(record.name)) {
            Trace("serial.cfg: channel %s is named twice; %s is skipped\n", record.name.c_str(), record.device.c_str());
            continue;
        }
        std::unique_ptr<SerialIODevice> device = openChannelDevice(record, options);
        if (!device) {
            Trace("serial.cfg: %s does not open; channel %s is skipped\n", record.device.c_str(), record.name.c_str());
            continue;
        }
        // This call cannot fail here: the device is non-null and the name was just checked to be
        // free on this local multiplexer.
        mux->registerChannel(record.name, std::move(device));
    }
    return mux;
}
