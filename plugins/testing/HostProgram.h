// The main program in a test: a program folder of its own under /tmp, laid
// out as the installed program's (runtime folder, PlugIns, Config.ini, and on
// request the resources and the log folders), the plug-ins linked into it, the
// message boxes answered and noted, and the program started on it, with or
// without a card found through a fake sysfs tree. Everything it changed in the
// process (hooks, language, folder, environment) is undone when it goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class CFrameApp;
class CMainFrame;

namespace hosttest {

class HostProgram {
public:
    // Makes /tmp/<prefix>.XXXXXX with its private runtime folder (made the
    // process's XDG_RUNTIME_DIR), an empty PlugIns folder and the default
    // Config.ini; hides the tray and hooks the message boxes.
    explicit HostProgram(const std::string& prefix);
    virtual ~HostProgram();
    HostProgram(const HostProgram&) = delete;
    HostProgram& operator=(const HostProgram&) = delete;

    // Links a plug-in library into PlugIns, under its own file name unless
    // one is given.
    void AddPlugIn(const std::string& file, const std::string& name = {});
    // The build's resources folder and the log folders the program writes.
    void AddProgramFiles();
    // Makes the program folder the current folder until the end.
    void Enter();
    // The device bring-up retries quickly and gives up after three attempts.
    void FastBringUp();

    // Starts the program; with roots, the card is looked for under them.
    bool Start();
    bool Start(const std::string& sysRoot, const std::string& devRoot);
    // Ends the program as its Exit command does (WM_APP_END, then the main
    // window closes), then its application object (nothing when not started).
    void Stop();

    // The phone server is made once per process: true for the first caller.
    static bool NeedsFreshServer();

    std::string folder;
    std::unique_ptr<CFrameApp> app;
    CMainFrame* frame = nullptr;
    // The texts of the message boxes shown, each answered with boxAnswer.
    std::vector<std::string> boxes;
    int boxAnswer;

private:
    std::filesystem::path m_oldCwd;
    bool m_entered = false;
};

}  // namespace hosttest
