/*
 * Runs a 27.010 multiplexer over one SerialIODevice and exposes each DLCI as a
 * Gsm0710MultiplexerChannel used like a serial port. Channel writes become UIH frames sent under
 * one write lock. Device input goes through the FrameDecoder, and dispatch() queues each frame's
 * information in its channel or answers control messages on DLCI 0. As initiator it sends SABM on
 * DLCI 0 at start, SABM per opened channel and close-down on destruction; as responder
 * (Gsm0710MultiplexerServer) it follows the peer's SABM, DISC and close-down. A shared gate
 * serialises reading passes and lets the destructor stop them.
 */
#include "Gsm0710Multiplexer.h"

#include "Trace.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

using namespace Gsm0710;

// ---------------------------------------------------------------------------
// Gsm0710MultiplexerChannel

Gsm0710MultiplexerChannel::Gsm0710MultiplexerChannel(Gsm0710Multiplexer* mux, int dlci) : m_mux(mux), m_dlci(dlci) {}

// DISC only follows this channel's own SABM, so responder-side channels close silently.
Gsm0710MultiplexerChannel::~Gsm0710MultiplexerChannel()
{
    if (m_openingSent && m_mux) m_mux->sendFrame(m_dlci, kSendDISC);
}

bool Gsm0710MultiplexerChannel::open(int mode)
{
    // Read and write bits only: the channel is buffered.
    IODevice::open(mode & ReadWrite);
    // exchange() sends the SABM once however often the channel is reopened.
    if (m_mux && !m_mux->isResponder() && !m_openingSent.exchange(true)) m_mux->sendFrame(m_dlci, kSendSABM);
    return true;
}

// Lock order: the base's read lock (held around readRaw) before the pending
// lock; so the base is never called with the pending lock held.
void Gsm0710MultiplexerChannel::close()
{
    IODevice::close();
    {
        std::lock_guard lock(m_pendingMutex);
        m_pending.clear();
    }
    m_pendingArrived.notify_all();
}

long long Gsm0710MultiplexerChannel::pendingBytes() const
{
    // The base's count is taken before the pending lock, keeping the lock order described above
    // close().
    const long long buffered = bufferedBytes();
    std::lock_guard lock(m_pendingMutex);
    return static_cast<long long>(m_pending.size()) + buffered;
}

bool Gsm0710MultiplexerChannel::waitReadable(int ms)
{
    std::unique_lock lock(m_pendingMutex);
    auto ready = [&] { return !m_pending.empty() || !isOpen(); };
    if (ms < 0)
        m_pendingArrived.wait(lock, ready);
    else
        m_pendingArrived.wait_for(lock, std::chrono::milliseconds(ms), ready);
    // A negative ms waits without limit. A close or a time-out gives false. Bytes already in the
    // base's buffer are not counted.
    return !m_pending.empty();
}

int Gsm0710MultiplexerChannel::rate() const { return m_mux && m_mux->device() ? m_mux->device()->rate() : 115200; }

// The full local V.24 octet goes out in an MSC on DLCI 0 with this channel's address, even when
// the bit did not change.
void Gsm0710MultiplexerChannel::changeLocal(std::uint8_t bit, bool on)
{
    std::uint8_t value = m_local;
    value = on ? static_cast<std::uint8_t>(value | bit) : static_cast<std::uint8_t>(value & ~bit);
    m_local = value;
    if (!m_mux) return;
    const std::uint8_t msc[2] = {addressOctet(m_dlci), value};
    m_mux->sendControl(kMsgModemStatusCommand, msc, sizeof msc);
}

void Gsm0710MultiplexerChannel::setDtr(bool on) { changeLocal(kV24RTC, on); }

void Gsm0710MultiplexerChannel::setRts(bool on) { changeLocal(kV24RTR, on); }

bool Gsm0710MultiplexerChannel::setCarrier(bool on)
{
    changeLocal(kV24DV, on);
    return true;
}

void Gsm0710MultiplexerChannel::discardInput()
{
    clearReceiveBuffer();
    std::lock_guard lock(m_pendingMutex);
    m_pending.clear();
}

bool Gsm0710MultiplexerChannel::isValid() const
{
    return isOpen() && m_mux && m_mux->device() && m_mux->device()->isValid();
}

bool Gsm0710MultiplexerChannel::hungUp() const
{
    return isOpen() && m_mux && m_mux->device() && m_mux->device()->hungUp();
}

