// A call over NATS from a window: while the stub waits for its answer, the window's own events
// go on, and the answer arrives through Qt's event loop.

#include "nats_test_support.h"
#include "qt_loop_bridge.h"
#include "samples/cls_test_procedures.h"
#include "samples/cls_test_procedures_sckeleton.h"
#include "samples/cls_test_procedures_stub.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tarn::test {
namespace {

// The ticks of the window's timer, counted on the window's thread and awaited on the servant's.
class Ticks {
public:
    void tick() {
        {
            const std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    // True once there have been `wanted` ticks, waiting at most the shared patience.
    bool waitFor(int wanted) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return count_ >= wanted; });
    }
    int count() {
        const std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// The sample servant, whose GetSum answers only once the window has seen `wanted` ticks of its
// timer: the call can only end if the window kept running while it waited.
class WaitsForTheWindow : public workbench::ClsTestProcedures {
public:
    WaitsForTheWindow(Ticks& ticks, int wanted) : ticks_(ticks), wanted_(wanted) {}
    int32_t GetSum(int32_t Addendo1, int32_t Addendo2) override {
        ticks_.waitFor(wanted_);
        return workbench::ClsTestProcedures::GetSum(Addendo1, Addendo2);
    }

private:
    Ticks& ticks_;
    int wanted_;
};

TEST(NatsQtBridge, ACallFromAWindowWaitsWithoutBlockingIt) {
    int argc = 1;
    char name[] = "nats_qt_tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    NatsServer server;
    Ticks ticks;
    constexpr int kTicks = 20;

    // The servant lives on a thread of its own, with a Tarn loop and a manager of its own; an
    // envelope to its receiver ends it.
    std::promise<void> serving;
    std::thread servantThread([&] {
        bool stop = false;
        Node servant(u"servant", {server.url()});
        servant.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>&) { stop = true; };
        auto skeleton = std::make_shared<workbench::ClsTestProcedures_Sckeleton>();
        skeleton->setClasseReale(std::make_shared<WaitsForTheWindow>(ticks, kTicks));
        servant.dispatcher->Register(skeleton);
        serving.set_value();
        loop::runUntil([&] { return stop; }, 2 * kPatience);
    });

    {
        const QtLoopBridge bridge;
        QWidget window;
        window.show();
        QTimer timer(&window);
        QObject::connect(&timer, &QTimer::timeout, [&] { ticks.tick(); });
        timer.start(5);
        ASSERT_EQ(serving.get_future().wait_for(kPatience), std::future_status::ready);

        Node caller(u"window", {server.url()});
        auto stub = std::make_shared<workbench::ClsTestProcedures_Stub>();
        stub->setDispatcher(caller.dispatcher);
        stub->setMsgManagerAddress(u"servant");
        stub->setWaitTime(kPatience);
        caller.dispatcher->Register(stub);
        EXPECT_EQ(stub->GetSum(45, 15), 60);
        EXPECT_GE(ticks.count(), kTicks);
        caller.send(u"servant", u"stop");
    }
    servantThread.join();
}

} // namespace
} // namespace tarn::test
