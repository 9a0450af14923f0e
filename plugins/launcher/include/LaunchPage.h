// The launch page's behaviour: card start, PIN and PUK entry, registration,
// operator name, signal, power state and network technology, without widgets.
//
// Threads: the assistors' result slots run on the thread on which the phone
// line reports results. They copy what they received and hand it to the
// user-interface thread through the poster, in the order they ran, and never
// wait for it; a state (registration, signal, mode, network technology,
// operator, power) is handed over merged, the latest winning (LatestState.h),
// and a kind shown less than kStateGapMs ago waits for the rest of that time
// (so it may come after results that arrived later). Everything else (the
// page's flags, its widgets through ILaunchView, the main window through
// ILaunchHost) runs on the user-interface thread only.
#pragma once

#include "LatestState.h"
#include "SimStatus.h"
#include "UeDevice.h"

#include "WinDefs.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class PhoneLine;
class CUsimAssistor;
class CCopsAssistor;
class CModeAssistor;
class CPowerAssistor;
class CCopsInfo;
class CMode;
class CCellCapabilityInfo;

// Page messages (sent to the page's own window).
constexpr UINT WM_LAUNCH_CLEAR_PIN = 0x417;
constexpr UINT WM_LAUNCH_POWERON_RESULT = 0x592;
constexpr UINT WM_LAUNCH_NEED_PIN = 0x593;
constexpr UINT WM_LAUNCH_SYSTEM_INFO = 0x594;

namespace launch {

// Controls and pictures of the page (dialog 1000).
enum : int {
    IDD_LAUNCH = 1000,
    IDC_STATUS = 1000,
    IDC_PIN = 1004,
    IDC_UNLOCK = 1005,
    IDC_ANIMATION = 4000,
    IDC_LOGO = 4001,
    IDB_LOGO = 4002,
    IDB_ANIMATION_FIRST = 4008,
    IDB_ANIMATION_LAST = 4011,
    IDD_MODIFY_PIN = 1006,
    IDC_PUK = 1006,
    IDC_NEW_PIN = 1007,
    IDC_CONFIRM_PIN = 1008,
};

// Timers of the page.
enum : int { TIMER_SIGNAL = 2, TIMER_CLOSE = 3, TIMER_ANIMATION = 4, TIMER_STATES = 5 };
constexpr int kSignalPollMs = 10000;
// The least time between two states of one kind that the window thread shows: a
// card that flaps faster than anyone reads costs the window thread no more.
constexpr int kStateGapMs = 100;
constexpr int kCloseDelayMs = 10000;
constexpr int kAnimationMs = 500;
constexpr int kPowerOffWaitMs = 3000;

// The main window as the page sees it.
class ILaunchHost {
public:
    virtual ~ILaunchHost() = default;
    virtual bool Exists() const = 0;
    // Posts a message to the main window.
    virtual void Post(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual void ChangeProviderStatic(const std::string& text) = 0;
    virtual void ChangeSystemInfo(const std::string& text) = 0;
    // The card's line, or null.
    virtual PhoneLine* GetPhoneLine() = 0;
};

// The page's widgets (user-interface thread only).
class ILaunchView {
public:
    virtual ~ILaunchView() = default;
    virtual void SetStatusText(const std::string& text) = 0;
    virtual void ShowStatus(bool show) = 0;
    virtual void ShowPinField(bool show) = 0;
    virtual void ShowButton(bool show) = 0;
    virtual void SetButtonText(const std::string& text) = 0;
    virtual std::string GetPinText() const = 0;
    virtual void SetPinText(const std::string& text) = 0;
    virtual void FocusPin() = 0;
    // Shows or hides the page's window.
    virtual void ShowPage(bool show) = 0;
    virtual void SetTimer(int id, int ms) = 0;
    virtual void KillTimer(int id) = 0;
    virtual void SetAnimationPicture(int pictureId) = 0;
    virtual void MessageBox(const std::string& text, const std::string& caption) = 0;
    // Runs the PUK dialog; true with the PUK and the new PIN on OK.
    virtual bool RunPukDialog(std::string* puk, std::string* newPin) = 0;
    // Ends the PUK dialog as if cancelled, when it is open.
    virtual void EndPukDialog() = 0;
};

// What the configuration says of the card.
struct LaunchSettings {
    bool hasConfig = false;
    bool modeFlag = false;  // DSTMCount == 3
    bool hsdpa = false;     // LaunchIsSupportHSDPA != 0
    bool dualMode = false;  // ModeType == 2
    std::string deviceName = "TolvexMobile Wireless Device";
};

// Characters (not bytes) of a UTF-8 text.
std::size_t CharacterCount(const std::string& text);
// True when the text is `least` to `most` ASCII digits: what a PIN or PUK
// field accepts (other digits, such as full-width ones, are refused).
bool IsPinOfLength(const std::string& text, std::size_t least, std::size_t most);
// The unlock dialog: OK is offered while the PUK has 8 characters and both
// new-PIN fields more than 3.
bool PukEntryComplete(const std::string& puk, const std::string& newPin, const std::string& confirm);
// On OK: the string id of what is wrong (PUK length, new PIN length, different
// confirmation), 0 when the entry may go to the card.
unsigned CheckPukEntry(const std::string& puk, const std::string& newPin, const std::string& confirm);

// Network technology reported for a cell-capability record.
int NetTechOfCellCapability(const CCellCapabilityInfo& info);
// String id of an operator code or name; 0 when it has none.
unsigned MapOperatorName(const std::string& numeric);

class CLaunchPage {
public:
    using Task = std::function<void()>;
    // Hands a task to the user-interface thread (any thread; never waits).
    using Poster = std::function<void(Task)>;
    // Waits on the user-interface thread, keeping the window painted, until
    // done() or the bound in milliseconds passed.
    using Waiter = std::function<void(const std::function<bool()>& done, int ms)>;
    using PortSearch = std::function<std::string(const std::string& description)>;
    using Tracer = std::function<void(const std::string&)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    CLaunchPage(ILaunchHost* host, ILaunchView* view, Poster poster);
    ~CLaunchPage();
    CLaunchPage(const CLaunchPage&) = delete;
    CLaunchPage& operator=(const CLaunchPage&) = delete;

