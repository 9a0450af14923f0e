#include "Trace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct MaskCase {
    const char* name;
    std::string input;
    std::string expected;
};

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, MasksOnlyTheSecrets) { EXPECT_EQ(maskAtSecrets(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    AtCommands, MaskTable,
    ::testing::Values(MaskCase{"PinQuoted", "AT+CPIN=\"1234\"\r", "AT+CPIN=\"****\"\r"},
                      MaskCase{"PinUnquoted", "AT+CPIN=1234\r", "AT+CPIN=****\r"},
                      MaskCase{"PukAndNewPin", "AT+CPIN=\"12345678\",\"4321\"\r", "AT+CPIN=\"****\",\"****\"\r"},
                      MaskCase{"LowerCase", "at+cpin=\"1234\"", "at+cpin=\"****\""},
                      MaskCase{"PinQueryUntouched", "AT+CPIN?\r", "AT+CPIN?\r"},
                      MaskCase{"PinTestUntouched", "AT+CPIN=?\r", "AT+CPIN=?\r"},
                      MaskCase{"PinReplyUntouched", "\r\n+CPIN: SIM PIN\r\n", "\r\n+CPIN: SIM PIN\r\n"},
                      // +CLCK: facility and mode stay, the password goes, the class stays.
                      MaskCase{"ClckLockOn", "AT+CLCK=\"SC\",1,\"1234\"\r", "AT+CLCK=\"SC\",1,\"****\"\r"},
                      MaskCase{"ClckWithClass", "AT+CLCK=\"SC\",0,\"1234\",7\r", "AT+CLCK=\"SC\",0,\"****\",7\r"},
                      MaskCase{"ClckQueryNoPassword", "AT+CLCK=\"SC\",2\r", "AT+CLCK=\"SC\",2\r"},
                      MaskCase{"ClckUnquotedPassword", "AT+CLCK=SC,1,1234\r", "AT+CLCK=SC,1,****\r"},
                      MaskCase{"ClckEmptyPassword", "AT+CLCK=\"SC\",1,\"\"\r", "AT+CLCK=\"SC\",1,\"****\"\r"},
                      // +CPWD: the facility stays, old and new passwords go.
                      MaskCase{"Cpwd", "AT+CPWD=\"SC\",\"1234\",\"5678\"\r", "AT+CPWD=\"SC\",\"****\",\"****\"\r"},
                      MaskCase{"Dpin2", "AT^DPIN2=\"1234\",\"5678\"\r", "AT^DPIN2=\"****\",\"****\"\r"},
                      MaskCase{"Dpin2Lower", "at^dpin2=1234\r", "at^dpin2=****\r"},
                      MaskCase{"PhonebookPin2", "AT+CPBS=\"FD\",\"5678\"\r", "AT+CPBS=\"FD\",\"****\"\r"},
                      MaskCase{"PhonebookNoPassword", "AT+CPBS=\"SM\"\r", "AT+CPBS=\"SM\"\r"},
                      // PIN2 commands (27.007): +CPIN2 and +CACM carry only secrets; +CAMM keeps
                      // its maximum, +CPUC its currency and price.
                      MaskCase{"Cpin2", "AT+CPIN2=\"1234\"\r", "AT+CPIN2=\"****\"\r"},
                      MaskCase{"Cpin2PukAndNew", "AT+CPIN2=\"87654321\",\"4321\"\r", "AT+CPIN2=\"****\",\"****\"\r"},
                      MaskCase{"Cpin2QueryUntouched", "AT+CPIN2?\r", "AT+CPIN2?\r"},
                      MaskCase{"Cacm", "AT+CACM=\"1234\"\r", "AT+CACM=\"****\"\r"},
                      MaskCase{"CacmQueryUntouched", "AT+CACM?\r", "AT+CACM?\r"},
                      MaskCase{"Camm", "AT+CAMM=\"00FFFF\",\"1234\"\r", "AT+CAMM=\"00FFFF\",\"****\"\r"},
                      MaskCase{"Cpuc", "AT+CPUC=\"GBP\",\"0.125\",\"1234\"\r", "AT+CPUC=\"GBP\",\"0.125\",\"****\"\r"},
                      MaskCase{"CpucLower", "at+cpuc=\"GBP\",\"2.66\",5678\r", "at+cpuc=\"GBP\",\"2.66\",****\r"},
                      MaskCase{"CpucReplyUntouched", "+CPUC: \"GBP\",\"0.125\"\r\n", "+CPUC: \"GBP\",\"0.125\"\r\n"},
                      // A secret's length never shows.
                      MaskCase{"LengthHidden", "AT+CPIN=\"12\"", "AT+CPIN=\"****\""},
                      // Quoted commas and semicolons belong to the secret.
                      MaskCase{"CommaInsideQuotes", "AT+CPIN=\"1,2;3\"\r", "AT+CPIN=\"****\"\r"},
                      // Chained commands: the secret ends at ';', the next command is kept.
                      MaskCase{"ChainedAfter", "AT+CPIN=\"1234\";+CSQ\r", "AT+CPIN=\"****\";+CSQ\r"},
                      MaskCase{"ChainedBefore", "AT+CSQ;+CLCK=\"SC\",1,\"1234\"\r", "AT+CSQ;+CLCK=\"SC\",1,\"****\"\r"},
                      MaskCase{"TwoLines", "AT+CPIN=1111\r\nAT+CPWD=\"SC\",\"2222\",\"3333\"\r\n",
                               "AT+CPIN=****\r\nAT+CPWD=\"SC\",\"****\",\"****\"\r\n"},
                      MaskCase{"UnterminatedQuote", "AT+CPIN=\"1234", "AT+CPIN=\"****"},
                      MaskCase{"OtherCommandsUntouched", "AT+CMGS=\"13800138000\"\r", "AT+CMGS=\"13800138000\"\r"},
                      MaskCase{"PrefixAtEndKept", "AT+CP", "AT+CP"}, MaskCase{"EmptyText", "", ""}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST(AtSecretMasker, SecretCutBetweenPiecesStaysMasked)
{
    // The same command arriving in every possible two-piece split.
    const std::string command = "AT+CLCK=\"SC\",1,\"98765\"\r\nOK";
    const std::string expected = "AT+CLCK=\"SC\",1,\"****\"\r\nOK";
    for (std::size_t cut = 0; cut <= command.size(); ++cut) {
        AtSecretMasker masker;
        std::string out = masker.feed(std::string_view(command).substr(0, cut));
        out += masker.feed(std::string_view(command).substr(cut));
        out += masker.flush();
        EXPECT_EQ(out, expected) << "cut at " << cut;
        EXPECT_EQ(out.find("98765"), std::string::npos);
    }
}

TEST(AtSecretMasker, ByteByByteStream)
{
    const std::string command = "AT^DPIN2=\"4444\",\"5555\"\rAT+CSQ\r";
    AtSecretMasker masker;
    std::string out;
    for (char c : command) out += masker.feed(std::string_view(&c, 1));
    out += masker.flush();
    EXPECT_EQ(out, "AT^DPIN2=\"****\",\"****\"\rAT+CSQ\r");
}

}  // namespace
