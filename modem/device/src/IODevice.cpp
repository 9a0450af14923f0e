/*
 * Provides the base device that the serial classes build on: an open mode, a read position, a
 * receive buffer and a traffic log. The receive buffer is a byte vector plus an offset to the
 * first undelivered byte, guarded by m_readMutex. fillReceiveBuffer fills it from readRaw on the
 * reader thread, and read drains it. Stream devices report their buffered bytes as size and allow
 * no seeking. The traffic log is swapped under m_logMutex, while logTraffic reads a lock-free
 * pointer and counts itself in m_logWriters so that a swap can wait for it.
 */
#include "IODevice.h"

#include "CommLog.h"
#include "Trace.h"

#include <algorithm>
#include <cstring>
#include <thread>

IODevice::IODevice() = default;

IODevice::~IODevice() { closeTrafficLog(); }

bool IODevice::isStreamDevice() const { return false; }

bool IODevice::open(int mode)
{
    m_openMode = mode;
    m_position = (mode & Append) ? size() : 0;
    return true;
}

// Drops unread input as well as the mode, so a reopen starts with an empty buffer at position 0.
void IODevice::close()
{
    m_openMode = NotOpen;
    clearReceiveBuffer();
    m_position = 0;
}

long long IODevice::position() const { return m_position; }

long long IODevice::size() const { return isStreamDevice() ? pendingBytes() : 0; }

bool IODevice::seek(long long pos)
{
    // Targets past size() are refused; on a stream only 0 passes, and it returns true without
    // touching the position.
    if (!isOpen() || pos < 0 || pos > size()) return false;
    if (isStreamDevice()) return pos == 0;  // a stream has no place to go back to
    m_position = pos;
    return true;
}

// Closed counts as at end; otherwise both the receive buffer and pendingBytes() must be empty, so
// a subclass whose pendingBytes() includes driver bytes stays not at end while input waits there.
bool IODevice::atEnd() const
{
    if (!isOpen()) return true;
    return bufferedBytes() == 0 && pendingBytes() == 0;
}

bool IODevice::rewind() { return seek(0); }

// For a stream the unread bytes are the buffered ones; otherwise it is the distance to size(),
// clamped so that size 10 and position 12 give 0.
long long IODevice::pendingBytes() const
{
    if (isStreamDevice()) return bufferedBytes();
    return std::max(0LL, size() - position());
}

long long IODevice::pendingWrites() const { return 0; }

// Scans only from m_bufferOffset on, so a newline already delivered does not count.
bool IODevice::hasLine() const
{
    std::lock_guard lock(m_readMutex);
    return std::find(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_bufferOffset), m_buffer.end(), '\n') !=
           m_buffer.end();
}

bool IODevice::waitReadable(int) { return false; }

bool IODevice::waitWritten(int) { return false; }

// The log is installed even when it did not open; the returned flag is the only sign of that.
bool IODevice::openTrafficLog(const std::string& path)
{
    auto log = std::make_unique<CCommLog>(path, 11, true);
    const bool open = log->IsOpen();
    replaceTrafficLog(std::move(log));
    return open;
}

// The new log is published through m_logNow before the lock drops; the old one is destroyed only
// on return, after the spin sees no logTraffic call in flight, so a writer holding the old pointer
// finishes with it first.
void IODevice::replaceTrafficLog(std::unique_ptr<CCommLog> log)
{
    std::unique_ptr<CCommLog> old;
    {
        std::lock_guard lock(m_logMutex);
        old = std::move(m_log);
        m_log = std::move(log);
        m_logNow.store(m_log.get());
    }
    if (!old) return;
    while (m_logWriters.load() != 0) std::this_thread::yield();
}

// Takes no mutex: the writer count, raised before the pointer is loaded and lowered after the
// record, is what replaceTrafficLog waits on; with no log installed nothing is recorded.
void IODevice::logTraffic(const char* data, std::size_t length, int direction)
{
    if (!data) return;
    m_logWriters.fetch_add(1);
    // CCommLog masks the arguments of the commands that carry secrets.
    if (CCommLog* log = m_logNow.load())
        log->AddRecord(direction == Sent ? CCommLog::RECORD_SEND : CCommLog::RECORD_RECEIVE,
                       std::string_view(data, length));
    m_logWriters.fetch_sub(1);
}

// Flushing and the pending check hold m_logMutex, so they never run on a log that
// replaceTrafficLog is swapping out.
void IODevice::flushTrafficLog()
{
    std::lock_guard lock(m_logMutex);
    if (m_log) m_log->Flush();
}

bool IODevice::trafficLogPending() const
{
    std::lock_guard lock(m_logMutex);
    return m_log && m_log->HasPending();
}

bool IODevice::hasTrafficLog() const
{
    std::lock_guard lock(m_logMutex);
    return m_log != nullptr;
}

void IODevice::closeTrafficLog() { replaceTrafficLog(nullptr); }

int IODevice::readRaw(char*, int) { return 0; }

// Reads one byte at a time so nothing past the newline is consumed; the newline is kept, e.g.
// input "OK\r\nX" with max 10 returns 4 bytes and leaves X unread.
int IODevice::readRawLine(char* buffer, int max)
{
    int count = 0;
    while (count < max) {
        char c;
        int n = readRaw(&c, 1);
        if (n <= 0) break;
        buffer[count++] = c;
        if (c == '\n') break;
    }
    return count;
}

