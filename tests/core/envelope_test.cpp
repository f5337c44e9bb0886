// The envelope wire string, reading it back (every rule and consequence, and malformed texts
// that must neither throw nor read outside the text), placeholders, Replay, and the reuse of the
// room of a message that goes.

#include "core/empty_sender.h"
#include "core/text_pool.h"
#include "exact_text.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn {
namespace {

// One getObjectID overrides the function of both bases, so the same type can stand at either end
// of an envelope.
struct Named : ISender, IReceiver {
    explicit Named(std::u16string id) : id(std::move(id)) {}
    std::u16string getObjectID() const override { return id; }
    void msgArrived(const std::shared_ptr<CEnvelope>&) override {}
    std::u16string id;
};

std::shared_ptr<CEnvelope> envelopeOf(const std::u16string& sender, const std::u16string& receiver,
                                      const std::u16string& message) {
    return TarnUtilities::CreateEnvelope(std::make_shared<Named>(sender),
                                         std::make_shared<Named>(receiver), message);
}

uint32_t numberOf(const Error& error) {
    return static_cast<uint32_t>(error.Number());
}

// Lengths count UTF-16 units, neither characters nor bytes: the emoji is a surrogate pair and
// announces 2, the accented letter 1. Colons and line breaks inside a piece stand as they are,
// with no escaping, because the lengths alone tell where each piece ends.
TEST(EnvelopeToString, WritesThreeLengthsThenThePieces) {
    const struct {
        std::u16string sender, receiver, message, wire;
    } cases[] = {
        {u"A:1", u"Skel", u"x:y", u"3:4:3:A:1Skelx:y"},
        {u"", u"", u"", u"0:0:0:"},
        {u"VbFlotilla", u"VbWrapper", u"HELLO", u"10:9:5:VbFlotillaVbWrapperHELLO"},
        {u"", u"R", std::u16string(12, u':'), u"0:1:12:R::::::::::::"},
        {u"\u00e9", u"", u"\U0001F600", u"1:0:2:\u00e9\U0001F600"},
        {u"s", u"r", u"line\r\nend", u"1:1:9:srline\r\nend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.wire));
        EXPECT_EQ(envelopeOf(c.sender, c.receiver, c.message)->toString(), c.wire);
    }
}

// Each missing end has its own code, so the number is compared too. An envelope with a null end
// can be made; it raises only when it has to be written as text.
TEST(EnvelopeToString, RaisesWithoutSenderOrReceiver) {
    const auto noSender = TarnUtilities::CreateStrEnvelope(nullptr, u"R", u"m");
    try {
        (void)noSender->toString();
        ADD_FAILURE() << "toString without a sender gave a text";
    } catch (const Error& error) {
        EXPECT_EQ(numberOf(error), 0x80040000u + UnKnownTarnException);
    }
    const auto noReceiver =
        TarnUtilities::CreateEnvelope(std::make_shared<Named>(u"S"), nullptr, u"m");
    try {
        (void)noReceiver->toString();
        ADD_FAILURE() << "toString without a receiver gave a text";
    } catch (const Error& error) {
        EXPECT_EQ(numberOf(error), 0x80040000u + ReceiverNotFoundException);
    }
}

struct ReadCase {
    std::u16string wire;
    std::u16string sender, receiver, message;
};

// Pieces are cut off in order, each limited to what the text still holds. In 2:2:100:abcdxy the
// sender takes ab, the receiver cd, and the message the remaining xy, though 100 units were
// announced. Three lengths of 2147483647 overflow a signed 32-bit sum, so each must be limited
// first or added in a wider type.
TEST(EnvelopeFromString, ReadsByTheLengthsAndCutsAtTheEnd) {
    const ReadCase cases[] = {
        {u"3:4:3:A:1Skelx:y", u"A:1", u"Skel", u"x:y"},
        {u"3:4:3:A:1Skelx:y\r\n", u"A:1", u"Skel", u"x:y"}, // what follows is ignored
        {u"3:4:3:A:1Skelx:yMORE", u"A:1", u"Skel", u"x:y"},
        {u"0:0:0:", u"", u"", u""},
        {u"0:0:0", u"", u"", u""},        // no third colon, zero lengths
        {u"1:1:1", u"", u"", u""},        // no third colon, past the text
        {u"9:9:9:abc", u"abc", u"", u""}, // shorter than announced
        {u"2:2:100:abcdxy", u"ab", u"cd", u"xy"},
        {u"2147483647:2147483647:2147483647:abc", u"abc", u"", u""},
        {u"0:0:5::::::", u"", u"", u":::::"},
        {u" 1 :0: 2:xyz", u"x", u"", u"yz"}, // blanks count in the header length
        {u"007:0:0:abcdefgh", u"abcdefg", u"", u""},
        {u"1:0:2:\u00e9\U0001F600", u"\u00e9", u"", u"\U0001F600"},
        {u"0:0:1:\U0001F600", u"", u"", std::u16string(1, u'\xD83D')}, // cut inside a pair
    };
    // The header is as long as its three number texts plus three colons. For " 1 :0: 2:xyz" that
    // is 3 + 1 + 2 + 3 = 9 units, so x is the sender and yz the message. For 1:1:1 the sum is 6 in
    // a text of 5, which leaves nothing for the pieces.
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.wire));
        const test::ExactText wire(c.wire);
        CEnvelope envelope;
        ASSERT_TRUE(envelope.fromString(wire.view()));
        EXPECT_EQ(envelope.Sender()->getObjectID(), c.sender);
        EXPECT_EQ(envelope.Receiver()->getObjectID(), c.receiver);
        EXPECT_EQ(envelope.Message(), c.message);
        EXPECT_EQ(envelope.TraceRoute(), nullptr);
    }
}

