#pragma once
// One voice or data call of a phone line, reached through the reference-counted
// PhoneCall handle. The base PhoneCallPrivate keeps the state, the numbers and
// the time stamps; the back ends of a line derive the command side from it.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class PhoneLine;
class PhoneLineBase;
class PhoneCallPrivate;

// Reference count shared by the call objects; 1 at creation (the creator's).
class PhoneQShared {
public:
    PhoneQShared() = default;
    PhoneQShared(const PhoneQShared&) = delete;
    PhoneQShared& operator=(const PhoneQShared&) = delete;
    virtual ~PhoneQShared() = default;

    void addRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Deletes the object when the last reference goes.
    void release()
    {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int refCount() const { return refs_.load(); }

private:
    std::atomic<int> refs_{1};
};

class PhoneCall {
public:
    enum State : int {
        Idle = 0,
        Incoming = 1,
        Dialing = 2,
        Active = 3,
        Held = 4,
        EndedLocally = 5,
        EndedRemotely = 6,
        Missed = 7,
        ServiceCode = 10,
    };
    enum Request { HoldRequest = 0, JoinRequest = 1 };
    enum Notification { NoNotification = 0 };

    PhoneCall() = default;
    // Takes over one reference that the caller already holds (adopt = true), or
    // adds one of its own.
    PhoneCall(PhoneCallPrivate* call, bool adopt);
    PhoneCall(const PhoneCall& other);
    PhoneCall& operator=(const PhoneCall& other);
    ~PhoneCall();

    bool isNull() const { return d == nullptr; }
    explicit operator bool() const { return d != nullptr; }
    bool operator==(const PhoneCall& other) const { return d == other.d; }
    bool operator!=(const PhoneCall& other) const { return d != other.d; }

    int identifier() const;
    int callId() const;
    std::string number() const;
    State state() const;
    int callType() const;
    bool connected() const;
    bool dialledHere() const;
    std::string pendingTones() const;
    boost::posix_time::ptime startTime() const;
    boost::posix_time::ptime endTime() const;
    bool isDialing() const { return state() == Dialing; }
    bool isConnected() const { return state() == Active || state() == Held; }
    bool hasEnded() const { return !isNull() && state() > Held; }

    // Operations; each does nothing on an empty handle or in a state it does not allow.
    // dial: Idle only. The number is normalised (normaliseDialString; call type 4
    // only loses what could change the command); from the first "," on, the rest
    // goes to the pending tones.
    void dial(const std::string& number, bool hideCallerId = false);
    void accept();                            // Incoming
    void hangup(bool all = false);            // Incoming, Dialing, Active, Held
    void hold();                              // Active
    void activate(bool swap = false);         // Active, Held
    void join(bool transfer = false);         // Active, Held
    void tone(const std::string& tones);      // Active: normalised, appended to the pending tones
    void deflect(const std::string& number);  // Incoming, Active
    PhoneLine* line() const;
    std::string dialledText() const;

    using StateSlot = std::function<void(const PhoneCall&)>;
    using RequestSlot = std::function<void(const PhoneCall&, Request)>;
    using NotificationSlot = std::function<void(const PhoneCall&, Notification, const std::string&)>;
    boost::signals2::connection connectStateChanged(const StateSlot& slot);
    boost::signals2::connection connectRequestFailed(const RequestSlot& slot);
    boost::signals2::connection connectPendingTonesChanged(const StateSlot& slot);
    boost::signals2::connection connectNotification(const NotificationSlot& slot);

    PhoneCallPrivate* data() const { return d; }

private:
    PhoneCallPrivate* d = nullptr;
};

// The call object. The command operations of the base do nothing; a back end
// that can really call overrides them.
class PhoneCallPrivate : public PhoneQShared {
public:
    PhoneCallPrivate(PhoneLineBase* line, int callType);
    ~PhoneCallPrivate() override;

    virtual void dial(const std::string& /*number*/, bool /*hideCallerId*/) {}
    virtual void hangup(bool /*all*/) {}
    virtual void accept() {}
    virtual void hold() {}
    virtual void activate(bool /*swap*/) {}
    virtual void join(bool /*transfer*/) {}
    virtual void sendTones(const std::string& /*tones*/) {}
    virtual void deflect(const std::string& /*number*/) {}

    // State-change handling: time stamps, the line's call list, stateChanged.
    void applyState();
    void appendTones(const std::string& tones);
    // Empties the pending tones (pendingTonesChanged when there were some) and returns them.
    std::string takePendingTones();
    void emitRequestFailed(PhoneCall::Request request);
    void setDialled(const std::string& text);
    std::string dialledText() const;

    // Field access; the owning line serialises state changes.
    int serial() const { return serial_; }
    PhoneLineBase* line() const { return line_; }
    int state() const { return state_.load(); }
    void setState(int state) { state_.store(state); }
    int callType() const { return callType_; }
    int callId() const { return callId_.load(); }
    void setCallId(int id) { callId_.store(id); }
    std::string number() const;
    void setNumber(const std::string& number);
    std::string pendingTones() const;
    bool connected() const { return connected_.load(); }
    bool dialledHere() const { return dialledHere_; }
    boost::posix_time::ptime startTime() const;
    boost::posix_time::ptime endTime() const;

    boost::signals2::signal<void(const PhoneCall&)> stateChanged;
    boost::signals2::signal<void(const PhoneCall&, PhoneCall::Request)> requestFailed;
    boost::signals2::signal<void(const PhoneCall&)> pendingTonesChanged;
    boost::signals2::signal<void(const PhoneCall&, PhoneCall::Notification, const std::string&)> notification;

protected:
    bool dialledHere_ = false;

private:
    int serial_;
    PhoneLineBase* line_;
    int callType_;
    std::atomic<int> state_{PhoneCall::Idle};
    std::atomic<int> callId_{1};
    std::atomic<bool> connected_{false};
    mutable std::mutex fieldMutex_;
    std::string number_;
    std::string dialled_;
    std::string pendingTones_;
    boost::posix_time::ptime start_;
    boost::posix_time::ptime end_;
};
