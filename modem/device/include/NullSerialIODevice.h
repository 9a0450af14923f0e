#pragma once

#include "SerialIODevice.h"

// An inert channel: accepts and drops every write, never has data, never valid.
// Every AT command on it ends by its time-out.
class NullSerialIODevice : public SerialIODevice {
public:
    NullSerialIODevice() = default;
    ~NullSerialIODevice() override;

    bool open(int mode) override;
    void close() override;
    long long pendingBytes() const override { return 0; }
    bool waitReadable(int) override { return false; }
    bool dtr() const override { return true; }
    void setDtr(bool) override {}
    bool dsr() const override { return true; }
    bool carrier() const override { return true; }
    bool rts() const override { return true; }
    void setRts(bool) override {}
    bool cts() const override { return true; }
    void discardInput() override {}
    bool isValid() const override { return false; }

protected:
    int readRaw(char*, int) override { return 0; }
    int writeRaw(const char*, int length) override { return length; }
};
