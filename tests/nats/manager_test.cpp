// Two CNatsManagers by name through one real nats-server: envelopes and their replies, remote
// calls with the generic and the hand-written stub and skeleton, the names refused, and what a
// manager does with payloads that are no envelope.

#include "../rpc/invocation_fixture.h"
#include "nats_test_support.h"
#include "samples/cls_test_procedures.h"
#include "samples/cls_test_procedures_sckeleton.h"
#include "samples/cls_test_procedures_stub.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/function_result.h"
#include "tarn/procedure.h"
#include "tarn/text.h"

#include <nats/nats.h>

#include <gtest/gtest.h>

namespace tarn::test {
namespace {

// Texts outside the 8-bit code page: Greek, CJK, a character beyond the BMP, and the code
// page's own specials.
const std::u16string kWideText = u"\u0393\u03b5\u03b9\u03ac \u65e5\u672c \U0001F600 \u20ac\u00e9:";

// Members are built in the order declared, so the server must stand first: both nodes connect to
// its url() while they are constructed. They go in reverse order, so each Node destroys its
// manager while the server still runs.
class TwoManagers : public ::testing::Test {
protected:
    NatsServer server;
    Node alpha{u"alpha", {server.url()}};
    Node beta{u"beta", {server.url()}};
};

TEST_F(TwoManagers, AnEnvelopeArrivesByNameAndItsReplayComesBack) {
    // Recorder stores an arrival before it calls onArrival, so by the time alpha has the reply,
    // beta's entry is already there and needs no wait of its own.
    beta.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& Env) {
        Env->Replay(u"re: " + Env->Message());
    };
    EXPECT_EQ(alpha.manager->State(), NatsConnectionState::Connected);
    ASSERT_TRUE(alpha.send(u"beta", kWideText));
    ASSERT_TRUE(waitFor([&] { return !alpha.receiver->arrivals.empty(); }));