TEST(EnvelopeFromString, RefusesMalformedHeadersAndKeepsItsContents) {
    // A header is refused for too few colons, an empty field, or a field with more than digits and
    // outer blanks. 2147483648 is one above the largest length accepted; 4294967296 and
    // 18446744073709551617 would pass as 0 and 1 if the conversion wrapped at 32 or 64 bits. In
    // 0:0:0abc the third field has no colon behind it, so it takes in the letters.
    const std::u16string cases[] = {
        u"",
        u"5:3",
        u"3:4",
        u"a:1:1:xy",
        u"1:a:1:xy",
        u"1:1:a:xy",
        u":0:0:",
        u"0::0:",
        u"0:0::",
        u"-1:0:0:",
        u"0:-5:0:abc",
        u"+1:0:0:x",
        u"1.0:0:0:x",
        u"1e1:0:0:x",
        u"1 2:0:0:x",
        u"2147483648:0:0:x",
        u"0:4294967296:0:x",
        u"0:0:18446744073709551617:x",
        u"0:0:99999999999999999999999999999:x",
        u"0:0:0abc",
        u"abc",
        u":::",
    };
    for (const auto& wire : cases) {
        SCOPED_TRACE(toUtf8(wire));
        const auto sender = std::make_shared<Named>(u"S");
        const auto receiver = std::make_shared<Named>(u"R");
        const auto route = std::make_shared<CEnvelopeTrace>();
        CEnvelope envelope;
        // All four fields are filled beforehand, so a reading that stored anything before it
        // failed would show. Sender, receiver and route are compared as pointers, which proves
        // that the same objects stay, not replacements with equal contents.
        envelope.setSender(sender);
        envelope.setReceiver(receiver);
        envelope.setMessage(u"kept");
        envelope.setTraceRoute(route);

        const test::ExactText text(wire);
        EXPECT_FALSE(envelope.fromString(text.view()));
        EXPECT_EQ(envelope.Sender(), sender);
        EXPECT_EQ(envelope.Receiver(), receiver);
        EXPECT_EQ(envelope.Message(), u"kept");
        EXPECT_EQ(envelope.TraceRoute(), route);
    }
}

