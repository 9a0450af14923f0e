#include "PosixOS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

TEST(OSThread, CreatedSuspendedRunsOnlyAfterStart)
{
    OSFactory* f = OSFactory::defaultFactory();
    std::atomic<int> runs{0};
    std::unique_ptr<OSThread> t(f->createThread(
        [](void* p) -> unsigned {
            ++*static_cast<std::atomic<int>*>(p);
            return 3;
        },
        &runs, 0, 0));
    ASSERT_TRUE(t);
    EXPECT_NE(t->id(), 0u);
    EXPECT_FALSE(t->isCurrentThread());
    EXPECT_FALSE(f->waitForThread(t->handle(), 20));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(t->start());
    EXPECT_TRUE(f->waitForThread(t->handle(), 10000));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(t->handle()->exitCode, 3u);
}

TEST(OSThread, NeverStartedThreadIsDestroyedWithoutRunning)
{
    std::atomic<int> runs{0};
    {
        std::unique_ptr<OSThread> t(OSFactory::defaultFactory()->createThread(
            [](void* p) -> unsigned {
                ++*static_cast<std::atomic<int>*>(p);
                return 0;
            },
            &runs, 0, 0));
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST(OSThread, EndIsARequestTheThreadSees)
{
    OSFactory* f = OSFactory::defaultFactory();
    struct Ctx {
        OSThread* self = nullptr;
        std::atomic<bool> ready{false};
    } ctx;
    std::unique_ptr<OSThread> t(f->createThread(
        [](void* p) -> unsigned {
            auto* c = static_cast<Ctx*>(p);
            while (!c->ready) std::this_thread::yield();
            while (!c->self->stopRequested()) std::this_thread::yield();
            return 1;
        },
        &ctx, 0, 0));
    ctx.self = t.get();
    ctx.ready = true;
    t->start();
    EXPECT_TRUE(t->end());
    EXPECT_TRUE(f->waitForThread(t->handle(), 10000));
}

TEST(OSThread, WrapDescribesTheCurrentThread)
{
    OSFactory* f = OSFactory::defaultFactory();
    std::unique_ptr<OSThread> me(f->wrapThread(0));
    ASSERT_TRUE(me);
    EXPECT_TRUE(me->isCurrentThread());
    EXPECT_EQ(me->id(), f->currentThreadId());
    EXPECT_FALSE(me->end());
    EXPECT_FALSE(f->waitForThread(me->handle(), 0));  // cannot wait for itself
    EXPECT_EQ(f->wrapThread(f->currentThreadId() + 100000), nullptr);
}

}  // namespace
