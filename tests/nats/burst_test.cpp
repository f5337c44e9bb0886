// A pool member that the server cuts off for not reading (its thread ran no loop while a flood
// arrived, as a stopped process does) says so, reconnects, and serves again.

#include "nats_test_support.h"
#include "tarn/text.h"

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace tarn::test {
namespace {

// An envelope's wire string from "flood" to "rec" carrying `message`, in ASCII.
std::string wireString(const std::string& message) {
    return "5:3:" + std::to_string(message.size()) + ":floodrec" + message;
}

TEST(Burst, AMemberCutOffForNotReadingSaysSoAndServesAgain) {
    TemporaryDirectory directory;
    const std::string config = directory.file("server.conf");
    std::ofstream(config) << "max_pending: 4MB\nwrite_deadline: \"1s\"\n";
    NatsServer server({.arguments = {"-c", config}, .cluster = {}, .routes = {}});

    Node member(CNatsManager::UniqueName(u"calc"), {server.url()});
    member.manager->JoinPool(u"calc");
    std::vector<std::u16string> errors;
    const auto toldErrors =
        member.manager->OnError([&](const std::u16string& text) { errors.push_back(text); });
    int reconnections = 0;
    const auto toldEvents = member.manager->OnConnectionEvent([&](NatsConnectionEvent event) {
        reconnections += event == NatsConnectionEvent::Reconnected;
    });

    // 40 MB for the pool while the member's thread runs no loop, as a stopped process does.
    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, server.url().c_str()), NATS_OK);
    const std::unique_ptr<natsConnection, decltype(&natsConnection_Destroy)> connection(
        raw, &natsConnection_Destroy);
    natsConnection* flood = connection.get();
    const std::string payload = wireString("flood" + std::string(10000, 'x'));
    for (int i = 0; i < 4000; ++i)
        ASSERT_EQ(natsConnection_PublishRequest(flood, "tarn.calc", "tarn.flood", payload.data(),
                                                static_cast<int>(payload.size())),
                  NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(flood, 30000), NATS_OK);
    ASSERT_TRUE(server.logged("Slow Consumer"));

    ASSERT_TRUE(waitFor([&] {
        return reconnections > 0 && member.manager->State() == NatsConnectionState::Connected;
    })) << "reconnections: "
        << reconnections;
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find(u"slow consumer"), std::u16string::npos)
        << toUtf8(errors.front());

    // Once the server knows the member again, what is sent to the pool reaches it, in order.
    Node sender(u"sender", {server.url()});
    ASSERT_TRUE(member.manager->Flush(kPatience));
    std::vector<std::u16string> received;
    member.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>& envelope) {
        if (envelope->senderObjectID() == u"rec")
            received.push_back(envelope->Message());
    };
    std::vector<std::u16string> sent;
    for (int i = 0; i < 50; ++i) {
        sent.push_back(decimal(i));
        ASSERT_TRUE(sender.send(u"calc", sent.back()));
    }
    ASSERT_TRUE(waitFor([&] { return received.size() == sent.size(); })) << received.size();
    EXPECT_EQ(received, sent);
}

} // namespace
} // namespace tarn::test