std::unique_ptr<ReaderTimer> Gsm0710MultiplexerChannel::createReaderTimer(std::function<void()> onExpiry)
{
    SerialIODevice* device = m_mux ? m_mux->device() : nullptr;
    return device ? device->createReaderTimer(std::move(onExpiry)) : nullptr;
}

// Never waits: 0 means nothing is queued.
int Gsm0710MultiplexerChannel::readRaw(char* buffer, int max)
{
    if (max <= 0 || !buffer) return 0;
    std::lock_guard lock(m_pendingMutex);
    const std::size_t n = std::min(static_cast<std::size_t>(max), m_pending.size());
    if (n == 0) return 0;
    std::memcpy(buffer, m_pending.data(), n);
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

// E.g. 100 octets with frame size 31 go as 31, 31, 31 and 7. After a failed frame the octets
// already sent are returned, or -1 if none; a zero length returns 0.
int Gsm0710MultiplexerChannel::writeRaw(const char* data, int length)
{
    if (!m_mux || length < 0) return -1;
    m_mux->recordWrite(m_dlci, data, length);
    const int frameSize = m_mux->frameSize();
    int sent = 0;
    while (sent < length) {
        const int piece = std::min(frameSize, length - sent);
        if (!m_mux->sendFrame(m_dlci, kSendUIH, reinterpret_cast<const std::uint8_t*>(data) + sent,
                              static_cast<std::size_t>(piece)))
            return sent > 0 ? sent : -1;
        sent += piece;
    }
    return sent;
}

bool Gsm0710MultiplexerChannel::deliver(const std::uint8_t* data, std::size_t length)
{
    {
        std::lock_guard lock(m_pendingMutex);
        if (!isOpen()) return false;
        // A frame that would pass kMaxPending is dropped whole; the trace appears once per run of
        // drops, re-armed by the next accepted frame. False keeps dispatch from raising readyRead.
        if (m_pending.size() + length > kMaxPending) {
            if (!m_overflowReported)
                Trace("27.010: DLCI %d: nobody reads the channel; received data is dropped\n", m_dlci);
            m_overflowReported = true;
            return false;
        }
        m_overflowReported = false;
        m_pending.insert(m_pending.end(), data, data + length);
    }
    m_pendingArrived.notify_all();
    return true;
}

// The atomic exchange yields the previous state, so each handler fires only for a bit that changed
// and repeated identical MSCs raise nothing.
void Gsm0710MultiplexerChannel::setRemoteSignals(std::uint8_t v24)
{
    const std::uint8_t now = static_cast<std::uint8_t>(v24 & (kV24RTC | kV24RTR | kV24DV));
    const std::uint8_t before = m_remote.exchange(now);
    const std::uint8_t changed = static_cast<std::uint8_t>(before ^ now);
    if (changed & kV24RTC) dsrChanged((now & kV24RTC) != 0);
    if (changed & kV24DV) carrierChanged((now & kV24DV) != 0);
    if (changed & kV24RTR) ctsChanged((now & kV24RTR) != 0);
}

// ---------------------------------------------------------------------------
// Gsm0710Multiplexer

namespace {

// E.g. 0 takes the default and 50000 becomes 32767, the most a basic-option length holds.
int sanitizeFrameSize(int frameSize)
{
    if (frameSize <= 0) return Gsm0710Multiplexer::kDefaultFrameSize;
    return std::min(frameSize, 0x7FFF);
}

}  // namespace

Gsm0710Multiplexer::Gsm0710Multiplexer(std::unique_ptr<SerialIODevice> device, int frameSize, bool advanced)
    : Gsm0710Multiplexer(std::move(device), frameSize, advanced, false)
{}

Gsm0710Multiplexer::Gsm0710Multiplexer(std::unique_ptr<SerialIODevice> device, int frameSize, bool advanced,
                                       bool responder)
    : m_device(std::move(device)),
      m_frameSize(sanitizeFrameSize(frameSize)),
      m_advanced(advanced),
      m_responder(responder),
      m_decoder(advanced)
{
    // Frames longer than the negotiated size are garbage: resynchronise.
    m_decoder.setMaxInfoLength(static_cast<std::size_t>(m_frameSize));
    // Runs last, with the responder flag already set by the constructor the server uses, so it
    // knows whether to send the SABM.
    start();
}

void Gsm0710Multiplexer::recordWrite(int dlci, const char* data, int length)
{
    // The whole write of a channel (an AT command with its arguments) is
    // recorded before it is cut into frames: a secret that spans two frames,
    // with another channel's frame between them, is still masked whole.
    if (length <= 0) return;
    if (SerialIODevice* device = m_device.get())
        device->logTraffic(data, static_cast<std::size_t>(length), IODevice::Sent);
    if (kovra::trace::enabled())
        TraceOutput("DLCI " + std::to_string(dlci) + " " + std::string(data, static_cast<std::size_t>(length)) + "\n");
}

void Gsm0710Multiplexer::start()
{
    if (!m_device) return;
    // The device's own records would show frames, each masked on its own.
    m_device->setRecordWrites(false);
    // The pass holds the gate lock and records its thread, so the destructor can wait for it or
    // see that it runs inside it; once stopped, late signals do nothing.
    m_readyRead = m_device->readyRead.connect([this, gate = m_gate] {
        std::lock_guard lock(gate->mutex);
        if (gate->stopped) return;
        gate->thread = std::this_thread::get_id();
        readLocked();
        if (!gate->stopped && m_device && m_device->hungUp()) tellHangUpLocked();
        gate->thread = std::thread::id();
    });
    // Only the initiator opens DLCI 0; a responder waits for the peer.
    if (!m_responder) sendFrame(0, kSendSABM);
    // Octets that arrived before the handler was connected are decoded now.
    if (m_device->pendingBytes() > 0) readFromDevice();
}

Gsm0710Multiplexer::~Gsm0710Multiplexer()
{
    // Stop the frame reader: wait for a running pass to end, unless this is
    // that pass (the multiplexer deleted from one of its own handlers).
    if (m_gate->thread.load() == std::this_thread::get_id()) {
        m_gate->stopped = true;
    } else {
        std::lock_guard lock(m_gate->mutex);
        m_gate->stopped = true;
    }
    m_readyRead.disconnect();
    // Channels go before the device so their DISC frames can still be written.
    deleteAllChannels();
    if (!m_responder && m_device) {
        // Close-down with an empty value: 0x01 is the length octet 0 * 2 + 1.
        const std::uint8_t closeDown[] = {kMsgCloseDown, 0x01};
        sendFrame(0, kSendUIH, closeDown, sizeof closeDown);
    }
    std::unique_ptr<SerialIODevice> device;
    {
        // Moving the device out under the write lock makes a racing sendFrame find no device, and
        // the device is destroyed after the lock is released.
        std::lock_guard lock(m_writeMutex);
        device = std::move(m_device);
    }
    device.reset();
}

// "datasetup" shares DLCI 3 with "data", and every "aux" name shares DLCI 4. Other names give -1,
// and channelFor then returns none.
int Gsm0710Multiplexer::dlciForName(const std::string& name) const
{
    if (name == "primary") return 1;
    if (name == "secondary") return 2;
    if (name == "data" || name == "datasetup") return 3;
    if (name.rfind("aux", 0) == 0) return 4;
    return -1;
}

SerialIODevice* Gsm0710Multiplexer::channelFor(const std::string& name)
{
    const int dlci = dlciForName(name);
    if (dlci <= 0 || dlci > kMaxDlci) return nullptr;
    return findOrCreate(dlci);
}

// Does not create; the pointer outlives the lock, so it holds only until takeChannel or
// deleteAllChannels removes that channel.
Gsm0710MultiplexerChannel* Gsm0710Multiplexer::channel(int dlci) const
{
    std::lock_guard lock(m_channelMutex);
    const auto it = m_channels.find(dlci);
    return it == m_channels.end() ? nullptr : it->second.get();
}

Gsm0710MultiplexerChannel* Gsm0710Multiplexer::findOrCreate(int dlci)
{
    std::lock_guard lock(m_channelMutex);
    auto& slot = m_channels[dlci];
    if (!slot) slot = std::make_unique<Gsm0710MultiplexerChannel>(this, dlci);
    return slot.get();
}

std::unique_ptr<Gsm0710MultiplexerChannel> Gsm0710Multiplexer::takeChannel(int dlci)
{
    std::lock_guard lock(m_channelMutex);
    const auto it = m_channels.find(dlci);
    if (it == m_channels.end()) return nullptr;
    auto channel = std::move(it->second);
    m_channels.erase(it);
    return channel;
}

void Gsm0710Multiplexer::deleteAllChannels()
{
    std::map<int, std::unique_ptr<Gsm0710MultiplexerChannel>> channels;
    {
        std::lock_guard lock(m_channelMutex);
        channels.swap(m_channels);
    }
    // Destroyed outside the lock because each destructor may call sendFrame.
    channels.clear();  // each sends DISC when it sent SABM
}

bool Gsm0710Multiplexer::sendFrame(int dlci, std::uint8_t control, const std::uint8_t* info, std::size_t length)
{
    const std::vector<std::uint8_t> frame = encode(m_advanced, dlci, control, info, length);
    // Only the write is serialised, so frames of different channels never interleave; a short
    // write counts as failure.
    std::lock_guard lock(m_writeMutex);
    if (!m_device) {
        Trace("27.010: no device for a frame on DLCI %d\n", dlci);
        return false;
    }
    const int written = m_device->write(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()));
    if (written != static_cast<int>(frame.size())) {
        Trace("27.010: the device took %d of %zu octets of a frame on DLCI %d\n", written, frame.size(), dlci);
        return false;
    }
    return true;
}

