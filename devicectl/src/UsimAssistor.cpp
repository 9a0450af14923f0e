/*
 * Handles the SIM side of a phone line: PIN and PUK entry, switching the PIN lock on and off, PIN
 * and PIN2 changes, and queries of PIN status, card presence, remaining attempts and lock state.
 * CUsimAssistor checks that a line is bound and, for PIN and PUK entry, that tries remain, then
 * hands the request to CUsimHelper, which checks the texts with IsPinText and sends them. Answers
 * come back through the helper's slots into the assistor, which updates its PIN and PUK failure
 * counters and emits signals. A refused text is answered at once on the same signals and never
 * reaches the line.
 */
#include "UsimAssistor.h"

#include "BrennikText.h"
#include "ConnectPair.h"

using brennik::AnswerOk;
using brennik::IsPinText;
using brennik::QuotedPairText;

CPassword::~CPassword() = default;

// Success resets the failure count to zero. A failure adds one but never goes past m_nMaximum, so
// repeated failures stay at the cap.
void CPassword::Count(bool ok)
{
    if (ok)
        m_nFailures = 0;
    else if (m_nFailures < m_nMaximum)
        ++m_nFailures;
}

// ---------------------------------------------------------------- helper

CUsimHelper::CUsimHelper(CUsimAssistor* assistor) : m_pAssistor(assistor) {}

CUsimHelper::~CUsimHelper() { Shutdown(); }

void CUsimHelper::Initialize()
{
    if (!m_pPhoneLine) return;
    ConnectSlots([this](PhoneLine::QueryType t, const std::string& a) { querySlot(t, a); },
                 [this](PhoneLine::QueryType t, const std::string& a) { modifySlot(t, a); });
}

void CUsimHelper::UnInitialize()
{
    if (m_pPhoneLine) DisconnectSlots();
}

// A text that fails IsPinText is answered at once as a failed check, without sending and without
// touching the failure counter.
void CUsimHelper::CheckPin(const std::string& pin)
{
    if (!m_pPhoneLine) return;
    if (!IsPinText(pin)) {
        if (m_pAssistor) m_pAssistor->RefuseCheckPin();
        return;
    }
    Modify(PhoneLine::EnterPin, pin);
}

// Sent as "puk,newPin" on the PUK request, for example "12345678,1234".
void CUsimHelper::ChangePin(const std::string& puk, const std::string& newPin)
{
    if (!m_pPhoneLine) return;
    if (!IsPinText(puk) || !IsPinText(newPin)) {
        if (m_pAssistor) m_pAssistor->RefuseCheckPuk();
        return;
    }
    Modify(PhoneLine::EnterPuk, puk + "," + newPin);
}

// Builds the lock argument from the mode digit and the quoted PIN: mode '1' and "1234" give
// 1,"1234".
void CUsimHelper::SendLock(char mode, const std::string& pin)
{
    if (!m_pPhoneLine) return;
    if (!IsPinText(pin)) {
        if (m_pAssistor) m_pAssistor->RefuseCheckPin();
        return;
    }
    Modify(PhoneLine::LockSC, std::string(1, mode) + ",\"" + pin + "\"");
}

void CUsimHelper::StartupPin(const std::string& pin) { SendLock('1', pin); }

void CUsimHelper::ClosePin(const std::string& pin) { SendLock('0', pin); }

// A bad old or new text reports a failed change at once instead of sending.
void CUsimHelper::ChangeLockSimCardPassword(const std::string& oldPin, const std::string& newPin)
{
    if (!m_pPhoneLine) return;
    if (!IsPinText(oldPin) || !IsPinText(newPin)) {
        if (m_pAssistor) m_pAssistor->SetChangeLockSimCardPasswordResult(false);
        return;
    }
    Modify(PhoneLine::PasswordSC, QuotedPairText(oldPin, newPin));
}

void CUsimHelper::ChangeSimFixedDialingMemoryPassword(const std::string& oldPin2, const std::string& newPin2)
{
    if (!m_pPhoneLine) return;
    if (!IsPinText(oldPin2) || !IsPinText(newPin2)) {
        if (m_pAssistor) m_pAssistor->SetChangeSimFixedDialingMemoryPasswordResult(false);
        return;
    }
    Modify(PhoneLine::PasswordP2, QuotedPairText(oldPin2, newPin2));
}

void CUsimHelper::QueryPinStatus() { Query(PhoneLine::PinStatus); }

void CUsimHelper::QuerySimCardMode() { Query(PhoneLine::SimCardMode); }

void CUsimHelper::QueryAttemptRemainCount() { Query(PhoneLine::PinAttempts); }

// The lock-state query uses the same request type as lock switching; querySlot and modifySlot tell
// the two apart.
void CUsimHelper::QueryIsPinStarted() { Query(PhoneLine::LockSC); }

void CUsimHelper::CheckPinResult(const std::string& answer)
{
    if (m_pAssistor) m_pAssistor->CheckPinResult(AnswerOk(answer));
}