TEST(EnvelopeFromString, RoundTripGivesPlaceholdersAndKeepsTheTraceRoute) {
    const auto original = envelopeOf(u"A:1", u"Skel", u"x:y\r\n\u00e9\U0001F600");
    const auto route = std::make_shared<CEnvelopeTrace>();
    CEnvelope copy;
    copy.setTraceRoute(route);
    ASSERT_TRUE(copy.fromString(original->toString()));
    EXPECT_EQ(copy.Sender()->getObjectID(), u"A:1");
    EXPECT_EQ(copy.Receiver()->getObjectID(), u"Skel");
    EXPECT_EQ(copy.Message(), original->Message());
    // The route is no part of the wire text, so reading leaves the one the envelope already had.
    EXPECT_EQ(copy.TraceRoute(), route);
    EXPECT_EQ(copy.toString(), original->toString());

    // The text carries identifiers only, so reading cannot bring back the live objects. Both ends
    // become the one placeholder type, which can stand as sender or receiver.
    ASSERT_NE(std::dynamic_pointer_cast<CEmptySender>(copy.Sender()), nullptr);
    const auto placeholder = std::dynamic_pointer_cast<CEmptySender>(copy.Receiver());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->ObjectID(), u"Skel");
    placeholder->msgArrived(original); // takes nothing
    EXPECT_EQ(original->Message(), u"x:y\r\n\u00e9\U0001F600");
}

// The text may be a view of the envelope's own message, which the reading replaces.
TEST(EnvelopeFromString, ReadsAViewOfItsOwnMessage) {
    // `from` is where the view starts within the message. In the second case it skips the nine
    // units of "envelope ", so the text to keep, wxyz, sits in the middle of the string it is to
    // replace.
    const struct {
        std::u16string message;
        size_t from;
        std::u16string sender, receiver, read;
    } cases[] = {
        {u"1:1:10:SR0123456789", 0, u"S", u"R", u"0123456789"},
        {u"envelope 2:3:4:ABCDEwxyz and more", 9, u"AB", u"CDE", u"wxyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.message));
        CEnvelope envelope;
        envelope.setMessage(c.message);
        // The view is good only until the stored message changes, so fromString has to take the
        // identifiers and the new message out of it before it overwrites the old one.
        ASSERT_TRUE(envelope.fromString(std::u16string_view(envelope.Message()).substr(c.from)));
        EXPECT_EQ(envelope.Sender()->getObjectID(), c.sender);
        EXPECT_EQ(envelope.Receiver()->getObjectID(), c.receiver);
        EXPECT_EQ(envelope.Message(), c.read);
    }
}

TEST(Envelope, SetReceiverByObjectIDReplacesTheReceiver) {
    const auto receiver = std::make_shared<Named>(u"R");
    CEnvelope envelope;
    envelope.setReceiver(receiver);
    envelope.SetReceiverByObjectID(u"");
    ASSERT_NE(envelope.Receiver(), nullptr);
    EXPECT_NE(envelope.Receiver(), receiver);
    EXPECT_EQ(envelope.Receiver()->getObjectID(), u"");
    // Only the test's own pointer is left, so the envelope has let go of the old receiver.
    EXPECT_EQ(receiver.use_count(), 1);
}

// Whoever already holds the route sees later stamps, because the second one writes B into the same
// object instead of making a new one.
TEST(Envelope, StampedTraceRouteIsCreatedOnceAndThenKept) {
    CEnvelope envelope;
    envelope.stampedTraceRoute().setRemoteMsgManagerAddress(u"A");
    const auto route = envelope.TraceRoute();
    ASSERT_NE(route, nullptr);
    envelope.stampedTraceRoute().setRemoteMsgManagerAddress(u"B");
    EXPECT_EQ(envelope.TraceRoute(), route);
    EXPECT_EQ(route->RemoteMsgManagerAddress(), u"B");
}

// A manager that records what it is asked to send.
struct RecordingManager : IMsgManager {
    std::shared_ptr<IDispatcher> Dispatcher() const override { return nullptr; }
    void setDispatcher(const std::shared_ptr<IDispatcher>&) override {}
    std::u16string getAddress() const override { return u"recorder"; }
    bool Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) override {
        sent.push_back(Env);
        addresses.push_back(MngAddress);
        // Noted at the moment of sending, because `sent` shares the envelope and would also show a
        // route added later.
        routeWhenSent = Env->TraceRoute();
        return answer;
    }
    std::vector<std::shared_ptr<CEnvelope>> sent;
    std::vector<std::u16string> addresses;
    std::shared_ptr<CEnvelopeTrace> routeWhenSent;
    bool answer = true;
};

