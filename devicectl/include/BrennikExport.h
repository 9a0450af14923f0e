// Export marker of the device-control library's public classes.
#pragma once

#if defined(__GNUC__)
#define BRENNIK_API __attribute__((visibility("default")))
#else
#define BRENNIK_API
#endif
