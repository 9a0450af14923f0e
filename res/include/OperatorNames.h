// The operators the suite knows by name: their network codes (MCC and MNC),
// the names the card may give in their place, the string each is shown
// with, and the long and short names of the operator records.
//
// The main window's status bar, the launch page, the operator records of the
// device-control library and the network pages all name an operator through
// this one table.
#pragma once

#include <string>
#include <string_view>

namespace kovra::res {

// String ids of the operators' display names (both tables).
enum : unsigned {
    IDS_OPERATOR_HALCYRA = 2909,
    IDS_OPERATOR_VORENTA = 2910,
    IDS_OPERATOR_PELLISAR = 2911,
    IDS_OPERATOR_MARQUON = 2912,
};

struct KnownOperator {
    // A network code ("46000"), or a name the card gives for the operator
    // ("Halcyra") when `numeric` is false.
    const char* code;
    bool numeric;
    unsigned nameId;
    const char* longName;
    const char* shortName;
};

// The row of a network code, compared as a whole text; null for any other
// text (names included).
const KnownOperator* FindOperatorByNumeric(std::string_view numeric);

// The row of a network code or of a name the card gives; null when neither.
const KnownOperator* FindOperator(std::string_view codeOrName);

// The display-name string id of a network code or name; 0 when unknown.
unsigned OperatorNameId(std::string_view codeOrName);

// The display name of a network code or name in the current language; ""
// when unknown.
std::string OperatorDisplayName(std::string_view codeOrName);

}  // namespace kovra::res
