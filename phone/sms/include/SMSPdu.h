#pragma once
// SMS PDUs (3GPP TS 23.040) and cell-broadcast pages (TS 23.041): the
// SMS-SUBMIT the line sends or stores, and the SMS-DELIVER, stored SMS-SUBMIT
// and SMS-STATUS-REPORT it lists. Pure code on the caller's thread.

#include "SMSMessage.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class SMSPduBuffer {
public:
    static constexpr std::size_t kSize = 500;

    SMSPduBuffer() = default;

    // SMS-SUBMIT with the service-centre field in front.
    void encodeSubmit(const SMSMessage& message);
    // Upper-case hex from start to end.
    std::string toHex() const;
    // Octets of the service-centre field (0 when empty).
    std::size_t serviceCentreFieldLength() const;

    // Hex of either case, two characters an octet, up to 500 octets; stops at
    // the first character that is not a hex digit and before a last lone one.
    void fromHex(std::string_view hex);

    // Service-centre field + TPDU. ok (optional) is false when the PDU ended
    // early or was inconsistent; what was read is kept.
    SMSMessage decodeMessage(bool* ok = nullptr);
    // One cell-broadcast page (no service-centre field).
    CBSMessage decodeCellBroadcast();

    void writeAddress(const std::string& number, bool serviceCentre);
    std::string readAddress(bool serviceCentre);
    // Header octets (without the length octet) and text of the given coding;
    // the text is cut at 160 septets / 140 octets, never inside a character.
    void writeUserData(const std::string& text, int coding, const SMSOctets& header, bool noLength = false);
    // dcs: the whole DCS octet; header receives the header octets.
    std::string readUserData(int dcs, bool hasHeader, bool noLength, SMSOctets& header);
    boost::posix_time::ptime readTimeStamp();

    // Raw access (tests, the service).
    const std::uint8_t* data() const { return buf_.data(); }
    std::size_t size() const { return end_; }
    std::size_t cursor() const { return cur_; }
    void setOctets(const SMSOctets& octets);

private:
    std::size_t left() const { return end_ > cur_ ? end_ - cur_ : 0; }
    void put(std::uint8_t v);
    std::uint8_t get();
    void fail();

    std::array<std::uint8_t, kSize> buf_{};
    std::size_t cur_ = 0;
    std::size_t end_ = 0;
    bool failed_ = false;
    // The UCS-2 octets of the last user data read, when they begin or end
    // with half of a surrogate pair.
    SMSOctets lastUcs2_;
};

// Relative validity period (TS 23.040 9.2.3.12.1).
int validityCodeFromMinutes(int minutes);
int minutesFromValidityCode(int code);

// True when the header holds an application-port element (identifier 4 or 5).
bool headerHasPortElement(const SMSOctets& header);

// Hex digits of either case joined in pairs; other characters are skipped, a
// lone last digit is dropped.
SMSOctets hexToBytes(std::string_view text);

// Alphabet of a DCS octet (TS 23.038): 0 GSM 7-bit, 4 8-bit, 8 UCS-2.
int alphabetOfDcs(int dcs);

// Adds the parts that header elements carry (ports, EMS sounds, melodies,
// animations, pictures) to the message.
void unpackHeaderParts(SMSMessage& message, const SMSOctets& header);

// "//SCKL" text port header of a message without a binary header.
void parseTextPortHeader(SMSMessage& message, const std::string& text);
