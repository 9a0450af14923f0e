#pragma once

#include "App.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

// A private runtime folder for the whole test process (set before the first use).
inline const std::string& PrivateRuntimeDir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/tkrt-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        std::string s = d ? d : "/tmp";
        ::setenv("XDG_RUNTIME_DIR", s.c_str(), 1);
        if (d) {
            static std::string toRemove = s;
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(toRemove, ec);
            });
        }
        return s;
    }();
    return dir;
}

inline void TestGui()
{
    PrivateRuntimeDir();
    EnsureGuiApplication();
}

// Waits for a condition while handling the user-interface thread's events.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 5000) { return PumpMessagesUntil(pred, ms); }
