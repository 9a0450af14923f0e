/*
 * Tests SerialPort against a pseudo-terminal from PtyPair, with the test playing the card on the
 * master side and each port given its own temporary folder. Sink gathers what the port delivers on
 * its reader thread, and waitUntil polls for it in real time. Retry timing is checked through
 * PauseCountingClock, which counts pauses instead of sleeping. The open-failure handler and the
 * cancellation flag are process-wide, so each test that sets one resets it at the end.
 */
#include "SerialPort.h"

#include "Clock.h"
#include "PtyPair.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <vector>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder()
    {
        char tmpl[] = "/tmp/kovra-serial-XXXXXX";
        // mkdtemp replaces the XXXXXX suffix, giving each fixture its own directory, which the
        // destructor removes with all its contents.
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder() { fs::remove_all(path); }
};

// Collects what the port delivers on its reader thread.
struct Sink {
    std::mutex mutex;
    std::string data;
    std::atomic<int> readyReads{0};

    void attach(SerialPort& port)
    {
        // Drains until read gives 0 or less, so one readyRead can carry several chunks; appends
        // lock because the test thread reads data through text().
        port.readyRead.connect([this, &port] {
            ++readyReads;
            char buf[256];
            int n;
            while ((n = port.read(buf, sizeof(buf))) > 0) {
                std::lock_guard lock(mutex);
                data.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    std::string text()
    {
        std::lock_guard lock(mutex);
        return data;
    }
};

TEST(SerialPort, ExchangesBytesWithThePeer)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto port = SerialPort::create(pty.slavePath, 115200, false, folder.path);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->isValid());
    EXPECT_EQ(port->rate(), 115200);
    // open adds Unbuffered to the requested mode.
    EXPECT_EQ(port->openMode(), IODevice::ReadWrite | IODevice::Unbuffered);
    Sink sink;
    sink.attach(*port);

    EXPECT_EQ(port->write("AT\r\n", 4), 4);
    EXPECT_EQ(pty.receiveUntil("AT\r\n"), "AT\r\n");

    pty.send("\r\nOK\r\n");
    ASSERT_TRUE(waitUntil([&] { return sink.text() == "\r\nOK\r\n"; })) << sink.text();

    // Larger than the reader's chunk and the tty's buffers: arrives whole and in order.
    std::string big;
    // 20000 bytes of a repeating alphabet, so any loss or reordering shows in the comparison.
    for (int i = 0; i < 20000; ++i) big += static_cast<char>('A' + i % 26);
    // Sent from another thread because writing to the master can block once the terminal buffers
    // fill, until the port reads.
    std::thread writer([&] { pty.send(big); });
    // 6 is the length of "\r\nOK\r\n" already in the sink.
    const bool whole = waitUntil([&] { return sink.text().size() == 6 + big.size(); });
    writer.join();
    ASSERT_TRUE(whole) << sink.text().size();
    EXPECT_EQ(sink.text().substr(6), big);
}

TEST(SerialPort, RawModeAtTheRecordsRate)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto port = SerialPort::create(pty.slavePath, 9600, true, folder.path);
    ASSERT_NE(port, nullptr);
    termios tio{};
    // Attributes are read through the slave the pair keeps open, since they belong to the terminal
    // itself.
    ASSERT_EQ(::tcgetattr(pty.slave, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No parity and one stop bit, alongside the 8 data bits above.
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_TRUE(port->flow());
    EXPECT_EQ(port->rate(), 9600);
}

TEST(SerialPort, OpenIsExclusive)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto first = SerialPort::create(pty.slavePath, 115200, false, folder.path);
    ASSERT_NE(first, nullptr);
    SerialPort second(pty.slavePath, 115200, false, folder.path);
    // A single attempt, so the refused open returns at once.
    second.setOpenRetries(1, 0);
    EXPECT_FALSE(second.open(IODevice::ReadWrite));
    EXPECT_FALSE(second.isValid());
    // Open on an open port fails and leaves it open.
    EXPECT_FALSE(first->open(IODevice::ReadWrite));  // already open
    first->close();
    // Once the first port closes, the second can take it.
    EXPECT_TRUE(second.open(IODevice::ReadWrite));
}

// The first failed attempt of an open is told with the reason while the
// attempts go on: a port held by another opener is busy, a missing one gone.
TEST(SerialPort, FirstFailedAttemptIsToldWithItsReason)
{
    std::vector<std::pair<std::string, int>> told;
    SerialPort::setOpenFailureHandler([&](const std::string& name, int error) { told.emplace_back(name, error); });
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto first = SerialPort::create(pty.slavePath, 115200, false, folder.path);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(told.empty());
    SerialPort second(pty.slavePath, 115200, false, folder.path);
    second.setOpenRetries(3, 0);
    EXPECT_FALSE(second.open(IODevice::ReadWrite));
    // Three failed attempts, yet only the first of them reaches the handler.
    EXPECT_EQ(second.failedOpenAttempts(), 3);
    const std::string missing = (folder.path / "ttyNONE0").string();
    SerialPort gone(missing, 115200, false, folder.path);
    gone.setOpenRetries(2, 0);
    EXPECT_FALSE(gone.open(IODevice::ReadWrite));
    SerialPort::setOpenFailureHandler({});
    // One report per failed open: EBUSY for the held port, ENOENT for the missing one.
    EXPECT_EQ(told, (std::vector<std::pair<std::string, int>>{{pty.slavePath, EBUSY}, {missing, ENOENT}}));
}

// A probe answers whether an open would succeed now, tells a failure as an
// open does, and leaves the port as it was: not exclusive, not locked.
TEST(SerialPort, ProbeTellsWhetherThePortOpensNowAndLeavesItFree)
{
    std::vector<std::pair<std::string, int>> told;
    SerialPort::setOpenFailureHandler([&](const std::string& name, int error) { told.emplace_back(name, error); });
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    const std::string missing = (folder.path / "ttyNONE0").string();

    EXPECT_EQ(SerialPort::probe(pty.slavePath), 0);
    int exclusive = -1;
    // TIOCGEXCL reads the exclusive flag of the terminal; 0 shows the probe did not leave it set.
    ASSERT_EQ(::ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    auto holder = SerialPort::create(pty.slavePath, 115200, false, folder.path);
    ASSERT_NE(holder, nullptr) << "the probe left the port locked";
    // While the port is held, the probe fails with EBUSY as an open would.
    EXPECT_EQ(SerialPort::probe(pty.slavePath), EBUSY);
    holder.reset();
    EXPECT_EQ(SerialPort::probe(pty.slavePath), 0);
    EXPECT_EQ(SerialPort::probe(missing), ENOENT);
    SerialPort::setOpenFailureHandler({});
    EXPECT_EQ(told, (std::vector<std::pair<std::string, int>>{{pty.slavePath, EBUSY}, {missing, ENOENT}}));
}

TEST(SerialPort, MissingPortFailsAfterItsTries)
{
    TempFolder folder;
    SerialPort port((folder.path / "ttyNONE0").string(), 115200, false, folder.path);
    port.setOpenRetries(3, 0);
    EXPECT_FALSE(port.open(IODevice::ReadWrite));
    EXPECT_EQ(port.failedOpenAttempts(), 3);
    SerialPort empty("", 115200, false, folder.path);
    EXPECT_FALSE(empty.open(IODevice::ReadWrite));
    EXPECT_EQ(SerialPort::create("", 115200, false, folder.path), nullptr);
}

// Sleeps without waiting, counting its pauses; a hook runs before each one.
class PauseCountingClock : public tessaly::Clock {
public:
    std::function<void(int)> beforePause;
    int pauses = 0;
    duration slept{0};

    // Time moves only by the sleeps, so deadlines taken from now() pass through pauses alone.
    time_point now() const override { return time_point{} + slept; }
    void sleepFor(duration d) override
    {
        if (beforePause) beforePause(pauses);
        ++pauses;
        slept += d;
    }
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                 const std::function<bool()>& pred) override
    {
        // Condition waits still run on the real clock.
        return tessaly::Clock::system().waitFor(lock, cv, d, pred);
    }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                   const std::function<bool()>& pred) override
    {
        return tessaly::Clock::system().waitUntil(lock, cv, deadline, pred);
    }
};

// A port that appears after 2 seconds (20 pauses of 100 ms) is opened on the 21st try.
TEST(SerialPort, PortThatAppearsLaterIsOpenedOnALaterTry)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    const fs::path link = folder.path / "ttyLATE0";
    PauseCountingClock clock;
    clock.beforePause = [&](int pause) {
        // The hook with 19 runs before the 20th pause, so the link exists after 20 failed tries;
        // 20 pauses of 100 ms make the 2000 ms checked below.
        if (pause == 19) fs::create_symlink(pty.slavePath, link);
    };
    {
        tessaly::ScopedClock scoped(clock);
        SerialPort port(link.string(), 115200, false, folder.path);
        EXPECT_TRUE(port.open(IODevice::ReadWrite));
        EXPECT_EQ(port.failedOpenAttempts(), 20);
        port.close();
    }
    EXPECT_EQ(clock.pauses, 20);
    EXPECT_EQ(clock.slept, std::chrono::milliseconds(2000));
}

