/*
 * Opens a tty by name, retrying as configured, holding it with flock and TIOCEXCL, and sets it to
 * raw 8N1 at a mapped rate. It then gives the descriptor to an FdChannel, whose reader thread runs
 * readerStep to fill the inherited receive buffer and raise readyRead. Writes go through the
 * channel's writeAll and into the traffic log, which is flushed when the line goes quiet. A
 * process-wide cancel flag and open-failure handler are shared by all ports. close clears
 * exclusivity, shuts the channel, and drops the buffer and log.
 */
#include "SerialPort.h"

#include <atomic>
#include <mutex>

#include "FdChannel.h"
#include "LogRetention.h"
#include "OSFactory.h"
#include "Trace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

// Maps a rate to its termios constant; any other rate gives 0, which configure replaces with
// 115200 (e.g. 250000 becomes 115200).
speed_t speedFor(int rate)
{
    switch (rate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    case 4000000: return B4000000;
    default: return 0;
    }
}

}  // namespace

SerialPort::SerialPort(const std::string& name, int rate, bool flow, const std::string& programFolder)
    : m_name(name),
      m_rate(rate),
      m_flow(flow),
      m_programFolder(programFolder),
      m_io(std::make_unique<FdChannel>(FdChannel::Kind::Tty))
{}

SerialPort::~SerialPort() { close(); }

std::unique_ptr<SerialPort> SerialPort::create(const std::string& name, int rate, bool flow,
                                               const std::string& programFolder)
{
    auto port = std::make_unique<SerialPort>(name, rate, flow, programFolder);
    if (!port->open(ReadWrite)) return nullptr;
    return port;
}

namespace {
// Process-wide: once set, every port's open loop stops after its current failed attempt, until
// setOpensCancelled(false) clears it.
std::atomic<bool> g_opensCancelled{false};
std::mutex g_failureMutex;
// One handler for all ports, replaced under g_failureMutex.
SerialPort::OpenFailureHandler g_failureHandler;

// One open attempt: the descriptor, or -1 with the reason in *error. The lock
// keeps out every other port object that opens the port the same way;
// `exclusive` also sets TIOCEXCL, which keeps out further opens (except
// privileged ones) until it is cleared.
int openOnce(const std::string& name, bool exclusive, int* error)
{
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    *error = errno;
    if (fd >= 0 && ((exclusive && ::ioctl(fd, TIOCEXCL) != 0) || ::flock(fd, LOCK_EX | LOCK_NB) != 0)) {
        *error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// The handler is copied under the lock and called without it, so it may itself replace the
// handler.
void tellOpenFailure(const std::string& name, int error)
{
    SerialPort::OpenFailureHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_failureMutex);
        handler = g_failureHandler;
    }
    if (handler) handler(name, error);
}
}  // namespace

// Tests whether the port opens now, without TIOCEXCL and without keeping it: 0 when it does, else
// the errno, which the failure handler also receives.
int SerialPort::probe(const std::string& name)
{
    int error = 0;
    const int fd = openOnce(name, false, &error);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    tellOpenFailure(name, error);
    return error;
}

void SerialPort::setOpenFailureHandler(OpenFailureHandler handler)
{
    std::lock_guard<std::mutex> lock(g_failureMutex);
    g_failureHandler = std::move(handler);
}

void SerialPort::setOpensCancelled(bool cancelled) { g_opensCancelled.store(cancelled); }

bool SerialPort::opensCancelled() { return g_opensCancelled.load(); }

// At least one try; e.g. (0, 500) gives one attempt with no sleep.
void SerialPort::setOpenRetries(int tries, unsigned delayMs)
{
    m_openTries = tries < 1 ? 1 : tries;
    m_openDelayMs = delayMs;
}

// Example: ("/opt/app", "/dev/ttyUSB2", 4711) gives "/opt/app/logs/SerialRecord4711_ttyUSB2.log";
// an empty folder gives a path under "./logs/".
std::string SerialPort::trafficLogPathFor(const std::string& programFolder, const std::string& portName,
                                          unsigned long tick)
{
    std::string base = portName;
    std::size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    std::string folder = programFolder.empty() ? std::string(".") : programFolder;
    if (folder.back() != '/') folder += '/';
    return folder + "logs/SerialRecord" + std::to_string(tick) + "_" + base + ".log";
}

// Sets raw 8N1 without hardware flow control; CLOCAL stops modem control lines from holding the
// port, and CREAD enables the receiver. Stale data in both directions is flushed once the settings
// apply.
bool SerialPort::configure(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        Trace("&&&&&%s Get CommState Failed!\n\n", m_name.c_str());
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // The descriptor is non-blocking: with VMIN 1 a read without data fails with EAGAIN,
    // and 0 means the line hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    speed_t speed = speedFor(m_rate);
    if (speed == 0) {
        Trace("&&&&&%s rate %d is not a serial rate, 115200 used\n", m_name.c_str(), m_rate);
        speed = B115200;
    }
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        Trace("&&&&&%s Set CommState Failed!\n\n", m_name.c_str());
        return false;
    }
    ::tcflush(fd, TCIOFLUSH);
    return true;
}

