// Shared helpers of the system tests: a private runtime and config folder per test.
#pragma once

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <string>

// Gives each test a new folder under /tmp holding rt, with owner-only access, and cfg.
// XDG_RUNTIME_DIR and XDG_CONFIG_HOME are pointed at these for the test's length.
class PrivateFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kovra-systest.XXXXXX";
        char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        root_ = made;
        std::filesystem::create_directories(root_ + "/rt");
        std::filesystem::create_directories(root_ + "/cfg");
        std::filesystem::permissions(root_ + "/rt", std::filesystem::perms::owner_all);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        oldRuntime_ = old ? old : "";
        // Whether the variable existed is kept apart from its value, so TearDown can unset it
        // instead of setting it to an empty string.
        hadRuntime_ = old != nullptr;
        setenv("XDG_RUNTIME_DIR", (root_ + "/rt").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/cfg").c_str(), 1);
    }
    void TearDown() override
    {
        if (hadRuntime_)
            setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing in TearDown.
        std::filesystem::remove_all(root_, ec);
    }
    std::string root_;
    std::string oldRuntime_;
    bool hadRuntime_ = false;
};
