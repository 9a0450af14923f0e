#include "NetworkPages.h"

#include "KovraStrings.h"
#include "OptionTestSupport.h"

#include <gtest/gtest.h>

#include <utility>

using namespace optest;
using L = PhoneLine;

namespace {

CCopsInfo Searched(int state, const std::string& numeric, const std::string& longName = "")
{
    CCopsInfo op;
    op.SetState(static_cast<CCopsInfo::EState>(state));
    op.SetOperatorNumericName(numeric);
    op.SetOperatorLongName(longName);
    return op;
}

CCopsInfo Preferred(const std::string& numeric, bool gsm, bool compact, bool utran)
{
    CCopsInfo op;
    op.SetOperatorNumericName(numeric);
    op.SetPreferredPLMNListGsmSelected(gsm);
    op.SetPreferredPLMNListGsmCompactSelected(compact);
    op.SetPreferredPLMNListTDSelected(utran);
    return op;
}

TEST(NetworkTexts, OperatorListTextsInChinese)
{
    kovra::res::SetLanguage(kovra::res::Language::Chinese);
    const std::pair<CCopsInfo, std::string> cases[] = {
        {Searched(2, "46000"), "Halcyra(46000)-首选"},
        {Searched(1, "46001"), "Marquon(46001)-可用"},
        {Searched(3, "46005"), "Vorenta(46005)-禁止"},
        {Searched(0, "46006"), "Pellisar(46006)-未知"},
        {Searched(1, "46002"), "Halcyra(46002)-可用"},
        {Searched(1, "46007"), "Halcyra(46007)-可用"},
        {Searched(7, "46001"), "Marquon(46001)"},  // a state without text
        {Searched(1, "", "Some Net"), "Some Net-可用"},
        {Searched(1, "23415", "Other Net"), "Other Net(23415)-可用"},  // no display name of ours
    };
    for (const auto& [op, text] : cases) EXPECT_EQ(ranveil::SearchLine(op), text) << op.GetOperatorNumericName();
    kovra::res::SetLanguage(kovra::res::Language::English);
    EXPECT_EQ(ranveil::SearchLine(Searched(2, "46000")), "Halcyra(46000)-Preferred");
}

TEST(NetworkTexts, PreferredListTexts)
{
    const std::pair<CCopsInfo, std::string> cases[] = {
        {Preferred("46005", false, false, true), "Vorenta(46005)-TD"},
        {Preferred("46000", true, false, true), "Halcyra(46000)-GSM"},
        {Preferred("46001", false, true, false), "Marquon(46001)-GSM"},
        {Preferred("46006", false, false, false), "Pellisar(46006)"},
        {Preferred("99999", false, false, true), "(99999)-TD"},
    };
    for (const auto& [op, text] : cases) EXPECT_EQ(ranveil::PreferredLine(op), text) << op.GetOperatorNumericName();
}

class NetworkPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        Gui();
        kovra::res::SetLanguage(kovra::res::Language::Chinese);
    }
    void TearDown() override { kovra::res::SetLanguage(kovra::res::Language::English); }
    std::intptr_t Run(CNetworkPageBase* page, const std::function<void(CPropertySheet&)>& script)
    {
        page->SetPhoneLine(fake.line());
        return RunSheet({page}, script, [this](CDialog* d) {
            auto* box = dynamic_cast<CMessageDlg*>(d);
            ASSERT_NE(box, nullptr);
            boxes.push_back(box->GetText());
            EXPECT_EQ(box->GetWindowText(), "提示");
            if (whileOpen) {
                // Runs inside the box's own loop: the answer that closes it.
                ::PostCall(box->m_hWnd, std::exchange(whileOpen, nullptr));
                return;
            }
            box->SendMessage(WM_MESSAGEDLG_CLOSE);
        });
    }
    void Answer(L::QueryType type, const std::string& text)
    {
        fake.Answer(type, text);
        Settle();
    }
    void Report(L::QueryType type, const std::string& text)
    {
        fake.Report(type, text);
        Settle();
    }
    FakeLine fake;
    std::vector<std::string> boxes;
    std::function<void()> whileOpen;
};

