// The main program's options sheet with the option plug-ins, the launch
// plug-in, the device bring-up and the real phone line, against the card
// emulator found through a fake sysfs tree: PIN lock on, off and change, PUK
// unblock, mode switch and power-on mode, operator search and manual
// selection, the preferred list, the SMS centre read and written; nothing
// secret left in the program folder's files. With KOVRA_SCREENSHOT_DIR set,
// every page is saved there (<page>-en.png, <page>-zh.png).
#include "CardEmuProcess.h"
#include "Config.h"
#include "FrameApp.h"
#include "HostHooks.h"
#include "HostProgram.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "MainFrm.h"
#include "MessageBox.h"
#include "Nimbrel.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 20000;

std::vector<std::string> Split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, sep);) out.push_back(item);
    return out;
}

class OptionsCardTest : public ::testing::Test, protected hosttest::HostProgram {
protected:
    OptionsCardTest() : HostProgram("kovra-options") {}

    void SetUp() override
    {
        for (const std::string& plugIn : Split(KOVRA_PLUGIN_FILES, '|')) AddPlugIn(plugIn);
        AddProgramFiles();
        Enter();
        FastBringUp();
        RegisterDeviceBringUp();
    }

    void TearDown() override
    {
        CDialog::SetShownHook({});
        Stop();
    }

    // Starts the program on the emulated card and waits for registration.
    bool StartRegistered(CardEmuProcess& emu)
    {
        if (!Start(emu.sysfsRoot(), emu.devRoot())) return false;
        return PumpMessagesUntil([&] { return frame->GetPhoneLine("") && !frame->IsLaunchShown(); }, kWaitMs);
    }

    // Opens Tools > Options... and runs the script on the sheet; the other
    // dialogs go to OnDialog.
    void WithSheet(const std::function<void(CPropertySheet&)>& script)
    {
        bool ran = false;
        CDialog::SetShownHook([&](CDialog* d) {
            if (std::string(d->GetRuntimeClass()->m_lpszClassName) == "COptionsPropertySheet") {
                ran = true;
                script(*static_cast<CPropertySheet*>(d));
            } else {
                OnDialog(d);
            }
        });
        frame->SendMessage(WM_COMMAND, ID_TOOLS_OPTIONS, 0);
        CDialog::SetShownHook({});
        EXPECT_TRUE(ran);
    }

    void OnDialog(CDialog* d)
    {
        const UINT id = d->GetTemplateId();
        if (id == 1017 || id == 1024) {  // the self-closing information boxes
            infos.push_back(d->GetDlgItemText(2531));
            if (whileBoxOpen) {
                ::PostCall(d->m_hWnd, std::exchange(whileBoxOpen, nullptr));
                return;
            }
            d->SendMessage(0x590);
            return;
        }
        ASSERT_FALSE(steps.empty()) << "unexpected dialog " << id;
        auto step = std::move(steps.front());
        steps.pop_front();
        step(d);
    }

