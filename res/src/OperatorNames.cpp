/*
 * Looks up operators in one fixed table by exact text, network code or card-given name alike. A
 * hit is turned into its display-name id, or into that id's text in the current language through
 * LoadString.
 */
#include "OperatorNames.h"

#include "KovraStrings.h"

namespace kovra::res {

namespace {

// Several rows share one operator: three codes and three card names all map to
// IDS_OPERATOR_HALCYRA with the same record names.
constexpr KnownOperator kOperators[] = {
    {"46000", true, IDS_OPERATOR_HALCYRA, "Halcyra", "HLCY"},
    {"46002", true, IDS_OPERATOR_HALCYRA, "Halcyra", "HLCY"},
    {"46007", true, IDS_OPERATOR_HALCYRA, "Halcyra", "HLCY"},
    {"46001", true, IDS_OPERATOR_MARQUON, "Marquon", "MRQN"},
    {"46005", true, IDS_OPERATOR_VORENTA, "Vorenta", "VRT"},
    {"46006", true, IDS_OPERATOR_PELLISAR, "Pellisar", "PXN"},
    // Names a card gives in place of the code.
    {"Halcyra", false, IDS_OPERATOR_HALCYRA, "Halcyra", "HLCY"},
    {"HLCY", false, IDS_OPERATOR_HALCYRA, "Halcyra", "HLCY"},
    {"Tolvex移动", false, IDS_OPERATOR_HALCYRA, "Halcyra", "HLCY"},
};

}  // namespace

const KnownOperator* FindOperatorByNumeric(std::string_view numeric)
{
    const KnownOperator* row = FindOperator(numeric);
    // A name row such as "HLCY" is found by FindOperator but rejected here because its numeric
    // flag is false.
    return row && row->numeric ? row : nullptr;
}

const KnownOperator* FindOperator(std::string_view codeOrName)
{
    for (const KnownOperator& row : kOperators)
        if (codeOrName == row.code) return &row;
    return nullptr;
}

unsigned OperatorNameId(std::string_view codeOrName)
{
    const KnownOperator* row = FindOperator(codeOrName);
    return row ? row->nameId : 0;
}

std::string OperatorDisplayName(std::string_view codeOrName)
{
    const unsigned id = OperatorNameId(codeOrName);
    return id ? LoadString(id) : std::string();
}

}  // namespace kovra::res