// Gives a request the two things Replay needs from its route: the local manager that sends the
// answer and the remote address it goes to.
std::shared_ptr<CEnvelope> deliveredThrough(const std::shared_ptr<IMsgManager>& manager) {
    auto envelope = envelopeOf(u"S", u"R", u"request");
    envelope->stampedTraceRoute().setLocalMsgManager(manager);
    envelope->stampedTraceRoute().setRemoteMsgManagerAddress(u"LocalManager|origin");
    return envelope;
}

// The reply is a new envelope with the ends swapped: the request went from S to R, so the answer
// goes from R to S. It leaves without a route of its own, while its address comes from the
// request's route.
TEST(EnvelopeReplay, AnswersTheSenderThroughTheDeliveringManager) {
    const auto manager = std::make_shared<RecordingManager>();
    const auto request = deliveredThrough(manager);
    EXPECT_TRUE(request->Replay(u"x"));
    ASSERT_EQ(manager->sent.size(), 1u);
    const auto& reply = manager->sent[0];
    EXPECT_NE(reply, request);
    EXPECT_EQ(reply->Sender()->getObjectID(), u"R");
    EXPECT_EQ(reply->Receiver()->getObjectID(), u"S");
    EXPECT_EQ(reply->Message(), u"x");
    EXPECT_EQ(manager->routeWhenSent, nullptr);
    EXPECT_EQ(manager->addresses[0], u"LocalManager|origin");

    manager->answer = false;
    EXPECT_FALSE(request->Replay(u"y"));
}

TEST(EnvelopeReplay, KeepsAGivenSenderObject) {
    const auto manager = std::make_shared<RecordingManager>();
    const auto request = deliveredThrough(manager);
    const auto me = std::make_shared<Named>(u"Me");
    EXPECT_TRUE(request->Replay(u"x", me));
    ASSERT_EQ(manager->sent.size(), 1u);
    EXPECT_EQ(manager->sent[0]->Sender(), me);
    EXPECT_EQ(manager->sent[0]->Receiver()->getObjectID(), u"S");
}

// The request's sender becomes the receiver of the answer, so without it there is no one to
// address. The empty list shows that this is found before the manager is called.
TEST(EnvelopeReplay, RaisesWithoutASenderToAnswerAndSendsNothing) {
    const auto manager = std::make_shared<RecordingManager>();
    const auto request = deliveredThrough(manager);
    request->setSender(nullptr);
    EXPECT_THROW(request->Replay(u"x"), Error);
    EXPECT_TRUE(manager->sent.empty());
}

// No route at all, and a route with an address but no manager, count as the same fault. Both raise
// 0x80040000 + 10703 = 0x800429CF, as 10703 is 0x29CF.
TEST(EnvelopeReplay, RaisesWithoutATraceRouteOrItsManager) {
    const auto noRoute = envelopeOf(u"S", u"R", u"m");
    const auto noManager = envelopeOf(u"S", u"R", u"m");
    noManager->stampedTraceRoute().setRemoteMsgManagerAddress(u"somewhere");
    for (const auto& envelope : {noRoute, noManager}) {
        try {
            envelope->Replay(u"x");
            ADD_FAILURE() << "Replay went ahead";
        } catch (const Error& error) {
            EXPECT_EQ(numberOf(error), 0x800429CFu);
            EXPECT_EQ(error.Description(), u"TraceRoute data are not available or are incomplete!");
        }
    }
}

// The capacity of a dropped message comes back empty, so that a body written into it holds
// nothing of the old one; a large message is not held on to.
TEST(EnvelopeMessageCapacity, ComesBackEmptyToTheNextTextAndOnlyWhenModest) {
    const auto keptCapacity = [](size_t units) {
        for (int i = 0; i < 64; ++i)
            pool::SpareText::take().release(); // the spares left by others go first
        TarnUtilities::CreateStrEnvelope(nullptr, u"R", std::u16string(units, u'x'));
        const std::u16string text = pool::SpareText::take().release();
        EXPECT_TRUE(text.empty());
        return text.capacity();
    };
    EXPECT_GE(keptCapacity(100), 100u);
    EXPECT_LT(keptCapacity(100'000), 100'000u);
}

} // namespace
} // namespace tarn
