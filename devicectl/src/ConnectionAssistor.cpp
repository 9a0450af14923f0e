/*
 * Sends the packet-data commands and hands their answers back to the client. CConnectionAssistor
 * is the client-facing side: it issues requests through its CConnectionHelper and republishes
 * answers on its signals. The helper subscribes to the phone line's results and routes each one by
 * QueryType to an assistor method. The two objects hold plain pointers to each other, and each
 * destructor detaches the other's pointer. The helper's Initialize must follow setting a phone
 * line, because with no line no slots get connected.
 */
#include "ConnectionAssistor.h"

#include "BrennikText.h"

using namespace brennik;

// ---------------------------------------------------------------- helper

CConnectionHelper::CConnectionHelper() = default;

CConnectionHelper::~CConnectionHelper()
{
    // Shutdown runs first, so no gated slot can reach this object while it is being torn down.
    Shutdown();
    // Deleted before its assistor: the assistor must not reach back into it.
    if (m_pAssistor && m_pAssistor->GetHelper() == this) m_pAssistor->SetHelper(nullptr);
}

void CConnectionHelper::Initialize()
{
    if (!m_pPhoneLine) return;
    // The lambdas capture this, so they must be disconnected before destruction; Shutdown does
    // that.
    ConnectSlots([this](PhoneLine::QueryType t, const std::string& a) { querySlot(t, a); },
                 [this](PhoneLine::QueryType t, const std::string& a) { modifySlot(t, a); });
}

void CConnectionHelper::UnInitialize()
{
    if (m_pPhoneLine) DisconnectSlots();
}

void CConnectionHelper::SetConnectionAssistor(CConnectionAssistor* assistor)
{
    // The assignment goes through the same gate that wraps the result slots.
    Exclusive([&] { m_pAssistor = assistor; });
}

void CConnectionHelper::ReleaseConnectionAssistor(CConnectionAssistor* assistor)
{
    Exclusive([&] {
        // The pointer is cleared only if it still names this assistor, so a release from an older
        // assistor leaves a newer one attached.
        if (m_pAssistor == assistor) m_pAssistor = nullptr;
    });
}

void CConnectionHelper::SetPdpContext(const std::string& apn)
{
    if (!m_pPhoneLine) return;
    // A rejected APN is reported to the assistor as a failure, and no command is sent.
    if (!IsSafeArgumentText(apn)) {
        if (m_pAssistor) m_pAssistor->ReportSetPdpcontResult(false);
        return;
    }
    Modify(PhoneLine::PdpContext, PdpContextText(apn));
}

void CConnectionHelper::SetPacketDomainQos(int cid, int trafficClass, int maxBitRateUp, int maxBitRateDown)
{
    Modify(PhoneLine::QosProfile, QosProfileText(cid, trafficClass, maxBitRateUp, maxBitRateDown));
}

void CConnectionHelper::EnableNetworkRegistrationStatus() { Modify(PhoneLine::PacketRegistrationReporting, "1"); }

void CConnectionHelper::EnablePsAttach() { Modify(PhoneLine::PacketAttach, "1"); }

// The answer comes back through querySlot as a ServiceMapping result.
void CConnectionHelper::GetServiceMappingList() { Query(PhoneLine::ServiceMapping); }

void CConnectionHelper::Read3GServiceQuality() { Query(PhoneLine::QosProfile); }

// The index is sent as the whole modify text.
void CConnectionHelper::ReadUsimQos(int index) { Modify(PhoneLine::UsimQos, std::to_string(index)); }

void CConnectionHelper::EnablePacketDomainEventReporting() { Modify(PhoneLine::PacketEventReporting, "2,1"); }

void CConnectionHelper::ParseSetQosResult(const std::string& answer)
{
    if (m_pAssistor) m_pAssistor->ParseSetQosResult(answer);
}

void CConnectionHelper::ParseSetPdpcontResult(const std::string& answer)
{
    if (m_pAssistor) m_pAssistor->ParseSetPdpcontResult(answer);
}

void CConnectionHelper::ParsePsRegisterResult(const std::string& answer)
{
    if (m_pAssistor) m_pAssistor->ParsePsRegisterResult(answer);
}

void CConnectionHelper::ParsePsAttachResult(const std::string& answer)
{
    if (m_pAssistor) m_pAssistor->ParsePsAttachResult(answer);
}

void CConnectionHelper::querySlot(PhoneLine::QueryType type, const std::string& answer)
{
    if (!m_pAssistor) return;
    // QosProfile arrives on both slots. A query answer goes to Get3GServiceQualityResult here, and
    // a modify answer goes to ParseSetQosResult in modifySlot.
    if (type == PhoneLine::ServiceMapping)
        m_pAssistor->GetServiceMappingListResult(answer);
    else if (type == PhoneLine::QosProfile)
        m_pAssistor->Get3GServiceQualityResult(answer);
}

