// Answer readers and request texts.
#include "BrennikText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brennik;

// An answer counts as success when it holds uppercase "OK" anywhere, so "\nOK" and "OK," pass,
// while "ok", empty text and both error forms fail.
TEST(BrennikAnswerIdioms, SuccessIsOkAnywhere)
{
    struct Case {
        std::string answer;
        bool ok;
    } cases[] = {
        {"OK", true},
        {"OK,", true},
        {"\nOK", true},
        {"ERROR", false},
        {"ERROR,SIM PIN", false},
        {"", false},
        {"ok", false},
        {"+CME ERROR: 16", false},
    };
    // The streamed answer names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(AnswerOk(c.answer), c.ok) << c.answer;
}

// Reads a leading number the way atoi does: leading whitespace and one sign are skipped, reading
// stops at the first non-digit ("2,1" gives 2), text with no digits gives 0, and an out-of-range
// value is expected to clamp to the int maximum.
TEST(BrennikAnswerIdioms, PlainNumberIsAtoi)
{
    struct Case {
        std::string answer;
        int value;
    } cases[] = {
        {"5", 5}, {"abc", 0}, {"", 0}, {"  -3x", -3}, {"+7", 7}, {"2,1", 2}, {"\t12", 12}, {"99999999999", 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(AnswerNumber(c.answer), c.value) << c.answer;
}

// SignalLevel reads the number beginning at `start` as a signed 8-bit value: 200 gives 200 - 256 =
// -56, 255 gives -1, 256 wraps to 0, and 75 stays 75. Empty text, a start past the end and answers
// without digits give 0.
TEST(BrennikAnswerIdioms, SignalLevelIsEightBitSigned)
{
    struct Case {
        std::string answer;
        // Offset into the answer where the number begins; 6 skips a "^DSQ: " prefix, and 0 reads
        // comma lists from the start.
        std::size_t start;
        int level;
    } cases[] = {
        {"^DSQ: 200", 6, -56}, {"^DSQ: 75", 6, 75}, {"^DSQ: 255", 6, -1}, {"^DSQ: 256", 6, 0}, {"99,99", 0, 99},
        {"20,99", 0, 20},      {"20,99,*", 0, 20},  {"", 6, 0},           {"^DSQ:", 6, 0},     {"ERROR", 6, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(SignalLevel(c.answer, c.start), c.level) << c.answer;
}

// PowerStateOn counts a "+CFUN: " value of 1 or 4 as on, also when that line follows another; 0,
// errors and empty text count as off. FirstQuotedText returns the text between the first two
// quotes, or empty text when fewer than two quotes are present.
TEST(BrennikAnswerIdioms, PowerStateAndFirstQuoted)
{
    EXPECT_TRUE(PowerStateOn("+CFUN: 1"));
    EXPECT_TRUE(PowerStateOn("+CFUN: 4"));
    EXPECT_TRUE(PowerStateOn("^DACTI: 2\n+CFUN: 1"));
    EXPECT_FALSE(PowerStateOn("+CFUN: 0"));
    EXPECT_FALSE(PowerStateOn("ERROR"));
    EXPECT_FALSE(PowerStateOn(""));

    EXPECT_EQ(FirstQuotedText("+COPS: 0,0,\"Halcyra\",2"), "Halcyra");
    EXPECT_EQ(FirstQuotedText("+COPS: 0,0,\"\",2"), "");
    EXPECT_EQ(FirstQuotedText("no quotes"), "");
    EXPECT_EQ(FirstQuotedText("only \" one"), "");
}

// ReadCurrentOperator takes mode, format and access technology from the comma fields and stores
// the quoted name under the given format; a numeric name also fills the long and short names from
// the built-in table, leaving them empty for codes it lacks.
TEST(BrennikCurrentOperatorAnswer, FieldsAndNameByFormat)
{
    struct Case {
        std::string answer;
        int mode, format, tech;
        std::string longName, shortName, numeric;
    } cases[] = {
        {"+COPS: 1,2,\"46000\",2", 1, 2, 2, "Halcyra", "HLCY", "46000"},
        {"+COPS: 0,2,\"46001\",0", 0, 2, 0, "Marquon", "MRQN", "46001"},
        {"+COPS: 0,2,\"31026\",0", 0, 2, 0, "", "", "31026"},
        {"+COPS: 0,0,\"CHINA MOBILE\",7", 0, 0, 7, "CHINA MOBILE", "", ""},
        {"+COPS: 0,1,\"HLCY\"", 0, 1, 0, "", "HLCY", ""},
        {"+COPS: 0", 0, 0, 0, "", "", ""},
        // No "+COPS: " line: read from the start of the last line.
        {"ERROR", 0, 0, 0, "", "", ""},
        {"", 0, 0, 0, "", "", ""},
        {"junk\n1,2,\"46007\",2", 1, 2, 2, "Halcyra", "HLCY", "46007"},
    };
    for (const auto& c : cases) {
        CCopsInfo record;
        // Each case uses a fresh record, so fields a short answer lacks show the record's defaults
        // of 0 and empty names.
        ReadCurrentOperator(c.answer, record);
        EXPECT_EQ(record.GetModeType(), c.mode) << c.answer;
        EXPECT_EQ(record.GetFormat(), c.format) << c.answer;
        EXPECT_EQ(record.GetAccessTechType(), c.tech) << c.answer;
        EXPECT_EQ(record.GetOperatorLongName(), c.longName) << c.answer;
        EXPECT_EQ(record.GetOperatorShortName(), c.shortName) << c.answer;
        EXPECT_EQ(record.GetOperatorNumericName(), c.numeric) << c.answer;
    }
}

// A later answer in long-name format replaces only the long name; the short and numeric names set
// by the earlier numeric answer stay.
TEST(BrennikCurrentOperatorAnswer, LongNameAfterNumericKeepsTheNumericName)
{
    CCopsInfo record;
    ReadCurrentOperator("+COPS: 0,2,\"46000\",2", record);
    ReadCurrentOperator("+COPS: 0,0,\"Other\",2", record);
    EXPECT_EQ(record.GetOperatorLongName(), "Other");
    EXPECT_EQ(record.GetOperatorShortName(), "HLCY");
    EXPECT_EQ(record.GetOperatorNumericName(), "46000");
}

// Each parenthesised entry with quoted names becomes a record, and reading stops at the range
// groups after the empty field, so only two records come back. The first number gives the state (2
// current, 3 forbidden) and the last gives the access technology (2 TD, 0 GSM).
TEST(BrennikOperatorSearchAnswer, CardListStopsAtTheRanges)
{
    const auto list = ReadAvailableOperators(
        "+COPS: (2,\"Halcyra\",\"HLCY\",\"46000\",2),(3,\"Marquon\",\"MRQN\",\"46001\",0),,(0,1,2,3,4),(0,1,2)");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].GetState(), CCopsInfo::eStateCurrent);
    EXPECT_EQ(list[0].GetOperatorLongName(), "Halcyra");
    EXPECT_EQ(list[0].GetOperatorShortName(), "HLCY");
    EXPECT_EQ(list[0].GetOperatorNumericName(), "46000");
    EXPECT_EQ(list[0].GetAccessTechType(), CCopsInfo::eAccessTechTd);
    EXPECT_EQ(list[1].GetState(), CCopsInfo::eStateForbidden);
    EXPECT_EQ(list[1].GetOperatorNumericName(), "46001");
    EXPECT_EQ(list[1].GetAccessTechType(), CCopsInfo::eAccessTechGsm);
}

// Error answers, an answer holding only range groups and a bare "+COPS:" all give no records.
TEST(BrennikOperatorSearchAnswer, ErrorsAndEmptyAnswersGiveEmptyLists)
{
    for (const std::string answer : {"", "ERROR", "+CME ERROR: 30", "+COPS: ,,(0,1,2,3,4),(0,1,2)", "+COPS:"})
        EXPECT_TRUE(ReadAvailableOperators(answer).empty()) << answer;
}

// Each "+CPOL: " line becomes a record and other lines are skipped. Its fields are index, format
// and name, followed by the GSM, GSM-compact and TD flags. A name that a line does not set keeps
// the value from the line before.
TEST(BrennikPreferredListAnswer, LinesFlagsAndCarriedNames)
{
    const auto list = ReadPreferredOperators(
        "+CPOL: 1,2,\"46000\",1,0,1\n"
        "+CPOL: 2,0,\"Marquon\"\n"
        "other line\n"
        "+CPOL: 200,1,\"PXN\",0,1,0");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].GetPreferredPLMNListIndex(), 1);
    EXPECT_EQ(list[0].GetFormat(), CCopsInfo::eFormatNumeric);
    EXPECT_EQ(list[0].GetOperatorNumericName(), "46000");
    EXPECT_EQ(list[0].GetOperatorLongName(), "");
    EXPECT_TRUE(list[0].GetPreferredPLMNListGsmSelected());
    EXPECT_FALSE(list[0].GetPreferredPLMNListGsmCompactSelected());
    EXPECT_TRUE(list[0].GetPreferredPLMNListTDSelected());

    // Only index, format and name: all flags false; the numeric name carries over.
    EXPECT_EQ(list[1].GetPreferredPLMNListIndex(), 2);
    EXPECT_EQ(list[1].GetOperatorLongName(), "Marquon");
    EXPECT_EQ(list[1].GetOperatorNumericName(), "46000");
    EXPECT_FALSE(list[1].GetPreferredPLMNListGsmSelected());
    EXPECT_FALSE(list[1].GetPreferredPLMNListGsmCompactSelected());
    EXPECT_FALSE(list[1].GetPreferredPLMNListTDSelected());

    // The index is an 8-bit signed value.
    EXPECT_EQ(list[2].GetPreferredPLMNListIndex(), -56);
    EXPECT_EQ(list[2].GetOperatorShortName(), "PXN");
    EXPECT_EQ(list[2].GetOperatorLongName(), "Marquon");
    EXPECT_TRUE(list[2].GetPreferredPLMNListGsmCompactSelected());

    // Error and empty answers give an empty list.
    EXPECT_TRUE(ReadPreferredOperators("ERROR").empty());
    EXPECT_TRUE(ReadPreferredOperators("").empty());
}

