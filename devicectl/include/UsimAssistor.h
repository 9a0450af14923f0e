// SIM presence, PIN, PIN2 and PUK.
#pragma once

#include "Assistor.h"

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

#include <memory>
#include <string>

// One attempt record: consecutive failures against a maximum.
class BRENNIK_API CPassword {
public:
    // The maximum is fixed at construction and failures start at 0, so a new record has every
    // attempt left.
    explicit CPassword(int maximum) : m_nMaximum(maximum) {}
    // Virtual, so a PIN or PUK record can be destroyed through a CPassword pointer.
    virtual ~CPassword();

    std::string GetText() const { return m_strText; }
    int GetFailures() const { return m_nFailures; }
    int GetMaximum() const { return m_nMaximum; }
    // Example: a PIN record (maximum 3) after two failures gives 3 - 2 = 1; as failures stop at
    // the maximum, the result does not go below 0.
    int GetRemain() const { return m_nMaximum - m_nFailures; }
    // A success clears the failures; a failure adds one, up to the maximum.
    void Count(bool ok);

private:
    std::string m_strText;
    int m_nFailures = 0;
    int m_nMaximum;
};

class BRENNIK_API CPinPassword : public CPassword {
public:
    // Maximum of 3.
    CPinPassword() : CPassword(3) {}
};

class BRENNIK_API CPukPassword : public CPassword {
public:
    // Maximum of 10.
    CPukPassword() : CPassword(10) {}
};

class CUsimAssistor;

// Sends the SIM requests and passes the answers, through its slots and result handlers, to its
// assistor.
class BRENNIK_API CUsimHelper : public CAtHelper {
public:
    // The assistor may be null here and set later with SetAssistor; the pointer to it is a plain
    // one.
    explicit CUsimHelper(CUsimAssistor* assistor = nullptr);
    ~CUsimHelper() override;

    void Initialize() override;
    void UnInitialize() override;

    void SetAssistor(CUsimAssistor* assistor) { m_pAssistor = assistor; }
    CUsimAssistor* GetAssistor() const { return m_pAssistor; }

    // Requests; a PIN, PIN2 or PUK that is empty or not all digits is refused:
    // nothing is sent and the request's result signal reports failure.
    void CheckPin(const std::string& pin);
    // Takes the PUK and a new PIN, unlike ChangeLockSimCardPassword, which takes the old and the
    // new PIN.
    void ChangePin(const std::string& puk, const std::string& newPin);
    void StartupPin(const std::string& pin);
    void ClosePin(const std::string& pin);
    void ChangeLockSimCardPassword(const std::string& oldPin, const std::string& newPin);
    // The PIN2 counterpart of ChangeLockSimCardPassword, with its own result signal on the
    // assistor.
    void ChangeSimFixedDialingMemoryPassword(const std::string& oldPin2, const std::string& newPin2);
    void QueryPinStatus();
    void QuerySimCardMode();
    void QueryAttemptRemainCount();
    void QueryIsPinStarted();

    // Result handling.
    void CheckPinResult(const std::string& answer);
    // One result handler serves both StartupPin and ClosePin.
    void StartupOrClosePinResult(const std::string& answer);
    void ChangePinResult(const std::string& answer);
    void ChangeLockSimCardPasswordResult(const std::string& answer);
    void ChangePin2Result(const std::string& answer);

    void querySlot(PhoneLine::QueryType type, const std::string& answer);
    void modifySlot(PhoneLine::QueryType type, const std::string& answer);

private:
    // Private, so only the helper's own requests use it; it takes a one-character mode and the
    // PIN.
    void SendLock(char mode, const std::string& pin);

    CUsimAssistor* m_pAssistor;
};

// Client front end: requests go through the owned helper, answers come back through the result
// operations and out on the signals, and the PIN and PUK attempt records are kept here.
class BRENNIK_API CUsimAssistor : public CAssistor {
public:
    using BoolSlot = boost::function<void(bool)>;
    using CheckSlot = boost::function<void(bool, int)>;
    using TextSlot = boost::function<void(std::string)>;

    CUsimAssistor();
    ~CUsimAssistor() override;

    void SetPhoneLine(PhoneLine* line);
    void ResetPhoneLine();
    CUsimHelper* GetUsimHelper() const { return m_pHelper.get(); }

    // Requests.
    void CheckPin(const std::string& pin);
    void ChangePin(const std::string& puk, const std::string& newPin);
    void StartupPin(const std::string& pin);
    void ClosePin(const std::string& pin);
    void ChangeLockSimCardPassword(const std::string& oldPin, const std::string& newPin);
    void ChangeSimFixedDialingMemoryPassword(const std::string& oldPin2, const std::string& newPin2);
    void QueryPinStatus();
    void QuerySimCardMode();
    void QueryAttemptRemainCount();
    void QueryIsPinStarted();
    // Exists only on the assistor; the helper has no request of that name.
    void CheckPuk(const std::string& puk);

