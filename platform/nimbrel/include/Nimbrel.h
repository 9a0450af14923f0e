// Plug-in framework: the application base that loads plug-in libraries, the
// plug-in maps they register, and the host windows that pass every message
// and command through the bound maps before (pre) and after (post) their own
// handling.
//
// One registry of maps per process: this library is shared, and the program
// and every plug-in link it.
#pragma once

#include "App.h"
#include "Controls.h"
#include "Dialog.h"
#include "Frame.h"
#include "MessageBox.h"
#include "Resources.h"
#include "Wnd.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class PhoneLine;
class CPlugInMap;
class CPlugInHost;

// ---- application ------------------------------------------------------------------
class CPlugInApp : public CWinApp {
    DECLARE_RUNTIME_CLASS(CPlugInApp)
public:
    explicit CPlugInApp(LPCTSTR appName = nullptr);
    ~CPlugInApp() override;

    // Loads every "*.so" of <program folder>/PlugIns in name order. A library
    // that fails to load is logged and skipped. Returns the number loaded.
    int LoadPlugInDLLs();
    // The same for a given folder (tests, tools).
    int LoadPlugInDLLsFrom(const std::string& folder);
    // Starts loading the libraries of that folder on a thread of its own while
    // the program does other work; LoadPlugInDLLsFrom waits for it, then loads,
    // reports and keeps them as without it (only the loader's work is done
    // ahead). Nothing is bound: plug-ins see no difference.
    void PreloadPlugInDLLsFrom(const std::string& folder);
    void RegisterDLLDocumentTemplates() {}
    // Binds the maps whose host is the application object.
    void InitialisePlugIns();
    // Releases the bound maps. Libraries stay loaded until the process ends.
    int ExitInstance() override;
    CPlugInHost& PlugIns();

    struct LoadResult {
        std::string path;
        bool loaded = false;
        std::string error;
    };
    const std::vector<LoadResult>& GetLoadResults() const { return loadResults_; }

    // Writes one trace line (through the trace sink; see SetTraceSink).
    static void OutputLogString(const CString& text);
    static void SetTraceSink(std::function<void(const std::string&)> sink);

private:
    std::vector<LoadResult> loadResults_;
    std::vector<void*> handles_;
    std::unique_ptr<CPlugInHost> plugIns_;
    struct Preload;
    std::unique_ptr<Preload> preload_;
};

// ---- plug-in maps --------------------------------------------------------------------
// Each map class has one static instance that registers itself from its
// constructor (AddObject) when its library loads. A host asks every
// registered map IsPlugInFor(host); a map that accepts gives its working
// instance (GetInstance), which is bound to the host (SetPlugInFor).
class CPlugInMap : public CCmdTarget {
    DECLARE_RUNTIME_CLASS(CPlugInMap)
public:
    CPlugInMap();
    ~CPlugInMap() override;  // leaves the registry and every host

    static void AddObject(CPlugInMap* map);
    static void RemoveObject(CPlugInMap* map);
    static std::vector<CPlugInMap*> GetRegisteredMaps();

    // The working instance; the default is the object itself.
    virtual CPlugInMap* GetInstance() { return this; }
    virtual void SetPlugInFor(CCmdTarget* host) { m_pHost = host; }
    // The default accepts no host.
    virtual bool IsPlugInFor(CCmdTarget* host) { return false; }
    CCmdTarget* GetHost() const { return m_pHost; }

    // During a dispatch through a host: true before the host's own handler ran.
    bool IsPreCall() const { return phase_ == Phase::Pre; }
    bool IsPostCall() const { return phase_ == Phase::Post; }

    // For IsPlugInFor: the host's run-time class name equals `name`.
    static bool HostClassIs(const CCmdTarget* host, const char* name);

    enum class Phase { None, Pre, Post };
    Phase GetPhase() const { return phase_; }

protected:
    CCmdTarget* m_pHost = nullptr;

private:
    friend class CPlugInHost;
    Phase phase_ = Phase::None;
};

// The binding and pre/post dispatch that host windows share.
class CPlugInHost {
public:
    CPlugInHost() = default;
    ~CPlugInHost();
    CPlugInHost(const CPlugInHost&) = delete;
    CPlugInHost& operator=(const CPlugInHost&) = delete;

