// A stand-in for the main program in the updater's end-to-end tests: one
// window with the configured title that other programs of the user reach
// (as the main window does), the mutex "Run_update_from_main_Mutex" held while
// it runs, and the exit command ending it.
//
//   quv_standin_kovra TITLE INFO_FILE LOG_FILE [EXITS]
// writes its window handle to INFO_FILE and one line per message received
// from outside to LOG_FILE; it ends on the EXITS-th exit command (default 1),
// as a main program that is slow to close.
#include "App.h"
#include "Frame.h"
#include "NamedMutex.h"

#include <cstdlib>
#include <fstream>

namespace {

std::string g_title, g_info, g_log;
int g_exits = 1;

void Append(const std::string& line)
{
    std::ofstream out(g_log, std::ios::app);
    out << line << "\n";
}

class CStandInFrame : public CFrameWnd {
public:
    CStandInFrame()
    {
        MapMessage(0x4CC, [](WPARAM, LPARAM) {
            Append("WM_APP_END");
            return LRESULT(0);
        });
        MapCommand(33787, [this] {
            Append("ID_TRAY_EXIT");
            if (--g_exits > 0) return;
            DestroyWindow();
            PostQuitMessage(0);
        });
    }
};

class CStandInApp : public CWinApp {
public:
    BOOL InitInstance() override
    {
        mutex_.Create("Run_update_from_main_Mutex");
        frame_ = new CStandInFrame;
        if (!frame_->Create(g_title.c_str(), WS_OVERLAPPEDWINDOW, CRect(0, 0, 300, 200), nullptr, 0)) return FALSE;
        frame_->EnableRemoteAccess();
        m_pMainWnd = frame_;
        std::ofstream(g_info + ".tmp") << frame_->m_hWnd << "\n";
        std::rename((g_info + ".tmp").c_str(), g_info.c_str());
        return TRUE;
    }
    int ExitInstance() override
    {
        mutex_.Release();
        return 0;
    }

private:
    kovra::sys::NamedMutex mutex_;
    CStandInFrame* frame_ = nullptr;
};

CStandInApp theApp;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) return 2;
    if (argc == 5) g_exits = std::atoi(argv[4]);
    g_title = argv[1];
    g_info = argv[2];
    g_log = argv[3];
    return AfxWinMain(argc, argv);
}