    static void Type(CWnd* w, int id, const std::string& text)
    {
        auto* edit = dynamic_cast<CEdit*>(w->GetDlgItem(id));
        ASSERT_NE(edit, nullptr) << id;
        edit->TypeText(text);
    }
    static void Click(CWnd* w, int id)
    {
        auto* button = dynamic_cast<CButton*>(w->GetDlgItem(id));
        ASSERT_NE(button, nullptr) << id;
        button->Click();
    }
    static int Checked(CWnd* w, int id)
    {
        auto* button = dynamic_cast<CButton*>(w->GetDlgItem(id));
        return button ? button->GetCheck() : -1;
    }
    static bool Enabled(CWnd* w, int id)
    {
        CWnd* c = w->GetDlgItem(id);
        return c && c->IsWindowEnabled();
    }
    void EnterPin(const std::string& pin)
    {
        steps.push_back([pin](CDialog* d) {
            ASSERT_EQ(d->GetTemplateId(), 1013u);
            Type(d, 2510, pin);
            Click(d, IDOK);
        });
    }
    void EnterPuk(const std::string& puk, const std::string& pin)
    {
        steps.push_back([puk, pin](CDialog* d) {
            ASSERT_EQ(d->GetTemplateId(), 1014u);
            Type(d, 2511, puk);
            Type(d, 2512, pin);
            Type(d, 2513, pin);
            Click(d, IDOK);
        });
    }
    bool WaitInfo(const std::string& text)
    {
        return PumpMessagesUntil([&] { return std::find(infos.begin(), infos.end(), text) != infos.end(); }, kWaitMs);
    }
    // The page of the sheet with this caption, made and shown.
    static CPropertyPage* Show(CPropertySheet& sheet, const std::string& caption)
    {
        for (int i = 0; i < sheet.GetPageCount(); ++i) {
            if (sheet.GetPage(i)->GetCaption() == caption) {
                sheet.SetActivePage(i);
                PumpMessages();
                return sheet.GetPage(i);
            }
        }
        ADD_FAILURE() << "no page " << caption;
        return nullptr;
    }
    static std::vector<std::string> PageCaptions(CPropertySheet& sheet)
    {
        std::vector<std::string> out;
        for (int i = 0; i < sheet.GetPageCount(); ++i) out.push_back(sheet.GetPage(i)->GetCaption());
        return out;
    }
    static void Screenshot(CPropertySheet& sheet, const std::string& name)
    {
        if (const char* dir = std::getenv("KOVRA_SCREENSHOT_DIR"); dir && *dir) {
            PumpMessages();
            EXPECT_TRUE(SaveWindowImage(sheet.m_hWnd, std::string(dir) + "/" + name + ".png"));
        }
    }

    std::vector<std::string> infos;
    std::deque<std::function<void(CDialog*)>> steps;
    std::function<void()> whileBoxOpen;
};

