#pragma once
// A simulated USB card as the lower device of the driver: descriptors and
// configuration, bulk IN and OUT pipes, an interrupt pipe, the carrier vendor
// request, port status and resets, the idle notification, power requests and
// remote wakeup, with errors, stalls and removal on demand.

#include "kernel/Kernel.h"
#include "kernel/Usb.h"

#include <deque>
#include <mutex>
#include <vector>

namespace kessvor::sim {

using namespace kernel;

struct CardLayout {
    USHORT vendor = 0x1D09;
    USHORT product = 0x4000;
    struct Interface {
        UCHAR number;
        bool interruptPipe;
    };
    std::vector<Interface> interfaces = {{0, true}, {1, true}, {2, true}};
    bool remoteWakeup = false;
};

class UsbCard {
public:
    explicit UsbCard(CardLayout layout = {});
    ~UsbCard();
    UsbCard(const UsbCard&) = delete;
    UsbCard& operator=(const UsbCard&) = delete;

    DEVICE_OBJECT* pdo() const { return pdo_; }

    // Bytes towards the host: one packet per call, delivered to the pending
    // bulk IN transfer or kept until one comes.
    void sendToHost(const std::vector<UCHAR>& bytes);
    void sendZeroLengthPacket();
    size_t queuedPackets() const;

    // What the host sent on bulk OUT.
    std::vector<UCHAR> received() const;
    std::vector<ULONG> outTransferSizes() const;
    void clearReceived();
    // Keep OUT transfers pending until released (a slow card).
    void holdOut(bool hold);
    void releaseOut();
    size_t heldOut() const;

    // Faults.
    void failNextIn(NTSTATUS status);   // the next IN completion fails
    void failNextOut(NTSTATUS status);  // the next OUT completion fails
    void stallInAtSubmit(int times);    // IN submissions fail at once
    void failDescriptors(bool fail);
    void setPortStatus(ULONG status);
    ULONG portStatus() const;
    int pipeResets() const;
    int portResets() const;
    bool configured() const;

    // Carrier request: reply byte 1 (the index) and byte 2 (the carrier).
    void setCarrierReply(int byte2, bool echoIndex = true);
    void stallCarrier(bool stall);  // the control request never answers
    int carrierRequests() const;
    USHORT lastCarrierIndex() const;

    // Idle notification and wake.
    bool idleRequestPending() const;
    int idleRequests() const;
    void answerIdleWith(NTSTATUS status);  // answer the next ones at once
    void invokeIdleCallback();
    void failIdleRequest(NTSTATUS status);  // completes the pending one
    bool waitWakePending() const;
    void remoteWakeup();
    // The card signals a wake now; the bus driver takes the wait-wake request
    // at once (it can no longer be cancelled) and completes it ms later.
    void remoteWakeupAfter(LONGLONG ms);
    int waitWakeRequests() const;  // wait-wake requests the bus driver was sent
    DEVICE_POWER_STATE powerState() const;
    std::vector<DEVICE_POWER_STATE> powerHistory() const;
    void failPowerRequests(bool fail);

    DEVICE_CAPABILITIES capabilities;

    // The card is pulled: every pending transfer fails.
    void unplug();

    int pendingIn() const;

    struct Impl;

private:
    Impl* impl_;
    DEVICE_OBJECT* pdo_ = nullptr;
};

}  // namespace kessvor::sim
