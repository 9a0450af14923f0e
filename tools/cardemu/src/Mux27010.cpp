/*
 * Implements 27.010 framing and the card's side of the multiplexer. Frames get their FCS from a
 * CRC table built on first use. They are encoded and decoded in either the basic option (length
 * field, 0xF9 flags) or the advanced option (escaped body, 0x7E flags). Responder::feed passes
 * host bytes to the decoder chosen at construction, handle dispatches each frame by its control
 * field, and reply encodes the answer and hands it to Events::write. The open DLCIs, the started
 * and ended flags and the last V.24 octet per DLCI are shared state. Once a close-down sets
 * ended_, further bytes are kept as leftover instead of being decoded.
 */
#include "Mux27010.h"

#include <array>
#include <cstdio>

namespace cardemu::mux {

namespace {

// The function-local static is built once, on the first call, and each entry holds the CRC of one
// octet shifted out least significant bit first.
const std::array<std::uint8_t, 256>& crcTable()
{
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            std::uint8_t crc = static_cast<std::uint8_t>(i);
            for (int b = 0; b < 8; ++b)
                crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0xE0) : static_cast<std::uint8_t>(crc >> 1);
            t[i] = crc;
        }
        return t;
    }();
    return table;
}

// Folds each octet into the running register with one table lookup; the result is the raw
// register, not yet complemented into an FCS.
std::uint8_t crcRun(std::string_view octets, std::uint8_t crc = 0xFF)
{
    const auto& t = crcTable();
    for (char c : octets) crc = t[crc ^ static_cast<std::uint8_t>(c)];
    return crc;
}

std::uint8_t u8(char c) { return static_cast<std::uint8_t>(c); }

}  // namespace

// For an 8-bit value, 0xFF minus the CRC equals its bitwise complement.
std::uint8_t fcs(std::string_view octets) { return static_cast<std::uint8_t>(0xFF - crcRun(octets)); }

bool fcsValid(std::string_view octets, std::uint8_t received)
{
    const auto& t = crcTable();
    // Running the table once more over the received FCS continues the CRC past it; a matching FCS
    // always leaves the constant 0xCF.
    return t[crcRun(octets) ^ received] == 0xCF;
}

static std::uint8_t address(int dlci, bool cr)
{
    // The DLCI is masked to six bits and placed in bits 2..7, C/R goes in bit 1, and EA (bit 0) is
    // always set because this is the only address octet.
    return static_cast<std::uint8_t>(((dlci & 0x3F) << 2) | (cr ? 0x02 : 0) | 0x01);
}

std::string encodeBasic(int dlci, bool cr, std::uint8_t control, std::string_view info)
{
    std::string header;
    header.push_back(static_cast<char>(address(dlci, cr)));
    header.push_back(static_cast<char>(control));
    // The length octet carries EA in bit 0, so a length under 128 fits in one octet, e.g. 5
    // becomes 0x0B.
    if (info.size() < 128) {
        header.push_back(static_cast<char>((info.size() << 1) | 1));
    } else {
        // With two octets, the first holds the low 7 bits with EA clear and the second holds the
        // rest, e.g. 300 gives 0x58 then 0x02.
        header.push_back(static_cast<char>((info.size() << 1) & 0xFE));
        header.push_back(static_cast<char>(info.size() >> 7));
    }
    // For UI frames the FCS covers the info field too; for every other type it covers only the
    // address, control and length octets.
    bool ui = (control & ~kPF) == kUI;
    std::uint8_t check = ui ? fcs(header + std::string(info)) : fcs(header);
    std::string out;
    out.reserve(header.size() + info.size() + 3);
    out.push_back(static_cast<char>(kBasicFlag));
    out += header;
    out.append(info.data(), info.size());
    out.push_back(static_cast<char>(check));
    out.push_back(static_cast<char>(kBasicFlag));
    return out;
}