int IODevice::writeRaw(const char*, int) { return -1; }

long long IODevice::bufferedBytes() const
{
    std::lock_guard lock(m_readMutex);
    return static_cast<long long>(m_buffer.size() - m_bufferOffset);
}

void IODevice::clearReceiveBuffer()
{
    std::lock_guard lock(m_readMutex);
    m_buffer.clear();
    m_bufferOffset = 0;
}

// Returns readRaw's result, so -1 passes through as end or failure and 0 means nothing came.
int IODevice::fillReceiveBuffer(int max)
{
    std::lock_guard lock(m_readMutex);
    // A fully consumed buffer is reset first, so the cap test below sees the space that read()
    // freed.
    if (m_bufferOffset > 0 && m_bufferOffset == m_buffer.size()) {
        m_buffer.clear();
        m_bufferOffset = 0;
    }
    if (m_buffer.size() - m_bufferOffset >= kMaxBuffered) {
        // Nobody reads this device: drop what arrives instead of growing without bound.
        char sink[4096];
        int n = readRaw(sink, static_cast<int>(std::min<std::size_t>(sizeof(sink), static_cast<std::size_t>(max))));
        // The trace fires only while m_overflowReported is still false; dropped bytes are returned
        // as read but do not advance m_devicePosition.
        if (n > 0 && !m_overflowReported) {
            m_overflowReported = true;
            Trace("receive buffer full (%zu bytes unread): input dropped\n", kMaxBuffered);
        }
        return n;
    }
    // Compacts once more than 64 KiB of delivered bytes sit in front, e.g. offset 70,000 in a
    // 71,000-byte buffer leaves 1,000 bytes at offset 0; below that no data is moved.
    if (m_bufferOffset > 64 * 1024) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_bufferOffset));
        m_bufferOffset = 0;
    }
    int n;
    char chunk[4096];
    if (max <= static_cast<int>(sizeof(chunk))) {
        // Only what came is copied in (growing the buffer by max first would clear
        // max octets on every pass).
        n = readRaw(chunk, max);
        if (n > 0) m_buffer.insert(m_buffer.end(), chunk, chunk + n);
    } else {
        // Larger reads go straight into the grown buffer, which is then shrunk to the bytes that
        // came (none on 0 or -1).
        const std::size_t old = m_buffer.size();
        m_buffer.resize(old + static_cast<std::size_t>(max));
        n = readRaw(m_buffer.data() + old, max);
        m_buffer.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
    }
    if (n > 0) m_devicePosition += n;
    return n;
}

// Never blocks: it uses buffered bytes if there are any, else one readRaw; it loops again only in
// Text mode after removing CRs.
int IODevice::read(char* buffer, int n)
{
    if (!(m_openMode & ReadOnly) || n < 0 || (!buffer && n > 0)) return -1;
    if (n == 0) return 0;
    std::lock_guard lock(m_readMutex);
    int count = 0;
    // Bytes the reader has just taken in are delivered without asking the device
    // again (that would cost a system call that mostly finds nothing); what the
    // device holds beyond them is read at the next call.
    bool fromBuffer = false;
    for (;;) {
        const std::size_t buffered = m_buffer.size() - m_bufferOffset;
        if (buffered > 0) {
            fromBuffer = true;
            const std::size_t take = std::min<std::size_t>(buffered, static_cast<std::size_t>(n - count));
            std::memcpy(buffer + count, m_buffer.data() + m_bufferOffset, take);
            m_bufferOffset += take;
            count += static_cast<int>(take);
            if (m_bufferOffset == m_buffer.size()) {
                m_buffer.clear();
                m_bufferOffset = 0;
            }
        }
        // The device is asked only when no pass of this call found buffered bytes, so 3 buffered
        // bytes for n = 10 return 3.
        if (count < n && !fromBuffer) {
            int raw = readRaw(buffer + count, n - count);
            if (raw > 0) {
                m_devicePosition += raw;
                count += raw;
            }
        }
        // Example: n = 5 with "ab\r\ncd" buffered takes "ab\r\nc", drops the CR to 4 bytes, loops
        // and takes "d", returning "ab\ncd".
        if (m_openMode & Text) {
            // Drop every CR and read again for the bytes that went.
            char* end = std::remove(buffer, buffer + count, '\r');
            const int kept = static_cast<int>(end - buffer);
            const bool removed = kept < count;
            count = kept;
            if (removed && count < n) continue;
        }
        break;
    }
    // The position counts delivered bytes after CR removal; m_devicePosition counts the bytes
    // taken from the device.
    m_position += count;
    return count;
}

// Returns writeRaw's result unchanged, -1 included; only a positive count moves the position.
int IODevice::write(const char* data, int n)
{
    if (!(m_openMode & WriteOnly) || n < 0 || (!data && n > 0)) return -1;
    if (n == 0) return 0;
    int written = writeRaw(data, n);
    if (written > 0) {
        m_position += written;
        // On a non-stream device written bytes also pass over as many unread buffered bytes, e.g.
        // 5 written with 3 buffered skips all 3.
        if (!isStreamDevice()) {
            std::lock_guard lock(m_readMutex);
            const std::size_t skip =
                std::min<std::size_t>(static_cast<std::size_t>(written), m_buffer.size() - m_bufferOffset);
            m_bufferOffset += skip;
        }
    }
    return written;
}