    ASSERT_EQ(beta.receiver->arrivals.size(), 1u);
    EXPECT_EQ(beta.receiver->arrivals[0].message, kWideText);
    // Node::send names its own receiver as the sender of the envelope, hence "rec"; which manager
    // it came from is told only by the trace route.
    EXPECT_EQ(beta.receiver->arrivals[0].sender, u"rec");
    EXPECT_EQ(beta.receiver->arrivals[0].from, u"alpha");
    EXPECT_EQ(alpha.receiver->arrivals[0].message, u"re: " + kWideText);
    EXPECT_EQ(alpha.receiver->arrivals[0].from, u"beta");
}

TEST_F(TwoManagers, TextsOutsideTheCodePageSurviveInEveryPiece) {
    // Each piece is found by its length in UTF-16 units: the sender and the receiver, ahead of
    // the message, hold characters of two, three and four bytes; the message has them after a
    // run of ASCII longer than the eight bytes looked at together.
    const std::u16string wideId = u"\u00e9\u65e5\U0001F600";
    const std::u16string message = u"ASCII at first, " + kWideText;
    // wideId is 4 UTF-16 units long (1 + 1 + 2 for the surrogate pair) but 9 bytes in UTF-8 (2 + 3
    // + 4). A reader that took the announced length for bytes would cut sender, receiver and
    // message in the wrong places.
    const auto wideSender = std::make_shared<Recorder>(wideId);
    const auto wideReceiver = std::make_shared<Recorder>(wideId);
    beta.dispatcher->Register(wideReceiver);
    ASSERT_TRUE(alpha.manager->Send(TarnUtilities::CreateStrEnvelope(wideSender, wideId, message),
                                    u"beta"));
    ASSERT_TRUE(waitFor([&] { return !wideReceiver->arrivals.empty(); }));
    EXPECT_EQ(wideReceiver->arrivals[0].sender, wideId);
    EXPECT_EQ(wideReceiver->arrivals[0].message, message);

    // An unpaired surrogate has no UTF-8: it arrives as U+FFFD, in a piece of the same length.
    ASSERT_TRUE(alpha.send(u"beta", std::u16string{u'a', char16_t{0xD800}, u'b'}));
    ASSERT_TRUE(waitFor([&] { return !beta.receiver->arrivals.empty(); }));
    // U+FFFD takes one unit, just as the lone surrogate did, so the announced length of 3 still
    // fits and the payload is not dropped as malformed.
    EXPECT_EQ(beta.receiver->arrivals[0].message, u"a\uFFFDb");
    EXPECT_EQ(beta.manager->DroppedPayloads(), 0u);
}

// A stranger publishes an envelope whose reply subject names a manager other than its sender,
// to receivers that answer whatever arrives: the first answer is sent, an answer to it is not.
TEST_F(TwoManagers, AnAnswerIsNotAnsweredSoOneEnvelopeStartsNoEndlessExchange) {
    std::vector<bool> alphaAnswered;
    std::vector<bool> betaAnswered;
    alpha.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>& Env) {
        alphaAnswered.push_back(Env->Replay(u"echo"));
    };
    beta.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>& Env) {
        betaAnswered.push_back(Env->Replay(u"echo"));
    };
    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, server.url().c_str()), NATS_OK);
    const std::string envelope = "3:3:5:recrechello";
    const auto publish = [&](const char* reply) {
        ASSERT_EQ(natsConnection_PublishRequest(raw, "tarn.alpha", reply, envelope.data(),
                                                static_cast<int>(envelope.size())),
                  NATS_OK);
        ASSERT_EQ(natsConnection_Flush(raw), NATS_OK);
    };

    publish("tarn.beta");
    ASSERT_TRUE(waitFor([&] { return !betaAnswered.empty() || alphaAnswered.size() > 1; }));
    EXPECT_EQ(alphaAnswered, std::vector<bool>{true});
    EXPECT_EQ(betaAnswered, std::vector<bool>{false});
    EXPECT_NE(beta.manager->LastError().find(u"An answer is not answered"), std::u16string::npos);
    ASSERT_TRUE(beta.manager->Flush(kPatience));
    ASSERT_TRUE(alpha.manager->Flush(kPatience));
    runReadyTurns();
    EXPECT_EQ(alpha.receiver->arrivals.size(), 1u);

    // Naming the receiving manager itself makes its answer a local delivery, which is an answer
    // as well: it ends there rather than in a recursion without end.
    publish("tarn.alpha");
    ASSERT_TRUE(waitFor([&] { return alphaAnswered.size() >= 3; }));
    // The inner answer's refusal is recorded before the outer answer's success.
    EXPECT_EQ(alphaAnswered, (std::vector<bool>{true, false, true}));
    natsConnection_Destroy(raw);
}

TEST_F(TwoManagers, TheOwnAndTheEmptyAddressDeliverLocally) {
    ASSERT_TRUE(alpha.send(u"alpha", u"own"));
    ASSERT_TRUE(alpha.send(u"", u"empty"));
    // There is no wait before this check: a local delivery has to be finished when send returns.
    // An empty address still leaves the manager's own name in the trace route.
    ASSERT_EQ(alpha.receiver->arrivals.size(), 2u);
    EXPECT_EQ(alpha.receiver->arrivals[1].from, u"alpha");
}

