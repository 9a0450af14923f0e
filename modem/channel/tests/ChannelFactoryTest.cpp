/*
 * Tests createModemChannels against serial.cfg text. Each case writes the text to a temporary file
 * and opens devices either through a FakeOpener hook or as real ptys and sockets. It then checks
 * which device each channel name resolves to, which devices were tried, and that every opened
 * device is destroyed with its set. Further tests cover the bytes sent before the multiplexer
 * starts and the bounded close-down drain. They also cover MultiPortMultiplexer's registration
 * rules, how the late-answer wait reaches AtChat engines, and probeModemChannels naming the first
 * port that will not open.
 */
#include "AtChat.h"
#include "FakeSerialDevice.h"
#include "Gsm0710Multiplexer.h"
#include "NullSerialIODevice.h"
#include "PtyPair.h"
#include "SerialIODeviceMultiplexer.h"
#include "SerialPort.h"
#include "Socket.h"

#include <gtest/gtest.h>
#include "SerialConfigFile.h"
#include "SerialConfigWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using Bytes = std::vector<std::uint8_t>;

namespace {

// mkstemp makes a unique file whose descriptor is closed at once; the text is then written in
// binary mode so CR LF cases reach the parser unchanged, and the destructor removes the file.
class TempFile {
public:
    explicit TempFile(const std::string& text)
    {
        char pattern[] = "/tmp/kovra-serialcfg.XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) ::close(fd);
        m_path = pattern;
        std::ofstream(m_path, std::ios::binary) << text;
    }
    ~TempFile() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Opens fake devices by name; names beginning with "bad" do not open.
struct FakeOpener {
    // Every device name the factory asked for, in order, including refused ones; the cases compare
    // it joined by commas.
    std::vector<std::string> opened;
    // Only devices that were actually created; the channel set owns them, so these pointers must
    // not be used after the set is gone.
    std::map<std::string, FakeSerialDevice*> devices;
    std::set<std::string> destroyed;