// The advanced option has no length field, so each flag or escape octet from the address through
// the FCS becomes escape plus the octet XOR 0x20 (0x7E becomes 7D 5E). The FCS is computed over
// the unescaped octets.
std::string encodeAdvanced(int dlci, bool cr, std::uint8_t control, std::string_view info)
{
    std::string body;
    body.push_back(static_cast<char>(address(dlci, cr)));
    body.push_back(static_cast<char>(control));
    bool ui = (control & ~kPF) == kUI;
    std::uint8_t check = ui ? fcs(body + std::string(info)) : fcs(body);
    body.append(info.data(), info.size());
    body.push_back(static_cast<char>(check));
    std::string out;
    out.push_back(static_cast<char>(kAdvancedFlag));
    for (char c : body) {
        std::uint8_t b = u8(c);
        if (b == kAdvancedFlag || b == kEscape) {
            out.push_back(static_cast<char>(kEscape));
            out.push_back(static_cast<char>(b ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    out.push_back(static_cast<char>(kAdvancedFlag));
    return out;
}

// A complete frame with a valid FCS and its closing flag at pos (a flag)?
static bool completeFrameAt(const std::string& buf, std::size_t pos, std::size_t maxInfo)
{
    // At least flag, address, control and one length octet are needed, and the address EA bit must
    // be set.
    if (buf.size() < pos + 4 || !(u8(buf[pos + 1]) & 0x01)) return false;
    std::size_t hdr = 3;
    std::size_t len = u8(buf[pos + 3]) >> 1;
    if (!(u8(buf[pos + 3]) & 0x01)) {
        if (buf.size() < pos + 5) return false;
        len |= static_cast<std::size_t>(u8(buf[pos + 4])) << 7;
        hdr = 4;
    }
    if (len > maxInfo) return false;
    std::size_t fcsPos = pos + 1 + hdr + len;
    // The closing flag must sit right after the FCS, or this flag does not open a frame.
    if (buf.size() < fcsPos + 2 || u8(buf[fcsPos + 1]) != kBasicFlag) return false;
    bool ui = (u8(buf[pos + 2]) & ~kPF) == kUI;
    return fcsValid(std::string_view(buf.data() + pos + 1, ui ? hdr + len : hdr), u8(buf[fcsPos]));
}

// Each pass either emits a frame, removes at least one buffered octet, or returns to wait for
// more, so the loop always ends.
void BasicDecoder::feed(std::string_view bytes, std::vector<Frame>& out)
{
    buf_.append(bytes.data(), bytes.size());
    for (;;) {
        // Without any flag, no buffered octet can start a frame, so the whole buffer is dropped.
        std::size_t start = buf_.find(static_cast<char>(kBasicFlag));
        if (start == std::string::npos) {
            buf_.clear();
            return;
        }
        while (start + 1 < buf_.size() && u8(buf_[start + 1]) == kBasicFlag) ++start;
        if (start > 0) buf_.erase(0, start);
        // buf_[0] is the opening flag.
        if (buf_.size() < 4) return;
        std::uint8_t addr = u8(buf_[1]);
        // An address with EA clear is not accepted as a frame start, so only this flag is dropped
        // and the search resumes.
        if (!(addr & 0x01)) {
            buf_.erase(0, 1);
            continue;
        }
        std::size_t hdr = 3;
        std::size_t len = u8(buf_[3]) >> 1;
        if (!(u8(buf_[3]) & 0x01)) {
            if (buf_.size() < 5) return;
            len |= static_cast<std::size_t>(u8(buf_[4])) << 7;
            hdr = 4;
        }
        // Only the opening flag is dropped, so a later flag inside the rejected bytes can still
        // open a valid frame.
        if (len > maxInfo_) {
            ++dropped_;
            buf_.erase(0, 1);
            continue;
        }
        // The flag is at 0, then the header and info; e.g. hdr 3 and len 5 put the FCS at 9 and
        // the closing flag at 10, so 11 octets are needed.
        std::size_t fcsPos = 1 + hdr + len;
        if (buf_.size() < fcsPos + 2) {
            // Still incomplete: when a complete frame already stands behind
            // it, this start was corrupt (an overstated length); resume there.
            std::size_t next = buf_.find(static_cast<char>(kBasicFlag), 1);
            // Tries each later flag as an opening flag; finding a complete frame with a valid FCS
            // proves the current length was wrong.
            while (next != std::string::npos && !completeFrameAt(buf_, next, maxInfo_))
                next = buf_.find(static_cast<char>(kBasicFlag), next + 1);
            // With no complete frame behind it, the current frame may still arrive whole, so it
            // waits.
            if (next == std::string::npos) return;
            ++dropped_;
            buf_.erase(0, next);
            continue;
        }
        std::uint8_t control = u8(buf_[2]);
        bool ui = (control & ~kPF) == kUI;
        std::string_view covered(buf_.data() + 1, ui ? hdr + len : hdr);
        // A wrong closing octet or a bad FCS drops only the opening flag, not the whole claimed
        // frame.
        if (u8(buf_[fcsPos + 1]) != kBasicFlag || !fcsValid(covered, u8(buf_[fcsPos]))) {
            ++dropped_;
            buf_.erase(0, 1);
            continue;
        }
        Frame f;
        f.dlci = addr >> 2;
        f.cr = (addr & 0x02) != 0;
        f.control = static_cast<std::uint8_t>(control & ~kPF);
        f.pf = (control & kPF) != 0;
        f.info.assign(buf_, 1 + hdr, len);
        out.push_back(std::move(f));
        // Erasing stops before the closing flag, so adjacent frames can share one flag.
        buf_.erase(0, fcsPos + 1);  // the closing flag may open the next frame
    }
}

// A frame is whatever lies between two flags; it is unescaped first and then checked for size,
// address EA and FCS.
void AdvancedDecoder::feed(std::string_view bytes, std::vector<Frame>& out)
{
    buf_.append(bytes.data(), bytes.size());
    for (;;) {
        std::size_t start = buf_.find(static_cast<char>(kAdvancedFlag));
        if (start == std::string::npos) {
            buf_.clear();
            return;
        }
        while (start + 1 < buf_.size() && u8(buf_[start + 1]) == kAdvancedFlag) ++start;
        if (start > 0) buf_.erase(0, start);
        // Flag octets inside a frame are always escaped, so the next flag must close it.
        std::size_t end = buf_.find(static_cast<char>(kAdvancedFlag), 1);
        if (end == std::string::npos) {
            // Escaping at most doubles the body, so a bit more than twice maxInfo_ without a
            // closing flag cannot be a valid frame; e.g. maxInfo_ 31 allows 78 octets.
            if (buf_.size() > 2 * maxInfo_ + 16) {  // never closed: give up on it
                ++dropped_;
                buf_.clear();
            }
            return;
        }
        std::string body;
        bool ok = true;
        for (std::size_t i = 1; i < end; ++i) {
            std::uint8_t b = u8(buf_[i]);
            if (b == kEscape) {
                // An escape right before the closing flag has no octet to modify, so the frame is
                // malformed.
                if (i + 1 >= end) {
                    ok = false;
                    break;
                }
                body.push_back(static_cast<char>(u8(buf_[++i]) ^ 0x20));
            } else {
                body.push_back(static_cast<char>(b));
            }
        }
        // The body is erased before it is checked, so every outcome consumes it and the loop moves
        // on.
        buf_.erase(0, end);  // keep the closing flag: it may open the next frame
        // Address, control and FCS take 3 octets and the rest is info, which must not exceed
        // maxInfo_.
        if (!ok || body.size() < 3 || body.size() - 3 > maxInfo_ || !(u8(body[0]) & 0x01)) {
            ++dropped_;
            continue;
        }
        std::uint8_t control = u8(body[1]);
        bool ui = (control & ~kPF) == kUI;
        // UI covers everything but the FCS; other types cover only the address and control octets.
        std::string_view covered(body.data(), ui ? body.size() - 1 : 2);
        if (!fcsValid(covered, u8(body.back()))) {
            ++dropped_;
            continue;
        }
        Frame f;
        f.dlci = u8(body[0]) >> 2;
        f.cr = (u8(body[0]) & 0x02) != 0;
        f.control = static_cast<std::uint8_t>(control & ~kPF);
        f.pf = (control & kPF) != 0;
        f.info = body.substr(2, body.size() - 3);
        out.push_back(std::move(f));
    }
}

// Each message is a type octet, a length in one or more EA-terminated octets with 7 bits each (low
// bits first), and the value; e.g. length octets 0x58 0x05 give 44 + 2*128 = 300.
bool parseMessages(std::string_view info, std::vector<Message>& out)
{
    std::size_t i = 0;
    while (i < info.size()) {
        Message m;
        m.type = u8(info[i++]);
        if (!(m.type & 0x01)) return false;  // multi-octet types are not used by 27.010
        m.command = (m.type & kCommandBit) != 0;
        std::size_t len = 0;
        int shift = 0;
        for (;;) {
            // The shift check allows at most three length octets.
            if (i >= info.size() || shift > 14) return false;
            std::uint8_t l = u8(info[i++]);
            len |= static_cast<std::size_t>(l >> 1) << shift;
            shift += 7;
            if (l & 0x01) break;
        }
        // Compared with the octets remaining rather than i + len, so the sum cannot wrap.
        if (len > info.size() - i) return false;
        m.value.assign(info.substr(i, len));
        i += len;
        out.push_back(std::move(m));
    }
    return true;
}

// The inverse length coding; the do-while always writes at least one length octet, so an empty
// value gives 0x01.
std::string encodeMessage(std::uint8_t typeOctet, std::string_view value)
{
    std::string out;
    out.push_back(static_cast<char>(typeOctet));
    std::size_t len = value.size();
    do {
        std::uint8_t l = static_cast<std::uint8_t>((len & 0x7F) << 1);
        len >>= 7;
        if (len == 0) l |= 0x01;
        out.push_back(static_cast<char>(l));
    } while (len != 0);
    out.append(value.data(), value.size());
    return out;
}

// A frame size below 1 falls back to 31, and both decoders use the frame size as their info bound.
Responder::Responder(Events events, bool advanced, int frameSize, int maxDlci)
    : ev_(std::move(events)),
      advanced_(advanced),
      frameSize_(frameSize < 1 ? 31 : frameSize),
      maxDlci_(maxDlci),
      basic_(static_cast<std::size_t>(frameSize_)),
      adv_(static_cast<std::size_t>(frameSize_))
{}

// DLCIs outside 0..63 return 0 instead of indexing the array.
std::uint8_t Responder::remoteSignals(int dlci) const { return dlci >= 0 && dlci < 64 ? signals_[dlci] : 0; }

void Responder::feed(std::string_view bytes)
{
    if (ended_) {
        leftover_.append(bytes.data(), bytes.size());
        return;
    }
    // One octet at a time, so that the octets behind a close-down stay apart.
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        frames.clear();
        if (advanced_)
            adv_.feed(bytes.substr(i, 1), frames);
        else
            basic_.feed(bytes.substr(i, 1), frames);
        for (const Frame& f : frames) {
            handle(f);
            if (ended_) {
                // Only the octets after the one that completed the close-down frame go to
                // leftover.
                leftover_.append(bytes.data() + i + 1, bytes.size() - i - 1);
                return;
            }
        }
    }
}

void Responder::reply(int dlci, bool response, std::uint8_t control, std::string_view info)
{
    // Frames the card sends: responses carry C/R set, its own commands and
    // data carry C/R clear.
    std::string frame =
        advanced_ ? encodeAdvanced(dlci, response, control, info) : encodeBasic(dlci, response, control, info);
    // The frame uses the option chosen at construction; without a write callback it is silently
    // discarded.
    if (ev_.write) ev_.write(frame);
}

// Nothing is sent on a DLCI that is not open, and empty data sends no frame; e.g. 70 bytes with
// frame size 31 go out as frames of 31, 31 and 8.
void Responder::send(int dlci, std::string_view data)
{
    if (!isOpen(dlci)) return;
    std::size_t n = static_cast<std::size_t>(frameSize_);
    for (std::size_t off = 0; off < data.size(); off += n) reply(dlci, false, kUIH, data.substr(off, n));
}

void Responder::closeAll()
{
    std::set<int> was;
    // Swapping first leaves open_ empty before any closed callback runs; the callbacks then report
    // every formerly open DLCI in ascending order.
    was.swap(open_);
    for (int d : was)
        if (ev_.closed) ev_.closed(d);
}

// Two uppercase hex digits per octet separated by spaces, e.g. octets 01 AB give "01 AB".
static std::string hexOf(std::string_view s)
{
    std::string out;
    char b[4];
    for (char c : s) {
        std::snprintf(b, sizeof b, "%02X", u8(c));
        if (!out.empty()) out.push_back(' ');
        out += b;
    }
    return out;
}

void Responder::handle(const Frame& f)
{
    auto note = [&](const std::string& what) {
        if (ev_.note) ev_.note(what);
    };
    // Each answer echoes the command's P/F bit as its final bit.
    std::uint8_t final = f.pf ? kPF : 0;
    switch (f.control) {
    case kSABM:
        if (f.dlci == 0) {
            started_ = true;
            note("SABM 0");
            reply(0, true, kUA | final);
        } else if (f.dlci <= maxDlci_) {
            note("SABM " + std::to_string(f.dlci));
            reply(f.dlci, true, kUA | final);
            // Only the first SABM on a DLCI fires opened; a repeated SABM gets another UA but no
            // second event.
            if (open_.insert(f.dlci).second && ev_.opened) ev_.opened(f.dlci);
        } else {
            note("SABM " + std::to_string(f.dlci) + " refused");
            reply(f.dlci, true, kDM | final);
        }
        return;
    case kDISC:
        if (f.dlci == 0) {
            note("DISC 0");
            reply(0, true, kUA | final);
            closeAll();
            started_ = false;
            // Setting ended_ makes feed stop decoding and keep the following bytes as leftover.
            ended_ = true;
            if (ev_.closedDown) ev_.closedDown();
        } else if (open_.count(f.dlci)) {
            note("DISC " + std::to_string(f.dlci));
            reply(f.dlci, true, kUA | final);
            open_.erase(f.dlci);
            if (ev_.closed) ev_.closed(f.dlci);
        } else {
            reply(f.dlci, true, kDM | final);
        }
        return;
    case kUIH:
    case kUI:
        if (f.dlci == 0) {
            handleControl(f.info);
        } else if (open_.count(f.dlci)) {
            // Data frames with an empty info field are not passed on.
            if (!f.info.empty() && ev_.data) ev_.data(f.dlci, f.info);
        } else {
            note("data on closed DLCI " + std::to_string(f.dlci));
            // This DM carries no P/F bit, unlike the SABM and DISC answers.
            reply(f.dlci, true, kDM);
        }
        return;
    default: return;  // UA, DM and anything else from the host need no answer
    }
}

// Every message parsed before a fault is still answered; responses echo the type with the command
// bit clear.
void Responder::handleControl(const std::string& info)
{
    std::vector<Message> msgs;
    bool ok = parseMessages(info, msgs);
    for (const Message& m : msgs) {
        if (!m.command) continue;  // a response to a command of ours
        std::uint8_t type = static_cast<std::uint8_t>(m.type & ~kCommandBit);
        switch (type) {
        case kCLD:
            if (ev_.note) ev_.note("CLD");
            // The return below skips any later messages in the same info field and the malformed
            // note.
            reply(0, false, kUIH, encodeMessage(kCLD, {}));
            closeAll();
            started_ = false;
            ended_ = true;
            if (ev_.closedDown) ev_.closedDown();
            return;
        case kMSC:
            if (!m.value.empty()) {
                // The first value octet holds the DLCI in its top six bits and the second holds
                // the V.24 signals; they are stored only when both are present.
                int dlci = u8(m.value[0]) >> 2;
                if (m.value.size() >= 2 && dlci < 64) signals_[dlci] = u8(m.value[1]);
                if (ev_.note) ev_.note("MSC " + hexOf(m.value));
            }
            reply(0, false, kUIH, encodeMessage(kMSC, m.value));
            break;
        case kTEST:
            if (ev_.note) ev_.note("TEST " + hexOf(m.value));
            reply(0, false, kUIH, encodeMessage(kTEST, m.value));
            break;
        case kPN:
        case kFCon:
        case kFCoff:
        case kRPN:
        case kRLS:
        // These are acknowledged by echoing the value unchanged, with no other effect.
        case kSNC: reply(0, false, kUIH, encodeMessage(type, m.value)); break;
        default: {
            // For an unknown type the NSC value is the type octet as received, including its C/R
            // bit.
            std::string v(1, static_cast<char>(m.type));
            reply(0, false, kUIH, encodeMessage(kNSC, v));
            break;
        }
        }
    }
    // The note comes after the replies to the messages read before the fault.
    if (!ok && ev_.note) ev_.note("malformed control message " + hexOf(info));
}

}  // namespace cardemu::mux
