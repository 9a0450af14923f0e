// The engine's read step over arbitrary bytes from the card, with commands queued and
// time-outs fired in between: every command completes exactly once (the power-off
// written out of turn as well, by its own final line or its time-out).
#include "AtChat.h"

#include "../tests/FakeChannel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<int> completions(8, 0);
    {
        EngineRig rig;
        rig.chat->registerNotification(
            "+CREG:", [](const std::string&) {}, true);
        rig.chat->registerNotification(
            "+CSQ:", [](const std::string&) {}, false);
        rig.chat->connectPduNotification([](const std::string&, const std::string&) {});
        static const char* kCommands[] = {"AT+CSQ", "AT+CREG?", "ATD*99#",     "AT+CMGS=20",
                                          "AT",     "ATA",      "AT+CFUN=0,0", "AT+COPS=?"};
        std::size_t i = 0;
        int queued = 0;
        while (i < size) {
            const std::uint8_t op = data[i++];
            const std::size_t len = std::min<std::size_t>(size - i, op & 0x3F);
            switch (op >> 6) {
            case 0:
                rig.channel.feed(std::string(reinterpret_cast<const char*>(data + i), len));
                i += len;
                break;
            case 1:
                if (queued < 8) {
                    const int n = queued++;
                    const char* cmd = kCommands[op % 8];
                    if (op % 8 == 3)
                        rig.chat->queuePduCommand(
                            cmd, "0011AABB", [&completions, n](bool, AtResult&) { ++completions[n]; }, nullptr, 100);
                    else
                        rig.chat->queueCommand(
                            cmd, [&completions, n](bool, AtResult&) { ++completions[n]; }, nullptr, 100);
                }
                break;
            case 2: rig.timer->advance(op & 0x3F ? (op & 0x3F) * 4 : 100); break;
            default: rig.chat->cancelDial(); break;
            }
        }
        rig.timer->advance(1000000);  // everything left ends by time-out
        for (int n = 0; n < queued; ++n)
            if (completions[n] != 1) __builtin_trap();
    }
    return 0;
}