bool Gsm0710Multiplexer::sendControl(std::uint8_t type, const std::uint8_t* value, std::size_t length)
{
    const std::vector<std::uint8_t> message = controlMessage(type, value, length);
    return sendFrame(0, kSendUIH, message.data(), message.size());
}

void Gsm0710Multiplexer::readFromDevice()
{
    std::lock_guard lock(m_gate->mutex);
    if (m_gate->stopped) return;
    m_gate->thread = std::this_thread::get_id();
    readLocked();
    m_gate->thread = std::thread::id();
}

void Gsm0710Multiplexer::tellHangUpLocked()
{
    // The port hung up, and every channel with it: each channel's reader hears it as
    // a ready-read that finds nothing.
    std::vector<Gsm0710MultiplexerChannel*> open;
    {
        std::lock_guard lock(m_channelMutex);
        for (const auto& [dlci, ch] : m_channels)
            if (ch && ch->isOpen()) open.push_back(ch.get());
    }
    // Raised outside the channel lock, so handlers may look up channels.
    for (Gsm0710MultiplexerChannel* ch : open) ch->readyRead();
}

// Reads at most what the device holds and the decoder has room for, repeating until the device is
// empty.
void Gsm0710Multiplexer::readLocked()
{
    for (;;) {
        if (m_gate->stopped || !m_device) break;
        // Only what the device holds: a read never waits for more.
        const long long pending = m_device->pendingBytes();
        if (pending <= 0) break;
        std::span<std::uint8_t> space = m_decoder.freeSpace();
        if (space.empty()) break;  // cannot happen: decoding always leaves room
        const int want = static_cast<int>(std::min<long long>(pending, static_cast<long long>(space.size())));
        const int n = m_device->read(reinterpret_cast<char*>(space.data()), want);
        if (n <= 0) break;
        m_decoder.commit(static_cast<std::size_t>(n));
        if (!m_decoder.decode([this](const Frame& frame) { return dispatch(frame); }))
            break;  // close-down in responder mode
    }
}

