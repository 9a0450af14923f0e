// Answer readers and request texts of the device-control library.
//
// Answers reach the library as texts on the phone line's result signals; these
// functions turn them into values and records, and build the setting texts the
// assistors send. They hold no state and touch no line.
#pragma once

#include "BrennikExport.h"
#include "CopsInfo.h"
#include "Mode.h"

#include <cstddef>
#include <string>
#include <vector>

namespace brennik {

// Success idiom: the answer holds "OK" anywhere.
BRENNIK_API bool AnswerOk(const std::string& answer);
// Plain-number idiom: atoi of the whole text (leading white space, an optional
// sign, the digits up to the first other character; 0 when there are none).
BRENNIK_API int AnswerNumber(const std::string& answer);
// Signal level: from start, blanks and commas skipped, the decimal digits kept
// in 8 bits and taken as signed (200 gives -56).
BRENNIK_API int SignalLevel(const std::string& answer, std::size_t start);
// Power state: the number behind "+CFUN: " is not 0.
BRENNIK_API bool PowerStateOn(const std::string& answer);
// The text between the first two double quotes; empty when there are not two.
BRENNIK_API std::string FirstQuotedText(const std::string& answer);

// Current operator ("+COPS: " mode, format, name, access technology) into the
// record: mode, format and access technology set, the name through
// CCopsInfo::SetOperatorName; other fields keep their values.
BRENNIK_API void ReadCurrentOperator(const std::string& answer, CCopsInfo& record);
// Operator search ("+COPS:" rows of state, three names, access technology);
// stops at the first row without names.
BRENNIK_API std::vector<CCopsInfo> ReadAvailableOperators(const std::string& answer);
// Preferred list: one record per "+CPOL:" line (index, format, name, GSM, GSM
// compact, UTRAN); the names of formats a line does not give carry over from
// the lines before.
BRENNIK_API std::vector<CCopsInfo> ReadPreferredOperators(const std::string& answer);
// Preferred-list selector: the number behind the first ":" or, without one,
// at the start of the text.
BRENNIK_API int ReadPreferredSelector(const std::string& answer);

// Network mode ("^DSTM: " behaviour, mode type, access technology).
BRENNIK_API void ReadNetworkMode(const std::string& answer, CMode& record);
// Power-on mode ("^DDTM: " mode type, access technology; behaviour 0).
BRENNIK_API void ReadPowerOnMode(const std::string& answer, CMode& record);
// "^DCINFO: " report: four flags, missing numbers false.
BRENNIK_API CCellCapabilityInfo ReadCellCapability(const std::string& answer);
// "+HSIND: " report: only the third (HSDPA) flag.
BRENNIK_API CCellCapabilityInfo ReadHsdpaIndication(const std::string& answer);

// A PIN, PIN2 or PUK: not empty, ASCII digits only.
BRENNIK_API bool IsPinText(const std::string& text);
// A text that may stand inside an AT string argument: no control character
// (below 0x20, or 0x7F) and no double quote.
BRENNIK_API bool IsSafeArgumentText(const std::string& text);

// Manual selection "mode,format,\"name\"", or "0" for automatic selection.
BRENNIK_API std::string SelectOperatorText(const CCopsInfo& record);
// "behaviour,mode,tech", or "behaviour,mode" for automatic mode.
BRENNIK_API std::string SwitchModeText(const CMode& mode);
// "1,tech".
BRENNIK_API std::string PowerOnModeText(const CMode& mode);
// Context 1, type IP, the APN, empty address, no compression.
BRENNIK_API std::string PdpContextText(const std::string& apn);
// Requested 3G QoS with the fixed tail.
BRENNIK_API std::string QosProfileText(int cid, int trafficClass, int maxBitRateUp, int maxBitRateDown);
// Both texts in double quotes, joined by a comma.
BRENNIK_API std::string QuotedPairText(const std::string& first, const std::string& second);

}  // namespace brennik
