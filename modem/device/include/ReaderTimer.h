#pragma once

// A countdown served by the thread that reads a channel: the reader's poll also waits
// on a timer descriptor, so the countdown needs no thread of its own and an idle line
// wakes nothing. The expiry runs on the reader thread (or, while the channel has no
// reader, on a thread of the channel's that exists only then). Time is that of the
// process clock (tessaly::Clock), so tests move it by hand.
class ReaderTimer {
public:
    // Stops the countdown; an expiry running on another thread is waited for.
    virtual ~ReaderTimer() = default;
    // Starts the countdown, or starts it again with the new time.
    virtual void start(int ms) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};
