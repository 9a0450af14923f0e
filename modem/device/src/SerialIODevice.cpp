/*
 * Serial defaults: carrier drives DTR only, there are no reader timers, and cancelling a dial
 * writes a carriage return.
 */
#include "SerialIODevice.h"

SerialIODevice::SerialIODevice() = default;

SerialIODevice::~SerialIODevice() = default;

bool SerialIODevice::setCarrier(bool on)
{
    setDtr(on);
    return false;
}

std::unique_ptr<ReaderTimer> SerialIODevice::createReaderTimer(std::function<void()>) { return nullptr; }

void SerialIODevice::cancelDial() { write("\r", 1); }
