// In-process routing: the dispatcher's first-match delivery and the local manager's routing to
// itself and to its peers, with the trace routes they stamp, nested sends, and receivers or
// applications that change the arrangement from inside a delivery.

#include "tarn/dispatcher.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/local_manager.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn {
namespace {

// A receiver that records what reaches it and may act inside msgArrived.
struct Recorder : IReceiver, ISender, std::enable_shared_from_this<Recorder> {
    explicit Recorder(std::u16string id) : id(std::move(id)) {}
    std::u16string getObjectID() const override { return id; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override {
        // Recorded before onArrival runs, so a handler that throws still leaves its delivery on
        // record. The text is kept separately because Node's destructor empties received but not
        // messages.
        received.push_back(Env);
        messages.push_back(Env->Message());
        if (onArrival)
            onArrival(Env);
    }
    std::u16string id;
    std::vector<std::shared_ptr<CEnvelope>> received;
    std::vector<std::u16string> messages;
    // Empty unless a test sets it. A handler must not capture a shared pointer to its own
    // recorder, which would then keep itself alive.
    std::function<void(const std::shared_ptr<CEnvelope>&)> onArrival;
};

// One manager with its dispatcher, wired both ways as an application does it.
struct Node {
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<CSinchronusAndSequentialDispatcher>();
    std::shared_ptr<CLocalManager> manager = std::make_shared<CLocalManager>();
    // Weak, so that the Node does not prolong a receiver's life; some tests check that a receiver
    // is gone once the dispatcher has let go of it.
    std::vector<std::weak_ptr<Recorder>> recorders;

