// The connection's life: the events a program can show, what Send does while the server in use
// is gone, and Destroy bounded by its drain limit.

#include "nats_test_support.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

namespace tarn::test {
namespace {

TEST(NatsConnection, LosingTheServerIsReportedAndSendsAreBufferedUpToTheBound) {
    NatsServer server;
    Node node(u"node");
    std::vector<NatsConnectionEvent> events;
    node.manager->OnConnectionEvent = [&](NatsConnectionEvent event) { events.push_back(event); };
    NatsConnectOptions options = optionsFor({server.url()});
    constexpr size_t kBound = 4096;
    options.reconnectBufferBytes = kBound;
    node.manager->Connect(options);
    ASSERT_EQ(events, std::vector{NatsConnectionEvent::Connected});

    server.stop();
    ASSERT_TRUE(
        waitFor([&] { return node.manager->State() == NatsConnectionState::Reconnecting; }));
    EXPECT_EQ(events.back(), NatsConnectionEvent::Reconnecting);

    // Each envelope takes more than 100 bytes of the buffer, so the bound ends the loop.
    const std::u16string message(100, u'm');
    size_t accepted = 0;
    while (accepted <= kBound / message.size() && node.send(u"elsewhere", message))
        ++accepted;
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(accepted, kBound / message.size());
    EXPECT_NE(node.manager->LastError().find(u"full"), std::u16string::npos)
        << toUtf8(node.manager->LastError());

    // Nobody takes the buffer: Destroy gives up at its limit.
    const auto start = std::chrono::steady_clock::now();
    node.manager->Destroy(std::chrono::milliseconds(200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
    EXPECT_EQ(node.manager->State(), NatsConnectionState::NotConnected);
}

} // namespace
} // namespace tarn::test