TEST_F(NetworkPages, ModeSwitchSendsAutomaticOrTheChosenTechnology)
{
    CModeSwitchPage page;
    Run(&page, [&](CPropertySheet& sheet) {
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::NetworkMode)}));
        EXPECT_EQ(page.m_mode.GetCurSel(), -1);
        page.m_set.Click();
        EXPECT_TRUE(fake.Take().empty()) << "no mode chosen: nothing sent";
        EXPECT_EQ(boxes, (std::vector<std::string>{"请先选择网络模式。"})) << "and the user is told why";
        boxes.clear();
        // The card's answer is shown: manual, GSM.
        Answer(L::NetworkMode, "^DSTM: 1,1,0");
        EXPECT_EQ(page.GetLastMode().GetAccessTechType(), CMode::eAccessTechGsm);
        EXPECT_EQ(page.m_mode.GetCurSel(), 1);
        EXPECT_TRUE(page.m_td.IsWindowVisible());
        EXPECT_EQ(page.m_gsm.GetCheck(), 1);
        EXPECT_EQ(page.m_td.GetCheck(), 0);
        Answer(L::NetworkMode, "^DSTM: 1,0,2");
        EXPECT_EQ(page.m_mode.GetCurSel(), 0);
        EXPECT_FALSE(page.m_td.IsWindowVisible());
        page.m_mode.SelectByUser(1);
        EXPECT_TRUE(page.m_td.IsWindowVisible());
        page.m_gsm.Click();
        page.m_set.Click();
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::NetworkMode, "1,1,0")}));
        Report(L::NetworkMode, "OK");
        EXPECT_EQ(boxes, (std::vector<std::string>{"网络模式切换成功！"}));
        page.m_mode.SelectByUser(0);  // automatic, whatever radio was chosen
        EXPECT_FALSE(page.m_td.IsWindowVisible());
        page.m_set.Click();
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::NetworkMode, "1,0")}));
        Report(L::NetworkMode, "ERROR");
        EXPECT_EQ(boxes.back(), "网络模式切换失败！");
        page.m_mode.SelectByUser(1);
        page.m_td.Click();
        page.m_set.Click();
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::NetworkMode, "1,1,2")}));
        sheet.PressButton(IDOK);
    });
    EXPECT_EQ(page.GetAssistor(), nullptr) << "the page's assistor goes with its window";
}

TEST_F(NetworkPages, PowerOnModeIsSentOnlyWhenItDiffers)
{
    CPreferModePage page;
    Run(&page, [&](CPropertySheet& sheet) {
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PowerOnMode)}));
        Answer(L::PowerOnMode, "^DDTM: 1,0");
        page.m_gsm.Click();
        page.m_set.Click();
        EXPECT_TRUE(fake.Take().empty()) << "the card already starts in GSM";
        page.m_td.Click();
        page.m_set.Click();
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::PowerOnMode, "1,2")}));
        Report(L::PowerOnMode, "OK");
        EXPECT_EQ(boxes, (std::vector<std::string>{"首选登录模式设置成功，需重新启动数据卡才能生效！"}));
        sheet.PressButton(IDOK);
    });
}