    int GetPinCheckCounterRemain() const;
    int GetPukCheckCounterRemain() const;
    std::string GetAttemptRemainCount() const;
    // False until something sets it, so before any answer the card counts as present.
    bool GetSimCardAbsent() const { return m_bSimAbsent; }
    // Both are false before any change answer.
    bool GetChangeLockSimCardPasswordResult() const { return m_bChangePinResult; }
    bool GetChangeSimFixedDialingMemoryPasswordResult() const { return m_bChangePin2Result; }
    int QueryUsimStatus();
    void Activate();
    void DeActivate();
    void SetPinPassword(const std::string& pin);

    // Result operations (the helper's slots use them).
    void SetNeedPinCheck(const std::string& text);
    void SetSimCardAbsent(bool absent);
    // These take flags, while SetNeedPinCheck and the two text operations take the card's text.
    void CheckPinResult(bool ok);
    void CheckPukResult(bool ok);
    void SetAttemptRemainCountResult(const std::string& text);
    void SetStartPinResult(const std::string& text);
    void SetChangeLockSimCardPasswordResult(bool ok);
    void SetChangeSimFixedDialingMemoryPasswordResult(bool ok);
    // A refused PIN or PUK: failure reported with the attempts left, not counted.
    void RefuseCheckPin();
    // The PUK counterpart of RefuseCheckPin.
    void RefuseCheckPuk();

    void connectQuerySimCardExistResult(const BoolSlot& slot);
    void disconnectQuerySimCardExistResult();
    void connectNeedCheckPinResult(const BoolSlot& slot);
    void disconnectNeedCheckPinResult();
    void connectNeedCheckPukResult(const BoolSlot& slot);
    void disconnectNeedCheckPukResult();
    // CheckSlot gets a success flag and an int count.
    void connectCheckPinResult(const CheckSlot& slot);
    void disconnectCheckPinResult();
    void connectCheckPukResult(const CheckSlot& slot);
    void disconnectCheckPukResult();
    void connectQueryAttemptRemain(const TextSlot& slot);
    void disconnectQueryAttemptRemain();
    void connectQueryIsPinStarted(const TextSlot& slot);
    void disconnectQueryIsPinStarted();
    void connectChangeLockSimCardPassword(const BoolSlot& slot);
    void disconnectChangeLockSimCardPassword();
    void connectChangeSimFixedDialingMemoryPassword(const BoolSlot& slot);
    void disconnectChangeSimFixedDialingMemoryPassword();

private:
    bool CanSend() const;

    // Owned; destroyed with the assistor.
    std::unique_ptr<CUsimHelper> m_pHelper;
    // Owned attempt records: the PIN one with maximum 3, the PUK one with 10.
    std::unique_ptr<CPinPassword> m_pPin;
    std::unique_ptr<CPukPassword> m_pPuk;
    bool m_bSimAbsent = false;
    // The last attempt-count text; empty before any answer.
    std::string m_strAttemptRemain;
    bool m_bChangePinResult = false;
    bool m_bChangePin2Result = false;

    // Nine signals, each paired with a connection member below; the signals make the assistor
    // non-copyable.
    boost::signals2::signal<void(bool)> m_sigSimCardExist;
    boost::signals2::signal<void(bool)> m_sigNeedCheckPin;
    boost::signals2::signal<void(bool)> m_sigNeedCheckPuk;
    boost::signals2::signal<void(bool, int)> m_sigCheckPin;
    boost::signals2::signal<void(bool, int)> m_sigCheckPuk;
    boost::signals2::signal<void(std::string)> m_sigAttemptRemain;
    boost::signals2::signal<void(std::string)> m_sigIsPinStarted;
    boost::signals2::signal<void(bool)> m_sigChangePin;
    boost::signals2::signal<void(bool)> m_sigChangePin2;

    // Kept so the argument-free disconnect calls have a connection to act on.
    boost::signals2::connection m_connSimCardExist;
    boost::signals2::connection m_connNeedCheckPin;
    boost::signals2::connection m_connNeedCheckPuk;
    boost::signals2::connection m_connCheckPin;
    boost::signals2::connection m_connCheckPuk;
    boost::signals2::connection m_connAttemptRemain;
    boost::signals2::connection m_connIsPinStarted;
    boost::signals2::connection m_connChangePin;
    boost::signals2::connection m_connChangePin2;
};
