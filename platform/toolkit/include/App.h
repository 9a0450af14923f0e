// The application object, the event loop and process-wide services.
#pragma once

#include "Wnd.h"

#include <functional>
#include <string>

class CWinApp : public CCmdTarget {
    DECLARE_RUNTIME_CLASS(CWinApp)
public:
    // The first application object constructed (the program's) is the current
    // one until it is destroyed; those of plug-in libraries do not replace it.
    explicit CWinApp(LPCTSTR appName = nullptr);
    ~CWinApp() override;

    // Start-up; FALSE ends the process without running the loop.
    virtual BOOL InitInstance() { return TRUE; }
    // Runs the event loop until the main window is gone or Quit is called.
    virtual int Run();
    virtual int ExitInstance() { return 0; }
    // Message box with the application's name as caption (see MessageBox.h).
    virtual int DoMessageBox(const std::string& text, UINT type, UINT helpId);

    CWnd* m_pMainWnd = nullptr;
    std::string m_pszAppName;
    std::string m_pszProfileName;

    void SetRegistryKey(LPCTSTR key) { m_registryKey = key ? key : ""; }
    const std::string& GetRegistryKey() const { return m_registryKey; }

private:
    std::string m_registryKey;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();

// A display is named when DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set
// (not empty), or by Qt's own options among the arguments ("-platform NAME",
// "-display NAME"). A platform named on purpose (QT_QPA_PLATFORM=offscreen, as
// the tests run the programs; xcb; wayland) is always honoured.
bool HasDisplay(int argc = 0, char** argv = nullptr);

// Exit status of a program that ended for want of a display (sysexits'
// EX_UNAVAILABLE; a service manager shows it as "69/UNAVAILABLE"). It has
// said so on stderr and done nothing else: no card, lock, file or other
// program touched.
constexpr int kExitNoDisplay = 69;

// What a program does when no display is named.
enum class WithoutDisplay {
    // A program whose job is a window: it says on stderr that there is no
    // display and how to give it one, and ends with kExitNoDisplay.
    Refuse,
    // A program whose windows are never shown (the device monitor): they are
    // made on Qt's offscreen platform, and what the application's message
    // boxes (AfxMessageBox) would say goes to stderr instead, each counting
    // as closed (nobody could answer it). A display that is named but cannot
    // be opened (a DISPLAY left behind by an ended ssh session) counts as
    // none: the program says so on stderr and runs hidden all the same.
    RunHidden,
};

// The display the program was given on its command line ("-display NAME",
// "-platform NAME") becomes DISPLAY and QT_QPA_PLATFORM of its environment,
// so that the programs it starts show their windows where it shows its own.
// Called before any thread of the program runs (AfxCheckDisplay and
// AfxWinMain call it).
void PassDisplayOnToChildren(int argc, char** argv);

// True when the program's windows can be seen: its Qt application object
// exists and its platform is not one that shows nothing (offscreen, minimal).
bool ShowsWindowsOnScreen();

// The texts that refuse a start without a display, in the user's language:
// the program gives them from its string tables before AfxCheckDisplay or
// AfxWinMain (English ones stand in until then; an empty text keeps its
// stand-in). Each "%s" is filled in turn: the program's name, then, in
// cannotOpen, what names the display. howTo offers only what gives a visible
// window.
struct NoDisplayTexts {
    std::string none;        // nothing names a display
    std::string cannotOpen;  // the display named cannot be opened
    std::string howTo;       // how to start the program on a display
};
void SetNoDisplayTexts(const NoDisplayTexts& texts);

// True when a display is named (HasDisplay), which then passes on to the
// programs it starts (PassDisplayOnToChildren); otherwise says on stderr
// that there is none and how to give the program one, and returns false:
// main() then returns kExitNoDisplay. AfxWinMain makes this check itself; a
// program whose application object does work when it is constructed (crash
// handler, settings, plug-ins) calls it first in main().
bool AfxCheckDisplay(int argc, char** argv);

// Creates the Qt application (when none exists yet), runs InitInstance, Run
// and ExitInstance of the current application object, and returns the exit
// code. The program's main() calls only this. Without a display it refuses
// or runs hidden, as `withoutDisplay` says. A display that is named but
// cannot be opened (a DISPLAY left behind by an ended ssh session) ends a
// program that refuses with a message on stderr and kExitNoDisplay, as no
// display does.
int AfxWinMain(int argc, char** argv, WithoutDisplay withoutDisplay = WithoutDisplay::Refuse);
// Makes sure a Qt application object exists (tests and tools; they set
// QT_QPA_PLATFORM). Without a display the windows are made off screen. Safe
// to call more than once; the object lives until the process ends.
void EnsureGuiApplication();
// Start-up work that the first window would otherwise do on the window
// thread, begun on a thread of its own as the program starts, while it makes
// its Qt application object and loads its other parts: the font
// configuration is read (fontconfig parses its files, several milliseconds,
// which the first text measured waits for otherwise). FinishGuiWarmUp()
// waits for it and is called before the first window is made; a warm-up
// never finished is waited for when the process ends. Both are safe to call
// more than once, with or without the Qt application object.
void StartGuiWarmUp();
void FinishGuiWarmUp();
// Ends the event loop with the exit code (any thread).
void PostQuitMessage(int exitCode);
// Handles queued events on the calling (user-interface) thread until pred()
// is true or the bound passes. Returns pred()'s last value.
bool PumpMessagesUntil(const std::function<bool()>& pred, int timeoutMs);
// Handles the events that are queued now.
void PumpMessages();

// The primary screen's available area (without panels); {0,0,1024,768}
// when there is no screen.
CRect GetDesktopWorkArea();
// The available area of the screen that holds the rectangle's centre (the
// nearest screen when none does).
CRect GetDesktopWorkArea(const CRect& near);
// The rectangle moved, and made smaller only where it is larger, so that it
// lies whole inside the area with room for the decorations (the window
// manager's title bar and borders) that a window of that size gets.
CRect FitRectInside(const CRect& rect, const CRect& area, const CSize& decorations = CSize(0, 0));

// Saves a picture of a local window (with its children) as PNG.
BOOL SaveWindowImage(HWND hwnd, const std::string& pngPath);
// Saves a picture of the primary screen (every window on it, dialogs over
// their owners included) as PNG.
BOOL SaveScreenImage(const std::string& pngPath);

// Folder of the running program (from /proc/self/exe), without trailing "/".
std::string GetProgramFolder();
// Full path of the running program.
std::string GetProgramPath();