// The selector is the number after "+CPLS: " when that prefix is present, and otherwise the number
// at the start with leading blanks skipped; text without digits gives 0.
TEST(BrennikPreferredSelectorAnswer, NumberBehindColonOrAtStart)
{
    struct Case {
        std::string answer;
        int selector;
    } cases[] = {{"1", 1}, {" 2", 2}, {"+CPLS: 1", 1}, {"", 0}, {"ERROR", 0}};
    for (const auto& c : cases) EXPECT_EQ(ReadPreferredSelector(c.answer), c.selector) << c.answer;
}

// A "^DSTM: " line sets behaviour, mode and access technology, even after other lines. Answers
// without it still change the record, which starts preset to GSM, and the cases pin the exact
// values each such answer leaves.
TEST(BrennikModeAnswers, NetworkModeRecord)
{
    struct Case {
        std::string answer;
        int behavior, mode, tech;
    } cases[] = {
        {"^DSTM: 1,1,0", 1, 1, 0},
        {"^DSTM: 1,0,2", 1, 0, 2},
        {"^DSTM: 1,1,2", 1, 1, 2},
        {"ERROR", 1, 0, 2},
        {"", 1, 0, 2},
        {"+CME error: 3", 1, 1, 2},
        {"x\n^DSTM: 0,1,0", 0, 1, 0},
    };
    for (const auto& c : cases) {
        CMode mode;
        mode.SetAccessTechType(CMode::eAccessTechGsm);
        ReadNetworkMode(c.answer, mode);
        EXPECT_EQ(mode.GetBehaviorType(), c.behavior) << c.answer;
        EXPECT_EQ(mode.GetModeType(), c.mode) << c.answer;
        EXPECT_EQ(mode.GetAccessTechType(), c.tech) << c.answer;
    }
}