    Node() {
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
    }
    // A kept envelope's trace route holds the manager that delivered it, which owns the
    // dispatcher that owns the recorder: the recorders let go of their envelopes here.
    ~Node() {
        for (const auto& recorder : recorders) {
            if (const auto alive = recorder.lock())
                alive->received.clear();
        }
    }
    // Once the caller drops the returned pointer, the registration is what keeps the recorder
    // alive. A recorder made elsewhere has to be added to recorders by hand, or its envelopes are
    // not released at the end.
    std::shared_ptr<Recorder> receiver(const std::u16string& id) {
        auto recorder = std::make_shared<Recorder>(id);
        dispatcher->Register(recorder);
        recorders.push_back(recorder);
        return recorder;
    }
    // Hands an envelope straight to the dispatcher's delivery step. Send, in contrast, goes
    // through the manager, which adds its own entries to the trace route.
    IDispatcher& asDispatcher() { return *dispatcher; }
};

// The sender "S" is registered nowhere, so these envelopes suit deliveries only; tests of replies
// build theirs with a real sender.
std::shared_ptr<CEnvelope> to(const std::u16string& receiver,
                              const std::u16string& message = u"m") {
    return TarnUtilities::CreateStrEnvelope(std::make_shared<Recorder>(u"S"), receiver, message);
}

TEST(Dispatcher, TheFirstRegisteredReceiverWithTheIdentifierTakesTheEnvelope) {
    Node node;
    const auto first = node.receiver(u"A");
    const auto second = node.receiver(u"A");
    EXPECT_TRUE(node.asDispatcher().msgArrived(to(u"A", u"1")));
    EXPECT_EQ(first->messages, std::vector<std::u16string>{u"1"});
    EXPECT_TRUE(second->messages.empty());

    // With the first one gone, the next in order of registration takes over: "1" went to first and
    // "2" goes to second.
    EXPECT_TRUE(node.dispatcher->UnRegister(first));
    EXPECT_TRUE(node.asDispatcher().msgArrived(to(u"A", u"2")));
    EXPECT_EQ(second->messages, std::vector<std::u16string>{u"2"});
}

TEST(Dispatcher, IdentifiersAreComparedExactlyAndAskedAfresh) {
    Node node;
    const auto receiver = node.receiver(u"A");
    const auto lower = to(u"a");
    EXPECT_FALSE(node.asDispatcher().msgArrived(lower));
    // The dispatcher stamps an envelope only when it has found a receiver, so a failed lookup
    // leaves no trace route.
    EXPECT_EQ(lower->TraceRoute(), nullptr);

    // The identifier changes without a new registration, and the same envelope now finds its
    // receiver. A lookup must therefore not rely on the identifier given at registration.
    receiver->id = u"a";
    EXPECT_TRUE(node.asDispatcher().msgArrived(lower));
    EXPECT_EQ(receiver->received.at(0), lower);
}

TEST(Dispatcher, DirectDeliveryStampsOnlyTheDispatcher) {
    Node node;
    node.receiver(u"R");
    const auto envelope = to(u"R");
    ASSERT_TRUE(node.asDispatcher().msgArrived(envelope));
    const auto route = envelope->TraceRoute();
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->LocalDispatcher().get(), node.dispatcher.get());
    // No manager took part, so the route has neither a manager nor an address to answer to, and
    // Replay throws instead of returning false.
    EXPECT_EQ(route->LocalMsgManager(), nullptr);
    EXPECT_EQ(route->RemoteMsgManagerAddress(), u"");
    EXPECT_THROW(envelope->Replay(u"x"), Error);
}

TEST(Dispatcher, RegistrationIsByIdentityAndUnRegisterAlwaysSucceeds) {
    Node node;
    const auto registered = node.receiver(u"R");
    const auto stranger = std::make_shared<Recorder>(u"R");
    // The stranger has the same identifier but is another object. UnRegister returns true although
    // it removes nothing, so its result does not tell whether the receiver was registered.
    EXPECT_TRUE(node.dispatcher->UnRegister(stranger));
    EXPECT_TRUE(node.asDispatcher().msgArrived(to(u"R")));
    EXPECT_EQ(registered->messages.size(), 1u);
    EXPECT_TRUE(node.dispatcher->UnRegister(registered));
    EXPECT_FALSE(node.asDispatcher().msgArrived(to(u"R")));
}

TEST(Dispatcher, SendWithoutAManagerIsFalseAndLeavesTheEnvelope) {
    auto dispatcher = std::make_shared<CSinchronusAndSequentialDispatcher>();
    const auto envelope = to(u"R");
    EXPECT_EQ(dispatcher->MsgManager(), nullptr);
    // Send needs a manager to route through. Without one it returns false before anything is
    // stamped.
    EXPECT_FALSE(dispatcher->Send(envelope, u""));
    EXPECT_EQ(envelope->TraceRoute(), nullptr);

    // The dispatcher only observes its manager: once the application drops it, it is gone.
    auto manager = std::make_shared<CLocalManager>();
    dispatcher->setMsgManager(manager);
    EXPECT_EQ(dispatcher->MsgManager(), manager);
    manager.reset();
    EXPECT_EQ(dispatcher->MsgManager(), nullptr);
    EXPECT_FALSE(dispatcher->Send(envelope, u""));
}

TEST(Dispatcher, FailuresPassThroughToTheCaller) {
    Node node;
    const auto receiver = node.receiver(u"R");
    CEnvelope noReceiver;
    // An envelope without a receiver is an error as soon as there is a registered identifier to
    // compare it with.
    EXPECT_THROW(node.asDispatcher().msgArrived(std::make_shared<CEnvelope>(noReceiver)), Error);

    receiver->onArrival = [](const auto&) { throw std::runtime_error("receiver failed"); };
    const auto envelope = to(u"R");
    EXPECT_THROW(node.asDispatcher().msgArrived(envelope), std::runtime_error);
    ASSERT_NE(envelope->TraceRoute(), nullptr); // stamped before the receiver ran
    EXPECT_EQ(envelope->TraceRoute()->LocalDispatcher().get(), node.dispatcher.get());
}

TEST(Dispatcher, NoReceiversMeansNoComparisonAndNoError) {
    Node node;
    // The same kind of empty envelope gives plain false here: with nobody registered, its missing
    // receiver is never looked at.
    EXPECT_FALSE(node.asDispatcher().msgArrived(std::make_shared<CEnvelope>()));
}

// Unregisters the receivers it names as soon as it is asked its identifier.
struct Saboteur : IReceiver {
    // Acts during the lookup rather than during a delivery, so the list of receivers shrinks while
    // the dispatcher is walking over it.
    std::u16string getObjectID() const override {
        for (const auto& victim : victims)
            dispatcher->UnRegister(victim);
        return u"saboteur";
    }
    void msgArrived(const std::shared_ptr<CEnvelope>&) override {}
    // A strong reference: while this receiver is registered, it and the dispatcher keep each other
    // alive.
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher;
    std::vector<std::shared_ptr<IReceiver>> victims;
};

TEST(Dispatcher, AWalkOverEveryReceiverPassesOverThoseUnregisteredUnderIt) {
    Node node;
    const auto saboteur = std::make_shared<Saboteur>();
    node.dispatcher->Register(saboteur);
    const auto middle = node.receiver(u"M");
    const auto last = node.receiver(u"Z");
    saboteur->dispatcher = node.dispatcher;
    saboteur->victims = {saboteur, middle};
    // Nobody registered as "Y", so every receiver is asked: the first one unregisters itself
    // and the second, and the third still answers.
    last->id = u"Y";
    // Asking the saboteur removes the first two entries. The walk has to go on to the third
    // without skipping it or touching the removed ones.
    EXPECT_TRUE(node.asDispatcher().msgArrived(to(u"Y")));
    EXPECT_EQ(last->messages.size(), 1u);
    // The receiver "M" was unregistered during the walk above, and the one that remains answers to
    // "Y".
    EXPECT_FALSE(node.asDispatcher().msgArrived(to(u"M")));
    saboteur->victims.clear(); // it names itself
}

// A script of registrations and deliveries on one dispatcher. Receivers are named; a name
// stands for one object however often it is registered.
struct Step {
    enum Kind {
        Make,            // `name` with identifier `text`, not registered
        Register,        // `name`, made with identifier `text` first if new
        UnRegister,      // `name`
        Rename,          // `name` gives `text` from now on
        Deliver,         // an envelope for `text` reaches `name`, or nobody when it is empty
        WhenReachedDrop, // `name` unregisters `text` inside its msgArrived
        WhenReachedAdd,  // `name` registers `text` inside its msgArrived
    };
    Kind kind;
    // Both strings are literals, so a step owns nothing. Every kind uses the name, which is empty
    // only for a delivery that should reach nobody.
    const char16_t* name;
    // Left empty for UnRegister, which needs no text. The two WhenReached kinds read it as the
    // name of another receiver, not as an identifier.
    const char16_t* text;
};

struct DispatchCase {
    // Printed with the step number when a check fails, which is how a failing row is found.
    const char* label;
    std::vector<Step> steps;
};

// Plays each script on a Node of its own, so the state carries over from step to step but not from
// one case to the next. Each delivery checks both the result and who was reached.
TEST(Dispatcher, FindsTheFirstRegisteredOfEqualIdentifiersWhateverChangesUnderIt) {
    using enum Step::Kind;
    // In the second case the order of registration is a, b, a. Unregistering a removes its first
    // entry and leaves b, a, so b is reached; with b gone, the remaining entry of a is reached.
    // The last UnRegister finds nothing to remove and must do no harm.
    const DispatchCase cases[] = {
        {"equal identifiers go in order of registration",
         {{Register, u"a", u"A"},
          {Register, u"b", u"A"},
          {Register, u"c", u"C"},
          {Deliver, u"a", u"A"},
          {UnRegister, u"a", u""},
          {Deliver, u"b", u"A"},
          {Register, u"a", u"A"},
          {Deliver, u"b", u"A"},
          {UnRegister, u"b", u""},
          {Deliver, u"a", u"A"},
          {UnRegister, u"a", u""},
          {Deliver, u"", u"A"},
          {Deliver, u"c", u"C"}}},
        {"a receiver registered twice loses its first registration only",
         {{Register, u"a", u"A"},
          {Register, u"b", u"A"},
          {Register, u"a", u"A"},
          {UnRegister, u"a", u""},
          {Deliver, u"b", u"A"},
          {UnRegister, u"b", u""},
          {Deliver, u"a", u"A"},
          {UnRegister, u"a", u""},
          {Deliver, u"", u"A"},
          {UnRegister, u"a", u""}}},
        {"identifiers compare exactly",
         {{Register, u"a", u"A"},
          {Deliver, u"", u"a"},
          {Deliver, u"", u"A "},
          {Deliver, u"", u""}}},
        {"an empty identifier is one like any other",
         {{Register, u"e", u""}, {Deliver, u"", u"A"}, {Deliver, u"e", u""}}},
        {"a receiver that takes another identifier is found under the new one only",
         {{Register, u"a", u"A"},
          {Register, u"b", u"A"},
          {Rename, u"a", u"X"},
          {Deliver, u"b", u"A"},
          {Deliver, u"a", u"X"},
          {UnRegister, u"b", u""},
          {Deliver, u"", u"A"},
          {Rename, u"a", u"A"},
          {Deliver, u"a", u"A"},
          {UnRegister, u"a", u""},
          {Deliver, u"", u"A"},
          {Deliver, u"", u"X"}}},
        {"a receiver that unregisters itself while it delivers leaves the next in line",
         {{Register, u"a", u"A"},
          {Register, u"b", u"A"},
          {WhenReachedDrop, u"a", u"a"},
          {Deliver, u"a", u"A"},
          {Deliver, u"b", u"A"},
          {UnRegister, u"a", u""},
          {Deliver, u"b", u"A"}}},
        {"a receiver that unregisters the next in line while it delivers",
         {{Register, u"a", u"A"},
          {Register, u"b", u"A"},
          {Register, u"c", u"A"},
          {WhenReachedDrop, u"a", u"b"},
          {Deliver, u"a", u"A"},
          {UnRegister, u"a", u""},
          {Deliver, u"c", u"A"}}},
        {"one registered while another delivers comes after those before it",
         {{Make, u"d", u"A"},
          {Register, u"a", u"A"},
          {Register, u"b", u"A"},
          {WhenReachedAdd, u"a", u"d"},
          {Deliver, u"a", u"A"},
          {UnRegister, u"a", u""},
          {Deliver, u"b", u"A"},
          {UnRegister, u"b", u""},
          {Deliver, u"d", u"A"},
          {UnRegister, u"d", u""},
          {Deliver, u"", u"A"}}},
    };
    for (const auto& [label, steps] : cases) {
        SCOPED_TRACE(label);
        Node node;
        std::map<std::u16string, std::shared_ptr<Recorder>> named;
        // Creates a receiver when its name first appears and returns the same object afterwards,
        // ignoring the identifier. Registering a name twice therefore registers one object twice,
        // and does not undo a Rename.
        const auto recorder = [&](const std::u16string& name, const std::u16string& id) {
            auto& kept = named[name];
            if (!kept) {
                kept = std::make_shared<Recorder>(id);
                // Made without Node::receiver, so it has to be listed here for the Node's
                // destructor to release its envelopes.
                node.recorders.push_back(kept);
            }
            return kept;
        };
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.kind) {
            case Make:
                recorder(step.name, step.text);
                break;
            case Register:
                node.dispatcher->Register(recorder(step.name, step.text));
                break;
            case UnRegister:
                // at() throws for a name that no earlier step introduced, so a slip in a script
                // fails the test instead of adding an empty entry.
                node.dispatcher->UnRegister(named.at(step.name));
                break;
            case Rename:
                named.at(step.name)->id = step.text;
                break;
            case WhenReachedDrop:
            case WhenReachedAdd:
                // The other receiver is held weakly, because a step may name the same receiver
                // twice and a strong pointer would make it own itself. The lock succeeds during
                // the case, since named keeps all of its receivers alive.
                named.at(step.name)->onArrival =
                    [&node, add = step.kind == WhenReachedAdd,
                     other = std::weak_ptr(named.at(step.text))](const auto&) {
                        if (add)
                            node.dispatcher->Register(other.lock());
                        else
                            node.dispatcher->UnRegister(other.lock());
                    };
                break;
            case Deliver: {
                const auto envelope = to(step.text);
                std::map<std::u16string, std::size_t> before;
                // Counts what each receiver has so far. A delivery can change the registrations
                // but adds no names, so the later comparison finds an entry for every receiver.
                for (const auto& [name, kept] : named)
                    before[name] = kept->received.size();
                // A name that begins with the terminator is empty, which means that the delivery
                // must return false.
                EXPECT_EQ(node.asDispatcher().msgArrived(envelope), *step.name != u'\0');
                std::u16string reached;
                // Joins the names of all receivers that got something new. If both a and b were
                // reached the result would be "ab", which equals no single name.
                for (const auto& [name, kept] : named) {
                    if (kept->received.size() > before[name])
                        reached += name;
                }
                // Converted to UTF-8 so that a failure shows the names as plain text.
                EXPECT_EQ(tarn::toUtf8(reached), tarn::toUtf8(step.name));
                break;
            }
            }
        }
    }
}

