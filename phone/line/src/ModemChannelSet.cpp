// The line's channels over the modem channel set of serial.cfg.

#include "AtChat.h"
#include "AtChatPort.h"
#include "PhoneLineAt.h"
#include "SerialIODevice.h"
#include "SerialIODeviceMultiplexer.h"

#include <map>
#include <mutex>

namespace {

// Owns the multiplexer and builds, on first request, one AtChat engine and one shared port for
// each serial channel. port() can be reached from several threads, so both maps are guarded by
// mutex_.
class ModemChannelSet final : public PhoneChannelSet {
public:
    explicit ModemChannelSet(std::unique_ptr<SerialIODeviceMultiplexer> mux) : mux_(std::move(mux)) {}

    ~ModemChannelSet() override
    {
        // The ports go before their engines, the engines before their channels.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ports_.clear();
            engines_.clear();
        }
        // The multiplexer goes last, after the engines that read its channels have been destroyed.
        mux_.reset();
    }

    std::shared_ptr<PhoneAtPort> port(const std::string& name) override
    {
        // With no multiplexer every name gives null, and PhoneLineAt::construct then falls back to
        // the other port or to a port whose commands all fail.
        if (!mux_) return nullptr;
        SerialIODevice* device = mux_->channelFor(name);
        if (!device) return nullptr;
        // One engine per channel, however many names lead to it.
        std::lock_guard<std::mutex> lock(mutex_);
        // The map is keyed by device, so two names mapped to one channel share an engine.
        auto& engine = engines_[device];
        if (!engine) engine = std::make_unique<AtChat>(device);
        // The map is keyed by engine, so those names also get the same port object; the line
        // compares ports by identity to tell whether its two channels differ.
        auto& port = ports_[engine.get()];
        if (!port) port = std::make_shared<AtChatPort>(engine.get());
        return port;
    }

private:
    std::unique_ptr<SerialIODeviceMultiplexer> mux_;
    // Guards both maps, never the multiplexer, which is fixed after construction.
    std::mutex mutex_;
    std::map<SerialIODevice*, std::unique_ptr<AtChat>> engines_;
    std::map<AtChat*, std::shared_ptr<PhoneAtPort>> ports_;
};

}  // namespace

std::unique_ptr<PhoneChannelSet> openModemChannelSet()
{
    return std::make_unique<ModemChannelSet>(createModemChannels());
}

// Same as the overload above, but with the configuration path set in the options instead of the
// options' defaults.
std::unique_ptr<PhoneChannelSet> openModemChannelSet(const std::string& configPath)
{
    ModemChannelOptions options;
    options.path = configPath;
    return std::make_unique<ModemChannelSet>(createModemChannels(options));
}
