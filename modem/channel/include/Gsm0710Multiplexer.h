// All AT channels over one device with 3GPP TS 27.010 framing.
#pragma once

#include "Gsm0710Frame.h"
#include "SerialIODevice.h"
#include "SerialIODeviceMultiplexer.h"

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Gsm0710Multiplexer;

// One DLCI of the multiplexer, seen as a serial channel.
class Gsm0710MultiplexerChannel : public SerialIODevice {
public:
    static constexpr std::uint8_t kInitialLocalSignals = 0x8D;   // EA, RTC, RTR, DV
    static constexpr std::uint8_t kInitialRemoteSignals = 0x0C;  // RTC, RTR
    // Received data waiting for a reader beyond this is dropped.
    static constexpr std::size_t kMaxPending = 1 << 20;

    Gsm0710MultiplexerChannel(Gsm0710Multiplexer* mux, int dlci);
    ~Gsm0710MultiplexerChannel() override;

    int dlci() const { return m_dlci; }

    bool open(int mode) override;
    void close() override;
    long long pendingBytes() const override;
    bool waitReadable(int ms) override;

    int rate() const override;
    bool dtr() const override { return m_local & Gsm0710::kV24RTC; }
    void setDtr(bool on) override;
    bool dsr() const override { return m_remote & Gsm0710::kV24RTC; }
    bool carrier() const override { return m_remote & Gsm0710::kV24DV; }
    bool setCarrier(bool on) override;
    bool rts() const override { return m_local & Gsm0710::kV24RTR; }
    void setRts(bool on) override;
    bool cts() const override { return m_remote & Gsm0710::kV24RTR; }
    void discardInput() override;
    // Open, and the multiplexer's device is valid.
    bool isValid() const override;
    // Open, and the multiplexer's device has hung up.
    bool hungUp() const override;
    // Served by the reader of the multiplexer's device.
    std::unique_ptr<ReaderTimer> createReaderTimer(std::function<void()> onExpiry) override;

    std::uint8_t localSignals() const { return m_local; }
    std::uint8_t remoteSignals() const { return m_remote; }
    bool openingSent() const { return m_openingSent; }

protected:
    int readRaw(char* buffer, int max) override;
    // Cuts the data into frames of at most the frame size.  The count of
    // octets that went out; -1 when the device refused the first frame.
    int writeRaw(const char* data, int length) override;

private:
    friend class Gsm0710Multiplexer;
    // Adds received information; false when the channel is not open.
    bool deliver(const std::uint8_t* data, std::size_t length);
    // Stores the remote V.24 octet and emits the change signals.
    void setRemoteSignals(std::uint8_t v24);
    void changeLocal(std::uint8_t bit, bool on);

    Gsm0710Multiplexer* m_mux;
    const int m_dlci;
    std::atomic<std::uint8_t> m_local{kInitialLocalSignals};
    std::atomic<std::uint8_t> m_remote{kInitialRemoteSignals};
    std::atomic<bool> m_openingSent{false};
    mutable std::mutex m_pendingMutex;
    std::condition_variable m_pendingArrived;
    std::vector<std::uint8_t> m_pending;
    bool m_overflowReported = false;
};

class Gsm0710Multiplexer : public SerialIODeviceMultiplexer {
public:
    static constexpr int kDefaultFrameSize = 31;

    // Takes the device, connects the frame reader to its ready-read signal
    // and sends SABM on DLCI 0 (the initiating side).
    Gsm0710Multiplexer(std::unique_ptr<SerialIODevice> device, int frameSize = kDefaultFrameSize,
                       bool advanced = false);
    // Deletes the channels (each sends DISC when it sent SABM), sends the
    // close-down command (initiating side) and deletes the device.
    ~Gsm0710Multiplexer() override;

    // The channel of the name's DLCI, created closed on first use.
    SerialIODevice* channelFor(const std::string& name) override;
    // "primary" 1, "secondary" 2, "data" and "datasetup" 3, "aux..." 4; -1 for others.
    virtual int dlciForName(const std::string& name) const;