TEST(Dispatcher, AReceiverMayUnregisterItselfInsideMsgArrived) {
    Node node;
    std::weak_ptr<Recorder> watch;
    {
        // Lives only in this block, so that during the delivery the test itself no longer holds
        // the receiver.
        auto self = node.receiver(u"R");
        watch = self;
        // Captures a raw pointer, as a shared one stored in the receiver's own handler would keep
        // it from ever expiring.
        self->onArrival = [&node, raw = self.get()](const auto&) {
            // The temporary shared pointer ends with this statement, so the line after it works
            // only because the delivery holds the receiver itself.
            node.dispatcher->UnRegister(raw->shared_from_this());
            // The dispatcher held the only reference; the delivery keeps it alive until here.
            raw->messages.push_back(u"still here");
        };
    }
    EXPECT_TRUE(node.asDispatcher().msgArrived(to(u"R")));
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(node.asDispatcher().msgArrived(to(u"R")));
}

TEST(Dispatcher, RegisteringInsideADeliveryCountsForLaterOnes) {
    Node node;
    const auto late = std::make_shared<Recorder>(u"late");
    // Not created through the Node, so it is added by hand to have its envelopes released.
    node.recorders.push_back(late);
    const auto registrar = node.receiver(u"registrar");
    // The registration happens while the dispatcher is still inside msgArrived, so its list must
    // tolerate growing during a delivery.
    registrar->onArrival = [&](const auto&) { node.dispatcher->Register(late); };
    EXPECT_TRUE(node.asDispatcher().msgArrived(to(u"registrar")));
    EXPECT_TRUE(node.asDispatcher().msgArrived(to(u"late")));
    EXPECT_EQ(late->messages.size(), 1u);
}

