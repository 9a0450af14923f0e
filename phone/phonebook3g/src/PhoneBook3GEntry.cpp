/*
 * Helpers that find, remove and test items in an entry's lists; they compare by value and never
 * reorder the lists, except reverseLists.
 */
#include "PhoneBook3GEntry.h"

#include <algorithm>

namespace {
// Removes only the first equal item, so duplicates after it stay; an absent item leaves the list
// unchanged.
template <class T>
void removeFirst(std::vector<T>& v, const T& item)
{
    auto it = std::find(v.begin(), v.end(), item);
    if (it != v.end()) v.erase(it);
}
}  // namespace

bool PhoneBook3GEntry::containsAlpha(const std::string& v) const
{
    return std::find(alphaList.begin(), alphaList.end(), v) != alphaList.end();
}

void PhoneBook3GEntry::removeAlpha(const std::string& v) { removeFirst(alphaList, v); }
void PhoneBook3GEntry::removeOctets(const std::string& v) { removeFirst(octetList, v); }
void PhoneBook3GEntry::removeNumberRecord(const PhoneBook3GRecord& v) { removeFirst(numberList, v); }

// These checks also return true for a list that holds items, as long as every item is empty; an
// empty list counts as empty too.
bool PhoneBook3GEntry::alphaListEmpty() const
{
    return std::all_of(alphaList.begin(), alphaList.end(), [](const std::string& s) { return s.empty(); });
}

bool PhoneBook3GEntry::octetListEmpty() const
{
    return std::all_of(octetList.begin(), octetList.end(), [](const std::string& s) { return s.empty(); });
}

bool PhoneBook3GEntry::numberListEmpty() const
{
    return std::all_of(numberList.begin(), numberList.end(), [](const PhoneBook3GRecord& r) { return r.isEmpty(); });
}

// Each list is reversed on its own, so items that shared a position keep sharing it.
void PhoneBook3GEntry::reverseLists()
{
    std::reverse(alphaList.begin(), alphaList.end());
    std::reverse(octetList.begin(), octetList.end());
    std::reverse(numberList.begin(), numberList.end());
}
