// Every public operation that takes an object reference, given none. Where the operation cannot
// do its work without the object it raises the library's error, or answers False where that is
// its way of failing; where none is a value the object may hold, it is taken, and what later
// uses it still works. Nothing ends the process.

#include "tarn/address.h"
#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/function_result.h"
#include "tarn/local_manager.h"
#include "tarn/procedure.h"
#include "tarn/tcp_manager.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarn {
namespace {

// A minimal endpoint that can both send and receive. It has a fixed identifier and only counts
// deliveries, so a case can tell whether an envelope, or the answer to it, really got through. The
// envelope itself is not looked at.
struct Named : ISender, IReceiver {
    explicit Named(std::u16string id) : id(std::move(id)) {}
    std::u16string getObjectID() const override { return id; }
    void msgArrived(const std::shared_ptr<CEnvelope>&) override { ++arrivals; }
    std::u16string id;
    int arrivals = 0;
};

// A dispatcher with the receivers "S" and "R" behind a local manager that knows one peer, whose
// dispatcher has a receiver "R" too.
struct Wiring {
    // The members below are already built when this body runs. It links each manager and its
    // dispatcher in both directions, since sending goes from dispatcher to manager and delivery
    // from manager to dispatcher. Only the first manager registers the other, so the peer can be
    // reached but does not know its caller.
    Wiring() {
        for (const auto& [manager, dispatcher] :
             {std::pair{manager, dispatcher}, std::pair{peer, peerDispatcher}}) {
            manager->setDispatcher(dispatcher);
            dispatcher->setMsgManager(manager);
        }
        dispatcher->Register(sender);
        dispatcher->Register(receiver);
        peerDispatcher->Register(peerReceiver);
        manager->Register(peer);
    }
    // Goes from "S" to "R" unless told otherwise, with a new envelope on each call, so a route set
    // by one delivery does not carry over to another.
    std::shared_ptr<CEnvelope> envelope(std::u16string to = u"R") const {
        return TarnUtilities::CreateStrEnvelope(sender, std::move(to), u"m");
    }

    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<CSinchronusAndSequentialDispatcher>();
    std::shared_ptr<CLocalManager> manager = std::make_shared<CLocalManager>();
    std::shared_ptr<Named> sender = std::make_shared<Named>(u"S");
    std::shared_ptr<Named> receiver = std::make_shared<Named>(u"R");
    std::shared_ptr<CSinchronusAndSequentialDispatcher> peerDispatcher =
        std::make_shared<CSinchronusAndSequentialDispatcher>();
    std::shared_ptr<CLocalManager> peer = std::make_shared<CLocalManager>();
    // Has the same name as the receiver on the near side, so only the arrival counts show which
    // side an envelope reached.
    std::shared_ptr<Named> peerReceiver = std::make_shared<Named>(u"R");
};

// What a case must end in: an Error from the library's own range, or a returned False or True.
enum class Answer { LibraryError, False, True };

struct NoneCase {
    const char* operation;
    Answer answer;
    // Gives none to the operation in a fresh wiring; returns the operation's Boolean answer, or
    // whether what uses the none afterwards behaves.
    std::function<bool(Wiring&)> call;
};

// Takes the base off the error number and checks that the rest lies in the library's range, both
// ends included. The subtraction is done unsigned because it then wraps, where a signed one could
// overflow, which is undefined. An Error with a number outside the range does not count.
bool isLibraryError(const Error& error) {
    const auto code = static_cast<int32_t>(static_cast<uint32_t>(error.Number()) -
                                           static_cast<uint32_t>(TarnErrorNumberBase));
    return code >= UnKnownTarnException && code <= UnKnownRemoteException;
}

const std::vector<NoneCase>& noneCases() {
    using enum Answer;
    // Built once, on the first call. The lambdas capture nothing and work on the wiring they are
    // given, so sharing the list between calls carries no state along.
    static const std::vector<NoneCase> cases = {
        // Envelopes and their routes.
        {"CEnvelope::setSender(none), then toString", LibraryError,
         [](Wiring& w) {
             const auto envelope = w.envelope();
             // Setting none is accepted here; the error comes only when toString needs the sender.
             envelope->setSender(nullptr);
             return !envelope->toString().empty();
         }},
        {"CEnvelope::setReceiver(none), then a delivery", LibraryError,
         [](Wiring& w) {
             const auto envelope = w.envelope();
             envelope->setReceiver(nullptr);
             return w.manager->Send(envelope, u"");
         }},
        {"CEnvelope::setTraceRoute(none), then Replay", LibraryError,
         [](Wiring& w) {
             const auto envelope = w.envelope();
             // The delivery gives the envelope its trace route, which Replay needs to find the way
             // back. Taking the route away afterwards is what makes Replay fail.
             w.manager->Send(envelope, u"");
             envelope->setTraceRoute(nullptr);
             return envelope->Replay(u"answer");
         }},
        {"CEnvelopeTrace::setLocalMsgManager(none), then Replay", LibraryError,
         [](Wiring& w) {
             const auto envelope = w.envelope();
             w.manager->Send(envelope, u"");
             // The route exists only after the Send above, so the order of these two lines
             // matters.
             envelope->TraceRoute()->setLocalMsgManager(nullptr);
             return envelope->Replay(u"answer");
         }},
        {"CEnvelopeTrace::setLocalDispatcher(none), then Replay", True,
         [](Wiring& w) {
             const auto envelope = w.envelope();
             w.manager->Send(envelope, u"");
             envelope->TraceRoute()->setLocalDispatcher(nullptr);
             // Replay goes back through the route's manager and does not need the dispatcher. The
             // single arrival at the sender shows that the answer was delivered and not merely
             // reported as sent.
             return envelope->Replay(u"answer") && w.sender->arrivals == 1;
         }},
        {"TarnUtilities::CreateEnvelope(none, none, ...), then toString", LibraryError,
         [](Wiring&) {
             return !TarnUtilities::CreateEnvelope(nullptr, nullptr, u"m")->toString().empty();
         }},
        {"TarnUtilities::CreateStrEnvelope(none, ...), then toString", LibraryError,
         [](Wiring&) {
             return !TarnUtilities::CreateStrEnvelope(nullptr, u"R", u"m")->toString().empty();
         }},

        // Dispatchers.
        {"IDispatcher::msgArrived(none) with receivers registered", LibraryError,
         [](Wiring& w) { return static_cast<IDispatcher&>(*w.dispatcher).msgArrived(nullptr); }},
        {"CSinchronusAndSequentialDispatcher::Send(none) through its manager", LibraryError,
         [](Wiring& w) { return w.dispatcher->Send(nullptr, u""); }},
        {"CSinchronusAndSequentialDispatcher::setMsgManager(none), then Send(none)", False,
         [](Wiring& w) {
             // Without a manager Send gives up before it looks at the envelope, so none is
             // answered with False here, while the case above, which still has its manager, raises
             // an error.
             w.dispatcher->setMsgManager(nullptr);
             return w.dispatcher->Send(nullptr, u"");
         }},
        {"CSinchronusAndSequentialDispatcher::Register(none), then a delivery", True,
         [](Wiring& w) {
             // A new dispatcher lets none be registered ahead of "R", so the delivery has to find
             // the receiver with none already in the list.
             auto fresh = std::make_shared<CSinchronusAndSequentialDispatcher>();
             const auto receiver = std::make_shared<Named>(u"R");
             return fresh->Register(nullptr) && fresh->Register(receiver) &&
                    static_cast<IDispatcher&>(*fresh).msgArrived(w.envelope()) &&
                    receiver->arrivals == 1;
         }},
        {"CSinchronusAndSequentialDispatcher::UnRegister(none), then a delivery", True,
         [](Wiring& w) {
             // Removing none when it is not registered still answers True and leaves "R" in place.
             return w.dispatcher->UnRegister(nullptr) && w.manager->Send(w.envelope(), u"");
         }},

        // Local managers.
        {"CLocalManager::Send(none) to itself", LibraryError,
         [](Wiring& w) { return w.manager->Send(nullptr, u""); }},
        {"CLocalManager::Send(none) to a peer", LibraryError,
         [](Wiring& w) { return w.manager->Send(nullptr, w.peer->getAddress()); }},
        {"CLocalManager::setDispatcher(none), then Send to itself", False,
         [](Wiring& w) {
             w.manager->setDispatcher(nullptr);
             return w.manager->Send(w.envelope(), u"");
         }},
        {"CLocalManager::Register(none), then Send to a peer", True,
         [](Wiring& w) {
             // The peer is taken out and put back so that none is registered before it. None then
             // counts as one entry, and a Send to the peer's address must still reach the peer's
             // own receiver.
             w.manager->UnRegister(w.peer);
             return w.manager->Register(nullptr) && w.manager->Register(w.peer) &&
                    w.manager->IsRegistered(nullptr) == 1 &&
                    w.manager->Send(w.envelope(), w.peer->getAddress()) &&
                    w.peerReceiver->arrivals == 1;
         }},
        {"CLocalManager::UnRegister(none) and IsRegistered(none), none registered", True,
         [](Wiring& w) {
             // None was not registered, so removing it succeeds without effect: the number of
             // known managers stays 1, the peer.
             return w.manager->UnRegister(nullptr) && w.manager->IsRegistered(nullptr) == 0 &&
                    w.manager->getKnownManagerNumber() == 1;
         }},

        // TCP managers.
        {"CTcpManager::Send(none)", LibraryError,
         [](Wiring&) { return std::make_shared<CTcpManager>()->Send(nullptr, u""); }},
        {"CTcpManager::setDispatcher(none), then Send to itself", False,
         [](Wiring& w) {
             const auto manager = std::make_shared<CTcpManager>();
             manager->setDispatcher(nullptr);
             return manager->Send(w.envelope(), u"");
         }},

        // Remote invocation.
        {"CDynamicStub::msgArrived(none)", LibraryError,
         [](Wiring&) {
             std::make_shared<CDynamicStub>()->msgArrived(nullptr);
             // Reached only if msgArrived does not raise, in which case the test reports the
             // absent error.
             return true;
         }},
        {"CDynamicStub::setDispatcher(none), then a call", LibraryError,
         [](Wiring&) {
             const auto stub = std::make_shared<CDynamicStub>();
             stub->setDispatcher(nullptr);
             // Does not wait, so the error must come from the sending and not from a time-out.
             return stub->CallRemoteFunction(u"hello", false).isEmpty();
         }},
        {"CDynamicSkeleton::msgArrived(none)", LibraryError,
         [](Wiring&) {
             std::make_shared<CDynamicSkeleton>()->msgArrived(nullptr);
             return true;
         }},
        {"CDynamicSkeleton::setServant(none), then a call", True,
         [](Wiring&) {
             const auto skeleton = std::make_shared<CDynamicSkeleton>();
             skeleton->setServant(nullptr);
             CProcedure call;
             call.setName(u"hello");
             // The envelope has neither a sender nor a trace route, so there is also nobody to
             // answer. The skeleton has to finish quietly, without letting an error out of
             // msgArrived.
             skeleton->msgArrived(call.toEnvelope(nullptr, skeleton->SkeletonID()));
             return true;
         }},
        {"CProcedure::AddParam(none)", LibraryError,
         [](Wiring&) {
             CProcedure call;
             call.AddParam(nullptr);
             return call.GetParamsCount() == 0;
         }},
        {"CProcedure::toEnvelope(none, ...), then toString", LibraryError,
         [](Wiring&) { return !CProcedure().toEnvelope(nullptr, u"skel")->toString().empty(); }},
        {"CProcedure::getResponseMessage(true, none), then toMsgEnvelope", True,
         [](Wiring&) {
             // Asks for a valid response without a value. The result turns out not valid instead,
             // and can still be written as a message.
             const auto result = CProcedure().getResponseMessage(true, nullptr);
             return !result->IsValid() && !result->toMsgEnvelope().empty();
         }},
        {"CFunctionResult::setFunctionResult(none), then toMsgEnvelope", True,
         [](Wiring&) {
             CFunctionResult result;
             // Set before the value on purpose: taking none must clear a flag that was already
             // true. The message is then two zero lengths for the empty ID and name, and the digit
             // 0 for not valid.
             result.setIsValid(true);
             result.setFunctionResult(nullptr);
             return !result.IsValid() && result.toMsgEnvelope() == u"0:0:0";
         }},

        // Addresses.
        {"CRemoteHost::setIP(none)", LibraryError,
         [](Wiring&) {
             CRemoteHost host;
             // Expected to raise, so the comparison below only runs when it does not.
             host.setIP(nullptr);
             return host.toString() == u"127.0.0.1:0";
         }},
    };
    return cases;
}

TEST(NoneArgument, EveryOperationAnswersWithoutEndingTheProcess) {
    for (const NoneCase& c : noneCases()) {
        // Names the operation in a failure message, since the cases share the same checks.
        SCOPED_TRACE(c.operation);
        // Each case gets its own wiring because many of them take it apart, for example by
        // removing a dispatcher or a peer.
        Wiring wiring;
        switch (c.answer) {
        case Answer::LibraryError:
            try {
                // The returned value is ignored: coming back at all is the failure. An exception
                // of a type other than Error is not caught here and fails the test through
                // GoogleTest.
                c.call(wiring);
                ADD_FAILURE() << "no error raised";
            } catch (const Error& error) {
                EXPECT_TRUE(isLibraryError(error)) << "error number " << error.Number();
            }
            break;
        case Answer::False:
            // A raised error is not accepted in place of False: it would leave the loop uncaught
            // and fail the test.
            EXPECT_FALSE(c.call(wiring));
            break;
        case Answer::True:
            EXPECT_TRUE(c.call(wiring));
            break;
        }
    }
}

} // namespace
} // namespace tarn
