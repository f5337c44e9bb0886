// Answers written by hand over TCP: a receiver that sends the envelope it got back to the
// address in that envelope's own trace route.

#include "tcp_test_support.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

using namespace test;

// The address argument is the very text that the stamping of the trace route overwrites; the
// answer must still leave for the peer, not for this manager's own dispatcher.
TEST(TcpReply, AnEnvelopeSentBackToTheAddressInItsOwnTraceRouteReachesThePeer) {
    Node a;
    ASSERT_TRUE(a.manager->StartListenForMessages());
    Node b(0, u"Asker");
    bool sent = false;
    a.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>& Env) {
        Env->SetReceiverByObjectID(Env->Sender()->getObjectID());
        Env->setMessage(u"answer");
        sent = a.manager->Send(Env, Env->TraceRoute()->RemoteMsgManagerAddress());
    };

    ASSERT_TRUE(b.send(a.manager->getAddress(), u"question"));
    ASSERT_TRUE(waitFor([&] { return a.arrived() == 1; }));
    ASSERT_TRUE(sent) << "the answer was not handed to the connection";
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 1; }));
    EXPECT_EQ(b.receiver->arrivals[0].message, u"answer");
    EXPECT_EQ(b.receiver->arrivals[0].remoteAddress, a.manager->getAddress());
    EXPECT_EQ(a.manager->getKnownManagerNumber(), 1);
}

} // namespace
} // namespace tarn
