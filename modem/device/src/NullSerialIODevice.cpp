/*
 * A serial device that only records its open mode; opening always succeeds.
 */
#include "NullSerialIODevice.h"

NullSerialIODevice::~NullSerialIODevice() = default;

bool NullSerialIODevice::open(int mode)
{
    setOpenModeValue(mode);
    return true;
}

void NullSerialIODevice::close() { setOpenModeValue(NotOpen); }
