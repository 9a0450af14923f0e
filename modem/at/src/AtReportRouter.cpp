#include "AtReportRouter.h"

#include "AtSyntax.h"
#include "AtText.h"

#include <algorithm>

bool AtReportRouter::answersQuery(std::string_view prefix, std::string_view item)
{
    while (!prefix.empty() && (prefix.back() == ':' || prefix.back() == ' ')) prefix.remove_suffix(1);
    return !item.empty() && attext::equalsNoCase(prefix, item);
}

std::string AtReportRouter::stateOf(std::string_view line, std::string_view prefix, int leadingFields)
{
    std::string_view rest = line.substr(std::min(line.size(), prefix.size()));
    std::string state;
    int field = 0;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size()) {
            if (rest[i] == '"') quoted = !quoted;
            if (quoted || rest[i] != ',') continue;
        }
        if (field++ >= leadingFields) {
            if (field > leadingFields + 1) state += ',';
            state += attext::trim(rest.substr(start, i - start));
        }
        start = i + 1;
    }
    return state;
}

AtReportRouter::Route AtReportRouter::route(std::string_view line, const AtPrefixTable::Match& match,
                                            const Query* query)
{
    const bool queried = query && answersQuery(match.prefix, query->item);
    if (match.handlers.empty()) return queried ? Route::Reply : Route::Drop;
    if (!match.flag || !queried) return Route::Report;
    const std::size_t skip = std::min(line.size(), match.prefix.size());
    const int fields = atFieldCount(line.substr(skip));
    if (fields < query->answerFields) return Route::Report;
    if (query->late) return Route::Reply;
    if (!query->held) return Route::Hold;
    const std::string_view held(*query->held);
    const int heldFields = atFieldCount(held.substr(std::min(held.size(), match.prefix.size())));
    return fields > heldFields ? Route::HoldInstead : Route::Report;
}
