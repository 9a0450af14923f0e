#include "Trace.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Trace, CaptureSeesFormattedTextsInOrder)
{
    kovra::trace::TraceCapture capture;
    TraceOutput("first\n");
    Trace("value %d of %s\n", 7, "eight");
    TraceOutput(static_cast<const char*>(nullptr));
    std::vector<std::string> texts = capture.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "first\n");
    EXPECT_EQ(texts[1], "value 7 of eight\n");
}

TEST(Trace, LongFormattedTextIsNotCut)
{
    kovra::trace::TraceCapture capture;
    std::string big(5000, 'x');
    Trace("<%s>", big.c_str());
    EXPECT_EQ(capture.joined(), "<" + big + ">");
}

TEST(Trace, SecretsAreMaskedBeforeTheHook)
{
    kovra::trace::TraceCapture capture;
    Trace("write: %s\n", "AT+CPIN=\"1234\"\r");
    EXPECT_EQ(capture.joined(), "write: AT+CPIN=\"****\"\r\n");
}

TEST(Trace, NestedCaptureRestoresTheOuterOne)
{
    kovra::trace::TraceCapture outer;
    {
        kovra::trace::TraceCapture inner;
        TraceOutput("inner\n");
        EXPECT_TRUE(inner.contains("inner"));
    }
    TraceOutput("outer\n");
    EXPECT_EQ(outer.joined(), "outer\n");
}

TEST(Trace, HookMayTraceItself)
{
    std::vector<std::string> seen;
    auto previous = kovra::trace::setHook([&seen](std::string_view text) {
        seen.emplace_back(text);
        if (text == "ping") TraceOutput("pong");
    });
    TraceOutput("ping");
    kovra::trace::setHook(std::move(previous));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], "pong");
}

TEST(Trace, ConcurrentWritersLoseNothing)
{
    kovra::trace::TraceCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) Trace("t%d-%d\n", t, i);
        });
    for (auto& th : threads) th.join();
    std::vector<std::string> texts = capture.texts();
    EXPECT_EQ(texts.size(), 800u);
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(capture.contains("t" + std::to_string(t) + "-199\n"));
}

}  // namespace

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

extern char** environ;

namespace {

// Runs this test binary again with only the child test and the given
// KOVRA_TRACE value; returns what the child wrote to stderr.
std::string childStderr(const char* traceValue)
{
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 12) != "KOVRA_TRACE=") env.emplace_back(*e);
    env.emplace_back("KOVRA_TRACE_CHILD=1");
    if (traceValue) env.emplace_back(std::string("KOVRA_TRACE=") + traceValue);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=TraceChild.WritesOneLine";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    return out;
}

TEST(TraceChild, WritesOneLine)
{
    if (!std::getenv("KOVRA_TRACE_CHILD")) GTEST_SKIP() << "only run as a child of StderrFollowsKovraTrace";
    Trace("child-line %s\n", "AT+CPWD=\"SC\",\"1111\",\"2222\"");
}

TEST(Trace, StderrFollowsKovraTrace)
{
    // Off unless KOVRA_TRACE=1 asks for it.
    const std::string on = childStderr("1");
    EXPECT_NE(on.find("child-line AT+CPWD=\"SC\",\"****\",\"****\"\n"), std::string::npos) << on;
    EXPECT_EQ(on.find("1111"), std::string::npos);
    EXPECT_EQ(childStderr(nullptr).find("child-line"), std::string::npos);
    EXPECT_EQ(childStderr("0").find("child-line"), std::string::npos);
    EXPECT_NE(childStderr("1").find("child-line"), std::string::npos);
}

}  // namespace
