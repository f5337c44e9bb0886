// The exchange of the console's TCP arrangement on its fixed ports 4501 and 5501: in one
// process, and with the listening manager in another process (tcp_peer).

#include "tcp_test_support.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

using namespace test;

TEST(TcpManagerFixedPorts, RequestAndReplyTravelOverOneConnection) {
    Node a(4501);
    Node b(5501);
    ASSERT_TRUE(a.manager->StartListenForMessages());
    a.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& Env) {
        EXPECT_TRUE(Env->Replay(u"pong:" + Env->Message()));
    };

    ASSERT_TRUE(b.send(u"127.0.0.1:4501", u"ping"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 1; }));
    ASSERT_EQ(a.arrived(), 1u);
    EXPECT_EQ(a.receiver->arrivals[0].remoteAddress, u"127.0.0.1:5501");
    EXPECT_EQ(a.receiver->arrivals[0].message, u"ping");
    EXPECT_EQ(a.receiver->arrivals[0].manager, a.manager.get());
    EXPECT_EQ(b.receiver->arrivals[0].remoteAddress, u"127.0.0.1:4501");
    EXPECT_EQ(b.receiver->arrivals[0].sender, u"R");
    EXPECT_EQ(b.receiver->arrivals[0].message, u"pong:ping");
    EXPECT_EQ(a.manager->getKnownManagerNumber(), 1);
    EXPECT_EQ(b.manager->getKnownManagerNumber(), 1);
    EXPECT_EQ(a.manager->ConnectionStatus(u"127.0.0.1:5501"), TcpConnectionStatus::Established);

    ASSERT_TRUE(b.send(u"127.0.0.1:4501", u"again"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 2; }));
    EXPECT_EQ(b.receiver->arrivals[1].message, u"pong:again");
    EXPECT_EQ(a.manager->getKnownManagerNumber(), 1);
    EXPECT_EQ(b.manager->getKnownManagerNumber(), 1);
}

TEST(TcpManagerFixedPorts, ExchangeWithAManagerInAnotherProcess) {
    ChildProcess echo({TARN_TCP_PEER, "echo", "127.0.0.1", "4501"});
    ASSERT_EQ(echo.readLine(), "ready");
    Node b(5501, u"S");
    for (const std::u16string message : {u"ping", u"again"}) {
        const std::size_t before = b.arrived();
        ASSERT_TRUE(b.send(u"127.0.0.1:4501", message, u"Echo"));
        ASSERT_TRUE(waitFor([&] { return b.arrived() == before + 1; }));
        const auto& answer = b.receiver->arrivals.back();
        EXPECT_EQ(answer.sender, u"Echo");
        EXPECT_EQ(answer.remoteAddress, u"127.0.0.1:4501");
        EXPECT_EQ(answer.message, u"127.0.0.1:5501|" + message);
    }
    EXPECT_EQ(b.manager->getKnownManagerNumber(), 1);
    ASSERT_TRUE(b.send(u"127.0.0.1:4501", u"quit", u"Echo"));
    EXPECT_EQ(echo.wait(), 0);
}

} // namespace
} // namespace tarn
