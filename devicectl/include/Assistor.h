// Bases of the device-control library.
//
// Every feature pairs an assistor (requests, result signals and their
// connect/disconnect operations) with a helper that holds the phone line,
// sends the requests and filters the line's answers by query type.
#pragma once

#include "BrennikExport.h"
#include "PhoneLine.h"

#include <boost/signals2/connection.hpp>

#include <functional>
#include <memory>
#include <string>

namespace brennik {
class SlotGate;
}

class BRENNIK_API CAssistor {
public:
    CAssistor() = default;
    CAssistor(const CAssistor&) = delete;
    CAssistor& operator=(const CAssistor&) = delete;
    virtual ~CAssistor();
};

class BRENNIK_API CAtHelper {
public:
    using ResultSlot = std::function<void(PhoneLine::QueryType, const std::string&)>;

    CAtHelper();
    CAtHelper(const CAtHelper&) = delete;
    CAtHelper& operator=(const CAtHelper&) = delete;
    virtual ~CAtHelper();

    // Connect / disconnect the helper's slots to the line. Nothing in the base.
    virtual void Initialize();
    virtual void UnInitialize();

    // Only stores the line (not owned).
    void SetPhoneLine(PhoneLine* line);
    PhoneLine* GetPhoneLine() const { return m_pPhoneLine; }
    bool HasPhoneLine() const { return m_pPhoneLine != nullptr; }

    // Sends a request on the line; false (and nothing sent) without a line.
    bool Query(PhoneLine::QueryType type);
    bool Modify(PhoneLine::QueryType type, const std::string& text);

protected:
    // Connects the two slots to the line's result signals and keeps the
    // connections (replacing, without disconnecting, any kept before). The
    // slots run only while the helper lives: its destruction closes them.
    void ConnectSlots(ResultSlot querySlot, ResultSlot modifySlot);
    // Disconnects the two kept connections.
    void DisconnectSlots();
    // Unbinds the helper for good: the kept connections are released, no slot
    // of this helper starts any more (also slots of an earlier binding that
    // were never disconnected), and a slot still running on another thread has
    // ended when this returns. Every derived destructor calls it first.
    void Shutdown();
    // Runs fn while no slot of this helper runs on another thread.
    void Exclusive(const std::function<void()>& fn);

    PhoneLine* m_pPhoneLine = nullptr;
    boost::signals2::connection m_queryConnection;
    boost::signals2::connection m_modifyConnection;

private:
    std::shared_ptr<brennik::SlotGate> m_gate;
};