    // Binds every registered map that accepts the host, in registration order.
    void Bind(CCmdTarget* host);
    // Offers the message to each bound map (pre), runs `own`, then offers it
    // again (post). Returns own's result. *handled (optional) tells whether a
    // map handled it in either phase.
    LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam, const std::function<LRESULT()>& own,
                     bool* handled = nullptr);
    const std::vector<CPlugInMap*>& GetBoundMaps() const { return bound_; }
    // The update-command-UI questions asked of the bound maps.
    bool QueryCommandUI(UINT id, bool* enabled, bool* checked);
    bool HandlesCommand(UINT id) const;
    // Unbinds the maps whose run-time class name is in the list.
    void UnbindByClassName(const std::vector<std::string>& names);
    void UnbindAll();
    // A map object going away (called by the map's destructor).
    static void ForgetMap(CPlugInMap* map);

private:
    std::vector<CPlugInMap*> bound_;
};

class CPIMainFrame : public CFrameWnd {
    DECLARE_RUNTIME_CLASS(CPIMainFrame)
public:
    CPIMainFrame();
    ~CPIMainFrame() override;
    void InitialisePlugIns() { plugIns_.Bind(this); }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    CPlugInHost& PlugIns() { return plugIns_; }
    // A command a bound map handles counts as handled by the frame.
    bool QueryCommandUI(UINT id, bool* enabled, bool* checked) override;
    bool CanHandleCommand(UINT id) override;

private:
    CPlugInHost plugIns_;
};

class CPIFormView : public CFormView {
    DECLARE_RUNTIME_CLASS(CPIFormView)
public:
    explicit CPIFormView(UINT templateId);
    ~CPIFormView() override;
    void InitialisePlugIns() { plugIns_.Bind(this); }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // Commands routed here by the frame also pass the bound maps pre and post.
    bool OnCmdMsg(UINT id, WORD code, LPARAM lParam) override;
    CPlugInHost& PlugIns() { return plugIns_; }
    bool QueryCommandUI(UINT id, bool* enabled, bool* checked) override;
    bool CanHandleCommand(UINT id) override;

private:
    CPlugInHost plugIns_;
};

// A named group of pages for a sheet's navigator.
class CPropertyPageTaskPanelGroupInfo {
public:
    std::string m_strCaption;
    std::vector<CPropertyPage*> m_pages;
    void SetCaption(const std::string& caption) { m_strCaption = caption; }
    void AddPage(CPropertyPage* page) { m_pages.push_back(page); }
};

class CPIPropertySheet : public CPropertySheet {
    DECLARE_RUNTIME_CLASS(CPIPropertySheet)
public:
    explicit CPIPropertySheet(const std::string& caption = "", CWnd* parent = nullptr);
    ~CPIPropertySheet() override;
    // Binds the maps that accept this sheet (call once the derived object is
    // constructed, before the window is made).
    void InitialisePlugIns() { plugIns_.Bind(this); }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    CPlugInHost& PlugIns() { return plugIns_; }

    // Adds a group of pages already added to the sheet to the navigator. Pages
    // named twice (a group list appended to on every sheet) are listed once.
    BOOL AddOptionGroup(CPropertyPageTaskPanelGroupInfo* group);
    PhoneLine* GetPhoneLine() const { return phoneLine_; }
    void SetPhoneLine(PhoneLine* line) { phoneLine_ = line; }

private:
    CPlugInHost plugIns_;
    PhoneLine* phoneLine_ = nullptr;
};

// ---- controls and free functions ----------------------------------------------------------------
class CPngStatic : public CStatic {
    DECLARE_RUNTIME_CLASS(CPngStatic)
public:
    BOOL LoadPngFromResource(HINSTANCE module, HRSRC res);
    BOOL LoadPngFromFile(const std::string& path);
    // Resizes the control to the picture's size, keeping its top-left corner.
    void SizeToContent();
};

// The status bar's text field: right-aligned, no border.
class CStaticEx : public CStatic {
    DECLARE_RUNTIME_CLASS(CStaticEx)
public:
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id = 0xFFFF) override;
};

// A message box; returns the pressed button's id (tests answer through
// SetMessageBoxHook of MessageBox.h).
int G_MessageBox(const std::string& text, const std::string& caption, UINT type);
int G_MessageBox(HWND parent, const std::string& text, const std::string& caption, UINT type);

// Appends the plug-in menu's items to the host popup (copies); with
// `separator` a separator goes before them. FALSE when either is null.
BOOL PIMergeMenu(CMenu* host, const CMenu* plugIn, bool separator);
