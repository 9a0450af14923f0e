// 3GPP TS 27.010 framing (basic and advanced option) and the responder side of
// the multiplexer: the card answers SABM/DISC, carries data on DLCIs 1..N as
// AT channels, and answers the control channel (DLCI 0) commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cardemu::mux {

// Control field values (P/F bit clear).
enum Control : std::uint8_t {
    kSABM = 0x2F,
    kUA = 0x63,
    kDM = 0x0F,
    kDISC = 0x43,
    kUIH = 0xEF,
    kUI = 0x03,
    kPF = 0x10,
};

// Control-channel message types (type octet with EA set and C/R clear; the
// command form has 0x02 added).
enum MessageType : std::uint8_t {
    kPN = 0x81,
    kCLD = 0xC1,
    kTEST = 0x21,
    kFCon = 0xA1,
    kFCoff = 0x61,
    kMSC = 0xE1,
    kNSC = 0x11,
    kRPN = 0x91,
    kRLS = 0x51,
    kSNC = 0xD1,
    kCommandBit = 0x02,
};

constexpr std::uint8_t kBasicFlag = 0xF9;
constexpr std::uint8_t kAdvancedFlag = 0x7E;
constexpr std::uint8_t kEscape = 0x7D;

// FCS as 27.010 defines it: 0xFF minus the reflected CRC-8 (x^8+x^2+x+1)
// started at 0xFF.
std::uint8_t fcs(std::string_view octets);
// True when the received FCS matches the octets (the CRC over both is 0xCF).
bool fcsValid(std::string_view octets, std::uint8_t received);

struct Frame {
    int dlci = 0;
    bool cr = false;
    std::uint8_t control = 0;  // without the P/F bit
    bool pf = false;
    std::string info;
};

// Encodes one frame. The address gets the C/R bit when cr is set; control is
// the control octet including the P/F bit when wanted.
std::string encodeBasic(int dlci, bool cr, std::uint8_t control, std::string_view info);
std::string encodeAdvanced(int dlci, bool cr, std::uint8_t control, std::string_view info);

// Splits a byte stream into frames. Garbage before a flag is skipped, a run
// of flags opens one frame, a frame with a wrong FCS or a length beyond the
// bound is dropped and the search goes on at the next octet, so a corrupt
// frame never swallows the valid frames behind it.
class BasicDecoder {
public:
    explicit BasicDecoder(std::size_t maxInfo = 32768) : maxInfo_(maxInfo) {}
    void feed(std::string_view bytes, std::vector<Frame>& out);
    std::size_t dropped() const { return dropped_; }
    std::size_t buffered() const { return buf_.size(); }
    void setMaxInfo(std::size_t n) { maxInfo_ = n; }
    void reset() { buf_.clear(); }

private:
    std::size_t maxInfo_;
    std::string buf_;
    std::size_t dropped_ = 0;
};

class AdvancedDecoder {
public:
    explicit AdvancedDecoder(std::size_t maxInfo = 32768) : maxInfo_(maxInfo) {}
    void feed(std::string_view bytes, std::vector<Frame>& out);
    std::size_t dropped() const { return dropped_; }
    void setMaxInfo(std::size_t n) { maxInfo_ = n; }
    void reset() { buf_.clear(); }

private:
    std::size_t maxInfo_;
    std::string buf_;
    std::size_t dropped_ = 0;
};

// One message of the control channel.
struct Message {
    std::uint8_t type = 0;  // type octet with EA; C/R as received
    bool command = false;
    std::string value;
};
// Parses the messages of one DLCI 0 information field; false when it is
// malformed (lengths past the end); the messages read so far are kept.
bool parseMessages(std::string_view info, std::vector<Message>& out);
std::string encodeMessage(std::uint8_t typeOctet, std::string_view value);

// The card's side of the multiplexer.
class Responder {
public:
    struct Events {
        std::function<void(const std::string& bytes)> write;
        std::function<void(int dlci)> opened;
        std::function<void(int dlci)> closed;
        std::function<void(int dlci, const std::string& data)> data;
        std::function<void()> closedDown;                   // close-down or DISC on DLCI 0: back to AT commands
        std::function<void(const std::string& what)> note;  // one line per frame event, for the history
    };

    Responder(Events events, bool advanced, int frameSize, int maxDlci = 4);

    void feed(std::string_view bytes);
    // After a close-down: the bytes that followed the frame that ended the
    // multiplexer (they belong to AT command mode again).
    std::string takeLeftover() { return std::move(leftover_); }
    // Sends data on an open DLCI, cut into UIH frames of at most the frame size.
    void send(int dlci, std::string_view data);
    bool isOpen(int dlci) const { return open_.count(dlci) != 0; }
    bool started() const { return started_; }
    bool advanced() const { return advanced_; }
    int frameSize() const { return frameSize_; }
    std::size_t droppedFrames() const { return basic_.dropped() + adv_.dropped(); }
    // V.24 octet last received in an MSC for the DLCI (0 when none).
    std::uint8_t remoteSignals(int dlci) const;

private:
    void handle(const Frame& f);
    void handleControl(const std::string& info);
    void reply(int dlci, bool response, std::uint8_t control, std::string_view info = {});
    void closeAll();

    Events ev_;
    bool advanced_;
    int frameSize_;
    int maxDlci_;
    bool started_ = false;
    bool ended_ = false;
    std::set<int> open_;
    std::string leftover_;
    std::uint8_t signals_[64] = {};
    BasicDecoder basic_;
    AdvancedDecoder adv_;
};

}  // namespace cardemu::mux
