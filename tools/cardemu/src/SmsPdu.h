// The emulator's own reading of the SMS-SUBMIT PDUs it receives (3GPP TS
// 23.040 / 23.038): whom a message goes to and what it says, so tests can check
// what a host sent. Written apart from the product's PDU code.
#pragma once

#include <string>
#include <vector>

namespace cardemu {

struct SubmitPdu {
    bool ok = false;
    std::string error;
    std::string recipient;
    int dcs = 0;
    int alphabet = 0;    // 0 GSM 7-bit, 1 8-bit, 2 UCS-2
    int reference = -1;  // concatenation: -1 when the PDU has no such element
    int total = 0;
    int sequence = 0;
    bool statusReport = false;
    std::string text;  // UTF-8 (8-bit data: the octets as they are)
};

// hex: service-centre field, then the TPDU.
SubmitPdu readSubmit(const std::string& hex);

// "<recipient> <alphabet> <reference> <total> <sequence> <text as hex of its UTF-8>".
std::string describeSubmit(const SubmitPdu& pdu);

}  // namespace cardemu
