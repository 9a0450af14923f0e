/*
 * Checks the base IODevice rules through StringDevice, whose raw reads drain one string and whose
 * raw writes append to another. It also checks that NullSerialIODevice accepts writes, yields no
 * data and reports fixed line signals.
 */
#include "IODevice.h"
#include "NullSerialIODevice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A device whose raw side is a string.
class StringDevice : public IODevice {
public:
    std::string input;
    std::string output;
    bool isStreamDevice() const override { return true; }

protected:
    int readRaw(char* buffer, int max) override
    {
        // Delivers at most max bytes and removes them, so once the input is drained a later read
        // gets 0.
        int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(max), input.size()));
        input.copy(buffer, static_cast<std::size_t>(n));
        input.erase(0, static_cast<std::size_t>(n));
        return n;
    }
    int writeRaw(const char* data, int length) override
    {
        output.append(data, static_cast<std::size_t>(length));
        return length;
    }
};

TEST(NullSerialIODevice, SwallowsWritesAndNeverHasData)
{
    NullSerialIODevice null;
    EXPECT_TRUE(null.open(IODevice::ReadWrite));
    EXPECT_EQ(null.write("0123456789", 10), 10);
    char buf[8];
    EXPECT_EQ(null.read(buf, 8), 0);
    // Open yet not valid: the null device never has data to give.
    EXPECT_FALSE(null.isValid());
    EXPECT_TRUE(null.isOpen());
    EXPECT_EQ(null.rate(), 115200);
    EXPECT_TRUE(null.dtr() && null.dsr() && null.carrier() && null.rts() && null.cts());
    EXPECT_FALSE(null.setCarrier(true));
    EXPECT_FALSE(null.ring());
    null.close();
    EXPECT_FALSE(null.isOpen());
}

TEST(IODevice, ReadAndWriteNeedTheirOpenModes)
{
    StringDevice dev;
    char buf[4];
    // An unopened device refuses both directions with -1.
    EXPECT_EQ(dev.read(buf, 4), -1);
    EXPECT_EQ(dev.write("ab", 2), -1);
    dev.open(IODevice::ReadOnly);
    EXPECT_EQ(dev.write("ab", 2), -1);
    // A negative size is refused even in a readable mode.
    EXPECT_EQ(dev.read(buf, -1), -1);
    dev.input = "xyz";
    EXPECT_EQ(dev.read(buf, 4), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    EXPECT_EQ(dev.read(buf, 4), 0);
    // The position counts the bytes delivered so far: 3 after "xyz".
    EXPECT_EQ(dev.position(), 3);
    dev.close();
    dev.open(IODevice::WriteOnly);
    EXPECT_EQ(dev.write("ab", 2), 2);
    EXPECT_EQ(dev.write("ab", -1), -1);
    EXPECT_EQ(dev.output, "ab");
}

TEST(IODevice, TextModeDropsCarriageReturns)
{
    StringDevice dev;
    dev.open(IODevice::ReadOnly | IODevice::Text);
    dev.input = "\r\nOK\r\n+CSQ";
    char buf[6];
    int n = dev.read(buf, 6);
    // Text mode drops each carriage return, so the 6 bytes delivered are the first six characters
    // that are not '\r'.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "\nOK\n+C");
}

}  // namespace