// Decodes caller-supplied octets under the same gate protocol. append() may take part; each decode
// frees room for the next part, and after a close-down stop the rest is dropped.
void Gsm0710Multiplexer::receive(const std::uint8_t* data, std::size_t length)
{
    std::lock_guard lock(m_gate->mutex);
    if (m_gate->stopped) return;
    m_gate->thread = std::this_thread::get_id();
    while (length > 0 && !m_gate->stopped) {
        const std::size_t taken = m_decoder.append(data, length);
        data += taken;
        length -= taken;
        if (!m_decoder.decode([this](const Frame& frame) { return dispatch(frame); })) break;
    }
    m_gate->thread = std::thread::id();
}

// Returns false only when a control message ends decoding; unknown DLCIs and other frame types are
// ignored.
bool Gsm0710Multiplexer::dispatch(const Frame& frame)
{
    switch (frame.control) {
    case kUI:
    case kUIH:
        if (frame.dlci != 0) {
            Gsm0710MultiplexerChannel* ch = channel(frame.dlci);
            // An empty UIH raises no readyRead, so it is not mistaken for the empty ready-read
            // that signals a hang-up.
            if (ch && ch->deliver(frame.info.data(), frame.info.size()) && !frame.info.empty()) ch->readyRead();
            return true;
        }
        if (frame.info.size() >= 2) return handleControl(frame.info.data(), frame.info.size());
        return true;
    case kSABM:
        if (m_responder && frame.dlci != 0) findOrCreate(frame.dlci)->open(IODevice::ReadWrite);
        return true;
    case kDISC:
        if (m_responder && frame.dlci != 0) takeChannel(frame.dlci).reset();
        return true;
    default: return true;
    }
}