TEST_F(OptionsCardTest, PinNetworkAndSmsPagesAgainstTheCard)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    kovra::res::SetLanguage(kovra::res::Language::English);
    kovra::trace::TraceCapture trace;
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("cops", "46000");
    ASSERT_TRUE(StartRegistered(emu));

    WithSheet([&](CPropertySheet& sheet) {
        EXPECT_EQ(
            PageCaptions(sheet),
            (std::vector<std::string>{"Network Settings", "Connect Settings", "Check PIN", "Change PIN", "Mode switch",
                                      "Power-on mode", "Operator list", "Operator selection", "SMS parameters"}));
        // ---- PIN lock on, then off -------------------------------------------------------
        CPropertyPage* check = Show(sheet, "Check PIN");
        ASSERT_TRUE(PumpMessagesUntil([&] { return Enabled(check, 2500); }, kWaitMs));
        EXPECT_EQ(Checked(check, 2501), 1) << "the card's lock is off";
        EnterPin("1234");
        Click(check, 2500);
        ASSERT_TRUE(WaitInfo("Configure successfully!"));
        EXPECT_TRUE(emu.waitForCommand("AT+CLCK=\"SC\",1,\"1234\""));
        EXPECT_EQ(emu.get("pinlock"), "1");
        EXPECT_EQ(Checked(check, 2500), 1);
        infos.clear();
        EnterPin("1234");
        Click(check, 2501);
        ASSERT_TRUE(WaitInfo("Configure successfully!"));
        EXPECT_TRUE(emu.waitForCommand("AT+CLCK=\"SC\",0,\"1234\""));

        // ---- change with the lock off: switched on, then changed -----------------------------
        infos.clear();
        emu.clearHistory();
        CPropertyPage* change = Show(sheet, "Change PIN");
        // The activation's own count is only read.
        EXPECT_TRUE(emu.waitForCommand("AT^DRAP"));
        PumpMessagesUntil([] { return false; }, 500);
        Type(change, 2502, "1234");
        Type(change, 2503, "5678");
        Type(change, 2504, "5678");
        Click(change, 2508);
        ASSERT_TRUE(WaitInfo("PIN is available, and PIN has been changed.")) << ::testing::PrintToString(infos);
        EXPECT_TRUE(emu.waitForCommand("AT+CPWD=\"SC\",\"1234\",\"5678\""));
        EXPECT_NE(std::find(boxes.begin(), boxes.end(), "PIN is closed, be sure OPEN PIN and CHANGE old PIN?"),
                  boxes.end());

        // ---- a wrong PIN with one attempt left, then the PUK ------------------------------------
        infos.clear();
        emu.set("pinattempts", "1");
        check = Show(sheet, "Check PIN");
        ASSERT_TRUE(PumpMessagesUntil([&] { return Enabled(check, 2501) && Checked(check, 2500) == 1; }, kWaitMs));
        EnterPin("1111");
        EnterPuk("12345678", "4321");
        Click(check, 2501);
        ASSERT_TRUE(WaitInfo("PIN incorrect, PIN has been locked.")) << ::testing::PrintToString(infos);
        ASSERT_TRUE(WaitInfo("Unlock successfully!")) << ::testing::PrintToString(infos);
        EXPECT_TRUE(emu.waitForCommand("AT+CPIN=\"12345678\",\"4321\""));
        EXPECT_TRUE(steps.empty());

        // ---- mode switch and power-on mode --------------------------------------------------------
        infos.clear();
        CPropertyPage* mode = Show(sheet, "Mode switch");
        auto* modeCombo = dynamic_cast<CComboBox*>(mode->GetDlgItem(9000));
        ASSERT_NE(modeCombo, nullptr);
        modeCombo->SelectByUser(1);
        Click(mode, 9002);
        Click(mode, 9011);
        ASSERT_TRUE(WaitInfo("Network mode switched!")) << ::testing::PrintToString(infos);
        EXPECT_TRUE(emu.waitForCommand("AT^DSTM=1,1,0"));
        CPropertyPage* prefer = Show(sheet, "Power-on mode");
        EXPECT_TRUE(emu.waitForCommand("AT^DDTM?"));
        PumpMessagesUntil([] { return false; }, 300);
        Click(prefer, 9009);  // GSM; the card starts in TD-SCDMA
        Click(prefer, 9016);
        ASSERT_TRUE(WaitInfo("Preferred mode set; it takes effect after the card restarts!"));
        EXPECT_TRUE(emu.waitForCommand("AT^DDTM=1,0"));

        // ---- operator search and manual selection ----------------------------------------------------
        infos.clear();
        CPropertyPage* ops = Show(sheet, "Operator selection");
        auto* opsCombo = dynamic_cast<CComboBox*>(ops->GetDlgItem(9005));
        auto* opsList = dynamic_cast<CListCtrl*>(ops->GetDlgItem(9010));
        ASSERT_NE(opsCombo, nullptr);
        ASSERT_NE(opsList, nullptr);
        opsCombo->SelectByUser(1);
        EXPECT_TRUE(emu.waitForCommand("AT+COPS=?"));
        ASSERT_TRUE(PumpMessagesUntil([&] { return opsList->GetItemCount() > 0; }, kWaitMs));
        int pick = -1;
        for (int i = 0; i < opsList->GetItemCount(); ++i)
            if (opsList->GetItemText(i, 0).find("(46000)") != std::string::npos) pick = i;
        ASSERT_GE(pick, 0) << opsList->GetItemText(0, 0);
        EXPECT_EQ(opsList->GetItemText(pick, 0).rfind("Halcyra(46000)", 0), 0u) << opsList->GetItemText(pick, 0);
        opsList->SetItemSelected(pick, true);
        Click(ops, 9012);
        ASSERT_TRUE(WaitInfo("Operator selection succeeded!")) << ::testing::PrintToString(infos);
        EXPECT_TRUE(emu.waitForCommand("AT+COPS=1,2,\"46000\""));

        // ---- preferred list ----------------------------------------------------------------------------
        CPropertyPage* list = Show(sheet, "Operator list");
        auto* typeCombo = dynamic_cast<CComboBox*>(list->GetDlgItem(9007));
        auto* prefList = dynamic_cast<CListCtrl*>(list->GetDlgItem(9013));
        ASSERT_NE(typeCombo, nullptr);
        typeCombo->SelectByUser(0);
        Click(list, 9014);
        ASSERT_TRUE(PumpMessagesUntil([&] { return prefList->GetItemCount() == 2; }, kWaitMs));
        EXPECT_EQ(prefList->GetItemText(0, 0), "Halcyra(46000)-GSM");
        EXPECT_TRUE(emu.waitForCommand("AT+CPLS=0"));

        // ---- SMS centre read and written ---------------------------------------------------------------
        CPropertyPage* sms = Show(sheet, "SMS parameters");
        Click(sms, 3020);
        ASSERT_TRUE(PumpMessagesUntil([&] { return Enabled(sms, 3019); }, kWaitMs));
        EXPECT_EQ(sms->GetDlgItemText(3019), "+8613800100500");
        Type(sms, 3019, "+8613900000001");
        sheet.PressButton(IDOK);
    });
    EXPECT_TRUE(emu.waitForCommand("AT+CSCA=\"+8613900000001\",145"));
    CConfig config(CConfig::CONFIG_TYPE_INI, folder + "/Config.ini");
    EXPECT_EQ(config.GetStartupPin(), 1) << "the lock was on after the unblock";

    // Nothing secret in the trace (the commands are there, their codes masked)
    // nor in the program folder's files (logs, settings).
    EXPECT_TRUE(trace.contains("AT+CPWD=\"SC\",\"****\",\"****\""));
    const std::string traced = trace.joined();
    for (const char* secret : {"12345678", "\"1234\"", "\"5678\"", "\"4321\"", "\"1111\""})
        EXPECT_EQ(traced.find(secret), std::string::npos) << secret << " in the trace";
    for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const char* secret : {"12345678", "\"1234\"", "\"5678\"", "\"4321\"", "\"1111\""})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
    frame->DestroyWindow();
    emu.stop(std::chrono::milliseconds(200));
}