    SerialIODevice* device() const { return m_device.get(); }
    int frameSize() const { return m_frameSize; }
    bool advanced() const { return m_advanced; }
    bool isResponder() const { return m_responder; }
    // The channel of a DLCI, or none.
    Gsm0710MultiplexerChannel* channel(int dlci) const;

    // Builds one frame and writes it in one device write; false (and a trace)
    // when the device refused it or took only part of it.
    bool sendFrame(int dlci, std::uint8_t control, const std::uint8_t* info = nullptr, std::size_t length = 0);
    // A control message (type, value) as UIH on DLCI 0.
    bool sendControl(std::uint8_t type, const std::uint8_t* value, std::size_t length);

    // The frame reader: takes what the device has and dispatches the frames.
    void readFromDevice();
    // Feeds received octets straight to the frame reader (used by readFromDevice).
    void receive(const std::uint8_t* data, std::size_t length);

    const Gsm0710::FrameDecoder::Stats& decoderStats() const { return m_decoder.stats(); }

    // "AT+CMUX=" + ("1,0," advanced | "0,0,") + port-speed code + "," + frame size.
    static std::string cmuxCommand(bool advanced, int rate, int frameSize);
    // Asks a card in AT command mode to start multiplexing: sends the
    // AT+CMUX command with CR and waits for "OK" or "AT-command Interpreter
    // ready" (true), "ERROR" or "+CME ERROR:" (false), at most timeoutMs for
    // each line.  Reads only what the device has pending.  The program
    // relies on the card being in multiplexer mode already and does not call it.
    static bool requestMultiplexerMode(SerialIODevice& device, bool advanced, int frameSize, int timeoutMs = 5000);

protected:
    // The responder variant (Gsm0710MultiplexerServer).
    Gsm0710Multiplexer(std::unique_ptr<SerialIODevice> device, int frameSize, bool advanced, bool responder);

    // Handles one frame; false ends reading (close-down in responder mode).
    virtual bool dispatch(const Gsm0710::Frame& frame);

private:
    friend class Gsm0710MultiplexerChannel;
    void start();
    // Records a channel's whole write in the device's traffic log and the trace.
    void recordWrite(int dlci, const char* data, int length);
    bool handleControl(const std::uint8_t* info, std::size_t length);
    Gsm0710MultiplexerChannel* findOrCreate(int dlci);
    std::unique_ptr<Gsm0710MultiplexerChannel> takeChannel(int dlci);
    void deleteAllChannels();

    std::unique_ptr<SerialIODevice> m_device;
    const int m_frameSize;
    const bool m_advanced;
    const bool m_responder;
    mutable std::mutex m_channelMutex;
    std::map<int, std::unique_ptr<Gsm0710MultiplexerChannel>> m_channels;
    std::mutex m_writeMutex;  // one frame at a time on the device
    // The frame reader's gate: its mutex is held while frames are read and
    // dispatched; the device's ready-read slot keeps the gate alive, so a
    // slot that starts while the multiplexer goes finds it stopped.
    struct ReaderGate {
        std::mutex mutex;
        bool stopped = false;
        std::atomic<std::thread::id> thread{};
    };
    void readLocked();
    // The device hung up: tells each open channel's reader (the read gate held).
    void tellHangUpLocked();
    std::shared_ptr<ReaderGate> m_gate = std::make_shared<ReaderGate>();
    Gsm0710::FrameDecoder m_decoder;
    boost::signals2::scoped_connection m_readyRead;
};

// The responder side: creates channels on SABM, deletes them on DISC and on
// the close-down command.  Nothing in the program creates it.
class Gsm0710MultiplexerServer : public Gsm0710Multiplexer {
public:
    explicit Gsm0710MultiplexerServer(std::unique_ptr<SerialIODevice> device, int frameSize = kDefaultFrameSize,
                                      bool advanced = false);
    ~Gsm0710MultiplexerServer() override;
};
