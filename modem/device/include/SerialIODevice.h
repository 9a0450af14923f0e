#pragma once

#include "IODevice.h"
#include "ReaderTimer.h"

#include <boost/signals2/signal.hpp>

#include <functional>
#include <memory>
#include <mutex>

// A modem channel: rate and modem lines and the ready-read signal. The AT engine
// that talks over it belongs to whoever made the engine, which ends it before the
// channel goes.
class SerialIODevice : public IODevice {
public:
    SerialIODevice();
    ~SerialIODevice() override;

    bool isStreamDevice() const override { return true; }

    virtual int rate() const { return 115200; }
    virtual bool dtr() const = 0;
    virtual void setDtr(bool on) = 0;
    virtual bool dsr() const = 0;
    virtual bool carrier() const = 0;
    virtual bool setCarrier(bool on);
    virtual bool rts() const = 0;
    virtual void setRts(bool on) = 0;
    virtual bool cts() const = 0;
    virtual void discardInput() = 0;
    // The ring indicator; no channel of the system reports one.
    virtual bool ring() const { return false; }
    // Writes one CR, which ends a dial in progress.
    virtual void cancelDial();
    virtual bool isValid() const { return isOpen(); }
    // Open, but its port reported a hang-up or a failure (the card was pulled out,
    // the peer closed the connection): nothing written reaches the card any more.
    // A channel that never was valid (the null channel) has not hung up.
    virtual bool hungUp() const { return false; }
    // A countdown served by the thread that reads this channel (its expiry runs
    // there), or none when the channel has no such thread.
    virtual std::unique_ptr<ReaderTimer> createReaderTimer(std::function<void()> onExpiry);

    // Modem-line changes (only multiplexer channels report them).
    boost::signals2::signal<void(bool)> dsrChanged;
    boost::signals2::signal<void(bool)> carrierChanged;
    boost::signals2::signal<void(bool)> ctsChanged;
    // Emitted on the channel's reader thread when bytes can be read.
    boost::signals2::signal<void()> readyRead;
};