    void SetWaiter(Waiter waiter) { m_waiter = std::move(waiter); }
    void SetPortSearch(PortSearch search) { m_portSearch = std::move(search); }
    void SetPowerOffWait(int ms) { m_nPowerOffWaitMs = ms; }
    void SetTracer(Tracer tracer) { m_tracer = std::move(tracer); }
    void SetClock(Clock clock) { m_clock = std::move(clock); }

    // ---- the map's steps (user-interface thread) ------------------------------
    // Takes the line when not yet done; true when it is held.
    bool ObtainLine();
    // WM_APP_START: line, assistors by configuration, connections, power-on.
    void Start(const LaunchSettings& settings);
    // WM_POWER_ON_STATE.
    void OnPowerOnState(LPARAM poweredOn);
    // WM_DEVICE_STATUS of the main window. Before the start the bring-up still
    // looks for the card and says so; once the page has started the card, 0 (no
    // card) means it was pulled out: the page says so and gives way to the tabs,
    // as for a card absent at the start.
    void OnDeviceStatus(LPARAM status);
    // A command to the card failed (an empty answer to a question, an error
    // answer to a setting or the PIN; a card pulled out hangs its ports up, and
    // every command to it fails). While the page waits for the card, it looks
    // whether the card's port is still present: gone, it tells the main window
    // (no signal, WM_DEVICE_STATUS 0) and goes as on OnDeviceStatus(0); present
    // (a card that answered ERROR), nothing changes. The line's slots queue one
    // look at a time, whatever the number of failures behind it.
    void OnCommandFailed();
    // WM_DESTROY of the main window: power-off, unbinding, release.
    void End();
    // The page's window was created (dialog initialisation).
    void OnInitPage();
    // Shows or hides the page's window and tells the main window.
    void SetPageShown(bool show);

