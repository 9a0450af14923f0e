#pragma once
// Short-message values: one message with its parts, what the card's list says
// of a stored message, one cell-broadcast page, and the reassembly of stored
// concatenated parts into whole messages.

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using SMSOctets = std::vector<std::uint8_t>;

// Content types of message parts made from user-data header elements.
namespace smspart {
inline constexpr const char* kPorts = "application/x-qtopia-wdp-ports";
inline constexpr const char* kPortData = "application/x-qtopia-wdp";
inline constexpr const char* kPicture = "image/vnd.wap.wbmp";
inline constexpr const char* kMelody = "audio/imelody";
inline constexpr const char* kAnimation = "application/x-qtopia-predefined-animation";
inline constexpr const char* kSound = "application/x-qtopia-predefined-sound";
}  // namespace smspart

// Text of big-endian UCS-2 octets (an odd last octet is left out). A U+0000
// stays in the text as a NUL character, the text goes on after it; a lone
// half of a surrogate pair becomes U+FFFD.
std::string smsTextFromUcs2(const std::uint8_t* octets, std::size_t length);

class SMSMessagePart {
public:
    SMSMessagePart() = default;
    // A text part.
    explicit SMSMessagePart(std::string text) : isText_(true), text_(std::move(text)) {}
    // A text part read from UCS-2 whose first or last code is half of a
    // surrogate pair: the octets are kept, so that the halves that the sender
    // put into two parts join again (SMSMessage::text).
    static SMSMessagePart textWithUcs2(std::string text, SMSOctets ucs2)
    {
        SMSMessagePart p(std::move(text));
        p.ucs2_ = std::move(ucs2);
        return p;
    }
    // A typed part (position 0, or the EMS position octet).
    SMSMessagePart(std::string contentType, SMSOctets data, int position = 0)
        : contentType_(std::move(contentType)), data_(std::move(data)), position_(position)
    {}

    bool isText() const { return isText_; }
    const std::string& text() const { return text_; }
    const std::string& contentType() const { return contentType_; }
    const SMSOctets& data() const { return data_; }
    int position() const { return position_; }
    // The UCS-2 octets of a text part made with them, else empty.
    const SMSOctets& ucs2() const { return ucs2_; }

private:
    bool isText_ = false;
    std::string text_;
    SMSOctets ucs2_;
    std::string contentType_;
    SMSOctets data_;
    int position_ = 0;
};

class SMSMessage {
public:
    // Codings: -1 automatic, 0 GSM 7-bit, 4 8-bit, 8 UCS-2.
    enum Coding { Automatic = -1, Gsm7 = 0, Bit8 = 4, Ucs2 = 8 };

    SMSMessage();
    SMSMessage(const SMSMessage& other);
    SMSMessage& operator=(const SMSMessage& other);
    SMSMessage(SMSMessage&&) noexcept;
    SMSMessage& operator=(SMSMessage&&) noexcept;
    ~SMSMessage();

    const std::string& serviceCenter() const;
    void setServiceCenter(const std::string& v);
    const std::string& recipient() const;
    void setRecipient(const std::string& v);
    const std::string& sender() const;
    void setSender(const std::string& v);
    // Service-centre time stamp, or an absolute validity of a stored message;
    // not-a-date-time when none (or an invalid one) was read.
    const boost::posix_time::ptime& timestamp() const;
    void setTimestamp(const boost::posix_time::ptime& v);
    int validityMinutes() const;
    void setValidityMinutes(int v);
    bool replyPath() const;
    void setReplyPath(bool v);
    bool statusReportRequested() const;
    void setStatusReportRequested(bool v);
    bool forceSevenBit() const;
    void setForceSevenBit(bool v);
    // 2 for a status report, else 0.
    int messageKind() const;
    void setMessageKind(int v);
    int coding() const;
    void setCoding(int v);
    // Header elements as they stand in the PDU, without the length octet.
    const SMSOctets& userDataHeader() const;
    void setUserDataHeader(const SMSOctets& v);
    const std::vector<SMSMessagePart>& parts() const;
    // The DCS octet of a received PDU, or the DCS of a port message (-1: 0xF5).
    int dataCodingScheme() const;
    void setDataCodingScheme(int v);

    std::string text() const;
    void setText(const std::string& text);
    void addPart(const SMSMessagePart& part);
    void addParts(const std::vector<SMSMessagePart>& parts);
    void removeParts(const std::string& contentType);
    void clearParts();

    // The coding the encoder uses. Text with a character outside the GSM
    // default alphabet (and its extension table) is never coded 7-bit: it goes
    // as UCS-2.
    int effectiveCoding() const;

    int destinationPort() const;
    int sourcePort() const;
    void setDestinationPort(int port);
    void setSourcePort(int port);
    SMSOctets applicationData() const;
    void setApplicationData(const SMSOctets& data);

    // Key ("<sender>&<reference>"), part number and total of a concatenated
    // part; false when the header has no usable concatenation element.
    bool multipartKey(std::string& key, int& part, int& total) const;

private:
    struct Record;
    std::unique_ptr<Record> d;
};

struct SMSMessageInfo {
    std::string identifier;     // "SM:3", "SM:6,5;ME:2"
    std::string partsReceived;  // "2;+12345&17,3" for an incomplete part
    int status = -1;            // the list's stat, -1 when not given
    bool unread = false;
    bool incomplete = false;
    // The stored PDU ended early or did not hold together: the message carries
    // what could be read of it (a reassembled message: of one of its parts).
    bool damaged = false;
};

struct SMSMessageRecord {
    SMSMessage message;
    SMSMessageInfo info;
};

class CBSMessage {
public:
    CBSMessage();
    CBSMessage(const CBSMessage& other);
    CBSMessage& operator=(const CBSMessage& other);
    ~CBSMessage();

    int messageCode() const;
    void setMessageCode(int v);
    int geographicalScope() const;
    void setGeographicalScope(int v);
    int updateNumber() const;
    void setUpdateNumber(int v);
    int channel() const;
    void setChannel(int v);
    int language() const;
    void setLanguage(int v);
    int totalPages() const;
    void setTotalPages(int v);
    int page() const;
    void setPage(int v);
    const std::string& text() const;
    void setText(const std::string& v);

    bool operator==(const CBSMessage& other) const;
    bool operator!=(const CBSMessage& other) const { return !(*this == other); }

private:
    struct Record;
    std::unique_ptr<Record> d;
};

// Reassembles the listed records in place: concatenated parts become whole
// messages, port-addressed messages go to the delete list. Owns the records:
// those removed from the list are deleted. True when a concatenated message
// is still incomplete. Every record given ends either in the list (alone, as
// an incomplete part, or merged into a whole message) or in the delete list.
bool reassembleMessages(std::vector<SMSMessageRecord*>& records, std::vector<std::string>& toDelete);

// Merges a further identifier ("SM:6") into an accumulated one ("SM:5" gives
// "SM:6,5"; another storage is appended after ";").
void mergeIdentifier(std::string& accumulated, const std::string& further);

// A message identifier: storage groups joined by ";", each two letters, ":"
// and decimal indexes joined by ",".
bool isValidMessageId(const std::string& id);
