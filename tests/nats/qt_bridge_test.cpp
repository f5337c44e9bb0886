// A call over NATS from a window: while the stub waits for its answer, the window's own events
// go on, and the answer arrives through Qt's event loop.

#include "nats_test_support.h"
#include "qt_loop_bridge.h"
#include "sample/cls_test_procedures.h"
#include "sample/cls_test_procedures_sckeleton.h"
#include "sample/cls_test_procedures_stub.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tarn::test {
namespace {

// The sample servant, whose GetSum answers only once the window has seen `wanted` ticks of its
// timer: the call can only end if the window kept running while it waited.
class WaitsForTheWindow : public workbench::ClsTestProcedures {
public:
    WaitsForTheWindow(const std::atomic<int>& ticks, int wanted) : ticks_(ticks), wanted_(wanted) {}
    int32_t GetSum(int32_t Addendo1, int32_t Addendo2) override {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (ticks_ < wanted_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return workbench::ClsTestProcedures::GetSum(Addendo1, Addendo2);
    }

private:
    const std::atomic<int>& ticks_;
    int wanted_;
};

TEST(NatsQtBridge, ACallFromAWindowWaitsWithoutBlockingIt) {
    int argc = 1;
    char name[] = "nats_qt_tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    NatsServer server;
    std::atomic<int> ticks = 0;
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
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(5);
        ASSERT_EQ(serving.get_future().wait_for(kPatience), std::future_status::ready);

        Node caller(u"window", {server.url()});
        auto stub = std::make_shared<workbench::ClsTestProcedures_Stub>();
        stub->setDispatcher(caller.dispatcher);
        stub->setMsgManagerAddress(u"servant");
        stub->setWaitTime(kPatience);
        caller.dispatcher->Register(stub);
        EXPECT_EQ(stub->GetSum(45, 15), 60);
        EXPECT_GE(ticks.load(), kTicks);
        caller.send(u"servant", u"stop");
    }
    servantThread.join();
}

} // namespace
} // namespace tarn::test
