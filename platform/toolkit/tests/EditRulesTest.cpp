/*
 * Checks the edit rules in two ways. First as plain functions on whole strings. Then attached to a
 * password edit box, where text already in the box, typed text and pasted text all meet the same
 * digits-only rule and length limit.
 */
#include "Controls.h"
#include "Dialog.h"
#include "EditRules.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(EditRules, WholeTextChecks)
{
    EXPECT_TRUE(editrules::IsAsciiDigits("0123456789"));
    for (const char* bad : {"", "12a", "1 2", "+12", "12\xD9\xA3", "\xEF\xBC\x91"})  // Arabic-Indic 3, fullwidth 1
        EXPECT_FALSE(editrules::IsAsciiDigits(bad)) << bad;
    // DigitsRule(8) accepts from zero up to eight ASCII digits: eight match, nine do not, and the
    // empty string does.
    EXPECT_TRUE(editrules::Matches(editrules::DigitsRule(8), "12345678"));
    EXPECT_FALSE(editrules::Matches(editrules::DigitsRule(8), "123456789"));
    EXPECT_TRUE(editrules::Matches(editrules::DigitsRule(8), ""));
    EXPECT_EQ(editrules::CharCount("\xE4\xB8\xAD\xE6\x96\x87"), 2) << "characters, not bytes";
    EXPECT_FALSE(editrules::Matches("[", "x")) << "a broken rule matches nothing";
}

TEST(EditRules, TypedAndPastedTextAlike)
{
    TestGui();
    CWnd host;
    ASSERT_TRUE(host.Create("host", WS_OVERLAPPEDWINDOW, CRect(0, 0, 200, 80), nullptr));
    CEdit pin;
    ASSERT_TRUE(pin.Create(WS_CHILD | WS_VISIBLE | ES_PASSWORD, CRect(5, 5, 150, 25), &host, 100));
    pin.SetWindowText("12ab");
    // Setting the rule also checks the text already in the box and sets the box's limit to the
    // rule's length.
    ASSERT_TRUE(editrules::SetDigitsRule(pin, 8));
    EXPECT_EQ(pin.GetWindowText(), "") << "text already there that breaks the rule goes";
    EXPECT_EQ(pin.GetLimitText(), 8u);
    pin.TypeText("1234");
    pin.ReplaceSel("5x");  // a paste with a letter is refused as a whole
    EXPECT_EQ(pin.GetWindowText(), "1234");
    pin.ReplaceSel("\xD9\xA3");  // a digit, but not an ASCII one
    EXPECT_EQ(pin.GetWindowText(), "1234");
    // Five more digits after four would make nine; unlike the paste with a letter, this one is cut
    // to eight rather than refused.
    pin.ReplaceSel("56789");
    EXPECT_EQ(pin.GetWindowText(), "12345678") << "at most 8 characters";
    ASSERT_TRUE(editrules::SetEditRule(pin, ""));
    pin.TypeText("ab");
    EXPECT_EQ(pin.GetWindowText(), "ab") << "an empty rule takes the rule away";
}

}  // namespace
