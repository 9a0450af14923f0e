#pragma once

#include "AtChat.h"

#include <functional>
#include <memory>

class SerialIODevice;

// The engine's countdown on a CXTimer, measured on the process clock.
std::unique_ptr<AtChatTimer> makeCXTimerAtChatTimer(std::function<void()> onExpiry);
// The engine's own countdown: served by the thread that reads the channel when the
// channel has one (no thread of the engine's), else on a CXTimer.
std::unique_ptr<AtChatTimer> makeChannelAtChatTimer(SerialIODevice* device, std::function<void()> onExpiry);
