// The query table as data: every row once, in value order, with the
// properties the dispatch relies on.

#include "PhoneQueryTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(PhoneQueryTable, RowsAreUniqueOrderedAndFoundByValue)
{
    int previous = -1;
    std::set<std::string> names;
    for (const phone::QueryTypeInfo& row : phone::queryTypeTable()) {
        EXPECT_GT(static_cast<int>(row.type), previous) << row.name;
        previous = row.type;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_EQ(phone::queryTypeInfo(row.type), &row);
        // A command is always paired with its channel.
        EXPECT_EQ(row.queryCommand != nullptr, row.queryChannel != phone::AtChannel::None) << row.name;
        if (row.vendorQuery || row.vendorModify) {
            EXPECT_GE(static_cast<int>(row.type), 111) << row.name;
        }
    }
    for (int unlisted : {-1, 65, 66, 70, 71, 72, 98, 107, 109, 110, 151, 160, 163, 166, 1000})
        EXPECT_EQ(phone::queryTypeInfo(unlisted), nullptr) << unlisted;
}

}  // namespace
