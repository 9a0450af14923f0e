// The updater program QuvUpdate.
#include "App.h"
#include "Config.h"
#include "KovraStrings.h"
#include "MessageBox.h"
#include "NamedMutex.h"
#include "QuvUpdateDlg.h"

class CQuvUpdateApp : public CWinApp {
public:
    CQuvUpdateApp() : CWinApp("QuvUpdate") {}
    BOOL InitInstance() override;
    int result = 0;

private:
    void Warn(unsigned id) { ShowMessageBox(0, QuvText(id), QuvText(1217), MB_OK | MB_ICONWARNING); }
    kovra::sys::NamedMutex mutex_;
};

namespace {
CQuvUpdateApp theApp;
std::vector<std::string> g_args;
}  // namespace

BOOL CQuvUpdateApp::InitInstance()
{
    const auto mode = ParseUpdaterArguments(g_args);
    if (!mode) {
        Warn(1212);
        return FALSE;
    }
    if (mutex_.Create("update_Mutex") != kovra::sys::NamedMutex::State::Held) {
        Warn(1213);
        return FALSE;
    }
    CQuvUpdateManager manager;
    std::string why;
    auto handOver = ReadHandOver(manager.HandOverPath(), &why);
    if (!handOver) {
        // A refused hand-over file would refuse every later start the same way.
        manager.RemoveHandOver();
        Warn(1212);
        return FALSE;
    }
    SetRegistryKey("Local AppWizard-Generated Applications");
    manager.SetParams(*handOver);
    {
        CConfig config(CConfig::CONFIG_TYPE_INI, manager.ProgramFolder() + "Config.ini");
        manager.SetAllowUnchecked(config.GetInt("Update", "AllowUncheckedPackages", 0) != 0);
    }
    {
        CQuvUpdateDlg dlg(&manager, *mode, handOver->skinId == -1 ? 3 : handOver->skinId);
        manager.RemoveHandOver();
        m_pMainWnd = &dlg;
        result = static_cast<int>(dlg.DoModal());
        m_pMainWnd = nullptr;
    }
    // The dialog has ended its downloads: nothing writes into the update folder now.
    manager.RemoveLeftovers();
    return FALSE;
}

#ifdef KOVRA_UPDATER_SCRIPTED
// The test build of the program only (tests/ScriptedRun.cpp).
QuvScriptedRun ScriptedRunFromEnvironment();
#endif

int main(int argc, char** argv)
{
#ifdef KOVRA_UPDATER_SCRIPTED
    SetQuvScriptedRun(ScriptedRunFromEnvironment());
#endif
    for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
    // Without a display it ends here, before its mutex and the hand-over file.
    SetNoDisplayTexts({kovra::res::LoadString(std::string("display.none")),
                       kovra::res::LoadString(std::string("display.cannotopen")),
                       kovra::res::LoadString(std::string("display.howto"))});
    return AfxWinMain(argc, argv, WithoutDisplay::Refuse);
}
