// Whether a program has a display named: by the environment, or by Qt's own
// options among its arguments.
#include "App.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// The three variables each case clears and may set; SetUp and TearDown walk this same array, so
// saved_[i] always belongs to kVariables[i].
const char* const kVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// The three variables as the test found them, put back at its end.
class DisplayEnvironment : public ::testing::Test {
protected:
    // Records each variable before any case runs; an unset one is kept as nullopt so TearDown can
    // tell it apart from one set to an empty string.
    void SetUp() override
    {
        for (const char* v : kVariables) {
            const char* value = std::getenv(v);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override
    {
        // Restores by index: a saved value is written back with overwrite on, and an absent one is
        // removed, so a variable the cases set but the environment lacked does not reach later
        // tests.
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                setenv(kVariables[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kVariables[i]);
        }
    }
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(DisplayEnvironment, ADisplayIsNamedByTheEnvironmentOrQtsOwnOptions)
{
    struct Case {
        const char* name;
        std::vector<std::string> env;  // "NAME=value"; the others are unset
        std::vector<std::string> args;
        bool named;
    };
    // The last case expects false, so the first argument, the program's name, is never read as an
    // option even when it is "-platform".
    const std::vector<Case> cases = {
        {"nothing", {}, {"prog"}, false},
        {"each empty", {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}, {"prog"}, false},
        {"an X display", {"DISPLAY=:0"}, {"prog"}, true},
        {"a Wayland display", {"WAYLAND_DISPLAY=wayland-0"}, {"prog"}, true},
        {"a platform on purpose", {"QT_QPA_PLATFORM=offscreen"}, {"prog"}, true},
        {"Qt's platform option", {}, {"prog", "-platform", "offscreen"}, true},
        {"Qt's platform option with two dashes", {}, {"prog", "--platform", "xcb"}, true},
        {"Qt's display option", {}, {"prog", "-display", ":1"}, true},
        {"the platform option without its name", {}, {"prog", "-platform"}, false},
        {"the platform option with an empty name", {}, {"prog", "-platform", ""}, false},
        {"another option of Qt's", {}, {"prog", "-platformtheme", "gtk3"}, false},
        {"the option's word as the program's name", {}, {"-platform", "offscreen"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from all three unset, so a variable set by an earlier case cannot make
        // a later one pass.
        for (const char* v : kVariables) unsetenv(v);
        for (const auto& e : c.env) {
            // Splits at the first '='; "DISPLAY=" gives the name DISPLAY and an empty value, which
            // is set rather than unset.
            const auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // Copies the arguments so data() yields writable char pointers; argv ends with a null
        // pointer as a C argv does, while argc counts only the strings.
        std::vector<std::string> args = c.args;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(HasDisplay(static_cast<int>(args.size()), argv.data()), c.named);
    }
}

}  // namespace