// A program that ends stops the retries of a port that does not come: the
// next failed try is the last, without a further pause.
TEST(SerialPort, CancelledOpensStopRetryingAtOnce)
{
    TempFolder folder;
    PauseCountingClock clock;
    clock.beforePause = [](int pause) {
        // Set before the 5th pause, which is still taken; the 6th try then fails without pausing:
        // 6 attempts, 5 pauses.
        if (pause == 4) SerialPort::setOpensCancelled(true);
    };
    {
        tessaly::ScopedClock scoped(clock);
        SerialPort port((folder.path / "ttyNONE1").string(), 115200, false, folder.path);
        EXPECT_FALSE(port.open(IODevice::ReadWrite));
        EXPECT_EQ(port.failedOpenAttempts(), 6);
        // While opens are cancelled, an open tries once and never pauses, so the count stays at 5.
        EXPECT_FALSE(port.open(IODevice::ReadWrite));
        EXPECT_EQ(port.failedOpenAttempts(), 1);
    }
    // Reset because the flag is process-wide.
    SerialPort::setOpensCancelled(false);
    EXPECT_EQ(clock.pauses, 5);
}

// Closing ends the reader at once, even though it waits without a time-out.
TEST(SerialPort, CloseEndsTheReaderPromptly)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto port = SerialPort::create(pty.slavePath, 115200, false, folder.path);
    ASSERT_NE(port, nullptr);
    Sink sink;
    sink.attach(*port);
    pty.send("x");
    ASSERT_TRUE(waitUntil([&] { return sink.text() == "x"; }));
    // Closed on another thread, so a close that hangs fails the test instead of stalling it.
    auto closed = std::async(std::launch::async, [&] { port->close(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(port->isOpen());
    EXPECT_FALSE(port->isValid());
    // A closed port refuses both write and read with -1.
    EXPECT_EQ(port->write("AT\r\n", 4), -1);
    char c;
    EXPECT_EQ(port->read(&c, 1), -1);
    // Reopened, it works again.
    ASSERT_TRUE(port->open(IODevice::ReadWrite));
    pty.send("y");
    // The sink's slot survives the close and reopen, so "y" is appended to "x".
    ASSERT_TRUE(waitUntil([&] { return sink.text() == "xy"; }));
}

TEST(SerialPort, PeerHangUpEndsTheChannel)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto port = SerialPort::create(pty.slavePath, 115200, false, folder.path);
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(port->hungUp());
    // Both ends are let go so that the port alone holds the slave and sees the hang-up.
    pty.releaseSlave();
    pty.closeMaster();
    ASSERT_TRUE(waitUntil([&] { return !port->isValid(); }));
    // A hung-up port stays open but is no longer valid.
    EXPECT_TRUE(port->isOpen());
    EXPECT_TRUE(port->hungUp());
    EXPECT_EQ(port->write("AT\r\n", 4), -1);
    port->close();
    // close clears the hung-up state.
    EXPECT_FALSE(port->hungUp()) << "closed: no longer a port that hung up";
}

TEST(SerialPort, CancelDialWritesOneCarriageReturn)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto port = SerialPort::create(pty.slavePath, 115200, false, folder.path);
    ASSERT_NE(port, nullptr);
    port->cancelDial();
    EXPECT_EQ(pty.receiveUntil("\r"), "\r");
    // Nothing follows the single carriage return within 50 ms.
    EXPECT_EQ(pty.drain(50), "");
}