TEST_F(TwoManagers, TheGenericStubCallsTheGenericSkeleton) {
    auto servant = std::make_shared<Calculator>();
    auto skeleton = std::make_shared<CDynamicSkeleton>();
    skeleton->setSkeletonID(u"skel");
    skeleton->setServant(servant);
    beta.dispatcher->Register(skeleton);
    auto stub = std::make_shared<CDynamicStub>();
    stub->setStubID(u"stub");
    stub->setRemoteSkeletonID(u"skel");
    stub->setRemoteMsgManagerAddress(u"beta");
    stub->setTimeOutMilliSeconds(static_cast<int32_t>(kPatience.count()));
    stub->setDispatcher(alpha.dispatcher);
    // The result travels back as an envelope addressed to the stub's identifier, so the stub must
    // be registered with alpha's dispatcher, or the call would run into its timeout.
    alpha.dispatcher->Register(stub);

    EXPECT_EQ(stub->CallRemoteFunction(u"GetSum", true, {45, 15}), Variant::int32(60));
    // The arguments hold a colon, a line break and characters outside the code page, so separators
    // and encoding inside a call are tested along with the concatenation.
    EXPECT_EQ(stub->CallRemoteFunction(u"Concatena", true, {kWideText, u"\r\n", u"x"}),
              Variant::string(kWideText + u"\r\nx"));
    const auto error = raised([&] { stub->CallRemoteFunction(u"Divide", true, {1, 0}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Number(), TarnErrorNumberBase + RemoteException);
    // The third call is the failed division: it did reach the servant, and the error raised there
    // came back to the caller as RemoteException.
    EXPECT_EQ(servant->calls, 3);
}

// Whoever may subscribe to the callee's subject sees its calls and can answer one first, from a
// name of its own: that answer is dropped and counted, and the callee's, coming later, counts.
TEST_F(TwoManagers, AnAnswerFromANameTheCallDidNotGoToIsDroppedAndTheCalleesCounts) {
    std::shared_ptr<CEnvelope> held; // beta's copy of the call, answered once the forgery came
    const auto holder = std::make_shared<Recorder>(u"skel");
    holder->onArrival = [&](const std::shared_ptr<CEnvelope>& Env) { held = Env; };
    beta.dispatcher->Register(holder);
    Node forger(u"forger", {server.url()});
    natsConnection* spy = nullptr;
    natsSubscription* spied = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&spy, server.url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_SubscribeSync(&spied, spy, "tarn.beta"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(spy), NATS_OK);

    auto stub = std::make_shared<CDynamicStub>();
    stub->setStubID(u"stub");
    stub->setRemoteSkeletonID(u"skel");
    stub->setRemoteMsgManagerAddress(u"beta");
    stub->setTimeOutMilliSeconds(static_cast<int32_t>(kPatience.count()));
    stub->setDispatcher(alpha.dispatcher);
    alpha.dispatcher->Register(stub);
    std::optional<CallResult> outcome;
    stub->CallRemoteFunctionAsync(u"GetSum", {45, 15},
                                  [&](const CallResult& result) { outcome = result; });

    natsMsg* seen = nullptr;
    ASSERT_TRUE(waitFor([&] { return natsSubscription_NextMsg(&seen, spied, 0) == NATS_OK; }));
    CEnvelope call;
    ASSERT_TRUE(call.fromString(
        fromUtf8(std::string_view(natsMsg_GetData(seen), natsMsg_GetDataLength(seen)))));
    natsMsg_Destroy(seen);
    natsSubscription_Destroy(spied);
    natsConnection_Destroy(spy);
    CProcedure procedure;
    ASSERT_TRUE(procedure.fromEnvelope(call));
    const auto forged =
        procedure.getResponseMessage(true, TarnUtilities::CreateCValue(Variant::int32(666)));
    ASSERT_TRUE(forger.send(u"alpha", forged->toMsgEnvelope(), u"stub"));
    ASSERT_TRUE(waitFor([&] { return stub->DroppedResultCount() == 1 || outcome; }));
    EXPECT_FALSE(outcome);

    ASSERT_TRUE(waitFor([&] { return held != nullptr; }));
    auto skeleton = std::make_shared<CDynamicSkeleton>();
    skeleton->setSkeletonID(u"skel");
    skeleton->setServant(std::make_shared<Calculator>());
    skeleton->msgArrived(held);
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->value(), Variant::int32(60));
    EXPECT_EQ(stub->DroppedResultCount(), 1u);
}

TEST_F(TwoManagers, TheSampleStubCallsTheSampleSkeleton) {
    auto skeleton = std::make_shared<workbench::ClsTestProcedures_Sckeleton>();
    // Unlike the generic pair, neither side is given an identifier here; stub and skeleton have to
    // find each other by their defaults.
    skeleton->setClasseReale(std::make_shared<workbench::ClsTestProcedures>());
    beta.dispatcher->Register(skeleton);
    auto stub = std::make_shared<workbench::ClsTestProcedures_Stub>();
    stub->setDispatcher(alpha.dispatcher);
    stub->setMsgManagerAddress(u"beta");
    stub->setWaitTime(kPatience);
    alpha.dispatcher->Register(stub);

    EXPECT_EQ(stub->GetSum(45, 15), 60);
    EXPECT_EQ(stub->ComputeDiff(45, 15), 30);
    EXPECT_EQ(stub->Concatena(kWideText, u"-", kWideText), kWideText + u"-" + kWideText);
}

TEST_F(TwoManagers, ANameWithoutSubscriberTakesTheEnvelopeAndLaterOnesStillArrive) {
    // A true result means only that the envelope was handed over for sending. NATS discards a
    // message without subscribers and does not tell this sender.
    EXPECT_TRUE(alpha.send(u"nobody.here", u"lost"));
    ASSERT_TRUE(alpha.send(u"beta", u"found"));
    ASSERT_TRUE(waitFor([&] { return !beta.receiver->arrivals.empty(); }));
    EXPECT_EQ(beta.receiver->arrivals[0].message, u"found");
}

TEST_F(TwoManagers, InvalidNamesAreRefusedWithTheLibraryError) {
    for (const std::u16string& name :
         std::vector<std::u16string>{u"a b", u"a..b", u".a", u"a.", u"a*", u"a.>", u"\u00e9t\u00e9",
                                     u"tab\t", std::u16string(201, u'x')}) {
        EXPECT_FALSE(CNatsManager::IsValidName(name)) << toUtf8(name);
        const auto error = raised([&] { alpha.send(name, u"x"); });
        ASSERT_TRUE(error) << toUtf8(name);
        EXPECT_EQ(error->Number(), TarnErrorNumberBase + UnKnownTarnException);
        EXPECT_NE(error->Description().find(u"is no valid name"), std::u16string::npos);
    }
    const std::u16string longest(200, u'x');
    for (const std::u16string& name : std::vector<std::u16string>{
             u"billing", u"console.7", u"A-b_c.0", longest, CNatsManager::UniqueName(longest)})
        EXPECT_TRUE(CNatsManager::IsValidName(name)) << toUtf8(name);
    EXPECT_FALSE(CNatsManager::IsValidName(longest + u".x" + longest.substr(0, 31)));
    // The longest pool name can be served: its member's private name is longer.
    Node member(CNatsManager::UniqueName(longest), {server.url()});
    EXPECT_NO_THROW(member.manager->JoinPool(longest));
    CNatsManager unconnected;
    EXPECT_ANY_THROW(unconnected.setName(u"a b"));
    EXPECT_ANY_THROW(unconnected.setSubjectPrefix(u"tarn"));
    EXPECT_NO_THROW(unconnected.setSubjectPrefix(u""));
    EXPECT_NO_THROW(unconnected.setSubjectPrefix(u"app.v2."));
    EXPECT_ANY_THROW(alpha.manager->setName(u"other")); // connected already
}

TEST_F(TwoManagers, AnEnvelopeLargerThanTheServerTakesIsRefusedBeforeItLeaves) {
    const int64_t limit = alpha.manager->MaxPayload();
    ASSERT_GT(limit, 0);
    // The text alone fills the limit exactly; the lengths and identifiers ahead of it push the
    // payload over. With a limit of 1048576, "3:3:1048576:recrec" adds 18 bytes. This refusal is a
    // false result with LastError set, whereas an invalid name raises an error.
    EXPECT_FALSE(alpha.send(u"beta", std::u16string(static_cast<size_t>(limit), u'x')));
    EXPECT_NE(alpha.manager->LastError().find(u"that the server accepts"), std::u16string::npos)
        << toUtf8(alpha.manager->LastError());
    // A server closes the connection of a client that exceeds its limit, so this delivery and the
    // Connected state show that the large payload was never sent.
    ASSERT_TRUE(alpha.send(u"beta", u"small"));
    ASSERT_TRUE(waitFor([&] { return !beta.receiver->arrivals.empty(); }));
    EXPECT_EQ(beta.receiver->arrivals[0].message, u"small");
    EXPECT_EQ(alpha.manager->State(), NatsConnectionState::Connected);
}

TEST_F(TwoManagers, ConnectFailsWithAClearTextWhenNoServerAnswers) {
    // Starting a server and stopping it yields a port on which nothing listens any more, without
    // guessing a number. The fixture's own server is not involved.
    NatsServer gone;
    const std::string url = gone.url();
    gone.stop();
    Node lonely(u"lonely");
    const auto error = raised([&] { lonely.manager->Connect(optionsFor({url})); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->Description().find(u"No NATS server accepted the connection (" +
                                        fromUtf8(url) + u")"),
              std::u16string::npos)
        << toUtf8(error->Description());
    EXPECT_EQ(lonely.manager->State(), NatsConnectionState::NotConnected);
    // Without a connection, sending to another manager's name returns false and does not throw.
    EXPECT_FALSE(lonely.send(u"beta", u"x"));
}

// Another program publishes on a Tarn subject: what is no whole envelope from a Tarn manager is
// dropped and counted, and the envelope after it is delivered as usual.
TEST_F(TwoManagers, PayloadsThatAreNoEnvelopeAreDroppedAndCounted) {
    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, server.url().c_str()), NATS_OK);
    const struct {
        const char* reply;
        std::string payload;
    } cases[] = {
        {"tarn.alpha", "not an envelope"},
        {"tarn.alpha", "3:3:5:recrechel"},    // cut short
        {"tarn.alpha", "3:3:5:recrechelloo"}, // longer than announced
        {"tarn.alpha", "-3:3:5:recrechello"},
        {"tarn.alpha", "2:3:5:\xc3\xa9rechello"},         // lengths in bytes, not in units
        {"tarn.alpha", "1:4:5:\xf0\x9f\x98\x80rechello"}, // a character split between pieces
        {"tarn.alpha", "3:3:5:recrec\x80"
                       "ello"},                                 // no UTF-8
        {"tarn.alpha", "3:3:1:recrec\xe0\x80\xaf"},             // an overlong form
        {"tarn.alpha", "3:3:1:recrec\xc0\xaf"},                 // an overlong form of two bytes
        {"tarn.alpha", "3:3:1:recrec\xed\xa0\x80"},             // an encoded surrogate
        {"tarn.alpha", "3:3:2:recrec\xed\xa0\xbd\xed\xb8\x80"}, // a CESU-8 pair
        {"tarn.alpha", "3:3:2:recrec\xf4\x90\x80\x80"},         // beyond U+10FFFF
        {nullptr, "3:3:5:recrechello"},                         // no sender to answer
        {"other.alpha", "3:3:5:recrechello"},                   // a sender outside Tarn
        {"tarn.\xc3\xa9t\xc3\xa9", "3:3:5:recrechello"},        // no name of Tarn's
    };
    for (const auto& row : cases) {
        const int length = static_cast<int>(row.payload.size());
        ASSERT_EQ(row.reply == nullptr
                      ? natsConnection_Publish(raw, "tarn.beta", row.payload.data(), length)
                      : natsConnection_PublishRequest(raw, "tarn.beta", row.reply,
                                                      row.payload.data(), length),
                  NATS_OK)
            << row.payload;
    }
    const std::string whole = "3:3:5:recrechello";
    ASSERT_EQ(natsConnection_PublishRequest(raw, "tarn.beta", "tarn.alpha", whole.data(),
                                            static_cast<int>(whole.size())),
              NATS_OK);
    ASSERT_EQ(natsConnection_Flush(raw), NATS_OK);
    natsConnection_Destroy(raw);

    ASSERT_TRUE(waitFor([&] { return !beta.receiver->arrivals.empty(); }));
    EXPECT_EQ(beta.manager->DroppedPayloads(), std::size(cases));
    ASSERT_EQ(beta.receiver->arrivals.size(), 1u);
    EXPECT_EQ(beta.receiver->arrivals[0].message, u"hello");
    EXPECT_EQ(beta.receiver->arrivals[0].from, u"alpha");
}

TEST_F(TwoManagers, AReceiverMayDestroyItsManagerInsideADelivery) {
    // Destroy runs here while the manager is still in the middle of delivering to this receiver,
    // and the fixture calls it once more at the end, so it must bear both.
    beta.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>&) { beta.manager->Destroy(); };
    ASSERT_TRUE(alpha.send(u"beta", u"first"));
    ASSERT_TRUE(alpha.send(u"beta", u"second"));
    ASSERT_TRUE(waitFor([&] { return !beta.receiver->arrivals.empty(); }));
    // The second envelope may already have reached beta's client; these extra turns give it the
    // chance to be delivered wrongly before the count is checked.
    runReadyTurns();
    EXPECT_EQ(beta.receiver->arrivals.size(), 1u);
    EXPECT_EQ(beta.manager->getAddress(), u"");
    EXPECT_EQ(beta.manager->State(), NatsConnectionState::NotConnected);
}

} // namespace
} // namespace tarn::test
