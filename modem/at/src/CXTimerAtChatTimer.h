#pragma once

#include "AtChat.h"

#include <functional>
#include <memory>

// The engine's countdown on a CXTimer, measured on the process clock.
std::unique_ptr<AtChatTimer> makeCXTimerAtChatTimer(std::function<void()> onExpiry);