// ReadPowerOnMode always marks the record as power-on behaviour and takes mode and access
// technology from a "^DDTM: " line; every other answer leaves both at 0.
TEST(BrennikModeAnswers, PowerOnModeRecord)
{
    struct Case {
        std::string answer;
        int mode, tech;
    } cases[] = {{"^DDTM: 1,2", 1, 2}, {"^DDTM: 0,0", 0, 0}, {"OK", 0, 0}, {"", 0, 0}, {"ERROR", 0, 0}};
    for (const auto& c : cases) {
        CMode mode;
        ReadPowerOnMode(c.answer, mode);
        EXPECT_EQ(mode.GetBehaviorType(), CMode::eBehaviorPowerOnMode) << c.answer;
        EXPECT_EQ(mode.GetModeType(), c.mode) << c.answer;
        EXPECT_EQ(mode.GetAccessTechType(), c.tech) << c.answer;
    }
}

// Each of up to four "^DCINFO: " fields sets one flag when it is 1 or 2, so missing fields stay
// false and text without the prefix gives all false. ReadHsdpaIndication sets only the third flag,
// from a "+HSIND: " value of 1.
TEST(BrennikModeAnswers, CellCapabilityReports)
{
    struct Case {
        std::string answer;
        CCellCapabilityInfo info;
    } cases[] = {
        {"^DCINFO: 0,1,0,0", {false, true, false, false}},
        {"^DCINFO: 1,1,1,1", {true, true, true, true}},
        {"^DCINFO: 1", {true, false, false, false}},
        {"^DCINFO: 0,0,2", {false, false, true, false}},
        {"garbage", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadCellCapability(c.answer), c.info) << c.answer;

    EXPECT_EQ(ReadHsdpaIndication("+HSIND: 1"), CCellCapabilityInfo(false, false, true, false));
    EXPECT_EQ(ReadHsdpaIndication("+HSIND: 0"), CCellCapabilityInfo());
    EXPECT_EQ(ReadHsdpaIndication("+HSIND:"), CCellCapabilityInfo());
}

// IsPinText accepts only non-empty runs of ASCII digits, here up to 20 long, and refuses blanks,
// separators, quotes, signs and full-width digits. IsSafeArgumentText accepts empty and non-ASCII
// text but refuses control characters, NUL, DEL and double quotes.
TEST(BrennikArgumentChecks, PinAndSafeText)
{
    for (const std::string pin : {"1234", "0", "12345678", "00000000000000000000"}) EXPECT_TRUE(IsPinText(pin)) << pin;
    for (const std::string pin : {"", "12a4", " 1234", "1234 ", "12\r34", "1234\"", "-123", "１２３４", "12,34"})
        EXPECT_FALSE(IsPinText(pin)) << pin;

    for (const std::string text : {"", "cmnet", "my.apn-1", "Halcyra 3G", "46000", "名"})
        EXPECT_TRUE(IsSafeArgumentText(text)) << text;
    // The texts are built as std::string values so the three-byte case with a NUL inside keeps
    // every byte.
    for (const std::string& text :
         std::vector<std::string>{"a\rb", "a\nb", "a\x1a", "\x1b", "a\tb", std::string("a\0b", 3), "a\x7f", "a\"b"})
        EXPECT_FALSE(IsSafeArgumentText(text)) << text;
}

// SelectOperatorText gives only "0" in automatic mode and, in manual mode, adds the format and the
// quoted name for that format. SwitchModeText drops the technology in automatic mode.
// PowerOnModeText is always "1," plus the technology (2 TD, 0 GSM).
TEST(BrennikRequestTexts, BuiltFromTheRecords)
{
    CCopsInfo cops;
    cops.SetModeType(CCopsInfo::eModeAutomatic);
    cops.SetFormat(CCopsInfo::eFormatNumeric);
    cops.SetOperatorName(CCopsInfo::eFormatNumeric, "46000");
    EXPECT_EQ(SelectOperatorText(cops), "0");
    cops.SetModeType(CCopsInfo::eModeManual);
    EXPECT_EQ(SelectOperatorText(cops), "1,2,\"46000\"");
    cops.SetFormat(CCopsInfo::eFormatLongAlphanumeric);
    cops.SetOperatorLongName("A Rather Long Operator Name");
    EXPECT_EQ(SelectOperatorText(cops), "1,0,\"A Rather Long Operator Name\"");

    CMode mode;
    mode.SetModeType(CMode::eModeManual);
    mode.SetAccessTechType(CMode::eAccessTechTd);
    EXPECT_EQ(SwitchModeText(mode), "1,1,2");
    mode.SetAccessTechType(CMode::eAccessTechGsm);
    EXPECT_EQ(SwitchModeText(mode), "1,1,0");
    mode.SetModeType(CMode::eModeAuto);
    EXPECT_EQ(SwitchModeText(mode), "1,0");
    mode.SetAccessTechType(CMode::eAccessTechTd);
    EXPECT_EQ(PowerOnModeText(mode), "1,2");
    mode.SetAccessTechType(CMode::eAccessTechGsm);
    EXPECT_EQ(PowerOnModeText(mode), "1,0");

    // Only the APN varies; context 1, type "IP" and the trailing fields are fixed.
    EXPECT_EQ(PdpContextText("cmnet"), "1,\"IP\",\"cmnet\",,0,0");
    // The four arguments lead, and every later field is fixed.
    EXPECT_EQ(QosProfileText(1, 3, 64, 384), "1,3,64,384,0,0,0,1500,\"0E0\",\"0E0\",,0,0");
    EXPECT_EQ(QuotedPairText("1234", "4321"), "\"1234\",\"4321\"");
}

// Setting a numeric name overwrites the long and short names from the table, clearing them for
// codes it lacks; only exact five-digit codes match, so "4600" and "460000" give empty names. A
// format of 3 is ignored when setting and gives empty text when read.
TEST(BrennikRecords, OperatorRecordTableAndNames)
{
    CCopsInfo record;
    EXPECT_EQ(record.GetModeType(), CCopsInfo::eModeAutomatic);
    EXPECT_EQ(record.GetState(), CCopsInfo::eStateUnknown);
    EXPECT_EQ(record.GetPreferredPLMNListIndex(), 0);
    EXPECT_FALSE(record.GetPreferredPLMNListGsmSelected());

    struct Case {
        std::string numeric, longName, shortName;
    } cases[] = {
        {"46000", "Halcyra", "HLCY"},
        {"46002", "Halcyra", "HLCY"},
        {"46007", "Halcyra", "HLCY"},
        {"46001", "Marquon", "MRQN"},
        {"46005", "Vorenta", "VRT"},
        {"46006", "Pellisar", "PXN"},
        {"46003", "", ""},
        {"4600", "", ""},
        {"460000", "", ""},
    };
    for (const auto& c : cases) {
        record.SetOperatorLongName("old");
        record.SetOperatorShortName("old");
        record.SetOperatorName(CCopsInfo::eFormatNumeric, c.numeric);
        EXPECT_EQ(record.GetOperatorLongName(), c.longName) << c.numeric;
        EXPECT_EQ(record.GetOperatorShortName(), c.shortName) << c.numeric;
        EXPECT_EQ(record.GetOperatorNumericName(), c.numeric);
        EXPECT_EQ(CCopsInfo::GetOperatorLongNameFromNumeric(c.numeric), c.longName);
        EXPECT_EQ(CCopsInfo::GetOperatorShortNameFromNumeric(c.numeric), c.shortName);
    }

    record.SetOperatorName(CCopsInfo::eFormatLongAlphanumeric, "L");
    record.SetOperatorName(CCopsInfo::eFormatShortAlphanumeric, "S");
    record.SetOperatorName(static_cast<CCopsInfo::EFormat>(3), "ignored");
    EXPECT_EQ(record.GetOperatorName(CCopsInfo::eFormatLongAlphanumeric), "L");
    EXPECT_EQ(record.GetOperatorName(CCopsInfo::eFormatShortAlphanumeric), "S");
    EXPECT_EQ(record.GetOperatorName(static_cast<CCopsInfo::EFormat>(3)), "");

    // The copy keeps its own names, so a later change to the source does not reach it.
    CCopsInfo copy(record);
    record.SetOperatorLongName("changed");
    EXPECT_EQ(copy.GetOperatorLongName(), "L");

    // Each of the four states maps to a fixed text, and a value beyond them gives empty text.
    EXPECT_EQ(CCopsInfo::GetStateName(CCopsInfo::eStateUnknown), "未知");
    EXPECT_EQ(CCopsInfo::GetStateName(CCopsInfo::eStateAvailable), "可用");
    EXPECT_EQ(CCopsInfo::GetStateName(CCopsInfo::eStateCurrent), "首选");
    EXPECT_EQ(CCopsInfo::GetStateName(CCopsInfo::eStateForbidden), "禁止");
    EXPECT_EQ(CCopsInfo::GetStateName(static_cast<CCopsInfo::EState>(4)), "");
}

// A default CMode is switch-mode behaviour, automatic and TD with no cell capability. CGsmMode and
// CTDMode each preset their own technology.
TEST(BrennikRecords, ModeRecordsStartAtDefinedValues)
{
    CMode mode;
    EXPECT_EQ(mode.GetBehaviorType(), CMode::eBehaviorSwitchMode);
    EXPECT_EQ(mode.GetModeType(), CMode::eModeAuto);
    EXPECT_EQ(mode.GetAccessTechType(), CMode::eAccessTechTd);
    EXPECT_EQ(mode.GetCellCapability(), CMode::eCellCapabilityNone);
    EXPECT_EQ(CGsmMode().GetAccessTechType(), CMode::eAccessTechGsm);
    EXPECT_EQ(CTDMode().GetAccessTechType(), CMode::eAccessTechTd);
    EXPECT_EQ(CExtendMode().GetBehaviorType(), CMode::eBehaviorSwitchMode);
    EXPECT_EQ(CExtendMode().GetModeType(), CMode::eModeAuto);
    EXPECT_EQ(CCellCapabilityInfo(), CCellCapabilityInfo(false, false, false, false));
}
