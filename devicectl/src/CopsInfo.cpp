/*
 * Holds one operator's long, short and numeric names and turns registration states into display
 * text. Setting the numeric name also refills the long and short names from the known-operator
 * table, so a custom alphanumeric name must be set after the numeric one or it is overwritten.
 */
#include "CopsInfo.h"

#include "OperatorNames.h"

CCopsInfo::CCopsInfo() = default;
CCopsInfo::CCopsInfo(const CCopsInfo& other) = default;
CCopsInfo& CCopsInfo::operator=(const CCopsInfo& other) = default;
CCopsInfo::~CCopsInfo() = default;

// Returns a copy of the stored name; an EFormat value outside the three cases gives an empty
// string.
std::string CCopsInfo::GetOperatorName(EFormat format) const
{
    switch (format) {
    case eFormatLongAlphanumeric: return m_strLongName;
    case eFormatShortAlphanumeric: return m_strShortName;
    case eFormatNumeric: return m_strNumericName;
    }
    return std::string();
}

void CCopsInfo::SetOperatorName(EFormat format, const std::string& name)
{
    switch (format) {
    case eFormatLongAlphanumeric: m_strLongName = name; break;
    case eFormatShortAlphanumeric: m_strShortName = name; break;
    // An unknown numeric code clears both alphanumeric names to empty, because each lookup returns
    // an empty string when no table entry matches.
    case eFormatNumeric:
        m_strNumericName = name;
        m_strLongName = GetOperatorLongNameFromNumeric(name);
        m_strShortName = GetOperatorShortNameFromNumeric(name);
        break;
    }
}

std::string CCopsInfo::GetOperatorLongNameFromNumeric(const std::string& numeric)
{
    const kovra::res::KnownOperator* entry = kovra::res::FindOperatorByNumeric(numeric);
    return entry ? entry->longName : std::string();
}

std::string CCopsInfo::GetOperatorShortNameFromNumeric(const std::string& numeric)
{
    const kovra::res::KnownOperator* entry = kovra::res::FindOperatorByNumeric(numeric);
    return entry ? entry->shortName : std::string();
}

std::string CCopsInfo::GetLongNameFromNumeric(const std::string& numeric) const
{
    return GetOperatorLongNameFromNumeric(numeric);
}

std::string CCopsInfo::GetShortNameFromNumeric(const std::string& numeric) const
{
    return GetOperatorShortNameFromNumeric(numeric);
}

// Each state maps to its own fixed display text; a value outside the four cases yields an empty
// string.
std::string CCopsInfo::GetStateName(EState state)
{
    switch (state) {
    case eStateUnknown: return "未知";
    case eStateAvailable: return "可用";
    case eStateCurrent: return "首选";
    case eStateForbidden: return "禁止";
    }
    return std::string();
}