void CUsimHelper::StartupOrClosePinResult(const std::string& answer) { CheckPinResult(answer); }

void CUsimHelper::ChangePinResult(const std::string& answer)
{
    if (m_pAssistor) m_pAssistor->CheckPukResult(AnswerOk(answer));
}

void CUsimHelper::ChangeLockSimCardPasswordResult(const std::string& answer)
{
    if (m_pAssistor) m_pAssistor->SetChangeLockSimCardPasswordResult(AnswerOk(answer));
}

void CUsimHelper::ChangePin2Result(const std::string& answer)
{
    if (m_pAssistor) m_pAssistor->SetChangeSimFixedDialingMemoryPasswordResult(AnswerOk(answer));
}

// Query answers. An answer to the card-mode query marks the card absent only when it contains
// "ERROR: 10"; any other answer signals nothing.
void CUsimHelper::querySlot(PhoneLine::QueryType type, const std::string& answer)
{
    if (!m_pAssistor) return;
    switch (type) {
    case PhoneLine::LockSC: m_pAssistor->SetStartPinResult(answer); break;
    case PhoneLine::PinStatus: m_pAssistor->SetNeedPinCheck(answer); break;
    case PhoneLine::SimCardMode:
        if (answer.find("ERROR: 10") != std::string::npos) m_pAssistor->SetSimCardAbsent(true);
        break;
    case PhoneLine::PinAttempts: m_pAssistor->SetAttemptRemainCountResult(answer); break;
    default: break;
    }
}

// Modify answers. PIN entry and lock switching both go through CheckPinResult, so both count
// against the PIN counter and answer on the check-PIN signal.
void CUsimHelper::modifySlot(PhoneLine::QueryType type, const std::string& answer)
{
    switch (type) {
    case PhoneLine::EnterPin:
    case PhoneLine::LockSC: CheckPinResult(answer); break;
    case PhoneLine::EnterPuk: ChangePinResult(answer); break;
    case PhoneLine::PasswordSC: ChangeLockSimCardPasswordResult(answer); break;
    case PhoneLine::PasswordP2: ChangePin2Result(answer); break;
    default: break;
    }
}

// ---------------------------------------------------------------- assistor

CUsimAssistor::CUsimAssistor()
    : m_pHelper(std::make_unique<CUsimHelper>(this)),
      m_pPin(std::make_unique<CPinPassword>()),
      m_pPuk(std::make_unique<CPukPassword>())
{}

CUsimAssistor::~CUsimAssistor()
{
    // The helper goes first: its slots may still be emitting on our signals.
    m_pHelper.reset();
}

void CUsimAssistor::SetPhoneLine(PhoneLine* line)
{
    if (!m_pHelper) return;
    m_pHelper->SetPhoneLine(line);
    m_pHelper->Initialize();
}

void CUsimAssistor::ResetPhoneLine()
{
    if (m_pHelper) m_pHelper->UnInitialize();
}

// A request is sent only when a helper exists and is bound to a line.
bool CUsimAssistor::CanSend() const { return m_pHelper && m_pHelper->HasPhoneLine(); }

// With no tries left the call does nothing: it sends no request and emits no signal.
void CUsimAssistor::CheckPin(const std::string& pin)
{
    if (!CanSend() || GetPinCheckCounterRemain() <= 0) return;
    m_pHelper->CheckPin(pin);
}

void CUsimAssistor::ChangePin(const std::string& puk, const std::string& newPin)
{
    if (CanSend()) m_pHelper->ChangePin(puk, newPin);
}

void CUsimAssistor::StartupPin(const std::string& pin)
{
    if (CanSend()) m_pHelper->StartupPin(pin);
}

void CUsimAssistor::ClosePin(const std::string& pin)
{
    if (CanSend()) m_pHelper->ClosePin(pin);
}

void CUsimAssistor::ChangeLockSimCardPassword(const std::string& oldPin, const std::string& newPin)
{
    if (CanSend()) m_pHelper->ChangeLockSimCardPassword(oldPin, newPin);
}

void CUsimAssistor::ChangeSimFixedDialingMemoryPassword(const std::string& oldPin2, const std::string& newPin2)
{
    if (CanSend()) m_pHelper->ChangeSimFixedDialingMemoryPassword(oldPin2, newPin2);
}

void CUsimAssistor::QueryPinStatus()
{
    if (m_pHelper) m_pHelper->QueryPinStatus();
}

void CUsimAssistor::QuerySimCardMode()
{
    if (m_pHelper) m_pHelper->QuerySimCardMode();
}

void CUsimAssistor::QueryAttemptRemainCount()
{
    if (m_pHelper) m_pHelper->QueryAttemptRemainCount();
}

void CUsimAssistor::QueryIsPinStarted()
{
    if (m_pHelper) m_pHelper->QueryIsPinStarted();
}