// Every page in each language, with the card's answers shown.
class OptionsLanguageTest : public OptionsCardTest, public ::testing::WithParamInterface<kovra::res::Language> {};

TEST_P(OptionsLanguageTest, EveryPage)
{
    using kovra::res::Language;
    const Language language = GetParam();
    const std::string tag = language == Language::English ? "en" : "zh";
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    kovra::res::SetLanguage(language);
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("cops", "46000");
    ASSERT_TRUE(StartRegistered(emu));
    const std::vector<std::pair<unsigned, std::string>> pages = {
        {2307, "network-settings"}, {2308, "connect-settings"},   {2026, "check-pin"},
        {2027, "change-pin"},       {8018, "mode-switch"},        {8019, "power-on-mode"},
        {8021, "operator-list"},    {8020, "operator-selection"}, {4009, "sms-parameters"}};
    WithSheet([&](CPropertySheet& sheet) {
        ASSERT_EQ(sheet.GetPageCount(), static_cast<int>(pages.size()));
        const auto& groups = sheet.GetNavigator()->GetGroups();
        std::vector<std::string> groupCaptions;
        for (const auto& g : groups) groupCaptions.push_back(g.caption);
        std::vector<std::string> expected;
        for (unsigned id : {2306u, 2029u, 8017u, 4008u}) expected.push_back(kovra::res::LoadString(id, language));
        EXPECT_EQ(groupCaptions, expected);
        for (const auto& [caption, name] : pages) {
            CPropertyPage* page = Show(sheet, kovra::res::LoadString(caption, language));
            ASSERT_NE(page, nullptr);
            if (caption == 2026) PumpMessagesUntil([&] { return Enabled(page, 2500); }, kWaitMs);
            if (caption == 4009) {
                Click(page, 3020);
                PumpMessagesUntil([&] { return Enabled(page, 3019); }, kWaitMs);
            }
            if (caption == 8020) {
                auto* combo = dynamic_cast<CComboBox*>(page->GetDlgItem(9005));
                combo->SelectByUser(1);
                auto* list = dynamic_cast<CListCtrl*>(page->GetDlgItem(9010));
                PumpMessagesUntil([&] { return list->GetItemCount() > 0; }, kWaitMs);
            }
            PumpMessagesUntil([] { return false; }, 200);
            Screenshot(sheet, name + "-" + tag);
        }
        sheet.PressButton(IDCANCEL);
    });
    frame->DestroyWindow();
    emu.stop(std::chrono::milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(Languages, OptionsLanguageTest,
                         ::testing::Values(kovra::res::Language::English, kovra::res::Language::Chinese),
                         [](const auto& info) {
                             return std::string(info.param == kovra::res::Language::English ? "English" : "Chinese");
                         });

}  // namespace
