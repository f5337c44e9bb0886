// QtRemoteCall: a remote call whose end a Qt program learns from a signal, emitted from Qt's
// event loop through the loop bridge.

#include "../rpc/invocation_fixture.h"
#include "../support/patience.h"
#include "qt_loop_bridge.h"
#include "qt_messages.h"
#include "qt_remote_call.h"

#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/local_manager.h"
#include "tarn/utilities.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace tarn {
namespace {

class QtRemoteCallTest : public ::testing::Test, protected test::InProcessPair {
protected:
    void SetUp() override {
        stub->setTimeOutMilliSeconds(static_cast<int32_t>(test::kPatience.count()));
    }

    // Runs Qt's event loop, and through the bridge Tarn's, until `done` holds.
    static bool qtWaitFor(const std::function<bool()>& done) {
        const QDeadlineTimer deadline(test::kPatience);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            100);
        return done();
    }

    QtLoopBridge bridge;
};

TEST_F(QtRemoteCallTest, FinishedIsEmittedOnceFromQtsLoopWithTheResultOrTheError) {
    QtRemoteCall sum(*stub, u"GetSum", {45, 15});
    QtRemoteCall failing(*stub, u"Divide", {10, 0});
    QSignalSpy sumFinished(&sum, &QtRemoteCall::finished);
    QSignalSpy failingFinished(&failing, &QtRemoteCall::finished);
    // The answers came inside the sends; the signals wait for a turn of the loop.
    EXPECT_EQ(sumFinished.count(), 0);
    EXPECT_EQ(sum.result(), nullptr);
    ASSERT_TRUE(
        qtWaitFor([&] { return sumFinished.count() == 1 && failingFinished.count() == 1; }));
    ASSERT_NE(sum.result(), nullptr);
    EXPECT_EQ(sum.result()->value(), Variant::int32(60));
    ASSERT_NE(failing.result()->error(), nullptr);
    EXPECT_EQ(failing.result()->error()->Number(), TarnErrorNumberBase + RemoteException);
    QtRemoteCall later(*stub, u"GetSum", {1, 1});
    QSignalSpy laterFinished(&later, &QtRemoteCall::finished);
    ASSERT_TRUE(qtWaitFor([&] { return laterFinished.count() == 1; }));
    EXPECT_EQ(sumFinished.count(), 1);
}

TEST_F(QtRemoteCallTest, ACallWhoseObjectGoesFirstIsCancelled) {
    QObject window;
    auto* call = new QtRemoteCall(*stub, u"GetSum", {1, 2}, &window);
    const PendingCall pending = call->call();
    bool finished = false;
    QObject::connect(call, &QtRemoteCall::finished, [&] { finished = true; });
    delete call; // as the window's tear-down would
    EXPECT_FALSE(pending.IsPending());
    QtRemoteCall later(*stub, u"GetSum", {1, 1});
    QSignalSpy laterFinished(&later, &QtRemoteCall::finished);
    ASSERT_TRUE(qtWaitFor([&] { return laterFinished.count() == 1; }));
    EXPECT_FALSE(finished);
}

} // namespace
} // namespace tarn

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    tarn::silenceHarmlessQtMessages();
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