TEST_F(NetworkPages, OperatorSearchAndManualSelection)
{
    CCopsSelectionPage page;
    Run(&page, [&](CPropertySheet& sheet) {
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::CurrentOperator)}));
        EXPECT_EQ(page.m_mode.GetCurSel(), 0);
        EXPECT_FALSE(page.m_list.IsWindowVisible());
        Answer(L::CurrentOperator, "+COPS: 1,2,\"46000\",2");
        EXPECT_EQ(page.m_mode.GetCurSel(), 1);
        // An answer to another client's question (the launch page polls the
        // operator) leaves the choice alone.
        Answer(L::CurrentOperator, "+COPS: 0,2,\"46000\",2");
        EXPECT_EQ(page.m_mode.GetCurSel(), 1);
        page.m_mode.SelectByUser(0);

        page.m_mode.SelectByUser(1);
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::AvailableOperators)}));
        EXPECT_EQ(boxes, (std::vector<std::string>{"运营商搜索中..."}));
        EXPECT_TRUE(page.m_list.IsWindowVisible());
        Answer(L::AvailableOperators,
               "+COPS: (2,\"Halcyra\",\"HLCY\",\"46000\",2),(1,\"Marquon\",\"MRQN\",\"46001\",0),,(0,1,2,3,4),(0,1,2)");
        ASSERT_EQ(page.m_list.GetItemCount(), 2);
        EXPECT_EQ(page.m_list.GetItemText(0, 0), "Halcyra(46000)-首选");
        EXPECT_EQ(page.m_list.GetItemText(1, 0), "Marquon(46001)-可用");
        EXPECT_EQ(page.GetNumerics(), (std::vector<std::string>{"46000", "46001"}));

        boxes.clear();
        page.m_set.Click();
        EXPECT_TRUE(fake.Take().empty()) << "manual without a chosen line: nothing sent";
        EXPECT_EQ(boxes, (std::vector<std::string>{"请先在列表中选择运营商。"})) << "and the user is told why";
        page.m_list.SetItemSelected(1, true);
        boxes.clear();
        // The "please wait" box stays until the answer closes it.
        whileOpen = [&] {
            EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::CurrentOperator, "1,2,\"46001\"")}));
            fake.Report(L::CurrentOperator, "OK");
        };
        page.m_set.Click();
        Settle();
        EXPECT_EQ(boxes, (std::vector<std::string>{"系统正在处理，请稍候...", "运营商选择成功！"}));
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::CurrentOperator)}));

        // "Automatic" is sent as well, even when the card is already automatic.
        Answer(L::CurrentOperator, "+COPS: 0,2,\"46000\",2");
        page.m_set.Click();
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::CurrentOperator, "0")}));
        Report(L::CurrentOperator, "+CME ERROR: 30");
        Settle();
        EXPECT_EQ(boxes.back(), "运营商选择失败！");
        fake.Clear();
        sheet.PressButton(IDOK);
    });
    // Closing the page asks once more for the current operator.
    EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::CurrentOperator)}));
}

TEST_F(NetworkPages, AFailedSearchGivesAnEmptyList)
{
    CCopsSelectionPage page;
    Run(&page, [&](CPropertySheet& sheet) {
        page.m_mode.SelectByUser(1);
        Answer(L::AvailableOperators, "+COPS: (2,\"Halcyra\",\"HLCY\",\"46000\",2)");
        EXPECT_EQ(page.m_list.GetItemCount(), 1);
        page.m_mode.SelectByUser(1);
        Answer(L::AvailableOperators, "ERROR");
        EXPECT_EQ(page.m_list.GetItemCount(), 0);
        sheet.PressButton(IDCANCEL);
    });
}

TEST_F(NetworkPages, PreferredListType)
{
    CCopsListPage page;
    Run(&page, [&](CPropertySheet& sheet) {
        // The card's list type is asked for and shown.
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PreferredListSelect)}));
        EXPECT_EQ(page.m_type.GetCurSel(), -1);
        page.m_set.Click();
        EXPECT_TRUE(fake.Take().empty());
        EXPECT_EQ(boxes, (std::vector<std::string>{"请先选择列表类型。"})) << "no type yet: the user is told why";
        boxes.clear();
        Answer(L::PreferredListSelect, "+CPLS: 1");
        EXPECT_EQ(page.m_type.GetCurSel(), 1);
        page.m_type.SelectByUser(2);
        whileOpen = [&] {
            EXPECT_EQ(fake.Take(),
                      (std::vector<LineRequest>{Modify(L::PreferredListSelect, "2"), Query(L::PreferredOperators)}));
            fake.Answer(L::PreferredOperators, "+CPOL: 1,2,\"46005\",0,0,1\r\n+CPOL: 2,2,\"46000\",1,0,1");
        };
        page.m_set.Click();
        Settle();
        EXPECT_EQ(boxes, (std::vector<std::string>{"运营商搜索中..."}));
        ASSERT_EQ(page.m_list.GetItemCount(), 2);
        EXPECT_EQ(page.m_list.GetItemText(0, 0), "Vorenta(46005)-TD");
        EXPECT_EQ(page.m_list.GetItemText(1, 0), "Halcyra(46000)-GSM");
        page.m_type.SelectByUser(0);
        EXPECT_EQ(page.m_list.GetItemCount(), 0) << "a new type empties the list";
        sheet.PressButton(IDOK);
    });
}

}  // namespace
