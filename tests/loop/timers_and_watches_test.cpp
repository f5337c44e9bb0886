// The loop on its own, without sockets: timers, posted work and watches of plain descriptors.

#include "../support/patience.h"
#include "loop/timers.h"
#include "tarn/event_loop.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarn::test {
namespace {

bool descriptorReadable(int timeoutMs = 0) {
    pollfd pending{loop::descriptor(), POLLIN, 0};
    return poll(&pending, 1, timeoutMs) == 1;
}

TEST(Timers, RingInTheOrderOfTheirTimesOnceEach) {
    std::string rung;
    loop::Timer late([&] { rung += "late "; });
    loop::Timer early([&] { rung += "early "; });
    loop::Timer rearmed([&] { rung += "rearmed "; });
    const auto now = loop::Clock::now();
    late.setAt(now + 30ms);
    early.setAt(now + 10ms);
    rearmed.setAt(now + 1ms);
    rearmed.setAt(now + 20ms); // setting again replaces the time
    EXPECT_TRUE(rearmed.isSet());
    ASSERT_TRUE(waitFor([&] { return !late.isSet(); }));
    EXPECT_EQ(rung, "early rearmed late ");
    loop::runOnce(0ms);
    EXPECT_EQ(rung, "early rearmed late ");
}

TEST(Timers, CancelledOrDestroyedTimersDoNotRing) {
    int rung = 0;
    loop::Timer cancelled([&] { ++rung; });
    auto destroyed = std::make_unique<loop::Timer>([&] { ++rung; });
    bool witness = false;
    loop::Timer last([&] { witness = true; });
    const auto now = loop::Clock::now();
    cancelled.setAt(now);
    destroyed->setAt(now);
    last.setAt(now + 5ms);
    cancelled.cancel();
    destroyed.reset();
    EXPECT_FALSE(cancelled.isSet());
    ASSERT_TRUE(waitFor([&] { return witness; }));
    EXPECT_EQ(rung, 0);
}

TEST(Timers, ATaskMayDestroyAnotherDueTimerAndSetItself) {
    auto victim = std::make_unique<loop::Timer>([] { FAIL() << "a destroyed timer rang"; });
    int rings = 0;
    loop::Timer* self = nullptr;
    loop::Timer killer([&] {
        victim.reset();
        if (++rings < 3)
            self->setAt(loop::Clock::now());
    });
    self = &killer;
    const auto now = loop::Clock::now();
    killer.setAt(now - 1ms);
    victim->setAt(now);
    ASSERT_TRUE(waitFor([&] { return rings == 3; }));
    EXPECT_FALSE(killer.isSet());
}

TEST(Timers, ADueTimerShowsOnTheDescriptorForAnotherEventLoop) {
    bool rung = false;
    loop::Timer timer([&] { rung = true; });
    timer.setAt(loop::Clock::now() + 20ms);
    EXPECT_FALSE(descriptorReadable());
    ASSERT_TRUE(descriptorReadable(static_cast<int>(kPatience.count())));
    loop::processPending();
    EXPECT_TRUE(rung);
    EXPECT_FALSE(descriptorReadable());
}

TEST(PostedWork, RunsAfterThePosterInATurnAndSurvivesAFailingTask) {
    std::string order;
    loop::post([&] {
        order += "first ";
        loop::post([&] { order += "posted-by-a-task "; });
        throw std::runtime_error("dropped by the loop");
    });
    loop::post([&] { order += "second "; });
    order += "poster ";
    // Outside a turn the work shows on the descriptor.
    EXPECT_TRUE(descriptorReadable());
    loop::processPending();
    EXPECT_EQ(order, "poster first second ");
    loop::processPending();
    EXPECT_EQ(order, "poster first second posted-by-a-task ");
    EXPECT_FALSE(descriptorReadable());
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() {
        close(read);
        close(write);
    }
};

TEST(DescriptorWatch, ReportsReadinessUntilPausedOrEnded) {
    Pipe pipe;
    int reports = 0;
    loop::DescriptorWatch watch(pipe.read, loop::Readable, [&](unsigned ready) {
        EXPECT_EQ(ready, loop::Readable);
        ++reports;
    });
    EXPECT_THROW(loop::DescriptorWatch(pipe.read, loop::Readable, [](unsigned) {}),
                 std::system_error);
    ASSERT_EQ(::write(pipe.write, "x", 1), 1);
    loop::runOnce(0ms);
    loop::runOnce(0ms);
    EXPECT_EQ(reports, 2); // level triggered: while the byte waits
    watch.setInterest(0);
    loop::runOnce(0ms);
    EXPECT_EQ(reports, 2);
    watch.setInterest(loop::Readable);
    loop::runOnce(0ms);
    EXPECT_EQ(reports, 3);
    watch = loop::DescriptorWatch();
    EXPECT_FALSE(watch.active());
    loop::runOnce(0ms);
    EXPECT_EQ(reports, 3);
    // The descriptor can be watched afresh once the watch has ended.
    loop::DescriptorWatch again(pipe.read, loop::Readable, [&](unsigned) { ++reports; });
    loop::runOnce(0ms);
    EXPECT_EQ(reports, 4);
}

TEST(DescriptorWatch, ACallbackMayEndItsOwnWatch) {
    Pipe pipe;
    int reports = 0;
    auto watch = std::make_unique<loop::DescriptorWatch>();
    *watch = loop::DescriptorWatch(pipe.write, loop::Writable, [&](unsigned ready) {
        EXPECT_EQ(ready, loop::Writable);
        ++reports;
        watch.reset();
    });
    loop::runOnce(0ms);
    loop::runOnce(0ms);
    EXPECT_EQ(reports, 1);
}

} // namespace
} // namespace tarn::test
