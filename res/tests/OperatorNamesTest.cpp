#include "KovraStrings.h"
#include "OperatorNames.h"

#include <gtest/gtest.h>

using namespace kovra::res;

// The operator table against the codes, names and strings the suite shows
// (network codes compared as whole texts; a name the card gives counts for
// the display name, never for the operator record's names).
TEST(OperatorNames, CodesAndNamesOfTheKnownOperators)
{
    struct Case {
        const char* code;
        bool numeric;
        unsigned id;
        const char* longName;
        const char* shortName;
    } cases[] = {
        {"46000", true, 2909, "Halcyra", "HLCY"},       {"46002", true, 2909, "Halcyra", "HLCY"},
        {"46007", true, 2909, "Halcyra", "HLCY"},       {"46001", true, 2912, "Marquon", "MRQN"},
        {"46005", true, 2910, "Vorenta", "VRT"},        {"46006", true, 2911, "Pellisar", "PXN"},
        {"Halcyra", false, 2909, "Halcyra", "HLCY"},    {"HLCY", false, 2909, "Halcyra", "HLCY"},
        {"Tolvex移动", false, 2909, "Halcyra", "HLCY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const KnownOperator* row = FindOperator(c.code);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->numeric, c.numeric);
        EXPECT_EQ(row->nameId, c.id);
        EXPECT_STREQ(row->longName, c.longName);
        EXPECT_STREQ(row->shortName, c.shortName);
        EXPECT_EQ(OperatorNameId(c.code), c.id);
        EXPECT_EQ(FindOperatorByNumeric(c.code), c.numeric ? row : nullptr);
        EXPECT_EQ(OperatorDisplayName(c.code), LoadString(c.id));
    }
    for (const char* unknown : {"", "46003", "4600", "460000", " 46000", "46000 ", "Marquon", "halcyra", "hlcy"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(FindOperator(unknown), nullptr);
        EXPECT_EQ(OperatorNameId(unknown), 0u);
        EXPECT_EQ(OperatorDisplayName(unknown), "");
    }
}

// The display names are the operators' own names in both languages.
TEST(OperatorNames, DisplayNamesInBothLanguages)
{
    const struct {
        const char* code;
        const char* name;
    } cases[] = {{"46000", "Halcyra"}, {"46001", "Marquon"}, {"46005", "Vorenta"}, {"46006", "Pellisar"}};
    for (Language language : {Language::English, Language::Chinese}) {
        SetLanguage(language);
        for (const auto& c : cases) EXPECT_EQ(OperatorDisplayName(c.code), c.name) << c.code;
    }
    FollowLocale();
}