    // ---- page messages and user input (user-interface thread) -----------------
    void OnPowerOnResultMsg(bool ok);
    void OnNeedPinMsg(bool pinAsked);
    void OnSystemInfoMsg(const std::string& text);
    void OnClearPinMsg();
    // The "Unlock"/"Check PIN" button or the Enter key.
    void OnEnter();
    void OnTimer(int id);

    // ---- slots (the line's reporting thread) -----------------------------------
    void OnPowerOnResult(bool ok);
    void OnNeedCheckPin(bool asked);
    void OnNeedCheckPuk(bool asked);
    void OnCheckPinResult(bool ok, int attempts);
    void OnCheckPukResult(bool ok, int attempts);
    void OnQueryAttemptRemain(std::string text);
    void OnQuerySignalResult(int mode, int value);
    void OnRegistrationResult(int stat);
    void OnQueryCopsResult(const CCopsInfo& info);
    void OnQuerySimCardExist(bool absent);
    void OnQueryPowerOnResult(bool on);
    void OnQueryModeResult(CMode* mode);
    void OnCellCapabilityChanged(const CCellCapabilityInfo& info);
    void OnHsdpaNotification(bool on);
    void OnPowerOffResult(bool ok);
    void OnDisableReadPbByPfResult(bool) {}

    // ---- state, for the widgets and tests --------------------------------------
    bool IsPinAsked() const { return m_bPinAsked; }
    bool IsPukAsked() const { return m_bPukAsked; }
    bool IsSimAbsent() const { return m_bSimAbsent; }
    bool IsRegistering() const { return m_bRegistering; }
    bool IsRegistrationSeen() const { return m_bRegistrationSeen; }
    bool IsAlreadyPoweredOn() const { return m_bAlreadyPowerOn; }
    bool IsCardGone() const { return m_bCardGone; }
    bool HasLine() const { return m_bLineObtained; }
    const CSimStatus& GetSimStatus() const { return m_simStatus; }
    CUsimAssistor* GetUsimAssistor() const { return m_pUsim; }
    CCopsAssistor* GetCopsAssistor() const { return m_pCops; }
    CModeAssistor* GetModeAssistor() const { return m_pMode; }
    CPowerAssistor* GetPowerAssistor() const { return m_pPower; }
    CUeDevice* GetDevice() const { return m_pDevice; }
    int GetAnimationPicture() const { return m_nAnimationPicture; }
    bool IsTimerRunning(int id) const;

    // "Registered" is shown once per process; tests start over with this.
    static void ResetFirstRegistrationForTests();

private:
    void Post(Task task);
    void Trace(const std::string& text);
    void ShowRegistrationText(unsigned id);
    void ShowSystemInfo(const std::string& text);
    void StartClosing();
    void CloseStep();
    void ClosePage();
    void StartAnimation();
    void StopAnimation();
    void StartTimer(int id, int ms);
    void StopTimer(int id);
    void RequestAttempts();
    void AttemptsFailed();
    void CheckPinNow();
    void SwitchToPuk();
    void PukEntry();
    void ShowPukState();
    void ConnectSlots();
    void ReleaseAssistors();
    // The card was pulled out: what the page waits for never comes.
    void CardGone();
    // The card's port is gone: the main window hears it, then the page goes.
    void TellCardGone();
    // Runs on the UI thread: the handlers behind the slots.
    void HandleCheckPin(bool ok);
    void HandleCheckPuk(bool ok);
    void HandleAttempts(const std::string& text);
    void HandleRegistration(int stat);
    void HandleOperator(const std::string& longName, const std::string& numeric);
    void HandleSimAbsent(bool absent);
    void HandleMode(int accessTech);
    // The operator and the signal as a registration state or a mode asks for
    // them: not again while the same question waits for its answer.
    void AskOperator();
    void AskSignal();
    // Hands a network technology type to the main window.
    void OfferNetTech(int tech);
    // The kinds of state handed over merged; each is shown at most once per
    // kStateGapMs (the task of a kind shown less long ago waits on TIMER_STATES).
    enum StateKind : unsigned { kRegistration, kSignal, kMode, kNetTech, kOperator, kPowerState, kStateKinds };
    void PostState(StateKind kind);
    void RunState(StateKind kind);
    void ShowState(StateKind kind);
    void OnStatesTimer();