    ModemChannelOptions options(const std::string& path)
    {
        ModemChannelOptions o;
        o.path = path;
        o.closeDownDrainMs = 20;
        // The hook captures this, so the opener must outlive every device it makes; each loop pass
        // destroys the channel set in an inner block before the opener goes out of scope.
        o.openDevice = [this](const SerialConfigRecord& r) -> std::unique_ptr<SerialIODevice> {
            opened.push_back(r.device);
            // rfind with position 0 is a prefix test: "bad0" and "bad1" match, "a" does not, and
            // the factory sees nullptr as a failed open.
            if (r.device.rfind("bad", 0) == 0) return nullptr;
            auto d = std::make_unique<FakeSerialDevice>(r.device);
            d->onDestroy = [this](const std::string& name) { destroyed.insert(name); };
            devices[r.device] = d.get();
            return d;
        };
        return o;
    }
};

// Maps a channel to a short string for comparison: "-" for no channel, the fake's own name, "null"
// for the null device, and "?" for anything else.
std::string nameOf(SerialIODevice* d)
{
    if (!d) return "-";
    if (auto* f = dynamic_cast<FakeSerialDevice*>(d)) return f->name();
    if (dynamic_cast<NullSerialIODevice*>(d)) return "null";
    return "?";
}

}  // namespace

TEST(ChannelFactory, ChannelSetsFromFiles)
{
    // Rows show the parser's rules: a count of 1 stops before b; "x" in a rate field stops reading
    // at that record but keeps a. A later record reusing the name primary is never opened, and a
    // first record named modem still serves primary. Without a secondary record, primary's device
    // serves secondary, and a record named data answers "datasetup". Any failure before a usable
    // primary, or a missing, empty or unparsable file, gives the null pair with nothing opened.
    struct Case {
        const char* what;
        std::string text;  // "<missing>" for no file
        const char* primary;
        const char* secondary;
        const char* datasetup;
        const char* aux;
        const char* opened;  // devices the factory tried, joined by ","
    } cases[] = {
        {"missing file", "<missing>", "null", "null", "-", "-", ""},
        {"empty file", "", "null", "null", "-", "-", ""},
        {"capital Single", "Single a 115200 1 31 0", "null", "null", "-", "-", ""},
        {"garbage", "\x01\x02 multi", "null", "null", "-", "-", ""},
        {"writer's file, no port", "multi\n2\n", "null", "null", "-", "-", ""},
        {"writer's file, one port", "multi\n2\na\n115200\n1\nprimary\n", "a", "a", "-", "-", "a"},
        {"writer's file, two ports (CR LF)",
         "multi\r\n2\r\na\r\n115200\r\n1\r\nprimary\r\nb\r\n38400\r\n0\r\nsecondary\r\n", "a", "b", "-", "-", "a,b"},
        {"first record's own name is not used", "multi 2 a 115200 1 modem b 38400 0 secondary", "a", "b", "-", "-",
         "a,b"},
        {"third record named primary is skipped unopened",
         "multi 3 a 115200 1 primary b 38400 0 secondary c 9600 0 primary", "a", "b", "-", "-", "a,b"},
        {"data serves datasetup", "multi 3 a 115200 1 primary b 1 0 data c 1 0 aux", "a", "a", "b", "c", "a,b,c"},
        {"first device does not open", "multi 2 bad0 115200 1 primary b 38400 0 secondary", "null", "null", "-", "-",
         "bad0"},
        {"second device does not open", "multi 2 a 115200 1 primary bad1 38400 0 secondary", "a", "a", "-", "-",
         "a,bad1"},
        {"count stops reading", "multi 1 a 115200 1 primary b 38400 0 secondary", "a", "a", "-", "-", "a"},
        {"malformed later record", "multi 3 a 115200 1 primary b x 0 secondary c 1 0 aux", "a", "a", "-", "-", "a"},
        {"single device does not open", "single bad 115200 1 31 0", "null", "null", "-", "-", "bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeOpener opener;
        std::unique_ptr<TempFile> file;
        // A path in a folder that does not exist stands in for the "<missing>" rows, so no file is
        // created for them.
        std::string path = "/nonexistent-folder/serial.cfg";
        if (std::string(c.text) != "<missing>") {
            file = std::make_unique<TempFile>(c.text);
            path = file->path();
        }
        {
            auto channels = createModemChannels(opener.options(path));
            ASSERT_NE(channels, nullptr);
            EXPECT_EQ(nameOf(channels->channelFor("primary")), c.primary);
            EXPECT_EQ(nameOf(channels->channelFor("secondary")), c.secondary);
            EXPECT_EQ(nameOf(channels->channelFor("datasetup")), c.datasetup);
            EXPECT_EQ(nameOf(channels->channelFor("aux")), c.aux);
            std::string opened;
            // Joins names in open order, e.g. "a" then "bad1" gives "a,bad1".
            for (const auto& n : opener.opened) opened += (opened.empty() ? "" : ",") + n;
            EXPECT_EQ(opened, c.opened);
        }
        // Every device opened is destroyed with the set, each once.
        for (const auto& [name, device] : opener.devices) EXPECT_TRUE(opener.destroyed.count(name)) << name;
    }
}

// A FIFO in the place of serial.cfg is not waited on: no channel, no hang.
TEST(ChannelFactory, SerialCfgThatIsNotAFileOpensNothing)
{
    TempFile file("multi 1 a 115200 1 primary");
    const std::string fifo = file.path() + ".fifo";
    // Opening a FIFO for reading without O_NONBLOCK blocks until a writer appears, so this checks
    // that the factory never opens one.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FakeOpener opener;
    {
        auto channels = createModemChannels(opener.options(fifo));
        ASSERT_NE(channels, nullptr);
        EXPECT_EQ(nameOf(channels->channelFor("primary")), "null");
    }
    // Nothing was requested from the opener because the config was rejected before any record was
    // read.
    EXPECT_TRUE(opener.opened.empty());
    SerialConfigWriter writer;
    writer.setPath(fifo);
    // SerialConfigWriter must also refuse to write into the FIFO rather than block on it.
    EXPECT_FALSE(writer.write());
    ::unlink(fifo.c_str());
}

TEST(ChannelFactory, SingleLayoutSendsCloseDownThenStartsTheMultiplexer)
{
    FakeOpener opener;
    // The CR LF line ends must parse the same as plain newlines.
    TempFile file("single\r\nmuxport\r\n115200\r\n1\r\n31\r\n0\r\n");
    auto channels = createModemChannels(opener.options(file.path()));
    auto* mux = dynamic_cast<Gsm0710Multiplexer*>(channels.get());
    ASSERT_NE(mux, nullptr);
    EXPECT_EQ(mux->frameSize(), 31);
    EXPECT_FALSE(mux->advanced());
    FakeSerialDevice* device = opener.devices.at("muxport");
    // The exact bytes written, compared as a hex string; any change to the close-down or
    // multiplexer start sequence changes this string.
    EXPECT_EQ(Gsm0710::toHex(device->written().data(), device->written().size()),
              "F9 03 EF 05 C3 01 F2 F9 0D F9 03 3F 01 1C F9");
    // At least one discardInput call, which in FakeSerialDevice clears both the queued octets and
    // the base's receive buffer.
    EXPECT_GE(device->discards, 1);
    EXPECT_NE(channels->channelFor("primary"), channels->channelFor("secondary"));
}

TEST(ChannelFactory, CloseDownDrainIsBoundedAgainstATalkativeCard)
{
    FakeSerialDevice device;
    // Input keeps arriving; the drain still ends after its bound.
    device.push(Bytes(100000, 'x'));
    const auto start = std::chrono::steady_clock::now();
    sendCloseDownSequence(device, 30);
    // Five seconds is a loose ceiling; the point is that the drain stops and does not read until
    // the input runs dry.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Zero pending means every queued octet was either read or discarded by the drain.
    EXPECT_EQ(device.pendingBytes(), 0);

    FakeSerialDevice invalid;
    invalid.setValid(false);
    sendCloseDownSequence(invalid, 30);
    // An invalid device gets no close-down bytes at all.
    EXPECT_TRUE(invalid.written().empty());
}

TEST(ChannelFactory, NullSetAndMultiPortRegistration)
{
    // primary and secondary share one invalid null device, while aux and datasetup have no
    // channel.
    NullSerialIODeviceMultiplexer null;
    EXPECT_NE(null.channelFor("primary"), nullptr);
    EXPECT_EQ(null.channelFor("primary"), null.channelFor("secondary"));
    EXPECT_FALSE(null.channelFor("primary")->isValid());
    EXPECT_EQ(null.channelFor("aux"), nullptr);
    EXPECT_EQ(null.channelFor("datasetup"), nullptr);

    auto a = std::make_unique<FakeSerialDevice>("a");
    SerialIODevice* aRaw = a.get();
    MultiPortMultiplexer mux(std::move(a));
    bool refusedDestroyed = false;
    auto refused = std::make_unique<FakeSerialDevice>("refused");
    refused->onDestroy = [&](const std::string&) { refusedDestroyed = true; };
    // primary is already held by a, so the refused device is destroyed at once instead of being
    // kept.
    EXPECT_FALSE(mux.registerChannel("primary", std::move(refused)));
    EXPECT_TRUE(refusedDestroyed);  // not kept
    EXPECT_EQ(nameOf(mux.channelFor("primary")), "a");
    // A raw pointer is accepted only for a device the multiplexer already owns, so deviceCount
    // stays 1.
    EXPECT_TRUE(mux.registerChannel("aux", aRaw));  // the same device under a second name
    EXPECT_EQ(mux.channelFor("aux"), aRaw);
    EXPECT_EQ(mux.deviceCount(), 1u);
    auto dup = std::make_unique<FakeSerialDevice>("dup");
    // dup is not owned yet, so the raw registration fails; once ownership is passed under "data"
    // the count becomes 2 and "datasetup" resolves to it.
    EXPECT_FALSE(mux.registerChannel("aux2", dup.get()));  // not owned: refused
    EXPECT_TRUE(mux.registerChannel("data", std::move(dup)));
    EXPECT_EQ(mux.deviceCount(), 2u);
    EXPECT_EQ(nameOf(mux.channelFor("datasetup")), "dup");
}

// The real devices: serial ports over pseudo-terminals and a "sim:" socket.
TEST(ChannelFactory, OpensSerialPortsAndSockets)
{
    PtyPair first, second;
    ASSERT_TRUE(first.ok() && second.ok());

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr{} leaves sin_port at 0, so bind picks a free loopback port, which getsockname then
    // reads back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    char folder[] = "/tmp/kovra-channel-logs.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);

    // Four records: two ptys, a "sim:" socket on the listener's port, and a device path that does
    // not exist, named data.
    TempFile file("multi 4\n" + first.path() + " 115200 1 primary\n" + second.path() + " 38400 0 secondary\n" +
                  "sim:127.0.0.1 " + std::to_string(port) + " 0 aux\n" + "/nonexistent/ttyUSB9 9600 0 data\n");
    ModemChannelOptions options;
    options.path = file.path();
    // A single try with no delay lets the missing device fail at once instead of being retried.
    options.openTries = 1;
    options.openDelayMs = 0;
    options.programFolder = folder;
    {
        auto channels = createModemChannels(options);
        auto* primary = dynamic_cast<SerialPort*>(channels->channelFor("primary"));
        auto* secondary = dynamic_cast<SerialPort*>(channels->channelFor("secondary"));
        auto* aux = dynamic_cast<Socket*>(channels->channelFor("aux"));
        ASSERT_NE(primary, nullptr);
        ASSERT_NE(secondary, nullptr);
        ASSERT_NE(aux, nullptr);
        EXPECT_EQ(primary->portName(), first.path());  // no "\\\\.\\" in front of a /dev path
        EXPECT_EQ(primary->rate(), 115200);
        EXPECT_TRUE(primary->flow());
        EXPECT_EQ(secondary->rate(), 38400);
        // For a socket, the rate field carries the TCP port, so rate() returns the listener's
        // port.
        EXPECT_EQ(aux->rate(), port);
        // data failed to open, so neither "data" nor "datasetup" resolves, while the channels that
        // opened are kept.
        EXPECT_EQ(channels->channelFor("data"), nullptr);
        EXPECT_EQ(channels->channelFor("datasetup"), nullptr);

        // Bytes written through the secondary SerialPort must come out of the pty's other end
        // unchanged.
        EXPECT_EQ(secondary->write("AT\r\n", 4), 4);
        Bytes got;
        EXPECT_TRUE(second.readUntil(got, [](const Bytes& b) { return b.size() >= 4; }));
        EXPECT_EQ(std::string(got.begin(), got.end()), "AT\r\n");
    }
    ::close(listener);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

TEST(ChannelFactory, UnopenablePortGivesTheNullSet)
{
    // The count says 2 but only one record exists; its device cannot be opened, so the whole set
    // falls back to the null set.
    TempFile file("multi 2 /nonexistent/ttyUSB0 115200 1 primary");
    ModemChannelOptions options;
    options.path = file.path();
    options.openTries = 2;
    options.openDelayMs = 1;
    auto channels = createModemChannels(options);
    EXPECT_NE(dynamic_cast<NullSerialIODeviceMultiplexer*>(channels.get()), nullptr);

    // 70000 is above 65535, the largest TCP port, so the "sim:" record cannot become a socket and
    // the null set is returned again.
    TempFile badPort("multi 1 sim:127.0.0.1 70000 0 primary");
    options.path = badPort.path();
    channels = createModemChannels(options);
    EXPECT_NE(dynamic_cast<NullSerialIODeviceMultiplexer*>(channels.get()), nullptr);
}

// The late-answer wait of the settings reaches the engines of the channels made.
TEST(ChannelFactory, EnginesTakeTheLateAnswerWaitOfTheSettings)
{
    const struct {
        int set, got;
    } cases[] = {
        {1500, 1500}, {5000, 5000}, {0, AtChat::kMinLateAnswerWaitMs}, {1000000, AtChat::kMaxLateAnswerWaitMs}};
    for (const auto& c : cases) {
        FakeOpener opener;
        TempFile file("multi 2 a 115200 1 primary b 38400 0 secondary");
        ModemChannelOptions options = opener.options(file.path());
        options.lateAnswerWaitMs = c.set;
        auto channels = createModemChannels(options);
        for (const char* name : {"primary", "secondary"})
            EXPECT_EQ(AtChat(channels->channelFor(name)).lateAnswerWaitMs(), c.got) << c.set << " " << name;
    }
    // Resets the default engine wait to kLateAnswerWaitMs so later tests start from it.
    AtChat::setDefaultLateAnswerWaitMs(AtChat::kLateAnswerWaitMs);
}

// The ports the channels would open, probed once each in the file's order: the
// first that does not open is named with its reason; what the channels would
// not open (TCP channels, records past the count, a name given twice) is not
// waited for.
TEST(ChannelFactory, ProbeNamesThePortThatDoesNotOpen)
{
    PtyPair freePort, heldPort;
    ASSERT_TRUE(freePort.ok() && heldPort.ok());
    const std::string folder = ::testing::TempDir() + "kovra-probe-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    // Keeping heldPort open here for the whole loop makes every probe of held see EBUSY.
    auto holder = SerialPort::create(heldPort.path(), 115200, false, folder);
    ASSERT_NE(holder, nullptr);
    // missing is never created under the folder, so probing it gives ENOENT.
    const std::string a = freePort.path(), held = heldPort.path(), missing = folder + "/ttyUSB9";
    const struct {
        const char* what;
        std::string text;
        int error;
        std::string device;
    } cases[] = {
        {"both open", "multi 2 " + a + " 115200 1 primary " + a + " 38400 0 secondary", 0, ""},
        {"second busy", "multi 2 " + a + " 115200 1 primary " + held + " 38400 0 secondary", EBUSY, held},
        {"first gone", "multi 2 " + missing + " 115200 1 primary " + held + " 38400 0 secondary", ENOENT, missing},
        {"TCP channel", "multi 2 sim:127.0.0.1 5000 0 primary " + a + " 38400 0 secondary", 0, ""},
        {"past the count", "multi 1 " + a + " 115200 1 primary " + held + " 38400 0 secondary", 0, ""},
        {"name taken", "multi 3 " + a + " 115200 1 modem " + a + " 1 0 secondary " + held + " 1 0 primary", 0, ""},
        {"single layout", "single " + held + " 115200 1 31 0", EBUSY, held},
        {"no channel", "", 0, ""},
    };
    setSerialConfigFolder(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The config text is installed for the default path instead of being written to a file, so
        // each case needs no temporary file.
        setCurrentSerialConfigText(defaultSerialConfigPath(), c.text);
        std::string device;
        // Returns 0 with device left empty when every probed port opens, otherwise the failing
        // errno with that port's path.
        EXPECT_EQ(probeModemChannels(&device), c.error);
        EXPECT_EQ(device, c.device);
    }
    // The installed text and folder are cleared before holder is released, so later tests do not
    // see this test's config.
    clearCurrentSerialConfigText();
    setSerialConfigFolder("");
    holder.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