bool SerialPort::open(int mode)
{
    std::string line = "&&&&&&&&&&&&  open comport " + m_name + "\n";
    if (m_name.empty()) line += "device is null!\n";
    TraceOutput(line);
    if (isOpen()) {
        TraceOutput(line);
        return false;
    }
    if (m_name.empty()) return false;

    int fd = -1;
    m_failedAttempts = 0;
    // Only the first failure is traced and told to the handler; later ones only raise
    // m_failedAttempts. The sleep comes between attempts, never after the last, and a cancel ends
    // the loop before it.
    for (int attempt = 0; attempt < m_openTries; ++attempt) {
        int error = 0;
        fd = openOnce(m_name, true, &error);
        if (fd >= 0) {
            Trace("&&&&%d\n", attempt);
            break;
        }
        if (attempt == 0) {
            Trace("&&&&&%s cannot be opened: %s\n", m_name.c_str(), std::strerror(error));
            tellOpenFailure(m_name, error);
        }
        ++m_failedAttempts;
        if (g_opensCancelled.load()) break;
        if (attempt + 1 < m_openTries) OSFactory::defaultFactory()->sleep(m_openDelayMs);
    }
    if (fd < 0) return false;
    Trace("&&&&&%s CreateFile Succeed!\n\n", m_name.c_str());

    // On either failure the descriptor is closed here, since the channel has not taken it.
    if (!configure(fd)) {
        ::close(fd);
        return false;
    }
    if (!m_io->attach(fd)) {
        ::close(fd);
        return false;
    }
    // The mode, with Unbuffered added, is set before the reader starts; onReadable then stops the
    // reader once the channel has ended or readerStep returns false.
    setOpenModeValue(mode | Unbuffered);
    // The traffic log is buffered; it is written out by the read that leaves no command
    // outstanding (the answer's last read, at most once per 200 ms), else once the line
    // has been quiet 200 ms.
    m_io->setQuietWork([this] { return trafficLogPending(); }, [this] { flushTrafficLog(); }, 200);
    // A hang-up (the card pulled out) is told as a last ready-read: its reader finds
    // nothing more, and the port has hung up.
    m_io->startReader([this] { return !m_io->ended() && readerStep(); }, [this] { readyRead(); });

    // The log goes under the given program folder, or the running program's when none was given;
    // older SerialRecord logs there are pruned to the kept count and size before the new one
    // opens.
    m_logPath =
        trafficLogPathFor(m_programFolder.empty() ? runningProgramFolder() : m_programFolder, m_name, tickCountMs());
    tessaly::pruneLogs(m_logPath.substr(0, m_logPath.rfind('/')), "SerialRecord", kKeptTrafficLogs,
                       kKeptTrafficLogBytes);
    openTrafficLog(m_logPath);
    Trace("&&&&&%s Open Succeed!\n\n", m_name.c_str());
    return true;
}

// Returns false, ending the reader, only when the read gives -1 (end of stream or failure); 0
// keeps it waiting. readyRead also fires for bytes left over from an earlier pass.
bool SerialPort::readerStep()
{
    int n = fillReceiveBuffer(4096);
    if (n > 0 || bufferedBytes() > 0) readyRead();
    return n >= 0;
}

void SerialPort::close()
{
    if (!isOpen()) return;
    // Exclusive mode is cleared while the descriptor is still open, since shutdown closes it.
    if (m_io->fd() >= 0) ::ioctl(m_io->fd(), TIOCNXCL);
    m_io->shutdown();
    setOpenModeValue(NotOpen);
    clearReceiveBuffer();
    m_position = 0;
    Trace("close serial port %s succeed!\n", m_name.c_str());
    closeTrafficLog();
    m_logPath.clear();
}

// isValid and hungUp split an open port by whether the channel reported end of stream, a hang-up
// or a failure.
bool SerialPort::isValid() const { return isOpen() && m_io->isOpen() && !m_io->ended(); }

bool SerialPort::hungUp() const { return isOpen() && m_io->isOpen() && m_io->ended(); }

// Buffered bytes plus what the driver holds, so atEnd() stays false while input waits in the
// driver.
long long SerialPort::pendingBytes() const { return bufferedBytes() + m_io->pending(); }

bool SerialPort::waitReadable(int ms)
{
    // Buffered input satisfies the wait at once, without a poll.
    if (bufferedBytes() > 0) return true;
    return m_io->waitReadable(ms);
}

int SerialPort::readRaw(char* buffer, int max) { return m_io->readSome(buffer, max); }

int SerialPort::writeRaw(const char* data, int length)
{
    // A hung-up port refuses writes with -1; only bytes that went out are logged, and a short
    // write is traced with -1 shown as 0 bytes.
    if (!isValid()) return -1;
    int written = m_io->writeAll(data, length);
    if (written > 0 && recordsWrites()) {
        logTraffic(data, static_cast<std::size_t>(written), Sent);
        if (kovra::trace::enabled()) TraceOutput(std::string(data, static_cast<std::size_t>(written)) + "\n");
    }
    if (written < length)
        Trace("write to %s failed: %d of %d bytes went out\n", m_name.c_str(), written < 0 ? 0 : written, length);
    return written;
}

// Countdowns expire on this port's reader thread, through the channel's timer descriptor.
std::unique_ptr<ReaderTimer> SerialPort::createReaderTimer(std::function<void()> onExpiry)
{
    return m_io->createTimer(std::move(onExpiry));
}
