/*
 * Forwards each call on the SMSRequest facade to an SMSRequestPrivate back end, and holds the
 * rules that cut one long text or port message into concatenated parts. A send asks smsPartCount
 * how many parts it needs. One part goes straight to sendPart. More parts get a reference from
 * nextConcatReference, are cut by smsSplitMessage, and are sent in order, with only the final part
 * flagged last. The base back end sends and stores nothing: it answers every request with
 * failures, zero counts or empty fetches, and its emit helpers raise signals only while a line is
 * attached.
 */
#include "SMSRequest.h"

#include "Convert.h"
#include "PhoneLine.h"
#include "SMSGsmAlphabet.h"
#include "SMSPdu.h"
#include "SMSRequestPrivate.h"

// ---------------------------------------------------------------- facade

SMSRequest::SMSRequest(SMSRequestPrivate* backEnd) : d(backEnd)
{
    // The back end keeps a pointer back to its facade; with a null back end every call below does
    // nothing and every connect returns an empty connection.
    if (d) d->facade = this;
}

std::string SMSRequest::send(const std::string& id, const SMSMessage& message, int mode)
{
    if (d) d->send(id, message, mode);
    // The id comes back whether or not a back end exists and before any part has gone out; success
    // or failure arrives later through messageSent.
    return id;
}

void SMSRequest::countMessages()
{
    if (d) d->countMessages();
}

void SMSRequest::beginFetch()
{
    if (d) d->beginFetch();
}

void SMSRequest::fetchNext()
{
    if (d) d->fetchNext();
}

void SMSRequest::deleteMessage(const std::string& id)
{
    if (d) d->deleteMessage(id);
}

void SMSRequest::setMessageRead(const std::string& id, bool read)
{
    if (d) d->setMessageRead(id, read);
}

boost::signals2::connection SMSRequest::connectMessageSent(const MessageSentSlot& slot)
{
    return d ? d->messageSent.connect(slot) : boost::signals2::connection();
}

boost::signals2::connection SMSRequest::connectMessageCount(const MessageCountSlot& slot)
{
    return d ? d->messageCount.connect(slot) : boost::signals2::connection();
}

boost::signals2::connection SMSRequest::connectMessageFetched(const MessageFetchedSlot& slot)
{
    return d ? d->messageFetched.connect(slot) : boost::signals2::connection();
}

boost::signals2::connection SMSRequest::connectCellBroadcastReceived(const CellBroadcastSlot& slot)
{
    return d ? d->cellBroadcastReceived.connect(slot) : boost::signals2::connection();
}

// ---------------------------------------------------------------- splitting

namespace {

// Upper bound on the application data one port part carries, whatever room the headers leave.
constexpr std::size_t kPortSegment = 128;
constexpr std::size_t kUserData = 140;     // octets of user data in one PDU
constexpr std::size_t kSeptets = 160;      // septets in the same octets
// The concatenation element with a one-octet reference: identifier, length 3, then three value
// octets.
constexpr std::size_t kConcatElement = 5;  // 0x00, 0x03, reference, total, number

int alphabetOf(const SMSMessage& m)
{
    // Codings 0, 4 and 8 are taken as alphabets directly; any other coding is mapped by
    // alphabetOfDcs.
    const int c = m.effectiveCoding();
    return (c == 0 || c == 4 || c == 8) ? c : alphabetOfDcs(c);
}

const SMSMessagePart* portPart(const SMSMessage& m)
{
    for (const SMSMessagePart& p : m.parts())
        if (!p.isText() && p.contentType() == smspart::kPorts) return &p;
    return nullptr;
}

// What one PDU holds besides a header of h octets (0: none): septets for the
// 7-bit alphabet, octets otherwise (the header length octet counts with it).
std::size_t room(int alphabet, std::size_t h)
{
    const std::size_t k = h > 0 ? h + 1 : 0;
    if (alphabet == 0) {
        // Septets the header takes, rounded up to a septet boundary. Example: the concatenation
        // element alone is h = 5, so k = 6 octets, skip = (48 + 6) / 7 = 7, and 153 septets
        // remain.
        const std::size_t skip = (8 * k + 6) / 7;
        return kSeptets > skip ? kSeptets - skip : 0;
    }
    const std::size_t octets = kUserData > k ? kUserData - k : 0;
    // UCS-2 room is rounded down to whole two-octet characters. Example: h = 5 leaves 140 - 6 =
    // 134 octets, which is already even.
    return alphabet == 8 ? octets & ~std::size_t(1) : octets;
}

std::vector<std::string> ucs2Pieces(const std::string& text, std::size_t octets)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::string piece = CConvert::GetUnicodeLengthSubString(text, start, static_cast<int>(octets));
        // An empty piece means no further character fits. Stopping here avoids looping forever,
        // and the length check in textPieces then drops the whole result.
        if (piece.empty()) break;
        start += piece.size();
        out.push_back(std::move(piece));
    }
    return out;
}

