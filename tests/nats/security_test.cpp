// Who may do what: the server's users and their permissions decide which names a manager may
// send to; a refused send is reported and takes nothing else with it.

#include "../rpc/invocation_fixture.h"
#include "nats_test_support.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

#include <random>

namespace tarn::test {
namespace {

// A password made for this run only.
std::string freshPassword() {
    std::random_device entropy;
    return "p" + std::to_string(entropy()) + std::to_string(entropy());
}

// A server whose user "caller" may publish to tarn.calc only, besides asking whether its own
// name is free, and whose user "service" may publish anywhere.
class Permissions : public ::testing::Test {
protected:
    Permissions() {
        std::ofstream(directory.file("server.conf"))
            << "authorization {\n  users = [\n"
            << "    {user: caller, password: \"" << callerPassword
            << "\", permissions: {publish: [\"tarn.calc\", \"tarn.caller\"], subscribe: "
               "[\"tarn.caller\", \"_INBOX.>\"]}}\n"
            << "    {user: service, password: \"" << servicePassword << "\"}\n  ]\n}\n";
        server = std::make_unique<NatsServer>(
            NatsServer::Options{{"-c", directory.file("server.conf")}, {}, {}});
    }

    NatsConnectOptions as(const std::string& user, const std::string& password) const {
        NatsConnectOptions options = optionsFor({server->url()});
        options.security.user = user;
        options.security.password = password;
        return options;
    }

    TemporaryDirectory directory;
    std::string callerPassword = freshPassword();
    std::string servicePassword = freshPassword();
    std::unique_ptr<NatsServer> server;
};

TEST_F(Permissions, AUserCallsWhereItMayAndIsRefusedElsewhereWithoutLosingLaterSends) {
    Node calc(u"calc");
    calc.manager->Connect(as("service", servicePassword));
    auto skeleton = std::make_shared<CDynamicSkeleton>();
    skeleton->setSkeletonID(u"skel");
    skeleton->setServant(std::make_shared<Calculator>());
    calc.dispatcher->Register(skeleton);
    Node admin(u"admin");
    admin.manager->Connect(as("service", servicePassword));
    Node caller(u"caller");
    caller.manager->Connect(as("caller", callerPassword));
    std::vector<std::u16string> errors;
    const auto told =
        caller.manager->OnError([&](const std::u16string& text) { errors.push_back(text); });

    auto stub = std::make_shared<CDynamicStub>();
    stub->setStubID(u"stub");
    stub->setRemoteSkeletonID(u"skel");
    stub->setRemoteMsgManagerAddress(u"calc");
    stub->setTimeOutMilliSeconds(static_cast<int32_t>(kPatience.count()));
    stub->setDispatcher(caller.dispatcher);
    caller.dispatcher->Register(stub);
    EXPECT_EQ(stub->CallRemoteFunction(u"GetSum", true, {45, 15}), Variant::int32(60));

    // The refused send leaves the client; the server answers with an error of its own.
    EXPECT_TRUE(caller.send(u"admin", u"let me in"));
    ASSERT_TRUE(waitFor([&] { return !errors.empty(); }));
    EXPECT_NE(errors[0].find(u"Permissions Violation for Publish to \"tarn.admin\""),
              std::u16string::npos)
        << toUtf8(errors[0]);
    EXPECT_EQ(caller.manager->LastError(), errors[0]);
    // The connection stays, and so do the sends after the refused one: the call after it is
    // answered, and by then the refused envelope would have reached admin.
    EXPECT_EQ(stub->CallRemoteFunction(u"GetSum", true, {1, 2}), Variant::int32(3));
    EXPECT_EQ(caller.manager->State(), NatsConnectionState::Connected);
    EXPECT_TRUE(admin.receiver->arrivals.empty());
}

// A user that may not publish to a name's subject cannot ask who serves it: the refusal says so
// with the server's words, not that a stranger holds the name.
TEST_F(Permissions, AUserThatMayNotAskWhoServesANameIsToldSo) {
    Node refused(u"elsewhere");
    const auto error = raised([&] { refused.manager->Connect(as("caller", callerPassword)); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->Description().find(u"Asking who serves \"elsewhere\" was refused"),
              std::u16string::npos)
        << toUtf8(error->Description());
    EXPECT_NE(error->Description().find(u"Permissions Violation"), std::u16string::npos);
}

TEST_F(Permissions, AWrongPasswordIsRefusedWithTheServersReason) {
    Node intruder(u"intruder");
    const auto error = raised([&] { intruder.manager->Connect(as("caller", "wrong")); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->Description().find(u"No NATS server accepted the connection"),
              std::u16string::npos);
    EXPECT_NE(error->Description().find(u"uthorization"), std::u16string::npos)
        << toUtf8(error->Description());
    EXPECT_EQ(intruder.manager->State(), NatsConnectionState::NotConnected);
}

} // namespace
} // namespace tarn::test