void CUsimAssistor::CheckPuk(const std::string& puk)
{
    if (!CanSend() || GetPukCheckCounterRemain() <= 0) return;
    // Sent as a PIN entry and answered on the check-PIN signal.
    m_pHelper->CheckPin(puk);
}

// A missing counter reads as zero tries left, which blocks any further sending.
int CUsimAssistor::GetPinCheckCounterRemain() const { return m_pPin ? m_pPin->GetRemain() : 0; }

int CUsimAssistor::GetPukCheckCounterRemain() const { return m_pPuk ? m_pPuk->GetRemain() : 0; }

std::string CUsimAssistor::GetAttemptRemainCount() const { return m_strAttemptRemain; }

int CUsimAssistor::QueryUsimStatus() { return 0; }

void CUsimAssistor::Activate() {}

void CUsimAssistor::DeActivate() {}

void CUsimAssistor::SetPinPassword(const std::string&) {}

// Reads the PIN status text. "SIM PIN" asks for a PIN and "SIM PUK" asks for a PUK. "PUK PIN" and
// any text starting with "Ready" signal nothing. Any other text, including an empty one, emits
// need-PIN false.
void CUsimAssistor::SetNeedPinCheck(const std::string& text)
{
    if (text == "SIM PIN")
        m_sigNeedCheckPin(true);
    else if (text == "PUK PIN")
        return;
    else if (text == "SIM PUK")
        m_sigNeedCheckPuk(true);
    else if (text.compare(0, 5, "Ready") == 0)
        return;
    else
        m_sigNeedCheckPin(false);
}

// Stores the flag and emits it as is on the card-exist signal.
void CUsimAssistor::SetSimCardAbsent(bool absent)
{
    m_bSimAbsent = absent;
    m_sigSimCardExist(m_bSimAbsent);
}

// Counts the try first, so the signal carries the remaining count after this answer. The
// constructor creates m_pPin, so it is set here.
void CUsimAssistor::CheckPinResult(bool ok)
{
    m_pPin->Count(ok);
    m_sigCheckPin(ok, m_pPin->GetRemain());
}

void CUsimAssistor::CheckPukResult(bool ok)
{
    m_pPuk->Count(ok);
    m_sigCheckPuk(ok, m_pPuk->GetRemain());
}

// Reports a refused text as a failure with the current remaining count, which stays unchanged.
void CUsimAssistor::RefuseCheckPin() { m_sigCheckPin(false, GetPinCheckCounterRemain()); }

void CUsimAssistor::RefuseCheckPuk() { m_sigCheckPuk(false, GetPukCheckCounterRemain()); }

// An empty answer keeps the last stored count, which GetAttemptRemainCount returns.
void CUsimAssistor::SetAttemptRemainCountResult(const std::string& text)
{
    if (text.empty()) return;
    m_strAttemptRemain = text;
    m_sigAttemptRemain(text);
}

// Empty lock-state answers are dropped; any other answer goes out as text.
void CUsimAssistor::SetStartPinResult(const std::string& text)
{
    if (!text.empty()) m_sigIsPinStarted(text);
}

// The result is stored as well as signalled, whether it came from the line or from a refused text.
void CUsimAssistor::SetChangeLockSimCardPasswordResult(bool ok)
{
    m_bChangePinResult = ok;
    m_sigChangePin(ok);
}

void CUsimAssistor::SetChangeSimFixedDialingMemoryPasswordResult(bool ok)
{
    m_bChangePin2Result = ok;
    m_sigChangePin2(ok);
}

BRENNIK_CONNECT_PAIR(CUsimAssistor, QuerySimCardExistResult, BoolSlot, m_sigSimCardExist, m_connSimCardExist)
BRENNIK_CONNECT_PAIR(CUsimAssistor, NeedCheckPinResult, BoolSlot, m_sigNeedCheckPin, m_connNeedCheckPin)
BRENNIK_CONNECT_PAIR(CUsimAssistor, NeedCheckPukResult, BoolSlot, m_sigNeedCheckPuk, m_connNeedCheckPuk)
BRENNIK_CONNECT_PAIR(CUsimAssistor, CheckPinResult, CheckSlot, m_sigCheckPin, m_connCheckPin)
BRENNIK_CONNECT_PAIR(CUsimAssistor, CheckPukResult, CheckSlot, m_sigCheckPuk, m_connCheckPuk)
BRENNIK_CONNECT_PAIR(CUsimAssistor, QueryAttemptRemain, TextSlot, m_sigAttemptRemain, m_connAttemptRemain)
BRENNIK_CONNECT_PAIR(CUsimAssistor, QueryIsPinStarted, TextSlot, m_sigIsPinStarted, m_connIsPinStarted)
BRENNIK_CONNECT_PAIR(CUsimAssistor, ChangeLockSimCardPassword, BoolSlot, m_sigChangePin, m_connChangePin)
BRENNIK_CONNECT_PAIR(CUsimAssistor, ChangeSimFixedDialingMemoryPassword, BoolSlot, m_sigChangePin2, m_connChangePin2)
