// 3GPP TS 27.010 framing: frame check sequence, encoder and a bounded
// stream decoder for the basic and advanced options.  Pure code: no I/O,
// no threads; the multiplexer feeds it what its device delivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace Gsm0710 {

constexpr std::uint8_t kBasicFlag = 0xF9;
constexpr std::uint8_t kAdvancedFlag = 0x7E;
constexpr std::uint8_t kAdvancedEscape = 0x7D;
constexpr std::uint8_t kAdvancedEscapeXor = 0x20;

// Control octets without the P/F bit.
constexpr std::uint8_t kSABM = 0x2F;
constexpr std::uint8_t kUA = 0x63;
constexpr std::uint8_t kDM = 0x0F;
constexpr std::uint8_t kDISC = 0x43;
constexpr std::uint8_t kUIH = 0xEF;
constexpr std::uint8_t kUI = 0x03;
constexpr std::uint8_t kPollFinal = 0x10;

// Control octets as this side sends them.
constexpr std::uint8_t kSendSABM = kSABM | kPollFinal;  // 0x3F
constexpr std::uint8_t kSendDISC = kDISC | kPollFinal;  // 0x53
constexpr std::uint8_t kSendUIH = kUIH;                 // 0xEF

// DLCI 0 control message types (command form: EA and C/R set).
constexpr std::uint8_t kMsgCloseDown = 0xC3;
// The card's test command (answered with 0x41) and the test command as
// 27.010 numbers it (0x23, answered with 0x21); both are echoed.
constexpr std::uint8_t kMsgTestCommand = 0x43;
constexpr std::uint8_t kMsgTestResponse = 0x41;
constexpr std::uint8_t kMsgTest27010Command = 0x23;
constexpr std::uint8_t kMsgTest27010Response = 0x21;
constexpr std::uint8_t kMsgModemStatusCommand = 0xE3;
constexpr std::uint8_t kMsgModemStatusResponse = 0xE1;

// V.24 signal bits of a modem status octet.
constexpr std::uint8_t kV24EA = 0x01;
constexpr std::uint8_t kV24RTC = 0x04;
constexpr std::uint8_t kV24RTR = 0x08;
constexpr std::uint8_t kV24DV = 0x80;

constexpr std::size_t kDefaultReceiveBuffer = 4096;
constexpr int kMaxDlci = 63;

// CRC-8 of 27.010 (reflected x^8+x^2+x+1), started at `init`.
std::uint8_t crc8(const std::uint8_t* data, std::size_t length, std::uint8_t init = 0xFF);
// The FCS octet: 0xFF minus the CRC over the given octets.
std::uint8_t fcs(const std::uint8_t* data, std::size_t length);
// True when `fcsOctet` is the FCS of the given octets.
bool fcsMatches(const std::uint8_t* data, std::size_t length, std::uint8_t fcsOctet);

// Address octet of an outgoing frame: DLCI x 4 + 3 (EA and C/R set).
constexpr std::uint8_t addressOctet(int dlci) { return static_cast<std::uint8_t>(((dlci & 0x3F) << 2) | 0x03); }

// One whole frame, ready to be written in one device write.
std::vector<std::uint8_t> encodeBasic(int dlci, std::uint8_t control, const std::uint8_t* info, std::size_t length);
std::vector<std::uint8_t> encodeAdvanced(int dlci, std::uint8_t control, const std::uint8_t* info, std::size_t length);
std::vector<std::uint8_t> encode(bool advanced, int dlci, std::uint8_t control, const std::uint8_t* info,
                                 std::size_t length);

// A control message carried in a UIH frame on DLCI 0: type, length octet
// (length x 2 + 1), value.  Values longer than 127 octets are cut.
std::vector<std::uint8_t> controlMessage(std::uint8_t type, const std::uint8_t* value, std::size_t length);

