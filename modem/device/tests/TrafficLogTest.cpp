/*
 * Tests the per-port traffic log of SerialPort: how its file path is built, and that outgoing
 * commands are recorded with PIN-like values kept out of the file while the card still receives
 * them. It also checks that buffered records reach the file without the port being closed. Each
 * I/O test uses a pseudo-terminal pair as the far end and a fresh temporary folder that is removed
 * afterwards.
 */
#include "SerialPort.h"

#include "PtyPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Returns the whole file as text; a file that cannot be opened gives an empty string, and the
// checks below then fail on it.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TrafficLog, NameIsBuiltFromThePortsBaseName)
{
    const struct {
        const char* folder;
        const char* port;
        const char* path;
    } cases[] = {
        {"/opt/kovra", "/dev/ttyUSB0", "/opt/kovra/logs/SerialRecord4242_ttyUSB0.log"},
        {"/opt/kovra/", "/dev/ttyACM3", "/opt/kovra/logs/SerialRecord4242_ttyACM3.log"},
        {"/opt/kovra", "/tmp/nodes/by-id/ttyQEL1", "/opt/kovra/logs/SerialRecord4242_ttyQEL1.log"},
        {"/opt/kovra", "ttyS1", "/opt/kovra/logs/SerialRecord4242_ttyS1.log"},
    };
    // Together the cases show the rule: a trailing slash on the folder is not doubled, only the
    // port's last path component is kept, a bare name is used as it is, and the number follows the
    // SerialRecord prefix.
    for (const auto& c : cases) EXPECT_EQ(SerialPort::trafficLogPathFor(c.folder, c.port, 4242), c.path);
}

TEST(TrafficLog, SentBytesAreLoggedBelowLogsWithSecretsMasked)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char tmpl[] = "/tmp/kovra-log-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place with a unique suffix, so tmpl must be a
    // writable array.
    const fs::path folder = ::mkdtemp(tmpl);
    {
        // The port lives in an inner block so that it is destroyed before the folder is removed.
        auto port = SerialPort::create(pty.slavePath, 115200, false, folder.string());
        ASSERT_NE(port, nullptr);
        const std::string logPath = port->trafficLogPath();
        const std::string base = fs::path(pty.slavePath).filename().string();
        EXPECT_EQ(fs::path(logPath).parent_path(), folder / "logs");
        const std::string name = fs::path(logPath).filename().string();
        EXPECT_EQ(name.rfind("SerialRecord", 0), 0u) << name;
        EXPECT_NE(name.find("_" + base + ".log"), std::string::npos) << name;

        const std::string pin = "AT+CPIN=\"80417\"\r\n";
        EXPECT_EQ(port->write(pin.data(), static_cast<int>(pin.size())), static_cast<int>(pin.size()));
        // The masking applies only to the log: the pseudo-terminal receives the command unchanged.
        EXPECT_EQ(pty.receiveUntil("\r\n"), pin);  // the card gets the real PIN
        const std::string clck = "AT+CLCK=\"SC\",1,\"24680\"\r\n";
        port->write(clck.data(), static_cast<int>(clck.size()));
        pty.receiveUntil("\r\n");
        // A received record is added directly, without the card sending anything.
        port->logTraffic("+CPIN: READY", 12, IODevice::Received);
        port->close();

        // The file is read after close(), so this check relies on close writing out the buffered
        // records.
        const std::string log = readFile(logPath);
        EXPECT_NE(log.find("AT+CPIN="), std::string::npos) << log;
        EXPECT_NE(log.find("AT+CLCK=\"SC\",1,"), std::string::npos) << log;
        EXPECT_EQ(log.find("80417"), std::string::npos) << log;
        EXPECT_EQ(log.find("24680"), std::string::npos) << log;
        EXPECT_NE(log.find("+CPIN: READY"), std::string::npos) << log;
    }
    fs::remove_all(folder);
}

// Records are buffered, and written out once the line has gone quiet: without
// closing the port, the file catches up with the traffic.
TEST(TrafficLog, RecordsReachTheFileWhenTheLineGoesQuiet)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char tmpl[] = "/tmp/kovra-log-XXXXXX";
    const fs::path folder = ::mkdtemp(tmpl);
    {
        auto port = SerialPort::create(pty.slavePath, 115200, false, folder.string());
        ASSERT_NE(port, nullptr);
        port->readyRead.connect([&] {
            char buf[64];
            int n;
            while ((n = port->read(buf, sizeof buf)) > 0)
                port->logTraffic(buf, static_cast<std::size_t>(n), IODevice::Received);
        });
        const std::string cmd = "AT+CGMI\r\n";
        port->write(cmd.data(), static_cast<int>(cmd.size()));
        pty.receiveUntil("\r\n");
        pty.send("\r\nTOLVEX\r\n");
        // Bounded wait for the quiet-line write-out (no port close in between).
        std::string log;
        // Polls every 20 ms for at most 500 rounds, about ten seconds, until the reply shows up in
        // the file.
        for (int i = 0; i < 500 && log.find("TOLVEX") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            log = readFile(port->trafficLogPath());
        }
        EXPECT_NE(log.find("SEND AT+CGMI"), std::string::npos) << log;
        EXPECT_NE(log.find("TOLVEX"), std::string::npos) << log;
        // Once the reply is in the file, nothing should be left buffered.
        EXPECT_FALSE(port->trafficLogPending());
    }
    fs::remove_all(folder);
}

}  // namespace