TEST(SerialPort, ReadWithoutDataDeliversNothingAtOnce)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto port = SerialPort::create(pty.slavePath, 115200, false, folder.path);
    ASSERT_NE(port, nullptr);
    char buf[16];
    // With no data, read returns 0 at once; a negative size gives -1.
    EXPECT_EQ(port->read(buf, sizeof(buf)), 0);
    EXPECT_EQ(port->read(buf, -1), -1);
    EXPECT_EQ(port->pendingBytes(), 0);
    EXPECT_FALSE(port->waitReadable(0));
}

// A slot that closes the port runs on the reader thread itself: the close must not wait
// for that thread.
TEST(SerialPort, ClosedFromItsOwnReaderThread)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto port = SerialPort::create(pty.slavePath, 115200, false, folder.path);
    ASSERT_NE(port, nullptr);
    std::atomic<bool> closed{false};
    port->readyRead.connect([&] {
        // Runs on the reader thread, so this close must not wait for that thread.
        port->close();
        closed = true;
    });
    pty.send("bye");
    ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
    EXPECT_FALSE(port->isOpen());
    // A port closed from its own reader opens again and writes normally.
    ASSERT_TRUE(port->open(IODevice::ReadWrite));  // and it opens again
    EXPECT_EQ(port->write("AT\r\n", 4), 4);
    EXPECT_EQ(pty.receiveUntil("\r\n"), "AT\r\n");
}

}  // namespace
