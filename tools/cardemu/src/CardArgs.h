#pragma once
// Parameter readers shared by the card model's command families.

#include "AtText.h"
#include "CardModel.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace cardemu {

inline const OperatorInfo* findOperator(const std::string& name, int format)
{
    static const std::vector<OperatorInfo> aliases = {
        {"46002", "Halcyra", "HLCY", 1, 2},
        {"46007", "Halcyra", "HLCY", 1, 2},
    };
    for (const auto* list : {&knownOperators(), &aliases}) {
        for (const OperatorInfo& op : *list) {
            const char* key = format == 0 ? op.longName : format == 1 ? op.shortName : op.numeric;
            if (name == key) return &op;
        }
    }
    return nullptr;
}

inline bool isPinText(const std::string& s, std::size_t minLen, std::size_t maxLen)
{
    if (s.size() < minLen || s.size() > maxLen) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A parameter as text: the unquoted content of a quoted field, else the field.
inline std::string textOf(const std::string& field)
{
    auto q = unquote(field);
    return q ? *q : field;
}

inline std::optional<long> numberAt(const std::vector<std::string>& args, std::size_t i)
{
    if (i >= args.size()) return std::nullopt;
    return parseNumber(args[i]);
}

}  // namespace cardemu
