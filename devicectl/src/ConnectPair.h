// connect.../disconnect... pairs of the assistors: the connect operation keeps
// the returned connection (replacing, without disconnecting, one kept before);
// the disconnect operation releases the kept one when it is still connected.
#pragma once

#define BRENNIK_CONNECT_PAIR(Class, Name, Slot, Signal, Conn)                    \
    void Class::connect##Name(const Slot& slot) { Conn = Signal.connect(slot); } \
    void Class::disconnect##Name()                                               \
    {                                                                            \
        if (Conn.connected()) Conn.disconnect();                                 \
    }