// The pieces of the text for parts whose header is h octets; empty when a
// piece cannot take even one character.
std::vector<std::string> textPieces(const SMSMessage& m, std::size_t h)
{
    const std::string text = m.text();
    const std::size_t r = room(alphabetOf(m), h);
    std::vector<std::string> pieces;
    if (r == 0) return pieces;
    // The 7-bit alphabet is cut by septets through gsm7::split, 8-bit data by plain octet counts,
    // and every other alphabet through ucs2Pieces.
    switch (alphabetOf(m)) {
    case 0:
        for (std::string_view v : gsm7::split(text, r)) pieces.emplace_back(v);
        break;
    case 4:
        for (std::size_t i = 0; i < text.size(); i += r) pieces.push_back(text.substr(i, r));
        break;
    default: pieces = ucs2Pieces(text, r); break;
    }
    // A piece must hold the whole of what it was cut from: nothing is dropped.
    std::size_t total = 0;
    for (const std::string& p : pieces) total += p.size();
    if (total != text.size()) pieces.clear();
    return pieces;
}

// Port messages: the octets of application data one part carries.
std::size_t portSegment(const SMSMessage& m)
{
    const std::size_t a = portPart(m) ? portPart(m)->data().size() : 0;
    // Octets one part spends on headers: the length octet, the caller's header, the port element
    // (its data plus identifier and length) and the concatenation element. Example: a 4-octet port
    // element and no caller header use 1 + 0 + 6 + 5 = 12 octets, leaving 128.
    const std::size_t used = 1 + m.userDataHeader().size() + (a + 2) + kConcatElement;
    return std::min(kPortSegment, kUserData > used ? kUserData - used : 0);
}

void appendConcat(SMSMessage& part, int reference, int total, int number, int coding)
{
    SMSOctets h = part.userDataHeader();
    // Appended after the caller's own header elements; the reference keeps only its low 8 bits.
    h.insert(h.end(), {0x00, 0x03, static_cast<std::uint8_t>(reference & 0xFF), static_cast<std::uint8_t>(total),
                       static_cast<std::uint8_t>(number)});
    part.setUserDataHeader(h);
    part.setCoding(coding);
}

}  // namespace

int smsPartCount(const SMSMessage& m)
{
    // The caller's own header elements (h octets) travel in every part.
    const std::size_t h = m.userDataHeader().size();
    // -1 marks a message without a destination port; any other value is split by octets of
    // application data rather than by text.
    if (m.destinationPort() != -1) {
        const std::size_t b = m.applicationData().size();
        const std::size_t a = portPart(m) ? portPart(m)->data().size() : 0;
        // Fits unsplit when the data, the caller's header and the port element (a plus 3 octets,
        // counting the header length octet) stay within 140. Example: 130 data octets with a
        // 4-octet port element give 137, so one part.
        if (b + h + a + 3 <= kUserData) return 1;
        const std::size_t segment = portSegment(m);
        if (segment == 0) return 0;
        // Rounds up. Example: 300 octets at 128 per part make 3 parts.
        return static_cast<int>((b + segment - 1) / segment);
    }
    const std::string text = m.text();
    const int alphabet = alphabetOf(m);
    const std::size_t single = room(alphabet, h);
    const std::size_t length = alphabet == 0   ? gsm7::septetCount(text)
                               : alphabet == 4 ? text.size()
                                               : static_cast<std::size_t>(CConvert::GetStringUnicodeLength(text));
    // An empty text still goes out as one part.
    if (length == 0 || length <= single) return 1;
    // Longer text is counted by actually cutting it, with room left for the concatenation element,
    // so the count matches what smsSplitMessage produces; 0 means the cut failed.
    const std::size_t pieces = textPieces(m, h + kConcatElement).size();
    return static_cast<int>(pieces);
}

