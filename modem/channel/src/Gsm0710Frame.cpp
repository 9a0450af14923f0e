/*
 * Frames and unframes 27.010 multiplexer traffic in two forms. In the basic option a frame is
 * flag, address, control, one or two length octets, information, FCS and flag; the advanced option
 * has no length field, escapes octets, and frames are delimited by flags. The encoders build each
 * frame into a new vector. FrameDecoder gathers received octets in a fixed buffer, filled through
 * freeSpace()/commit() or append(). decode() hands each frame with a good FCS to a sink,
 * resynchronises on damaged data and counts what it drops in stats_.
 */
#include "Gsm0710Frame.h"

#include "AtText.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Gsm0710 {
namespace {

// Builds a bit-reflected CRC-8 table: each index is shifted right eight times, XORed with 0xE0
// whenever the bit shifted out is 1, so crc8 handles a whole octet per lookup.
constexpr std::array<std::uint8_t, 256> makeCrcTable()
{
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        std::uint8_t c = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? static_cast<std::uint8_t>((c >> 1) ^ 0xE0) : static_cast<std::uint8_t>(c >> 1);
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kCrcTable = makeCrcTable();

constexpr std::size_t kMaxBasicInfo = 0x7FFF;  // 15 bits in a two-octet length

bool needsEscape(std::uint8_t octet) { return octet == kAdvancedFlag || octet == kAdvancedEscape; }

// An octet equal to the flag or escape octet goes out as the escape octet followed by the octet
// XOR kAdvancedEscapeXor, so no flag appears inside a frame and decodeAdvanced can take the next
// flag as the closing one.
void putEscaped(std::vector<std::uint8_t>& out, std::uint8_t octet)
{
    if (needsEscape(octet)) {
        out.push_back(kAdvancedEscape);
        out.push_back(static_cast<std::uint8_t>(octet ^ kAdvancedEscapeXor));
    } else {
        out.push_back(octet);
    }
}

// FCS check for a received frame: the header (address, control and, in the
// basic option, length) always; a UI frame may also carry it over its
// information, as 27.010 defines for UI.
bool frameFcsOk(const std::uint8_t* header, std::size_t headerLength, const std::uint8_t* info, std::size_t infoLength,
                std::uint8_t control, std::uint8_t fcsOctet)
{
    // The header-only check matches what both encoders send; only a UI frame (P/F cleared) gets a
    // second try with the header's CRC continued over the information.
    std::uint8_t crc = crc8(header, headerLength);
    if (static_cast<std::uint8_t>(0xFF - crc) == fcsOctet) return true;
    if ((control & ~kPollFinal) == kUI) {
        crc = crc8(info, infoLength, crc);
        return static_cast<std::uint8_t>(0xFF - crc) == fcsOctet;
    }
    return false;
}

}  // namespace

// Each octet is XORed into the running value, which then indexes kCrcTable; init lets a CRC
// continue over a second piece, as frameFcsOk does.
std::uint8_t crc8(const std::uint8_t* data, std::size_t length, std::uint8_t init)
{
    std::uint8_t crc = init;
    for (std::size_t i = 0; i < length; ++i) crc = kCrcTable[crc ^ data[i]];
    return crc;
}

std::uint8_t fcs(const std::uint8_t* data, std::size_t length)
{
    return static_cast<std::uint8_t>(0xFF - crc8(data, length));
}

// Checks a received FCS without recomputing it: running the FCS octet through the table after the
// data must leave 0xCF.
bool fcsMatches(const std::uint8_t* data, std::size_t length, std::uint8_t fcsOctet)
{
    return kCrcTable[crc8(data, length) ^ fcsOctet] == 0xCF;
}

// Information beyond kMaxBasicInfo octets is cut off, so longer data must be split by the caller,
// as the channel's writeRaw does by frame size.
std::vector<std::uint8_t> encodeBasic(int dlci, std::uint8_t control, const std::uint8_t* info, std::size_t length)
{
    if (length > kMaxBasicInfo) length = kMaxBasicInfo;
    std::vector<std::uint8_t> out;
    out.reserve(length + 7);
    out.push_back(kBasicFlag);
    out.push_back(addressOctet(dlci));
    out.push_back(control);
    // Under 128 the length is one octet, length * 2 + 1, e.g. 5 gives 0x0B. Otherwise it takes two
    // octets, the first with EA 0: e.g. 200 gives 0x90 then 0x01, which decodeBasic reads as 0x90
    // >> 1 = 72 plus 1 << 7 = 200.
    if (length < 128) {
        out.push_back(static_cast<std::uint8_t>(length * 2 + 1));
    } else {
        out.push_back(static_cast<std::uint8_t>((length * 2) & 0xFE));
        out.push_back(static_cast<std::uint8_t>(length >> 7));
    }
    // The FCS covers address, control and length only, taken before the information is appended.
    const std::uint8_t check = fcs(out.data() + 1, out.size() - 1);
    if (length) out.insert(out.end(), info, info + length);
    out.push_back(check);
    out.push_back(kBasicFlag);
    return out;
}

// Address, control, information and FCS are each escaped, and the information length is not
// capped. The FCS covers only the unescaped address and control.
std::vector<std::uint8_t> encodeAdvanced(int dlci, std::uint8_t control, const std::uint8_t* info, std::size_t length)
{
    std::vector<std::uint8_t> out;
    out.reserve(length + length / 8 + 8);
    const std::uint8_t header[2] = {addressOctet(dlci), control};
    out.push_back(kAdvancedFlag);
    putEscaped(out, header[0]);
    putEscaped(out, header[1]);
    for (std::size_t i = 0; i < length; ++i) putEscaped(out, info[i]);
    putEscaped(out, fcs(header, 2));
    out.push_back(kAdvancedFlag);
    return out;
}

std::vector<std::uint8_t> encode(bool advanced, int dlci, std::uint8_t control, const std::uint8_t* info,
                                 std::size_t length)
{
    return advanced ? encodeAdvanced(dlci, control, info, length) : encodeBasic(dlci, control, info, length);
}

// Builds a DLCI 0 control message: type, one length octet (e.g. 2 value octets give 5) and the
// value, which is cut to 127 octets so the length fits one octet.
std::vector<std::uint8_t> controlMessage(std::uint8_t type, const std::uint8_t* value, std::size_t length)
{
    if (length > 127) length = 127;
    std::vector<std::uint8_t> out;
    out.reserve(length + 2);
    out.push_back(type);
    out.push_back(static_cast<std::uint8_t>(length * 2 + 1));
    if (length) out.insert(out.end(), value, value + length);
    return out;
}

FrameDecoder::FrameDecoder(bool advanced, std::size_t capacity)
    : advanced_(advanced), buffer_(std::max<std::size_t>(capacity, 16))
{}

// A reader fills the buffer in place: read into this span, then commit() the count read; commit
// clamps, so an overstated count cannot push fill_ past the buffer.
std::span<std::uint8_t> FrameDecoder::freeSpace()
{
    return std::span<std::uint8_t>(buffer_.data() + fill_, buffer_.size() - fill_);
}

void FrameDecoder::commit(std::size_t count) { fill_ += std::min(count, buffer_.size() - fill_); }

// Copies only what fits and returns that count; the caller decodes and appends the rest, as
// Gsm0710Multiplexer::receive does.
std::size_t FrameDecoder::append(const std::uint8_t* data, std::size_t length)
{
    const std::size_t n = std::min(length, buffer_.size() - fill_);
    if (n) std::memcpy(buffer_.data() + fill_, data, n);
    fill_ += n;
    return n;
}

// Keeps a trailing partial frame for the next call. It returns true with room left in the buffer.
// It returns false, with the buffer emptied, when the sink returned false.
bool FrameDecoder::decode(const FrameSink& sink)
{
    std::size_t pos = 0;
    for (;;) {
        const bool go = advanced_ ? decodeAdvanced(sink, pos) : decodeBasic(sink, pos);
        if (!go) {
            fill_ = 0;
            return false;
        }
        if (pos > 0) {
            std::memmove(buffer_.data(), buffer_.data() + pos, fill_ - pos);
            fill_ -= pos;
            pos = 0;
        }
        if (fill_ < buffer_.size()) return true;
        // A full buffer that holds no complete frame: give up the opening
        // flag and look for the next one instead of throwing it all away.
        ++stats_.falseStarts;
        // Each round drops at least one octet, so a buffer full of garbage cannot stall decoding.
        pos = 1;
    }
}

// Scans from `pos`; on return `pos` is the first octet to keep.
bool FrameDecoder::decodeBasic(const FrameSink& sink, std::size_t& pos)
{
    const std::uint8_t* buf = buffer_.data();
    const std::size_t fill = fill_;

    while (pos < fill) {
        if (buf[pos] != kBasicFlag) {
            ++pos;
            ++stats_.skippedOctets;
            continue;
        }
        // A run of flags counts as one: the last opens the frame, so a closing flag plus an
        // opening flag is not an empty frame.
        std::size_t flag = pos;
        while (flag + 1 < fill && buf[flag + 1] == kBasicFlag) ++flag;
        const std::size_t header = flag + 1;
        if (fill - header < 3) {
            pos = flag;
            return true;  // wait for address, control and length
        }
        const std::uint8_t address = buf[header];
        // Every real address carries the EA bit; without it the flag was data.
        if (!(address & 0x01)) {
            ++stats_.falseStarts;
            pos = header;  // not an address: an ordinary octet
            continue;
        }
        const std::uint8_t control = buf[header + 1];
        std::size_t lengthOctets = 1;
        std::size_t infoLength = buf[header + 2] >> 1;
        if (!(buf[header + 2] & 0x01)) {
            if (fill - header < 4) {
                pos = flag;
                return true;
            }
            lengthOctets = 2;
            infoLength |= static_cast<std::size_t>(buf[header + 3]) << 7;
        }
        const std::size_t headerLength = 2 + lengthOctets;
        // opening flag + header + information + FCS + closing flag
        if ((maxInfo_ && infoLength > maxInfo_) || 1 + headerLength + infoLength + 2 > buffer_.size()) {
            // No room for such a frame: a corrupt length.  Resume at the
            // next flag rather than wait for data that would fill the buffer.
            ++stats_.falseStarts;
            // Rescanning from just after the flag, not past the claimed span, keeps any frame that
            // starts inside it.
            pos = flag + 1;
            continue;
        }
        const std::size_t info = header + headerLength;
        const std::size_t fcsAt = info + infoLength;
        if (fcsAt >= fill) {
            // The rest has not arrived.  The basic option does not escape
            // flags inside the information, so the length is trusted while it
            // fits, unless a whole good frame has already arrived behind the
            // header: then the header was garbage and must not hold that
            // frame back until its claimed span is filled.
            if (const std::size_t next = nextCompleteBasicFrame(header)) {
                ++stats_.falseStarts;
                pos = next;
                continue;
            }
            pos = flag;
            return true;
        }
        const std::size_t closing = fcsAt + 1;
        // The closing flag need not have arrived yet; when it has, it must
        // be a flag, or the length was not this frame's.
        const bool closed = closing >= fill || buf[closing] == kBasicFlag;
        if (closed && frameFcsOk(buf + header, headerLength, buf + info, infoLength, control, buf[fcsAt])) {
            Frame frame;
            frame.address = address;
            frame.dlci = address >> 2;
            frame.control = static_cast<std::uint8_t>(control & ~kPollFinal);
            frame.pollFinal = (control & kPollFinal) != 0;
            // The span points into buffer_, which decode() compacts afterwards, so the sink must
            // copy what it keeps.
            frame.info = std::span<const std::uint8_t>(buf + info, infoLength);
            ++stats_.frames;
            // Resuming at the closing flag lets one flag both close this frame and open the next.
            pos = closing;
            if (!sink(frame)) return false;
            continue;
        }
        // A damaged frame, or a false start whose length pointed anywhere:
        // rescan right after the opening flag, so that no frame inside the
        // claimed span is lost.
        ++stats_.badFcs;
        pos = flag + 1;
    }
    return true;
}

// Applies the same rules as decodeBasic without waiting: the frame must have fully arrived with a
// good FCS, though its closing flag may still be missing.
bool FrameDecoder::completeBasicFrameAt(std::size_t at) const
{
    const std::uint8_t* buf = buffer_.data();
    const std::size_t fill = fill_;
    std::size_t flag = at;
    while (flag + 1 < fill && buf[flag + 1] == kBasicFlag) ++flag;
    const std::size_t header = flag + 1;
    if (header + 3 > fill || !(buf[header] & 0x01)) return false;
    std::size_t lengthOctets = 1;
    std::size_t infoLength = buf[header + 2] >> 1;
    if (!(buf[header + 2] & 0x01)) {
        if (header + 4 > fill) return false;
        lengthOctets = 2;
        infoLength |= static_cast<std::size_t>(buf[header + 3]) << 7;
    }
    if (maxInfo_ && infoLength > maxInfo_) return false;
    const std::size_t headerLength = 2 + lengthOctets;
    const std::size_t fcsAt = header + headerLength + infoLength;
    if (fcsAt >= fill) return false;
    const std::size_t closing = fcsAt + 1;
    if (closing < fill && buf[closing] != kBasicFlag) return false;
    return frameFcsOk(buf + header, headerLength, buf + header + headerLength, infoLength, buf[header + 1], buf[fcsAt]);
}

// Zero means none: the search starts at a header position, always past a flag, so a real find is
// never index 0.
std::size_t FrameDecoder::nextCompleteBasicFrame(std::size_t from) const
{
    const std::uint8_t* buf = buffer_.data();
    for (std::size_t i = from; i < fill_; ++i) {
        if (buf[i] != kBasicFlag) continue;
        if (completeBasicFrameAt(i)) return i;
        while (i + 1 < fill_ && buf[i + 1] == kBasicFlag) ++i;
    }
    return 0;
}

// Since flags are escaped inside frames, the first flag after the opening run closes the frame;
// the octets between are unescaped into scratch_ before the FCS check.
bool FrameDecoder::decodeAdvanced(const FrameSink& sink, std::size_t& pos)
{
    const std::uint8_t* buf = buffer_.data();
    const std::size_t fill = fill_;

    while (pos < fill) {
        if (buf[pos] != kAdvancedFlag) {
            ++pos;
            ++stats_.skippedOctets;
            continue;
        }
        std::size_t flag = pos;
        while (flag + 1 < fill && buf[flag + 1] == kAdvancedFlag) ++flag;
        const std::uint8_t* end = std::find(buf + flag + 1, buf + fill, kAdvancedFlag);
        if (end == buf + fill) {
            pos = flag;
            return true;  // closing flag not yet here
        }
        const std::size_t closing = static_cast<std::size_t>(end - buf);
        scratch_.clear();
        bool broken = false;
        for (std::size_t i = flag + 1; i < closing; ++i) {
            if (buf[i] == kAdvancedEscape) {
                if (i + 1 >= closing) {
                    broken = true;
                    break;
                }
                scratch_.push_back(static_cast<std::uint8_t>(buf[++i] ^ kAdvancedEscapeXor));
            } else {
                scratch_.push_back(buf[i]);
            }
        }
        // The closing flag may open the next frame; a bad frame is dropped whole since its end is
        // known.
        pos = closing;
        // Address, control and FCS must remain; everything between control and FCS is information.
        if (broken || scratch_.size() < 3) {
            ++stats_.badFcs;
            continue;
        }
        const std::size_t infoLength = scratch_.size() - 3;
        const std::uint8_t control = scratch_[1];
        if (!frameFcsOk(scratch_.data(), 2, scratch_.data() + 2, infoLength, control, scratch_.back())) {
            ++stats_.badFcs;
            continue;
        }
        Frame frame;
        frame.address = scratch_[0];
        frame.dlci = scratch_[0] >> 2;
        frame.control = static_cast<std::uint8_t>(control & ~kPollFinal);
        frame.pollFinal = (control & kPollFinal) != 0;
        frame.info = std::span<const std::uint8_t>(scratch_.data() + 2, infoLength);
        ++stats_.frames;
        if (!sink(frame)) return false;
    }
    return true;
}

// Upper-case octets separated by spaces, e.g. {0x0A, 0xFF} gives "0A FF".
std::string toHex(const std::uint8_t* data, std::size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 3);
    for (std::size_t i = 0; i < length; ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

bool fromHex(const std::string& text, std::vector<std::uint8_t>& out)
{
    out.clear();
    int high = -1;
    for (char c : text) {
        const int v = attext::hexValue(c);
        // Whitespace is skipped anywhere, even between the two digits of one octet, so "A B" gives
        // 0xAB. Any other non-hex character fails with the octets parsed so far left in out, and
        // an odd digit count fails too.
        if (v < 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
        if (v < 0) return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

}  // namespace Gsm0710
