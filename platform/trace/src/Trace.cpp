#include "Trace.h"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Recursive: a hook may trace itself. Hooks are called under the lock, so a
// hook that is being replaced is never running on another thread afterwards.
std::recursive_mutex& sinkMutex()
{
    static std::recursive_mutex m;
    return m;
}

kovra::trace::Hook& hookSlot()
{
    static kovra::trace::Hook hook;
    return hook;
}

// Off by default, as the debugger output it stands for: KOVRA_TRACE=1 turns it on.
bool stderrEnabled()
{
    static const bool on = [] {
        const char* v = std::getenv("KOVRA_TRACE");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

// A hook is installed: read without the lock, so a trace that nobody reads
// costs one load.
std::atomic<bool> g_hooked{false};

void writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void TraceOutput(std::string_view text)
{
    if (text.empty() || !kovra::trace::enabled()) return;
    std::string masked = maskAtSecrets(text);
    std::lock_guard<std::recursive_mutex> lock(sinkMutex());
    if (hookSlot())
        hookSlot()(masked);
    else if (stderrEnabled())
        writeAll(STDERR_FILENO, masked.data(), masked.size());
}

void TraceOutput(const char* text)
{
    if (text) TraceOutput(std::string_view(text));
}

void TraceV(const char* format, va_list args)
{
    if (!format || !kovra::trace::enabled()) return;
    char buffer[1024];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        TraceOutput(std::string_view(buffer, static_cast<std::size_t>(n)));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<std::size_t>(n));
    TraceOutput(std::string_view(big));
}

void Trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    TraceV(format, args);
    va_end(args);
}

namespace kovra::trace {

Hook setHook(Hook hook)
{
    std::lock_guard<std::recursive_mutex> lock(sinkMutex());
    Hook previous = std::move(hookSlot());
    hookSlot() = std::move(hook);
    g_hooked.store(static_cast<bool>(hookSlot()), std::memory_order_release);
    return previous;
}

bool enabled() { return g_hooked.load(std::memory_order_acquire) || stderrEnabled(); }

TraceCapture::TraceCapture()
{
    previous_ = setHook([this](std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.emplace_back(text);
    });
}

TraceCapture::~TraceCapture() { setHook(std::move(previous_)); }

std::vector<std::string> TraceCapture::texts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

std::string TraceCapture::joined() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& t : texts_) all += t;
    return all;
}

bool TraceCapture::contains(std::string_view needle) const { return joined().find(needle) != std::string::npos; }

void TraceCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
}

}  // namespace kovra::trace