std::vector<SMSMessage> smsSplitMessage(const SMSMessage& m, int reference)
{
    std::vector<SMSMessage> parts;
    const int n = smsPartCount(m);
    // An out-of-range count gives an empty result, which send reports as a failure.
    if (n < 1 || n > 255) return parts;
    if (m.destinationPort() != -1) {
        const SMSOctets data = m.applicationData();
        const std::size_t segment = portSegment(m);
        for (int k = 1; k <= n; ++k) {
            SMSMessage copy = m;
            copy.setDestinationPort(m.destinationPort());
            // Port parts always carry 8-bit data, whatever coding the message had.
            appendConcat(copy, reference, n, k, 4);
            const std::size_t from = static_cast<std::size_t>(k - 1) * segment;
            const std::size_t to = std::min(data.size(), from + segment);
            copy.setApplicationData(
                SMSOctets(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to)));
            // Only the first part keeps a status-report request.
            if (k > 1) copy.setStatusReportRequested(false);
            parts.push_back(std::move(copy));
        }
        return parts;
    }
    const int coding = m.effectiveCoding();
    // Cut the same way smsPartCount counted, so total equals the count that was checked above.
    const std::vector<std::string> pieces = textPieces(m, m.userDataHeader().size() + kConcatElement);
    const int total = static_cast<int>(pieces.size());
    for (int k = 1; k <= total; ++k) {
        SMSMessage copy = m;
        copy.setText(pieces[static_cast<std::size_t>(k - 1)]);
        appendConcat(copy, reference, total, k, coding);
        if (k > 1) copy.setStatusReportRequested(false);
        parts.push_back(std::move(copy));
    }
    return parts;
}

// ---------------------------------------------------------------- base service

void SMSRequestPrivate::send(const std::string& id, const SMSMessage& message, int mode)
{
    // Only modes 0, 1, 3 and 4 are handled; any other mode fails at once without queuing anything.
    if (mode != 0 && mode != 1 && mode != 3 && mode != 4) {
        emitMessageSent(id, false);
        return;
    }
    const int n = smsPartCount(message);
    if (n == 1) {
        sendPart(id, message, mode, true);
        return;
    }
    // 0: the caller's header leaves no room for the text; over 255 parts
    // cannot be numbered. Nothing goes out rather than a cut text.
    if (n < 1 || n > 255) {
        emitMessageSent(id, false);
        return;
    }
    // Runs before the reference is taken and before any part is queued, so a back end can prepare
    // for several parts in a row.
    beginMultipartSend();
    const int reference = nextConcatReference();
    const std::vector<SMSMessage> parts = smsSplitMessage(message, reference);
    if (parts.empty()) {
        emitMessageSent(id, false);
        return;
    }
    // Every part uses the caller's id; only the final part gets true as the last flag.
    for (std::size_t k = 0; k < parts.size(); ++k) sendPart(id, parts[k], mode, k + 1 == parts.size());
}

// The base back end holds no messages: it reports zero, and a fetch answers at once with an empty
// message and info.
void SMSRequestPrivate::countMessages() { emitMessageCount(0); }
void SMSRequestPrivate::beginFetch() { emitMessageFetched(SMSMessage(), SMSMessageInfo()); }
void SMSRequestPrivate::fetchNext() { emitMessageFetched(SMSMessage(), SMSMessageInfo()); }
void SMSRequestPrivate::deleteMessage(const std::string&) {}
void SMSRequestPrivate::setMessageRead(const std::string&, bool) {}
// Nothing goes out and nothing is stored, so every part gets the answers a card
// gives a failed send and a failed store: no caller waits for an answer forever.
void SMSRequestPrivate::sendPart(const std::string& id, const SMSMessage&, int mode, bool)
{
    // Modes 0 and 1 send; modes 1, 3 and 4 store. Mode 1 therefore answers twice, first with the
    // id and then with "SAVE_".
    if (mode == 0 || mode == 1) emitMessageSent(id, false);
    if (mode == 1 || mode == 3 || mode == 4) emitMessageSent("SAVE_", false);
}
void SMSRequestPrivate::beginMultipartSend() {}

int SMSRequestPrivate::nextConcatReference()
{
    const int r = reference_;
    // Wraps to 0 after 255, matching the one-octet reference field.
    reference_ = (reference_ + 1) & 0xFF;
    return r;
}

void SMSRequestPrivate::emitMessageSent(const std::string& id, bool ok)
{
    // Signals go out only while a line with a phone line object is attached; otherwise the answer
    // is dropped.
    if (line && line->line) messageSent(*line->line, id, ok);
}

void SMSRequestPrivate::emitMessageCount(int count)
{
    if (line && line->line) messageCount(*line->line, count);
}

void SMSRequestPrivate::emitMessageFetched(const SMSMessage& message, const SMSMessageInfo& info)
{
    if (line && line->line) messageFetched(*line->line, message, info);
}

void SMSRequestPrivate::emitCellBroadcast(const CBSMessage& page)
{
    if (line && line->line) cellBroadcastReceived(*line->line, page);
}