// A decoded frame.  `info` points into the decoder and is valid only during
// the sink call that receives it.
struct Frame {
    int dlci = 0;
    std::uint8_t address = 0;
    std::uint8_t control = 0;  // without the P/F bit
    bool pollFinal = false;
    std::span<const std::uint8_t> info;
};

// Receives each frame; returning false stops decoding and empties the buffer.
using FrameSink = std::function<bool(const Frame&)>;

// Stream decoder with a fixed receive buffer.  Bytes are added with
// `append` (or written into `freeSpace` and `commit`ted), then `decode`
// hands out every complete frame and keeps the rest for the next call.
//
// Robustness rules:
//  - a frame is read only up to its own length; a frame whose length
//    cannot fit in the buffer is treated as a false start and the scan
//    resumes at the next flag, so a corrupt length never swallows the
//    frames behind it;
//  - a frame is accepted when its FCS matches and the octet after the FCS
//    is a flag or has not arrived yet; otherwise it is dropped and the scan
//    resumes right after its opening flag, so the frames inside a falsely
//    claimed span still come through;
//  - a UI frame is accepted with the FCS over the header (as for UIH) or
//    over header and information (as 27.010 defines it for UI);
//  - with a largest information size set (the negotiated N1), a header
//    that declares more is a false start: the scan resumes at once;
//  - while a frame waits for the rest of its span, a complete frame with a
//    good FCS that starts at a later flag of what has arrived shows that
//    the waiting header was garbage: the scan resumes at that flag.  So a
//    stray octet never holds back the frames behind it.
class FrameDecoder {
public:
    explicit FrameDecoder(bool advanced = false, std::size_t capacity = kDefaultReceiveBuffer);

    bool advanced() const { return advanced_; }
    std::size_t capacity() const { return buffer_.size(); }
    std::size_t buffered() const { return fill_; }
    std::size_t freeBytes() const { return buffer_.size() - fill_; }

    // The largest information field a received frame may declare (N1);
    // 0 (the default) allows whatever fits the buffer.
    void setMaxInfoLength(std::size_t n1) { maxInfo_ = n1; }
    std::size_t maxInfoLength() const { return maxInfo_; }

    // Writable tail of the buffer; call `commit` with what was written.
    std::span<std::uint8_t> freeSpace();
    void commit(std::size_t count);
    // Copies as much as fits; returns the count copied.
    std::size_t append(const std::uint8_t* data, std::size_t length);

    // Hands out the complete frames; returns false when the sink asked to stop.
    bool decode(const FrameSink& sink);

    void clear() { fill_ = 0; }

    struct Stats {
        std::uint64_t frames = 0;         // handed to the sink
        std::uint64_t badFcs = 0;         // dropped for a wrong FCS or a broken escape
        std::uint64_t falseStarts = 0;    // opening flags given up (impossible length, no room)
        std::uint64_t skippedOctets = 0;  // octets outside any frame
    };
    const Stats& stats() const { return stats_; }

private:
    enum class Step { Frame, Dropped, NeedMore, FalseStart };
    bool decodeBasic(const FrameSink& sink, std::size_t& pos);
    bool decodeAdvanced(const FrameSink& sink, std::size_t& pos);
    // True when a whole basic frame with a good FCS starts at the flag at `at`.
    bool completeBasicFrameAt(std::size_t at) const;
    // A later flag (after `from`) where a complete frame starts, or 0.
    std::size_t nextCompleteBasicFrame(std::size_t from) const;

    bool advanced_;
    std::size_t maxInfo_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t fill_ = 0;
    std::vector<std::uint8_t> scratch_;
    Stats stats_;
};

// Hex conversion for traces and tests: "F9 07 3F" <-> bytes.  `fromHex`
// ignores blanks and returns false on any other non-hex character.
std::string toHex(const std::uint8_t* data, std::size_t length);
bool fromHex(const std::string& text, std::vector<std::uint8_t>& out);

}  // namespace Gsm0710
