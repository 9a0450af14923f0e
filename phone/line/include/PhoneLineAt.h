#pragma once
// The phone line back end that drives the card with AT commands: builds the
// channels, registers the unsolicited reports, runs the start-up list, and
// turns queries and settings into commands (the query table) and replies into
// answers on the line's result signals.

#include "AtResult.h"
#include "PhoneAtPort.h"
#include "PhoneLineBase.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class RetryAtChat;
class CXTimer;
class OSFactory;
class PhoneBookAt;
class PhoneBook3GAt;
namespace tessaly {
class Clock;
}
class PhoneVendorAt;
class SMSRequestAt;

namespace phone {
struct QueryTypeInfo;
}

// The times the line waits. The table's 30000 / 240000 / 120000 ms map to the
// first three; tests shorten them.
struct PhoneLineTimings {
    int commandMs = 30000;
    int operatorSearchMs = 240000;
    int operatorSelectMs = 120000;
    int retryDelayMs = 1000;
    int startupTries = 15;
    int indicationTries = 5;
    int missedRingMs = 5500;
    int announceMs = 800;
    // While a dialled call with pending tones waits for the far end to answer,
    // "AT+CLCC" is asked this often, at most answerPollLimit times.
    int answerPollMs = 1000;
    int answerPollLimit = 180;
    // The clock of the ring timers (null: the process clock).
    tessaly::Clock* clock = nullptr;
};

// The line's channels by name ("primary", "secondary", "datasetup", "aux").
// Two names may give the same port (one AT port for both).
class PhoneChannelSet {
public:
    virtual ~PhoneChannelSet() = default;
    virtual std::shared_ptr<PhoneAtPort> port(const std::string& name) = 0;
};

// The channels that serial.cfg (in the current folder, or at configPath)
// names; the null channel set when the file is missing or unusable.
std::unique_ptr<PhoneChannelSet> openModemChannelSet();
std::unique_ptr<PhoneChannelSet> openModemChannelSet(const std::string& configPath);

// A port that answers every command at once with a time-out failure.
std::shared_ptr<PhoneAtPort> makeNullAtPort();

// The per-command data of settings (and of queries whose parser serves several types).
struct QueryUserData : AtResult::UserData {
    explicit QueryUserData(int t) : type(t) {}
    int type;
};

class PhoneLineAt : public PhoneLineBase {
public:
    // The line of the system: channels from serial.cfg.
    PhoneLineAt(PhoneLine* line, const std::string& name);
    // The line over a given channel set (null: the null set).
    PhoneLineAt(PhoneLine* line, const std::string& name, std::unique_ptr<PhoneChannelSet> channels,
                const PhoneLineTimings& timings = {});
    ~PhoneLineAt() override;

    PhoneCallPrivate* createCall(int callType) override;
    // The SMS service over the primary channel, made once and kept.
    SMSRequestPrivate* createSMSRequest() override;
    void query(PhoneLine::QueryType type) override;
    void modify(PhoneLine::QueryType type, const std::string& value) override;
    void powerOff() override;
    void redetectVendor() override;
    // The phonebooks: made on first use, kept for the life of the line.
    PhoneBookPrivate* createPhoneBook() override;
    PhoneBook3GPrivate* createPhoneBook3G() override;
    // Call hooks: the line's current incoming call is cleared / its two ring timers stopped.
    void clearRingingCall();
    void stopRingTimers();

    // Start-up phases (bits 2, 4, 8, 16).
    void phaseStarted(unsigned bits);
    void phaseDone(unsigned bit);
    bool isPhasePending(unsigned bit) const;
    unsigned pendingPhases() const;
    void startupTrigger();
    void runStartupList();

    // Ringing and call ends.
    void incomingRing(const std::string& number, int callType);
    void missedRing();
    void callEnded(PhoneCall call);
    void answerCompleted(bool ok);
    PhoneCall ringingCall() const;
    // A setting of port's character set to set (command, answered on
    // modifyResult). The SIM phonebook, when it reads that port, takes the set
    // once the card accepts it. A setting whose answer does not come is
    // settled by the set the card reports afterwards: "OK" when it took it.
    void sendCharacterSetSetting(const std::shared_ptr<PhoneAtPort>& port, PhoneLine::QueryType type,
                                 const std::string& command, const std::string& set, int timeoutMs);
    // A dialled call that the card accepted: its pending tones wait until the
    // card lists no outgoing call still being set up ("+CLCC:" state 2 or 3),
    // then the call sends them (PhoneCallAt::tonesMayGo).
    void awaitAnswer(const PhoneCall& call);

    // Setting commands answered "OK"/"ERROR" on modifyResult.
    void sendPrimarySetting(PhoneLine::QueryType type, const std::string& command);
    void sendSecondarySetting(PhoneLine::QueryType type, const std::string& command);
    void settingReply(bool ok, AtResult& result);
    void pinReply(bool ok, AtResult& result);

    // Emissions through the facade.
    void emitQuery(PhoneLine::QueryType type, const std::string& text);
    void emitModify(PhoneLine::QueryType type, const std::string& text);