void CConnectionHelper::modifySlot(PhoneLine::QueryType type, const std::string& answer)
{
    if (!m_pAssistor) return;
    // Any type without a case here is dropped.
    switch (type) {
    case PhoneLine::UsimQos: m_pAssistor->ParseGetUsimQosResult(answer); break;
    case PhoneLine::PacketRegistration: ParsePsRegisterResult(answer); break;
    case PhoneLine::PacketAttach: ParsePsAttachResult(answer); break;
    case PhoneLine::QosProfile: ParseSetQosResult(answer); break;
    case PhoneLine::PdpContext: ParseSetPdpcontResult(answer); break;
    default: break;
    }
}

// ---------------------------------------------------------------- assistor

CConnectionAssistor::CConnectionAssistor(CConnectionHelper* helper) : m_pHelper(helper) {}

CConnectionAssistor::~CConnectionAssistor()
{
    // A late answer must not reach a deleted assistor through the client's helper.
    if (m_pHelper) m_pHelper->ReleaseConnectionAssistor(this);
}

void CConnectionAssistor::Initialize()
{
    if (m_pHelper) m_pHelper->EnableNetworkRegistrationStatus();
}

void CConnectionAssistor::UnInitialize() {}

void CConnectionAssistor::AttachGprs()
{
    if (m_pHelper) m_pHelper->EnablePsAttach();
}

void CConnectionAssistor::PdpActive(int cid, std::string apn, int trafficClass, int maxBitRateUp, int maxBitRateDown)
{
    // Returns silently when there is no helper or no phone line.
    if (!m_pHelper || !m_pHelper->HasPhoneLine()) return;
    // A rejected APN emits false on both the PDP context and QoS signals, so a client waiting for
    // both results gets both. Otherwise the context is set before the QoS profile.
    if (!IsSafeArgumentText(apn)) {
        m_sigSetPdpcont(false);
        m_sigSetQos(false);
        return;
    }
    m_pHelper->SetPdpContext(apn);
    m_pHelper->SetPacketDomainQos(cid, trafficClass, maxBitRateUp, maxBitRateDown);
}

void CConnectionAssistor::GsmPdpActive(int, std::string apn, int, int, int)
{
    // Only the PDP context is set; the cid and QoS arguments are ignored. SetPdpContext does its
    // own APN check and reports a rejected APN through ReportSetPdpcontResult.
    if (m_pHelper) m_pHelper->SetPdpContext(apn);
}

void CConnectionAssistor::GetServiceMappingList()
{
    if (m_pHelper) m_pHelper->GetServiceMappingList();
}

void CConnectionAssistor::ReadUsimQos(int index)
{
    if (m_pHelper) m_pHelper->ReadUsimQos(index);
}

void CConnectionAssistor::Get3GServiceQuality()
{
    if (m_pHelper) m_pHelper->Read3GServiceQuality();
}

void CConnectionAssistor::ResetPhoneLine()
{
    // Only disconnects the helper's slots; the helper keeps its phone line.
    if (m_pHelper) m_pHelper->UnInitialize();
}

void CConnectionAssistor::ParseSetQosResult(const std::string& answer)
{
    // The raw answer is emitted first, then whether it contained OK.
    m_sigSetQosAnswer(answer);
    m_sigSetQos(AnswerOk(answer));
}

void CConnectionAssistor::ParseSetPdpcontResult(const std::string& answer)
{
    m_sigSetPdpcontAnswer(answer);
    m_sigSetPdpcont(AnswerOk(answer));
}

// Takes the leading integer of the answer; an answer that does not start with a number gives 0.
void CConnectionAssistor::ParsePsRegisterResult(const std::string& answer) { m_sigPsRegister(AnswerNumber(answer)); }
void CConnectionAssistor::ParsePsAttachResult(const std::string& answer) { m_sigPsAttach(AnswerOk(answer)); }
void CConnectionAssistor::GetServiceMappingListResult(const std::string& answer) { m_sigDsml(answer); }
void CConnectionAssistor::ParseGetUsimQosResult(const std::string& answer) { m_sigUsimQos(answer); }
void CConnectionAssistor::Get3GServiceQualityResult(const std::string& answer) { m_sig3GQos(answer); }

// The returned connections are not kept, so these slots have no matching disconnect here.
void CConnectionAssistor::connectSetQosResult(const BoolSlot& slot) { m_sigSetQos.connect(slot); }
void CConnectionAssistor::connectSetPdpcontResult(const BoolSlot& slot) { m_sigSetPdpcont.connect(slot); }
void CConnectionAssistor::connectSetQosAnswer(const TextSlot& slot) { m_sigSetQosAnswer.connect(slot); }
void CConnectionAssistor::connectSetPdpcontAnswer(const TextSlot& slot) { m_sigSetPdpcontAnswer.connect(slot); }
void CConnectionAssistor::connectPsRegisterResult(const IntSlot& slot) { m_sigPsRegister.connect(slot); }
void CConnectionAssistor::connectPsAttachResult(const BoolSlot& slot) { m_sigPsAttach.connect(slot); }
void CConnectionAssistor::connectQueryDsmlResult(const TextSlot& slot) { m_sigDsml.connect(slot); }
void CConnectionAssistor::connectModifyUsimQosResult(const TextSlot& slot) { m_sigUsimQos.connect(slot); }
void CConnectionAssistor::connectQuery3GServiceQualityResult(const TextSlot& slot) { m_sig3GQos.connect(slot); }
