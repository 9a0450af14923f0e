#pragma once
// Records of the USIM phonebook: an entry with its extra fields, and the limits
// the card reports for its phonebook and its group table.

#include <array>
#include <string>
#include <vector>

// The head of every entry and the element of its list of further numbers.
struct PhoneBook3GRecord {
    int index = 0;       // card location; 0 in a new record
    std::string number;  // "+" in front for an international number
    std::string name;    // entry name, or the label of a further number
    std::string digits;  // "0"-"9", "*", "#": carried without a type of number

    bool operator==(const PhoneBook3GRecord& o) const
    {
        return index == o.index && number == o.number && name == o.name && digits == o.digits;
    }
    bool isEmpty() const { return number.empty() && name.empty() && digits.empty(); }
};

struct PhoneBook3GEntry : PhoneBook3GRecord {
    std::string secondText;
    std::vector<std::string> alphaList;
    std::vector<std::string> octetList;
    std::vector<PhoneBook3GRecord> numberList;
    int flag = 0;

    bool operator==(const PhoneBook3GEntry& o) const
    {
        return PhoneBook3GRecord::operator==(o) && secondText == o.secondText && alphaList == o.alphaList &&
               octetList == o.octetList && numberList == o.numberList && flag == o.flag;
    }

    // Item access for the clients: out-of-range reads give an empty item, writes do nothing.
    std::string alpha(std::size_t i) const { return i < alphaList.size() ? alphaList[i] : std::string(); }
    std::string octets(std::size_t i) const { return i < octetList.size() ? octetList[i] : std::string(); }
    PhoneBook3GRecord numberRecord(std::size_t i) const
    {
        return i < numberList.size() ? numberList[i] : PhoneBook3GRecord{};
    }
    void setAlpha(std::size_t i, const std::string& v)
    {
        if (i < alphaList.size()) alphaList[i] = v;
    }
    void setOctets(std::size_t i, const std::string& v)
    {
        if (i < octetList.size()) octetList[i] = v;
    }
    void setNumberRecord(std::size_t i, const PhoneBook3GRecord& v)
    {
        if (i < numberList.size()) numberList[i] = v;
    }
    bool containsAlpha(const std::string& v) const;
    void removeAlpha(const std::string& v);
    void removeOctets(const std::string& v);
    void removeNumberRecord(const PhoneBook3GRecord& v);
    bool alphaListEmpty() const;
    bool octetListEmpty() const;
    bool numberListEmpty() const;
    void reverseLists();
};

// The phonebook's limits in the order of the "^DPBR:" test reply: p0..p9, then
// the last index (p10). p4 limits alphaList and the groups, p6 numberList, p8 octetList.
struct PhoneBook3GParam {
    std::array<int, 11> p{40, 14, 20, 40, 8, 15, 3, 15, 1, 40, 0};
    int get(std::size_t i) const { return i < p.size() ? p[i] : 0; }
    void set(std::size_t i, int v)
    {
        if (i < p.size()) p[i] = v;
    }
    int alphaLimit() const { return p[4]; }
    int numberLimit() const { return p[6]; }
    int octetLimit() const { return p[8]; }
    bool operator==(const PhoneBook3GParam&) const = default;
};

// The group table's limits in the order of the "^DPBGA: " test reply: f0..f9.
// f5 is the number of group ids a group read lists.
struct PhoneBook3GFeatureParam {
    std::array<int, 10> f{0, 3, 0, 1, 1, 8, 15, 1, 3, 15};
    int get(std::size_t i) const { return i < f.size() ? f[i] : 0; }
    void set(std::size_t i, int v)
    {
        if (i < f.size() && i != 1) f[i] = v;
    }
    int groupCount() const { return f[5]; }
    bool operator==(const PhoneBook3GFeatureParam&) const = default;
};