    const std::shared_ptr<PhoneAtPort>& primaryPort() const { return primary_; }
    const std::shared_ptr<PhoneAtPort>& secondaryPort() const { return secondary_; }
    const std::shared_ptr<PhoneAtPort>& datasetupPort() const { return datasetup_; }
    const std::shared_ptr<PhoneAtPort>& auxPort() const { return aux_; }
    bool hasChannelSet() const { return channels_ != nullptr; }
    PhoneVendorAt* vendor() const { return vendor_; }
    void setVendor(PhoneVendorAt* vendor);
    PhoneVendorAt* defaultVendor() const { return defaultVendor_.get(); }
    const PhoneLineTimings& timings() const { return timings_; }
    // The table's time-out, mapped onto this line's timings.
    int timeoutFor(int tableMs) const;
    std::vector<std::string> indicatorNamesKnown() const;
    bool isPoweringOff() const;

    struct Gate {
        std::shared_mutex mutex;
        bool open = true;
    };
    // Wraps a callback of an engine or a timer: it runs unless the line is
    // going, and the destructor waits for the ones that run.
    template <class F>
    auto guard(F fn)
    {
        return guardWith(gate_, std::move(fn));
    }

protected:
    // Factory points of the services (the base builds none).
    virtual PhoneCallPrivate* newCallObject(int callType);
    virtual void selectPhonebookStorage(const std::string& storage);
    virtual void setSmsUnreadCount(int count);
    virtual void requestFirstMessageCount();

private:
    template <class F>
    static auto guardWith(std::shared_ptr<Gate> gate, F fn);
    void construct(std::unique_ptr<PhoneChannelSet> channels);
    std::shared_ptr<PhoneAtPort> portFor(int channel) const;
    // The SIM phonebook back end when one was made, else none.
    PhoneBookAt* madePhoneBook();
    // After a character-set setting went unanswered: asks the card for its set,
    // tells the phonebook (when it reads that port) and answers the setting,
    // "OK" when the card took the set.
    void checkCharacterSet(const std::shared_ptr<PhoneAtPort>& port, PhoneLine::QueryType type, const std::string& set,
                           PhoneBookAt* book);
    void sendSetting(const std::shared_ptr<PhoneAtPort>& port, PhoneLine::QueryType type, const std::string& command,
                     int timeoutMs);
    void sendQuery(const phone::QueryTypeInfo& row);
    void registerReports();
    void onReport(const std::string& prefix, const std::string& line);
    void onCallProgress(const std::string& line);
    void startPhase(unsigned bit, const std::string& command);
    void messageSetup();
    void startRetry(const std::string& command, int tries, PhoneAtPort::ReplyHandler done);
    void onAnnounce();
    void refuse(PhoneLine::QueryType type);
    void pollAnswer();
    void answerPollReply(bool ok, AtResult& result);

    PhoneLineTimings timings_;
    std::unique_ptr<PhoneChannelSet> channels_;
    std::shared_ptr<PhoneAtPort> primary_, secondary_, datasetup_, aux_;
    boost::signals2::scoped_connection callProgress_;

    mutable std::mutex ringMutex_;
    PhoneCall ringing_;
    std::unique_ptr<CXTimer> missedRingTimer_;
    std::unique_ptr<CXTimer> announceTimer_;

    std::mutex answerMutex_;
    std::vector<PhoneCall> answerWaiters_;
    bool answerPollQueued_ = false;
    int answerPolls_ = 0;
    std::unique_ptr<CXTimer> answerTimer_;

    PhoneVendorAt* vendor_ = nullptr;
    std::unique_ptr<PhoneVendorAt> defaultVendor_;

    mutable std::mutex stateMutex_;
    bool announceSuppressed_ = false;
    bool startupGate_ = false;
    unsigned phaseMask_ = 0;
    std::vector<std::string> indicatorNames_;
    bool poweringOff_ = false;
    std::vector<std::unique_ptr<RetryAtChat>> retries_;

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    // The retries' delay timers: they call back through the gate.
    std::unique_ptr<OSFactory> retryTimers_;

    std::mutex smsMutex_;
    std::unique_ptr<SMSRequestAt> sms_;
    // Last members: they go first, after the gate is closed and the ports are gone.
    std::mutex serviceMutex_;
    std::unique_ptr<PhoneBookAt> phoneBook_;
    std::unique_ptr<PhoneBook3GAt> phoneBook3G_;
};

namespace phone::detail {
bool enterGate(const void* gate);
void leaveGate(const void* gate);
}  // namespace phone::detail

template <class F>
auto PhoneLineAt::guardWith(std::shared_ptr<Gate> gate, F fn)
{
    return [gate = std::move(gate), fn = std::move(fn)](auto&&... args) {
        if (phone::detail::enterGate(gate.get())) {
            // Already inside a callback of this line on this thread.
            fn(args...);
            return;
        }
        struct Leave {
            const void* g;
            ~Leave() { phone::detail::leaveGate(g); }
        } leave{gate.get()};
        std::shared_lock<std::shared_mutex> lock(gate->mutex);
        if (gate->open) fn(args...);
    };
}
