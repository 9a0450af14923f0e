#include "LaunchPage.h"

#include "AttemptCounters.h"
#include "CopsAssistor.h"
#include "KovraMessages.h"
#include "LaunchText.h"
#include "ModeAssistor.h"
#include "OperatorNames.h"
#include "PhoneLine.h"
#include "PowerAssistor.h"
#include "UeDevice.h"
#include "UsimAssistor.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace launch {

namespace {

// "Registered" is shown at the first registration of the process only.
std::atomic<bool> s_bFirstRegistration{true};

}  // namespace

std::size_t CharacterCount(const std::string& text)
{
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool IsPinOfLength(const std::string& text, std::size_t least, std::size_t most)
{
    const std::size_t length = CharacterCount(text);
    if (length < least || length > most) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool PukEntryComplete(const std::string& puk, const std::string& newPin, const std::string& confirm)
{
    return CharacterCount(puk) == 8 && CharacterCount(newPin) > 3 && CharacterCount(confirm) > 3;
}

unsigned CheckPukEntry(const std::string& puk, const std::string& newPin, const std::string& confirm)
{
    if (!IsPinOfLength(puk, 4, 8)) return IDS_PUK_LENGTH;
    if (!IsPinOfLength(newPin, 4, 8)) return IDS_NEW_PIN_LENGTH;
    if (confirm != newPin) return IDS_DIFFERENT_NEW_PIN;
    return 0;
}

int NetTechOfCellCapability(const CCellCapabilityInfo& info)
{
    if (info.GetSecond()) return 2;
    if (info.GetFirst()) return 1;
    if (info.GetThird()) return 3;
    if (info.GetFourth()) return 4;
    return 0;
}

unsigned MapOperatorName(const std::string& numeric) { return kovra::res::OperatorNameId(numeric); }

// Watches the line for answers that carry no text, which the assistors pass
// on to no signal: remaining attempts (the USIM assistor passes only non-empty
// ones on), and a signal question that failed or timed out (it tells no level);
// and for every failed command, which may be a card pulled out.
struct CLaunchPage::LineWatch {
    boost::signals2::scoped_connection queries;
    boost::signals2::scoped_connection settings;
};

namespace {

// A setting's failed answer as the line gives it: "ERROR", a numbered error of
// 27.007 / 27.005 / V.250, or the PIN entry's "ERROR,<state>".
bool IsFailedSetting(const std::string& text)
{
    for (const char* word : {"ERROR", "+CME ERROR", "+CMS ERROR", "+EXT ERROR"})
        if (text.rfind(word, 0) == 0) return true;
    return false;
}

}  // namespace

CLaunchPage::CLaunchPage(ILaunchHost* host, ILaunchView* view, Poster poster)
    : m_pHost(host),
      m_pView(view),
      m_poster(std::move(poster)),
      m_alive(std::make_shared<bool>(true)),
      m_pPortLookQueued(std::make_shared<std::atomic<bool>>(false))
{
    m_strInsertUsim = Text(IDS_INSERT_USIM);
}

CLaunchPage::~CLaunchPage()
{
    *m_alive = false;
    ReleaseAssistors();
}

void CLaunchPage::ResetFirstRegistrationForTests() { s_bFirstRegistration = true; }

void CLaunchPage::Post(Task task)
{
    std::weak_ptr<bool> alive = m_alive;
    auto guarded = [this, alive, task = std::move(task)] {
        auto flag = alive.lock();
        // What the line still reports once the card is gone (commands that time
        // out) tells nothing of a card: dropped.
        if (flag && *flag && !m_bCardGone) task();
    };
    if (m_poster)
        m_poster(std::move(guarded));
    else
        guarded();
}

void CLaunchPage::Trace(const std::string& text)
{
    if (m_tracer) m_tracer(text);
}

bool CLaunchPage::IsTimerRunning(int id) const { return (m_nTimers >> id) & 1u; }

void CLaunchPage::StartTimer(int id, int ms)
{
    m_nTimers |= 1u << id;
    m_pView->SetTimer(id, ms);
}

void CLaunchPage::StopTimer(int id)
{
    m_nTimers &= ~(1u << id);
    m_pView->KillTimer(id);
}

// ---- the map's steps ------------------------------------------------------------------

bool CLaunchPage::ObtainLine()
{
    if (m_bLineObtained) return true;
    PhoneLine* line = m_pHost ? m_pHost->GetPhoneLine() : nullptr;
    if (!line) {
        Trace("launch get phoneline failed!");
        return false;
    }
    Trace("launch get phoneline ok!");
    m_pLine = line;
    m_bLineObtained = true;
    return true;
}

void CLaunchPage::Start(const LaunchSettings& settings)
{
    ObtainLine();
    if (m_bStarted) return;  // the assistors exist already
    m_bStarted = true;

    bool modeFlag = false, hsdpa = false, dualMode = false;
    if (settings.hasConfig) {
        modeFlag = settings.modeFlag;
        hsdpa = settings.hsdpa;
        dualMode = settings.dualMode;
    } else {
        Trace("Launch Get Config failed!");
    }

    m_pUsim = new CUsimAssistor();
    m_pUsim->SetPhoneLine(m_pLine);
    m_pCops = new CCopsAssistor();
    m_pCops->SetPhoneLine(m_pLine);
    m_pMode = new CModeAssistor(modeFlag);
    m_pMode->SetPhoneLine(m_pLine);
    if (hsdpa) {
        Trace("Output CPowerAssistorHsdpa");
        m_pPower = new CPowerAssistorHsdpa(m_pUsim, m_pCops, m_pMode);
    } else {
        Trace("Output CPowerAssistor");
        m_pPower = new CPowerAssistor(m_pUsim, m_pCops, m_pMode);
    }
    if (dualMode) m_pPower->SetSupportDualMode(true);
    m_pPower->SetPhoneLine(m_pLine);
    std::string description = settings.hasConfig ? settings.deviceName : std::string(kDefaultDeviceName);
    m_pDevice = new CDataCardDevice(m_pPower, description, m_portSearch);

    if (m_pLine) {
        // The slot may still run on the reader thread while the page goes: it
        // holds copies only, and the task it queues checks the page is alive.
        m_pLineWatch = std::make_unique<LineWatch>();
        std::weak_ptr<bool> alive = m_alive;
        Poster poster = m_poster;
        // A failed command queues one look at the card's port; the failures that
        // come while it waits (a card that is gone fails every command) add none.
        auto failed = [this, alive, poster, queued = m_pPortLookQueued] {
            if (!poster || queued->exchange(true)) return;
            poster([this, alive, queued] {
                queued->store(false);
                auto flag = alive.lock();
                if (flag && *flag) OnCommandFailed();
            });
        };
        m_pLineWatch->settings = m_pLine->connectModifyResult([failed](PhoneLine::QueryType, const std::string& text) {
            if (IsFailedSetting(text)) failed();
        });
        m_pLineWatch->queries = m_pLine->connectQueryResult(
            [this, alive, poster, failed](PhoneLine::QueryType type, const std::string& text) {
                if (!text.empty() || !poster) return;
                // Looked at before what the answer leads to: a card that is gone is
                // not asked for the entry again.
                failed();
                if (type == PhoneLine::PinAttempts) {
                    poster([this, alive] {
                        auto flag = alive.lock();
                        if (flag && *flag) HandleAttempts(std::string());
                    });
                } else if (type == PhoneLine::SignalQuality || type == PhoneLine::TdSignalQuality) {
                    // Answered all the same: the next registration may ask again.
                    poster([this, alive] {
                        auto flag = alive.lock();
                        if (flag && *flag) m_bSignalAsked = false;
                    });
                }
            });
    }

    ConnectSlots();

    if (!m_pDevice) {
        Trace("Create Ue device failed!\n");
    } else if (m_pDevice->Start()) {
        // The page learns the registration from the card's reports, and a report
        // tells a change only: a card registered before the slots above were
        // connected (its report went out while nothing listened, or it repeats
        // nothing when its reports are switched on) says so once it is asked. The
        // question goes behind the power-on, so its answer is the state from then.
        m_pPower->QueryCregStatus();
    } else if (m_pLine) {
        // The bring-up opened the card's ports a moment ago and found it: a port
        // that is gone now was pulled out before the card could be started. The
        // status bar says so after the bring-up's own word, which is on its way.
        Trace("&&&& Launcher: the card's port is gone\n");
        TellCardGone();
    }
}

void CLaunchPage::ConnectSlots()
{
    m_pUsim->connectNeedCheckPinResult([this](bool b) { OnNeedCheckPin(b); });
    m_pUsim->connectNeedCheckPukResult([this](bool b) { OnNeedCheckPuk(b); });
    m_pUsim->connectCheckPinResult([this](bool ok, int n) { OnCheckPinResult(ok, n); });
    m_pUsim->connectCheckPukResult([this](bool ok, int n) { OnCheckPukResult(ok, n); });
    m_pUsim->connectQueryAttemptRemain([this](std::string text) { OnQueryAttemptRemain(std::move(text)); });
    m_pPower->connectPowerOnResult([this](bool ok) { OnPowerOnResult(ok); });
    m_pPower->connectQueryPowerOnResult([this](bool on) { OnQueryPowerOnResult(on); });
    m_pPower->connectPowerOffResult([this](bool ok) { OnPowerOffResult(ok); });
    m_pPower->connectQuerySignalResult([this](int mode, int value) { OnQuerySignalResult(mode, value); });
    m_pPower->connectRegistrationResult([this](int stat) { OnRegistrationResult(stat); });
    m_pPower->connectDisableReadPbByPfResult([this](bool ok) { OnDisableReadPbByPfResult(ok); });
    m_pCops->connectQueryCopsResult([this](const CCopsInfo& info) { OnQueryCopsResult(info); });
    m_pUsim->connectQuerySimCardExistResult([this](bool absent) { OnQuerySimCardExist(absent); });
    m_pMode->connectQueryModeResult([this](CMode* mode) { OnQueryModeResult(mode); });
    m_pMode->connectCellCapabilityChangesInfo(
        [this](const CCellCapabilityInfo& info) { OnCellCapabilityChanged(info); });
    m_pMode->connectHsdpaNotificationResult([this](bool on) { OnHsdpaNotification(on); });
}

void CLaunchPage::OnPowerOnState(LPARAM poweredOn)
{
    ObtainLine();
    m_bAlreadyPowerOn = poweredOn != 0;
    if (m_bAlreadyPowerOn) Trace("&&&& Launcher: already power on\n");
}

void CLaunchPage::OnDeviceStatus(LPARAM status)
{
    // Before the start, "no card" is the bring-up's (it may find the card again);
    // its last word comes with WM_APP_START.
    if (status == 0 && m_bStarted) CardGone();
}

void CLaunchPage::OnCommandFailed()
{
    // Only while the page waits for the card: once it has given way to the tabs,
    // ended or been told, a failed command is no longer the page's to explain.
    if (!m_bStarted || m_bEnded || m_bCardGone || !m_bPageShown || !m_pDevice) return;
    // A card that answers ERROR (a SIM still busy, a command it lacks) is there.
    if (m_pDevice->IsPresent()) return;
    Trace("&&&& Launcher: a command failed and the card's port is gone\n");
    TellCardGone();
}

void CLaunchPage::TellCardGone()
{
    if (m_pHost && m_pHost->Exists()) {
        m_pHost->Post(WM_SIGNAL_CHANGE, 1, 0);  // neither GSM nor TD-SCDMA: no bars
        m_pHost->Post(WM_DEVICE_STATUS, 0, 0);
    }
    CardGone();
}

void CLaunchPage::CardGone()
{
    if (m_bCardGone || m_bEnded) return;
    m_bCardGone = true;
    Trace("&&&& Launcher: the card is gone\n");
    // No answer is waited for any more: no PIN, PUK or registration comes.
    m_bRegistering = false;
    m_bPinAsked = false;
    m_bPukAsked = false;
    m_bPukEntryPending = false;
    m_bPinCheckPending = false;
    m_bAttemptsRequested = false;
    StopTimer(TIMER_SIGNAL);
    StopTimer(TIMER_CLOSE);
    StopTimer(TIMER_STATES);
    m_nStatesWaiting = 0;
    m_pView->EndPukDialog();
    m_pView->SetPinText("");
    m_pView->ShowPinField(false);
    m_pView->ShowButton(false);
    m_pView->ShowStatus(true);
    m_pView->SetStatusText(Text(IDS_DEVICE_NOT_EXIST));
    // The page goes as for a card absent at the start: the tabs are shown.
    ClosePage();
}

void CLaunchPage::End()
{
    m_bEnded = true;
    m_bPukEntryPending = false;
    // No poll, close step, animation or waiting state during the power-off wait.
    StopTimer(TIMER_SIGNAL);
    StopTimer(TIMER_CLOSE);
    StopTimer(TIMER_ANIMATION);
    StopTimer(TIMER_STATES);
    // A card that is gone is not powered off: nothing would answer the wait.
    if (m_pDevice && !m_bCardGone) {
        m_bPowerOffAnswered = false;
        m_pDevice->Stop();
        if (m_waiter && m_pLine) m_waiter([this] { return m_bPowerOffAnswered.load(); }, m_nPowerOffWaitMs);
        Trace("\n\nPower off!");
    }
    ReleaseAssistors();
    StopTimer(TIMER_SIGNAL);
}

void CLaunchPage::ReleaseAssistors()
{
    // Unbound first: no slot of ours runs once this is done.
    m_pLineWatch.reset();
    if (m_pUsim) m_pUsim->ResetPhoneLine();
    if (m_pPower) m_pPower->ResetPhoneLine();
    if (m_pCops) m_pCops->ResetPhoneLine();
    if (m_pMode) m_pMode->ResetPhoneLine();
    delete m_pDevice;
    m_pDevice = nullptr;
    delete m_pPower;  // the power assistor refers to the other three
    m_pPower = nullptr;
    delete m_pUsim;
    m_pUsim = nullptr;
    delete m_pCops;
    m_pCops = nullptr;
    delete m_pMode;
    m_pMode = nullptr;
}

void CLaunchPage::OnInitPage()
{
    m_nAnimationPicture = IDB_ANIMATION_FIRST;
    m_pView->SetAnimationPicture(m_nAnimationPicture);
    StartTimer(TIMER_ANIMATION, kAnimationMs);
    m_pView->FocusPin();
}

void CLaunchPage::SetPageShown(bool show)
{
    m_bPageShown = show;
    m_pView->ShowPage(show);
    if (m_pHost && m_pHost->Exists()) {
        bool registeredOnly = m_bRegistrationSeen && !m_bPinAsked && !m_bPukAsked;
        const int shown = (show && !registeredOnly) ? 1 : 0;
        // The main window shows what it was told last: the same again would only
        // relay it to every plug-in once more (the dial-up toolbar is laid out anew).
        if (shown == m_nShownPosted) return;
        m_nShownPosted = shown;
        m_pHost->Post(WM_APP_SHOW, shown, 0);
    }
}

// ---- closing and the animation ----------------------------------------------------------

void CLaunchPage::StartAnimation()
{
    if (!IsTimerRunning(TIMER_ANIMATION)) StartTimer(TIMER_ANIMATION, kAnimationMs);
}

void CLaunchPage::StopAnimation() { StopTimer(TIMER_ANIMATION); }

void CLaunchPage::StartClosing()
{
    if (m_bPinAsked) return;
    StartAnimation();
    if (!IsTimerRunning(TIMER_CLOSE)) StartTimer(TIMER_CLOSE, kCloseDelayMs);
}

void CLaunchPage::CloseStep()
{
    if (m_pUsim) {
        m_pUsim->disconnectCheckPinResult();
        m_pUsim->disconnectCheckPukResult();
        m_pUsim->disconnectQueryAttemptRemain();
    }
    if (m_bAlreadyPowerOn && m_pPower) m_pPower->QueryCops();
    StopTimer(TIMER_CLOSE);
    ClosePage();
}

void CLaunchPage::ClosePage()
{
    if (m_bPinAsked || m_bPukAsked) return;
    StopAnimation();
    SetPageShown(false);
}

void CLaunchPage::OnTimer(int id)
{
    // Once the main window ends, or the card is gone, nothing more is asked of the card.
    if (m_bEnded || m_bCardGone) return;
    switch (id) {
    case TIMER_SIGNAL:
        if (m_pPower) m_pPower->QuerySignal();
        break;
    case TIMER_CLOSE: CloseStep(); break;
    case TIMER_STATES: OnStatesTimer(); break;
    case TIMER_ANIMATION:
        m_nAnimationPicture = m_nAnimationPicture >= IDB_ANIMATION_LAST ? IDB_ANIMATION_FIRST : m_nAnimationPicture + 1;
        m_pView->SetAnimationPicture(m_nAnimationPicture);
        break;
    default: break;
    }
}

// ---- page messages ------------------------------------------------------------------------

void CLaunchPage::OnPowerOnResultMsg(bool ok)
{
    if (!ok) return;
    StartTimer(TIMER_SIGNAL, kSignalPollMs);
    m_pView->SetStatusText(Text(IDS_REGISTERING));
    m_bRegistering = true;
}

void CLaunchPage::OnNeedPinMsg(bool pinAsked)
{
    if (pinAsked) {
        m_pView->SetStatusText(Text(IDS_INPUT_PIN));
        // The status bar no longer says the device is ready: the card waits.
        ShowSystemInfo(Text(IDS_INPUT_PIN));
        m_pView->SetPinText("");
        m_pView->SetButtonText(Text(IDS_CHECK_PIN));
        m_pView->ShowPinField(true);
        m_pView->ShowButton(true);
        m_pView->FocusPin();
        StopAnimation();
    } else {
        m_pView->SetStatusText(Text(IDS_REGISTERING));
        m_pView->ShowPinField(false);
        m_pView->ShowButton(false);
        StartClosing();
    }
}

void CLaunchPage::ShowSystemInfo(const std::string& text)
{
    if (m_pHost) m_pHost->ChangeSystemInfo(text);
}

void CLaunchPage::OnSystemInfoMsg(const std::string& text)
{
    if (m_bSimAbsent) {
        m_pView->SetStatusText(m_strInsertUsim);
        ShowSystemInfo(m_strInsertUsim);
    } else if (!text.empty()) {
        m_pView->SetStatusText(text);
        ShowSystemInfo(text);
    }
}

void CLaunchPage::OnClearPinMsg()
{
    m_pView->SetPinText("");
    m_pView->FocusPin();
}

// ---- PIN entry ------------------------------------------------------------------------------

void CLaunchPage::OnEnter()
{
    // One request at a time: the entry waits for the card's answer.
    if (m_bAttemptsRequested || m_bPinCheckPending || m_bPukEntryPending) return;
    if (m_bPukAsked) {
        RequestAttempts();
        return;
    }
    if (!m_bPinAsked) return;
    // Digits 0-9 only, 4 to 8 of them; anything else never reaches the card
    // and uses no attempt.
    if (!IsPinOfLength(m_pView->GetPinText(), 4, 8)) {
        m_pView->MessageBox(Text(IDS_PIN_LENGTH), Text(IDS_INFORMATION));
        m_pView->SetPinText("");
        return;
    }
    RequestAttempts();
}

void CLaunchPage::RequestAttempts()
{
    if (!m_pUsim) return;
    m_bAttemptsRequested = true;
    m_pUsim->QueryAttemptRemainCount();
}

void CLaunchPage::AttemptsFailed()
{
    // The entry is offered again instead of dropping what the user typed.
    m_pView->MessageBox(PageText("attempts.failed"), Text(IDS_INFORMATION));
    // The card may have gone while the box was shown: the entry then stays hidden.
    if (m_bPukAsked) {
        ShowPukState();
    } else if (m_bPinAsked) {
        m_pView->ShowPinField(true);
        m_pView->ShowButton(true);
        m_pView->FocusPin();
    }
}

void CLaunchPage::HandleAttempts(const std::string& text)
{
    if (!m_bAttemptsRequested) return;
    m_bAttemptsRequested = false;
    std::array<int, 4> counters{};
    if (!attext::readAttemptCounters(text, counters)) {
        AttemptsFailed();
        return;
    }
    m_simStatus.SetAttempts(counters[0], counters[1], counters[2], counters[3]);
    if (m_bPukAsked)
        PukEntry();
    else if (m_bPinAsked)
        CheckPinNow();
}

void CLaunchPage::CheckPinNow()
{
    std::string pin = m_pView->GetPinText();
    // The PIN is not kept in the field once it went to the card.
    m_pView->SetPinText("");
    if (m_simStatus.GetPinAttempts() <= 0) {
        // The card's own count, just read: the PIN is locked.
        SwitchToPuk();
        return;
    }
    m_bPinCheckPending = true;
    m_pUsim->CheckPin(pin);
}

void CLaunchPage::SwitchToPuk()
{
    m_pView->SetStatusText(Text(IDS_PIN_LOCKED));
    m_pView->ShowPinField(false);
    m_pView->SetButtonText(Text(IDS_UNLOCK));
    m_pView->ShowButton(true);
    m_bPukAsked = true;
    m_pView->SetPinText("");
    RequestAttempts();
}

void CLaunchPage::HandleCheckPin(bool ok)
{
    if (!m_bPinCheckPending) return;  // an answer to another client's request
    m_bPinCheckPending = false;
    if (ok) {
        m_pView->SetStatusText(Text(IDS_REGISTERING));
        ShowSystemInfo(Text(IDS_REGISTERING));
        m_pView->ShowPinField(false);
        m_pView->ShowButton(false);
        m_bPinAsked = false;
        StartClosing();
    } else if (m_simStatus.GetPinAttempts() < 2) {
        SwitchToPuk();
    } else {
        m_pView->SetStatusText(TextWithNumber(IDS_PIN_AGAIN, m_simStatus.GetPinAttempts() - 1));
        m_pView->SetPinText("");
        m_pView->FocusPin();
    }
}

// ---- PUK entry -------------------------------------------------------------------------------

void CLaunchPage::ShowPukState()
{
    m_pView->SetStatusText(Text(IDS_PIN_LOCKED));
    m_pView->SetButtonText(Text(IDS_UNLOCK));
    m_pView->ShowPinField(false);
    m_pView->ShowStatus(true);
    m_pView->ShowButton(true);
}

void CLaunchPage::PukEntry()
{
    m_bPukEntryPending = true;
    std::string puk, newPin;
    bool ok = m_pView->RunPukDialog(&puk, &newPin);
    if (m_bEnded || !m_bPukEntryPending) return;  // the main window went away while the dialog was open
    if (ok && m_pUsim) {
        m_pUsim->ChangePin(puk, newPin);
    } else {
        m_bPukEntryPending = false;
        ShowPukState();
        StopAnimation();
    }
}

void CLaunchPage::HandleCheckPuk(bool ok)
{
    if (!m_bPukEntryPending) return;
    m_bPukEntryPending = false;
    if (ok) {
        m_pView->SetStatusText(Text(IDS_REGISTERING));
        ShowSystemInfo(Text(IDS_REGISTERING));
        m_pView->ShowPinField(false);
        m_pView->ShowButton(false);
        m_bPinAsked = false;
        m_bPukAsked = false;
        StartClosing();
    } else if (m_simStatus.GetPukAttempts() < 2) {
        m_pView->MessageBox(Text(IDS_USIM_INVALID), Text(IDS_INFORMATION_MAIN));
    } else {
        m_pView->MessageBox(TextWithNumber(IDS_PUK_INCORRECT, m_simStatus.GetPukAttempts() - 1),
                            Text(IDS_INFORMATION_MAIN));
        if (m_bCardGone) return;  // gone while the box was shown
        ShowPukState();
        RequestAttempts();
    }
}

// ---- registration and operator ------------------------------------------------------------

void CLaunchPage::ShowRegistrationText(unsigned id)
{
    if (m_bPinAsked || m_bPukAsked) return;
    OnSystemInfoMsg(Text(id));
}

void CLaunchPage::HandleRegistration(int stat)
{
    switch (stat) {
    case 0: ShowRegistrationText(IDS_NO_NETWORK); break;
    case 1:
        if (s_bFirstRegistration.exchange(false)) OnSystemInfoMsg(Text(IDS_REGISTERED));
        ClosePage();
        AskOperator();
        break;
    case 2: ShowRegistrationText(IDS_REGISTERING); break;
    case 3:
        ShowRegistrationText(IDS_REGISTRATION_DENIED);
        ClosePage();
        break;
    case 4:
        ShowRegistrationText(IDS_UNKNOWN_NETWORK);
        ClosePage();
        break;
    case 5:
        ShowRegistrationText(IDS_REGISTERED_ROAMING);
        ClosePage();
        AskOperator();
        break;
    default: break;
    }
    // The signal icon follows the registration at once, not at the next poll.
    if (stat >= 0 && stat <= 5) AskSignal();
    char trace[64];
    std::snprintf(trace, sizeof trace, "&&&& Get CREG result: %d\n", stat);
    Trace(trace);
    m_bRegistrationSeen = true;
}

void CLaunchPage::HandleOperator(const std::string& longName, const std::string& numeric)
{
    if (!m_pHost || !m_pHost->Exists()) return;
    std::string name = longName;
    if (name.empty()) {
        unsigned id = MapOperatorName(numeric);
        name = id ? Text(id) : std::string();
    }
    m_pHost->ChangeProviderStatic(name);
}

void CLaunchPage::HandleSimAbsent(bool absent)
{
    m_bSimAbsent = absent;
    if (absent) {
        OnSystemInfoMsg(std::string());
        ClosePage();
    }
}

void CLaunchPage::HandleMode(int accessTech)
{
    char trace[64];
    std::snprintf(trace, sizeof trace, "&&&& Get mode result: %d\n", accessTech);
    Trace(trace);
    if (m_pHost && m_pHost->Exists()) m_pHost->Post(WM_MODE_QUERY_RESULT, 0, accessTech);
    if (m_bRegistering) AskOperator();
}

void CLaunchPage::AskOperator()
{
    // The one answer of a question still waiting tells what a second one would.
    if (!m_pPower || m_bOperatorAsked.exchange(true)) return;
    m_pPower->QueryCops();
}

void CLaunchPage::AskSignal()
{
    if (!m_pPower || m_bSignalAsked.exchange(true)) return;
    m_pPower->QuerySignal();
}

// ---- slots: copy, hand over, never wait --------------------------------------------------------

void CLaunchPage::OnPowerOnResult(bool ok)
{
    Post([this, ok] { OnPowerOnResultMsg(ok); });
}

void CLaunchPage::OnNeedCheckPin(bool asked)
{
    Post([this, asked] {
        m_bPinAsked = asked;
        OnNeedPinMsg(asked);
    });
}

void CLaunchPage::OnNeedCheckPuk(bool asked)
{
    Post([this, asked] {
        m_bPukAsked = asked;
        if (!asked) return;
        m_pView->SetStatusText(Text(IDS_PIN_LOCKED));
        ShowSystemInfo(Text(IDS_PIN_LOCKED));
        m_pView->ShowPinField(false);
        RequestAttempts();
        StopAnimation();
    });
}

void CLaunchPage::OnCheckPinResult(bool ok, int)
{
    Post([this, ok] { HandleCheckPin(ok); });
}

void CLaunchPage::OnCheckPukResult(bool ok, int)
{
    Post([this, ok] { HandleCheckPuk(ok); });
}

void CLaunchPage::OnQueryAttemptRemain(std::string text)
{
    Post([this, text = std::move(text)] { HandleAttempts(text); });
}

void CLaunchPage::OnQuerySignalResult(int mode, int value)
{
    // The main window's signal icon follows only these messages: an answer
    // equal to the last one changes nothing there and is not handed over (the
    // 10 s poll then wakes the window thread only when the signal changed).
    m_bSignalAsked = false;
    if (m_signal.Offer({mode, value})) PostState(kSignal);
}

void CLaunchPage::OnRegistrationResult(int stat)
{
    // The latest state wins: a report equal to the one before it changes nothing,
    // and while one task is on its way to the window thread it takes whatever
    // came last, so the window thread's work does not follow the card's rate.
    if (m_registration.Offer(stat)) PostState(kRegistration);
}

void CLaunchPage::OnQueryCopsResult(const CCopsInfo& info)
{
    m_bOperatorAsked = false;
    if (m_operator.Offer({info.GetOperatorLongName(), info.GetOperatorNumericName()}, true)) PostState(kOperator);
}

void CLaunchPage::OnQuerySimCardExist(bool absent)
{
    Post([this, absent] { HandleSimAbsent(absent); });
}

void CLaunchPage::OnQueryPowerOnResult(bool on)
{
    if (m_powerState.Offer(on, true)) PostState(kPowerState);
}

void CLaunchPage::OnQueryModeResult(CMode* mode)
{
    if (!mode) return;
    // The record changes with the next answer: its value is kept, not the record.
    // Every answer counts: the card's mode report asks for one, and the operator
    // is asked again after it, whatever mode the answer tells.
    if (m_mode.Offer(mode->GetAccessTechType(), true)) PostState(kMode);
}

void CLaunchPage::OfferNetTech(int tech)
{
    if (m_netTech.Offer(tech)) PostState(kNetTech);
}

void CLaunchPage::OnCellCapabilityChanged(const CCellCapabilityInfo& info)
{
    OfferNetTech(NetTechOfCellCapability(info));
}

void CLaunchPage::OnHsdpaNotification(bool on) { OfferNetTech(on ? 3 : 0); }

// ---- merged states on the window thread ------------------------------------------------------------

void CLaunchPage::PostState(StateKind kind)
{
    Post([this, kind] { RunState(kind); });
}

void CLaunchPage::RunState(StateKind kind)
{
    const auto now = m_clock ? m_clock() : std::chrono::steady_clock::now();
    const auto due = m_stateShown[kind] + std::chrono::milliseconds(kStateGapMs);
    if (now < due && m_stateShown[kind] != std::chrono::steady_clock::time_point{}) {
        // Shown a moment ago: the task waits, and takes the latest state then.
        m_nStatesWaiting |= 1u << kind;
        if (!IsTimerRunning(TIMER_STATES)) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
            StartTimer(TIMER_STATES, static_cast<int>(std::max<long long>(wait, 1)));
        }
        return;
    }
    m_stateShown[kind] = now;
    ShowState(kind);
}

void CLaunchPage::OnStatesTimer()
{
    StopTimer(TIMER_STATES);
    const unsigned waiting = m_nStatesWaiting;
    m_nStatesWaiting = 0;
    for (unsigned kind = 0; kind < kStateKinds; ++kind)
        if (waiting & (1u << kind)) RunState(static_cast<StateKind>(kind));
}

void CLaunchPage::ShowState(StateKind kind)
{
    char trace[64];
    switch (kind) {
    case kRegistration: HandleRegistration(m_registration.Take()); break;
    case kSignal: {
        const std::pair<int, int> signal = m_signal.Take();
        if (m_pHost && m_pHost->Exists()) {
            std::snprintf(trace, sizeof trace, "&&&& Get signal result: %d,%d\n", signal.first, signal.second);
            Trace(trace);
            m_pHost->Post(WM_SIGNAL_CHANGE, signal.first, signal.second);
        } else {
            // Not shown anywhere: the same answer is handed over next time.
            m_signal.Forget(signal);
        }
        break;
    }
    case kMode: HandleMode(m_mode.Take()); break;
    case kNetTech: {
        const int tech = m_netTech.Take();
        if (m_pHost && m_pHost->Exists()) {
            std::snprintf(trace, sizeof trace, "&&&& net tech type: %d\n", tech);
            Trace(trace);
            m_pHost->Post(WM_NET_TECH_TYPE_CHANGE, 0, tech);
        } else {
            m_netTech.Forget(tech);
        }
        break;
    }
    case kOperator: {
        const std::pair<std::string, std::string> name = m_operator.Take();
        HandleOperator(name.first, name.second);
        break;
    }
    case kPowerState: {
        const bool on = m_powerState.Take();
        if (m_pHost && m_pHost->Exists()) m_pHost->Post(WM_POWER_ON_STATE, 0, on ? 1 : 0);
        break;
    }
    default: break;
    }
}

void CLaunchPage::OnPowerOffResult(bool)
{
    // Read by the wait in End(); nothing on screen.
    m_bPowerOffAnswered = true;
}

}  // namespace launch