    ILaunchHost* m_pHost;
    ILaunchView* m_pView;
    Poster m_poster;
    Waiter m_waiter;
    PortSearch m_portSearch;
    Tracer m_tracer;
    Clock m_clock;
    int m_nPowerOffWaitMs = kPowerOffWaitMs;
    // Cleared when the page goes; tasks still queued then do nothing.
    std::shared_ptr<bool> m_alive;

    PhoneLine* m_pLine = nullptr;
    bool m_bLineObtained = false;
    bool m_bStarted = false;
    bool m_bEnded = false;
    CUsimAssistor* m_pUsim = nullptr;
    CCopsAssistor* m_pCops = nullptr;
    CModeAssistor* m_pMode = nullptr;
    CPowerAssistor* m_pPower = nullptr;
    CDataCardDevice* m_pDevice = nullptr;
    // A line watch for empty remaining-attempts answers, which the USIM
    // assistor does not pass on, and for failed commands.
    struct LineWatch;
    std::unique_ptr<LineWatch> m_pLineWatch;
    // Set while a look at the card's port (OnCommandFailed) is queued to the
    // user-interface thread; shared with the line watch's slots, which may
    // still run while the page goes.
    std::shared_ptr<std::atomic<bool>> m_pPortLookQueued;

    // User-interface thread only.
    bool m_bRegistrationSeen = false;
    bool m_bSimAbsent = false;
    bool m_bPinAsked = false;
    bool m_bPukAsked = false;
    bool m_bPukEntryPending = false;
    bool m_bPinCheckPending = false;
    bool m_bAttemptsRequested = false;
    bool m_bAlreadyPowerOn = false;
    bool m_bRegistering = false;
    bool m_bPageShown = false;
    // Set once the card is gone: what its line still reports (time-outs) is dropped.
    bool m_bCardGone = false;
    int m_nAnimationPicture = IDB_ANIMATION_FIRST;
    unsigned m_nTimers = 0;  // bit per running timer id
    CSimStatus m_simStatus;
    std::string m_strInsertUsim;

    // WM_APP_SHOW's wParam last posted (-1 none).
    int m_nShownPosted = -1;

    std::atomic<bool> m_bPowerOffAnswered{false};
    // The states on their way to the window thread.
    LatestState<int> m_registration;
    // Signal: mode and level.
    LatestState<std::pair<int, int>> m_signal;
    LatestState<int> m_mode;  // access technology of the network-mode answer
    // What WM_NET_TECH_TYPE_CHANGE carries, from cell-capability and HSDPA reports.
    LatestState<int> m_netTech;
    // Long and numeric name: every answer is shown, since the status bar's
    // field may show another text meanwhile.
    LatestState<std::pair<std::string, std::string>> m_operator;
    LatestState<bool> m_powerState;
    // User-interface thread: when each kind was last shown, and the kinds whose
    // task waits for its gap (bit per kind).
    std::array<std::chrono::steady_clock::time_point, kStateKinds> m_stateShown{};
    unsigned m_nStatesWaiting = 0;
    // A question asked by AskOperator or AskSignal and not answered yet.
    std::atomic<bool> m_bOperatorAsked{false};
    std::atomic<bool> m_bSignalAsked{false};
};

}  // namespace launch
