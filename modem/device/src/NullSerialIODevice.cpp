#include "NullSerialIODevice.h"

NullSerialIODevice::~NullSerialIODevice()
{
    destroyEngine();
}

bool NullSerialIODevice::open(int mode)
{
    setOpenModeValue(mode);
    return true;
}

void NullSerialIODevice::close()
{
    setOpenModeValue(NotOpen);
}