TEST(Dispatcher, ReleasesItsReceiversWhenDestroyed) {
    std::weak_ptr<Recorder> watch;
    {
        Node node;
        // The returned shared pointer is a temporary that ends here. That the receiver is still
        // alive on the next line shows that the dispatcher owns it.
        watch = node.receiver(u"R");
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(LocalManager, SendToTheEmptyOrOwnAddressDeliversTheSameEnvelope) {
    for (const bool ownAddress : {false, true}) {
        SCOPED_TRACE(ownAddress);
        Node node;
        const auto receiver = node.receiver(u"R");
        const auto envelope = to(u"R");
        // The empty address and the manager's own one both mean local delivery, and both must
        // leave the same stamps.
        EXPECT_TRUE(node.dispatcher->Send(envelope, ownAddress ? node.manager->getAddress() : u""));
        ASSERT_EQ(receiver->received.size(), 1u);
        // Compares pointers: the receiver gets the very envelope that was sent, not a copy.
        EXPECT_EQ(receiver->received[0], envelope);
        const auto route = envelope->TraceRoute();
        ASSERT_NE(route, nullptr);
        // The address is that of the sending manager, which here is also the one that delivers.
        EXPECT_EQ(route->RemoteMsgManagerAddress(), node.manager->getAddress());
        EXPECT_EQ(route->LocalMsgManager().get(), node.manager.get());
        EXPECT_EQ(route->LocalDispatcher().get(), node.dispatcher.get());
    }
}

TEST(LocalManager, AddressesAreUniqueAndMarked) {
    const CLocalManager first;
    const CLocalManager second;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix;
    // the rest of the address is what differs between managers.
    EXPECT_EQ(first.getAddress().rfind(u"LocalManager|", 0), 0u);
    EXPECT_EQ(second.getAddress().rfind(u"LocalManager|", 0), 0u);
    EXPECT_NE(first.getAddress(), second.getAddress());
}

TEST(LocalManager, SendToAPeerIsDeliveredByThePeer) {
    Node a, b;
    // Sending needs the registration in this direction only, as b does not have to know a.
    a.manager->Register(b.manager);
    const auto receiver = b.receiver(u"R");
    const auto envelope = to(u"R");
    EXPECT_TRUE(a.dispatcher->Send(envelope, b.manager->getAddress()));
    ASSERT_EQ(receiver->received.size(), 1u);
    EXPECT_EQ(receiver->received[0], envelope);
    const auto route = envelope->TraceRoute();
    // The stamps come from both sides: the address from a, which sent, and the manager and
    // dispatcher from b, which delivered. Together they give a reply its way back.
    EXPECT_EQ(route->RemoteMsgManagerAddress(), a.manager->getAddress());
    EXPECT_EQ(route->LocalMsgManager().get(), b.manager.get());
    EXPECT_EQ(route->LocalDispatcher().get(), b.dispatcher.get());
}

TEST(LocalManager, EveryMatchingRegistrationIsServed) {
    Node a, b, c;
    // Registered first and not matching, so the walk has to pass over it to reach the two entries
    // for b.
    a.manager->Register(c.manager);
    a.manager->Register(b.manager);
    a.manager->Register(b.manager);
    const auto receiver = b.receiver(u"R");
    EXPECT_EQ(a.manager->getKnownManagerNumber(), 3);
    EXPECT_EQ(a.manager->IsRegistered(b.manager), 2);
    EXPECT_TRUE(a.manager->Send(to(u"R"), b.manager->getAddress()));
    // Two registrations mean two deliveries of one envelope, as the pointer comparison below
    // confirms.
    EXPECT_EQ(receiver->messages.size(), 2u);
    EXPECT_EQ(receiver->received[0], receiver->received[1]);
}

TEST(LocalManager, TheLastMatchingPeerGivesTheResult) {
    Node a, b;
    a.manager->Register(b.manager);
    a.manager->Register(b.manager);
    const auto receiver = b.receiver(u"R");
    // The first delivery removes the receiver, so the second registration of b finds nobody. Send
    // returns that last result, false, although the message did arrive once.
    receiver->onArrival = [&](const auto&) { b.dispatcher->UnRegister(receiver); };
    EXPECT_FALSE(a.manager->Send(to(u"R"), b.manager->getAddress()));
    EXPECT_EQ(receiver->messages.size(), 1u);
}

TEST(LocalManager, AnUnknownAddressFailsButLeavesTheStamp) {
    Node a, b;
    const auto envelope = to(u"R");
    // Manager a was never told about b. The sender's address is stamped before the peers are
    // searched, so it stays on the envelope, while the manager entry is missing because nobody
    // delivered.
    EXPECT_FALSE(a.manager->Send(envelope, b.manager->getAddress()));
    ASSERT_NE(envelope->TraceRoute(), nullptr);
    EXPECT_EQ(envelope->TraceRoute()->RemoteMsgManagerAddress(), a.manager->getAddress());
    EXPECT_EQ(envelope->TraceRoute()->LocalMsgManager(), nullptr);
}

TEST(LocalManager, WithoutADispatcherNothingIsDelivered) {
    const auto manager = std::make_shared<CLocalManager>();
    const auto envelope = to(u"R");
    // The address matches, but there is no dispatcher to hand the envelope to. Again only the
    // sender's address is stamped.
    EXPECT_FALSE(manager->Send(envelope, manager->getAddress()));
    EXPECT_EQ(envelope->TraceRoute()->RemoteMsgManagerAddress(), manager->getAddress());
    EXPECT_EQ(envelope->TraceRoute()->LocalMsgManager(), nullptr);
    EXPECT_EQ(manager->Dispatcher(), nullptr);
}

TEST(LocalManager, RegistrationOfPeers) {
    Node a, b;
    EXPECT_EQ(a.manager->IsRegistered(b.manager), 0);
    // Removing a peer that was never registered also returns true, so the result says nothing
    // about whether an entry existed.
    EXPECT_TRUE(a.manager->UnRegister(b.manager));
    EXPECT_TRUE(a.manager->Register(b.manager));
    EXPECT_EQ(a.manager->IsRegistered(b.manager), 1);
    EXPECT_EQ(b.manager->IsRegistered(a.manager), 0); // one way only
    EXPECT_TRUE(a.manager->UnRegister(b.manager));
    EXPECT_EQ(a.manager->IsRegistered(b.manager), 0);
    EXPECT_EQ(a.manager->getKnownManagerNumber(), 0);
}

TEST(LocalManager, ReplyReachesTheSenderOnlyWhenThePeerKnowsItBack) {
    Node a, b;
    a.manager->Register(b.manager);
    const auto client = a.receiver(u"client");
    const auto server = b.receiver(u"server");
    std::vector<bool> replies;
    server->onArrival = [&](const std::shared_ptr<CEnvelope>& Env) {
        // Stored rather than checked on the spot, because the first reply is expected to fail and
        // the second to succeed.
        replies.push_back(Env->Replay(u"answer"));
    };
    auto request = [&] {
        // The client is the sender, so a reply is addressed to "client" and goes to a, whose
        // address the request carries.
        const auto envelope = TarnUtilities::CreateStrEnvelope(client, u"server", u"question");
        EXPECT_TRUE(a.dispatcher->Send(envelope, b.manager->getAddress()));
    };
    // The question reaches the server, but b has no entry for a yet, so the reply fails and the
    // client gets nothing.
    request();
    EXPECT_EQ(replies, std::vector<bool>{false});
    EXPECT_TRUE(client->messages.empty());

    b.manager->Register(a.manager);
    request();
    EXPECT_EQ(replies, (std::vector<bool>{false, true}));
    ASSERT_EQ(client->messages, std::vector<std::u16string>{u"answer"});
    const auto reply = client->received[0];
    EXPECT_EQ(reply->Sender()->getObjectID(), u"server");
    // On the reply the roles are swapped: b stamped the address as the sender, and a delivered.
    EXPECT_EQ(reply->TraceRoute()->RemoteMsgManagerAddress(), b.manager->getAddress());
    EXPECT_EQ(reply->TraceRoute()->LocalMsgManager().get(), a.manager.get());
}

TEST(LocalManager, NestedSendsFinishBeforeTheOuterSendReturns) {
    Node node;
    const auto ping = node.receiver(u"ping");
    const auto pong = node.receiver(u"pong");
    std::vector<std::u16string> order;
    int remaining = 5;
    // Counts down before it decides: 4, 3, 2 and 1 lead to a reply and 0 does not, which gives
    // five deliveries and four replies.
    auto bounce = [&](const std::shared_ptr<CEnvelope>& Env) {
        order.push_back(Env->Receiver()->getObjectID());
        if (--remaining > 0) {
            EXPECT_TRUE(Env->Replay(u"again"));
        }
        // Written after Replay has returned. Since each reply is delivered inside that call, all
        // five plain names come before the first one with a slash, and the slashes appear in
        // reverse order.
        order.push_back(u"/" + Env->Receiver()->getObjectID());
    };
    ping->onArrival = bounce;
    pong->onArrival = bounce;
    // Names pong as the sender, so that ping's first reply has a registered receiver.
    const auto first = TarnUtilities::CreateStrEnvelope(pong, u"ping", u"start");
    EXPECT_TRUE(node.dispatcher->Send(first, u""));
    EXPECT_EQ(order,
              (std::vector<std::u16string>{u"ping", u"pong", u"ping", u"pong", u"ping", u"/ping",
                                           u"/pong", u"/ping", u"/pong", u"/ping"}));
}

TEST(LocalManager, AnErrorInOnePeerStopsTheWalk) {
    Node a, b;
    a.manager->Register(b.manager);
    a.manager->Register(b.manager);
    const auto failing = b.receiver(u"R");
    failing->onArrival = [](const auto&) { throw std::runtime_error("stop"); };
    // The exception leaves through b's dispatcher and a's Send without being caught or turned into
    // false, which ends the walk at the first of the two entries.
    EXPECT_THROW(a.manager->Send(to(u"R"), b.manager->getAddress()), std::runtime_error);
    EXPECT_EQ(failing->messages.size(), 1u); // the second registration was not served
}

TEST(LocalManager, TheAddressIsReadBeforeTheStampOverwritesIt) {
    Node a, b;
    a.manager->Register(b.manager);
    const auto receiver = b.receiver(u"R");
    // A caller that sends on to the address the envelope's own trace route holds.
    const auto envelope = to(u"R");
    envelope->stampedTraceRoute().setRemoteMsgManagerAddress(b.manager->getAddress());
    // The argument may refer to the very string that Send overwrites with a's address. Read after
    // that, it would name a itself, where no "R" is registered, and the result would be false.
    EXPECT_TRUE(a.manager->Send(envelope, envelope->TraceRoute()->RemoteMsgManagerAddress()));
    EXPECT_EQ(envelope->TraceRoute()->LocalMsgManager().get(), b.manager.get());
}

TEST(LocalManager, PeersAreObservedSoMutualRegistrationLeaksNothing) {
    std::weak_ptr<CLocalManager> watchA, watchB;
    std::weak_ptr<CSinchronusAndSequentialDispatcher> watchDispatcher;
    {
        Node a, b;
        a.manager->Register(b.manager);
        b.manager->Register(a.manager);
        watchA = a.manager;
        watchB = b.manager;
        watchDispatcher = b.dispatcher;
        // Sends once before the teardown, so that the check also covers whatever a routed envelope
        // might have left behind. Nobody is registered as "nobody", hence false.
        EXPECT_FALSE(a.manager->Send(to(u"nobody"), b.manager->getAddress()));
    }
    // If the managers owned their peers, the two registrations would form a ring and neither would
    // be freed when the block ends.
    EXPECT_TRUE(watchA.expired());
    EXPECT_TRUE(watchB.expired());
    EXPECT_TRUE(watchDispatcher.expired());
}

TEST(LocalManager, APeerThatIsGoneKeepsItsEntryButTakesNothing) {
    Node a;
    // On the heap, so that it can be destroyed in the middle of the test.
    auto b = std::make_unique<Node>();
    b->receiver(u"R");
    // Kept as a copy, because after the reset there is no manager left to ask for its address.
    const std::u16string address = b->manager->getAddress();
    a.manager->Register(b->manager);
    b.reset();
    // The entry outlives its manager and still counts, but matches no address any more.
    EXPECT_EQ(a.manager->getKnownManagerNumber(), 1);
    EXPECT_FALSE(a.manager->Send(to(u"R"), address));
    // A weak pointer to a destroyed object locks to null, so comparing without care would count
    // the dead entry as a match for nullptr.
    EXPECT_EQ(a.manager->IsRegistered(nullptr), 0);
}

TEST(LocalManager, TheApplicationMayTearEverythingDownInsideADelivery) {
    auto node = std::make_unique<Node>();
    // The test's own reference keeps the recorder, and with it the running handler and its
    // captures, alive after the Node is gone.
    auto receiver = node->receiver(u"R");
    std::weak_ptr<CLocalManager> watch = node->manager;
    receiver->onArrival = [&](const auto&) {
        node.reset(); // the manager and dispatcher live on through the delivery
    };
    // The dispatcher is reached through the Node that the handler destroys, so Send must keep what
    // it needs alive and not depend on its caller's pointers.
    EXPECT_TRUE(node->dispatcher->Send(to(u"R"), u""));
    EXPECT_EQ(node, nullptr);
    // Whatever kept the manager alive during the delivery has let go by the time Send returns.
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace tarn
