// Packet-data context, QoS, attach and packet registration.
#pragma once

#include "Assistor.h"

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

#include <string>

class CConnectionAssistor;

class BRENNIK_API CConnectionHelper : public CAtHelper {
public:
    CConnectionHelper();
    ~CConnectionHelper() override;

    void Initialize() override;
    void UnInitialize() override;

    // The assistor that receives the results; set it before binding.
    void SetConnectionAssistor(CConnectionAssistor* assistor);
    CConnectionAssistor* GetConnectionAssistor() const { return m_pAssistor; }
    // Drops the assistor if it is this one, once no slot uses it any more.
    void ReleaseConnectionAssistor(CConnectionAssistor* assistor);

    // Context 1, type IP, the APN. An APN with a control character or a double
    // quote is refused: set-context signal false, nothing sent.
    void SetPdpContext(const std::string& apn);
    void SetPacketDomainQos(int cid, int trafficClass, int maxBitRateUp, int maxBitRateDown);
    void EnableNetworkRegistrationStatus();
    void EnablePsAttach();
    void GetServiceMappingList();
    void Read3GServiceQuality();
    void ReadUsimQos(int index);
    void EnablePacketDomainEventReporting();

    void ParseSetQosResult(const std::string& answer);
    void ParseSetPdpcontResult(const std::string& answer);
    void ParsePsRegisterResult(const std::string& answer);
    void ParsePsAttachResult(const std::string& answer);

    void querySlot(PhoneLine::QueryType type, const std::string& answer);
    void modifySlot(PhoneLine::QueryType type, const std::string& answer);

private:
    CConnectionAssistor* m_pAssistor = nullptr;
};

class BRENNIK_API CConnectionAssistor : public CAssistor {
public:
    using BoolSlot = boost::function<void(bool)>;
    using IntSlot = boost::function<void(int)>;
    using TextSlot = boost::function<void(std::string)>;

    // The helper stays the client's: not owned, not deleted.
    explicit CConnectionAssistor(CConnectionHelper* helper);
    ~CConnectionAssistor() override;

    void SetHelper(CConnectionHelper* helper) { m_pHelper = helper; }
    CConnectionHelper* GetHelper() const { return m_pHelper; }

    virtual void Initialize();
    virtual void UnInitialize();
    virtual void AttachGprs();
    // The context (always context 1), then the QoS profile of cid. An APN that
    // is refused sends neither and reports false on both signals.
    virtual void PdpActive(int cid, std::string apn, int trafficClass, int maxBitRateUp, int maxBitRateDown);
    virtual void GsmPdpActive(int cid, std::string apn, int trafficClass, int maxBitRateUp, int maxBitRateDown);
    virtual void GetServiceMappingList();
    virtual void ReadUsimQos(int index);
    virtual void Get3GServiceQuality();
    void ResetPhoneLine();

    void ParseSetQosResult(const std::string& answer);
    void ParseSetPdpcontResult(const std::string& answer);
    void ParsePsRegisterResult(const std::string& answer);
    void ParsePsAttachResult(const std::string& answer);
    void GetServiceMappingListResult(const std::string& answer);
    void ParseGetUsimQosResult(const std::string& answer);
    void Get3GServiceQualityResult(const std::string& answer);

    // Reports without an answer (a refused request).
    void ReportSetQosResult(bool ok) { m_sigSetQos(ok); }
    void ReportSetPdpcontResult(bool ok) { m_sigSetPdpcont(ok); }

    // The connections are not kept: a slot stays until the assistor goes.
    void connectSetQosResult(const BoolSlot& slot);
    void connectSetPdpcontResult(const BoolSlot& slot);
    // The same two answers as the line gave them, each just before its
    // result above: "OK", or why the card refused ("ERROR", "+CME ERROR: <n>").
    void connectSetQosAnswer(const TextSlot& slot);
    void connectSetPdpcontAnswer(const TextSlot& slot);
    void connectPsRegisterResult(const IntSlot& slot);
    void connectPsAttachResult(const BoolSlot& slot);
    void connectQueryDsmlResult(const TextSlot& slot);
    void connectModifyUsimQosResult(const TextSlot& slot);
    void connectQuery3GServiceQualityResult(const TextSlot& slot);

private:
    CConnectionHelper* m_pHelper;

    boost::signals2::signal<void(bool)> m_sigSetQos;
    boost::signals2::signal<void(bool)> m_sigSetPdpcont;
    boost::signals2::signal<void(std::string)> m_sigSetQosAnswer;
    boost::signals2::signal<void(std::string)> m_sigSetPdpcontAnswer;
    boost::signals2::signal<void(int)> m_sigPsRegister;
    boost::signals2::signal<void(bool)> m_sigPsAttach;
    boost::signals2::signal<void(std::string)> m_sigDsml;
    boost::signals2::signal<void(std::string)> m_sigUsimQos;
    boost::signals2::signal<void(std::string)> m_sig3GQos;
};