bool Gsm0710Multiplexer::handleControl(const std::uint8_t* info, std::size_t length)
{
    const std::uint8_t type = info[0];
    // The value is what the length octet says, but never more than arrived.
    const std::size_t valueLength = std::min<std::size_t>(info[1] >> 1, length - 2);
    const std::uint8_t* value = info + 2;

    switch (type) {
    case kMsgModemStatusCommand: {
        if (valueLength >= 2) {
            // The DLCI octet is DLCI << 2 with EA (and C/R) bits.
            const int dlci = value[0] >> 2;
            if (dlci != 0)
                if (Gsm0710MultiplexerChannel* ch = channel(dlci)) ch->setRemoteSignals(value[1]);
        }
        // Every MSC is echoed, at most 31 value octets, even when it names no known channel.
        sendControl(kMsgModemStatusResponse, value, std::min<std::size_t>(valueLength, 31));
        return true;
    }
    case kMsgTestCommand: sendControl(kMsgTestResponse, value, valueLength); return true;
    case kMsgTest27010Command: sendControl(kMsgTest27010Response, value, valueLength); return true;
    case kMsgCloseDown:
        // False makes decode() empty its buffer and end the pass; an initiator ignores close-down.
        if (m_responder) {
            deleteAllChannels();
            return false;
        }
        return true;
    default: return true;
    }
}

// Unlisted rates get the code for 115200; e.g. advanced, 115200 and 127 give "AT+CMUX=1,0,5,127".
std::string Gsm0710Multiplexer::cmuxCommand(bool advanced, int rate, int frameSize)
{
    int code;
    switch (rate) {
    case 9600: code = 1; break;
    case 19200: code = 2; break;
    case 38400: code = 3; break;
    case 57600: code = 4; break;
    case 115200: code = 5; break;
    case 230400: code = 6; break;
    default: code = 5; break;
    }
    return std::string("AT+CMUX=") + (advanced ? "1,0," : "0,0,") + std::to_string(code) + "," +
           std::to_string(frameSize);
}

// OK or the interpreter-ready line means success. ERROR, +CME ERROR, a failed write or timeoutMs
// of silence means failure. Lines are cut at 1024 characters.
bool Gsm0710Multiplexer::requestMultiplexerMode(SerialIODevice& device, bool advanced, int frameSize, int timeoutMs)
{
    const std::string command = cmuxCommand(advanced, device.rate(), frameSize) + "\r";
    if (device.write(command.data(), static_cast<int>(command.size())) != static_cast<int>(command.size()))
        return false;
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    constexpr std::size_t kMaxLine = 1024;
    while (Clock::now() < deadline) {
        const long long pending = device.pendingBytes();
        if (pending <= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const int wait = static_cast<int>(std::min<long long>(left.count(), 20));
            if (wait <= 0) break;
            // Polls in steps of at most 20 ms, sleeping briefly when waitReadable returns false.
            if (!device.waitReadable(wait)) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
            continue;
        }
        char c;
        if (device.read(&c, 1) != 1) continue;
        if (c != '\n' && c != '\r') {
            if (line.size() < kMaxLine) line += c;
            continue;
        }
        if (line.empty()) continue;
        if (line == "OK" || line == "AT-command Interpreter ready") return true;
        if (line == "ERROR" || line.rfind("+CME ERROR:", 0) == 0) return false;
        // Echo or another line: each line gives the card a new time-out.
        line.clear();
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Gsm0710MultiplexerServer

Gsm0710MultiplexerServer::Gsm0710MultiplexerServer(std::unique_ptr<SerialIODevice> device, int frameSize, bool advanced)
    : Gsm0710Multiplexer(std::move(device), frameSize, advanced, true)
{}

Gsm0710MultiplexerServer::~Gsm0710MultiplexerServer() = default;
