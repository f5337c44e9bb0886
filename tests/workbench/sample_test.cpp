// The sample servant on its own, and the four pairings of hand-written and generic stub and
// skeleton in one process: results, announcements, and the errors each half reports.

#include "../support/patience.h"
#include "samples/cls_test_procedures.h"
#include "samples/cls_test_procedures_proxy.h"
#include "samples/cls_test_procedures_sckeleton.h"
#include "samples/cls_test_procedures_stub.h"

#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/function_result.h"
#include "tarn/local_manager.h"
#include "tarn/procedure.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace workbench {
namespace {

using namespace std::chrono_literals;
using tarn::toUtf8;

// Tests a servant called directly, then the same operations sent through a dispatcher with a stub
// in front and a skeleton behind. LocalNode joins a manager and a dispatcher, InProcessPairing
// adds the two halves, and Pairings repeats its tests over the four combinations. The servant's
// announcements go into a vector, which shows whether and in what order calls reached it, apart
// from what the caller got back. The later tests replace one side with a partner that sends or
// answers what the sample classes do not. Partners find each other by ID, so a stub's target and
// the skeleton's ID must match.
constexpr int32_t kRemoteException = tarn::TarnErrorNumberBase + tarn::RemoteException;
// Errors raised by the middleware carry this base plus a code, while OverflowError,
// DivisionByZeroError and TypeMismatchError are compared without the base.
constexpr int32_t kTimeOutExpired = tarn::TarnErrorNumberBase + tarn::TimeOutExpiredException;

// Runs `call` and returns the error it raises; fails the test when it raises none.
tarn::Error errorOf(const std::function<void()>& call) {
    // Other exception types are not caught here; they leave the helper and GoogleTest reports them
    // as a failure of the test.
    try {
        call();
    } catch (const tarn::Error& error) {
        return error;
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the test goes on.
    ADD_FAILURE() << "no error was raised";
    // Number 0 stands for "no error", so a caller that compares the number fails as well.
    return tarn::Error(0, {}, {});
}

// The servant's handler keeps a reference to the vector, so the vector has to exist for as long as
// the servant may be called. The tests declare it first for that reason.
std::shared_ptr<ClsTestProcedures> recordingServant(std::vector<std::u16string>& announcements) {
    auto servant = std::make_shared<ClsTestProcedures>();
    servant->setOnComputeRequest(
        [&announcements](const std::u16string& Msg) { announcements.push_back(Msg); });
    return servant;
}

TEST(Servant, ComputesAndAnnouncesEveryOperation) {
    std::vector<std::u16string> announcements;
    const auto servant = recordingServant(announcements);
    // hello and ComputeSum return nothing, so the comma operator supplies an empty Variant to
    // compare. Divide rounds to the nearest whole number and halves to the even one: 7/2=3.5 gives
    // 4, 5/2=2.5 gives 2 and -7/2=-3.5 gives -4. ComputeSum announces its result, the others their
    // arguments.
    const struct {
        std::function<tarn::Variant()> call;
        std::u16string announcement;
        tarn::Variant result;
    } cases[] = {
        {[&] { return servant->hello(), tarn::Variant(); }, u"hello()", {}},
        {[&] { return servant->ComputeSum(45, 15), tarn::Variant(); }, u"ComputeSum:45+15=60", {}},
        {[&] { return servant->ComputeSum(-5, 2), tarn::Variant(); }, u"ComputeSum:-5+2=-3", {}},
        {[&] { return servant->ComputeDiff(45, 15); }, u"ComputeDiff(45,15)", 30},
        {[&] { return servant->GetSum(45, 15); }, u"GetSum(45,15)", 60},
        {[&] { return servant->Divide(45, 15); }, u"Divide(45,15)", 3},
        {[&] { return servant->Divide(7, 2); }, u"Divide(7,2)", 4},
        {[&] { return servant->Divide(5, 2); }, u"Divide(5,2)", 2},
        {[&] { return servant->Divide(-7, 2); }, u"Divide(-7,2)", -4},
        {[&] { return servant->Divide(INT_MIN, 1); }, u"Divide(-2147483648,1)", INT_MIN},
        {[&] { return servant->Concatena(u"x", u"y:", u"z "); }, u"Concatena(x,y:,z )", u"xy:z "},
        {[&] {
             // Twelve different letters, so that an argument lost or swapped on the way shows in
             // the joined text.
             return servant->BigConcatena(u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h", u"i",
                                          u"l", u"m", u"n");
         },
         u"BigConcatena(a,b,c,d,e,f,g,h,i,l,m,n)", u"abcdefghilmn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.announcement));
        // The servant and its vector are shared by the cases, so each starts from an empty list.
        announcements.clear();
        EXPECT_EQ(c.call(), c.result);
        // Comparing the whole list also proves that the operation announced exactly once.
        EXPECT_EQ(announcements, std::vector<std::u16string>{c.announcement});
    }
}

TEST(Servant, FailsWithThePlatformErrorsAnnouncingFirstExceptForComputeSum) {
    std::vector<std::u16string> announcements;
    const auto servant = recordingServant(announcements);
    // ComputeSum puts the sum in its announcement, so an overflow stops it before it can announce.
    // INT_MIN-1 falls below the range, and INT_MIN divided by -1 would be 2147483648, one above
    // it. 0/0 counts as a division by zero, like 1/0.
    const struct {
        std::function<void()> call;
        int32_t number;
        std::vector<std::u16string> announcements;
    } cases[] = {
        {[&] { servant->GetSum(INT_MAX, 1); }, tarn::OverflowError, {u"GetSum(2147483647,1)"}},
        {[&] { servant->ComputeDiff(INT_MIN, 1); },
         tarn::OverflowError,
         {u"ComputeDiff(-2147483648,1)"}},
        {[&] { servant->ComputeSum(INT_MAX, 1); }, tarn::OverflowError, {}},
        {[&] { servant->Divide(1, 0); }, tarn::DivisionByZeroError, {u"Divide(1,0)"}},
        {[&] { servant->Divide(0, 0); }, tarn::DivisionByZeroError, {u"Divide(0,0)"}},
        {[&] { servant->Divide(INT_MIN, -1); }, tarn::OverflowError, {u"Divide(-2147483648,-1)"}},
    };
    for (const auto& c : cases) {
        announcements.clear();
        EXPECT_EQ(errorOf(c.call).Number(), c.number);
        EXPECT_EQ(announcements, c.announcements);
    }
}

TEST(Servant, OffersEveryOperationButBigConcatenaByName) {
    std::vector<std::u16string> announcements;
    const auto servant = recordingServant(announcements);
    // Arguments travel as Variants in the order of the operation's parameters.
    const tarn::Variant sumArguments[] = {45, 15};
    EXPECT_EQ(servant->InvokeMethod(u"GetSum", sumArguments), tarn::Variant(60));
    EXPECT_EQ(servant->InvokeMethod(u"hello", {}), tarn::Variant());
    const tarn::Variant texts[] = {u"a", u"b", u"c", u"d", u"e", u"f",
                                   u"g", u"h", u"i", u"l", u"m", u"n"};
    // Any number but 0 will do: the call must fail, but which error it gives is left open.
    EXPECT_NE(errorOf([&] { servant->InvokeMethod(u"BigConcatena", texts); }).Number(), 0);
    // The refused BigConcatena left no trace, so it failed before the operation itself began.
    EXPECT_EQ(announcements, (std::vector<std::u16string>{u"GetSum(45,15)", u"hello()"}));
}

// One process, one in-process manager and dispatcher, the servant behind the skeleton of the
// pairing, and the stub or proxy of the pairing in front of it.
struct Pairing {
    const char* name;
    // False selects ClsTestProcedures_Proxy with a dynamic stub behind it.
    bool handWrittenStub;
    // False selects CDynamicSkeleton, which takes at most ten arguments.
    bool handWrittenSkeleton;
    friend void PrintTo(const Pairing& pairing, std::ostream* out) { *out << pairing.name; }
};

// An in-process manager and its dispatcher, wired both ways.
struct LocalNode {
    // The members below are already created when this body runs, since their initialisers come
    // before it. Each needs the other: the dispatcher sends through the manager, and the manager
    // hands arrivals to the dispatcher.
    LocalNode() {
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
    }

    std::shared_ptr<tarn::CLocalManager> manager = std::make_shared<tarn::CLocalManager>();
    std::shared_ptr<tarn::CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
};

// A hand-written stub on `dispatcher` that waits at most `wait` for each answer.
std::shared_ptr<ClsTestProcedures_Stub>
handWrittenStub(const std::shared_ptr<tarn::CSinchronusAndSequentialDispatcher>& dispatcher,
                std::chrono::milliseconds wait) {
    auto stub = std::make_shared<ClsTestProcedures_Stub>();
    stub->setDispatcher(dispatcher);
    stub->setWaitTime(wait);
    // setDispatcher gives the stub its way out; registering it lets the answers find their way
    // back.
    dispatcher->Register(stub);
    return stub;
}

// Do not copy one: the copy would share the servant, whose handler would still write to the first
// object's announcements. The manager and dispatcher come from the base, so they exist before the
// constructor registers anything.
struct InProcessPairing : LocalNode {
    explicit InProcessPairing(const Pairing& pairing) {
        servant = recordingServant(announcements);
        if (pairing.handWrittenSkeleton) {
            auto skeleton = std::make_shared<ClsTestProcedures_Sckeleton>();
            // Leaving this out is allowed, but calls are then answered with an error, as the last
            // test in this namespace shows.
            skeleton->setClasseReale(servant);
            dispatcher->Register(skeleton);
        } else {
            auto skeleton = std::make_shared<tarn::CDynamicSkeleton>();
            skeleton->setServant(servant);
            // Takes the ID that the hand-written skeleton has on its own, so either stub finds
            // either skeleton without knowing which one is there.
            skeleton->setSkeletonID(u"ClsTestProcedures_Sckeleton");
            dispatcher->Register(skeleton);
        }
        if (pairing.handWrittenStub) {
            procedures = handWrittenStub(dispatcher, 2s);
        } else {
            auto proxy = std::make_shared<ClsTestProcedures_Proxy>();
            // The proxy owns its dynamic stub; what is configured and registered here is that same
            // object, not a second one.
            const auto& stub = proxy->DynamicStub();
            stub->setDispatcher(dispatcher);
            stub->setStubID(u"ClsTestProcedures_Stub");
            // The generic stub has no built-in target, so both its own ID and the skeleton's have
            // to be given.
            stub->setRemoteSkeletonID(u"ClsTestProcedures_Sckeleton");
            stub->setTimeOutMilliSeconds(2000);
            dispatcher->Register(stub);
            procedures = proxy;
        }
    }

    std::vector<std::u16string> announcements;
    std::shared_ptr<ClsTestProcedures> servant;
    // Both kinds of stub are held through the common interface, so the tests need not know which
    // one they call.
    std::shared_ptr<IClsTestProcedures> procedures;
};

class Pairings : public ::testing::TestWithParam<Pairing> {
protected:
    // GoogleTest builds a new fixture for each test and parameter, so each run starts with its own
    // dispatcher and no announcements. This member must stay first, because the two references
    // below bind to its parts.
    InProcessPairing pair{GetParam()};
    std::vector<std::u16string>& announcements = pair.announcements;
    IClsTestProcedures& procedures = *pair.procedures;
};

// In each Pairing the first flag is the stub and the second the skeleton. The lambda puts the name
// into the test's name, so it may hold no spaces.
INSTANTIATE_TEST_SUITE_P(InProcess, Pairings,
                         ::testing::Values(Pairing{"GenericStubGenericSkeleton", false, false},
                                           Pairing{"GenericStubHandWrittenSkeleton", false, true},
                                           Pairing{"HandWrittenStubGenericSkeleton", true, false},
                                           Pairing{"HandWrittenStubHandWrittenSkeleton", true,
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Pairings, ServeEveryOperationThatTakesAtMostTenArguments) {
    EXPECT_EQ(procedures.GetSum(45, 15), 60);
    EXPECT_EQ(procedures.ComputeDiff(45, 15), 30);
    EXPECT_EQ(procedures.Divide(45, 15), 3);
    EXPECT_EQ(procedures.Divide(7, 2), 4);
    EXPECT_EQ(procedures.Divide(5, 2), 2);
    EXPECT_EQ(procedures.Concatena(u"x", u"y", u"z"), u"xyz");
    // Nothing comes back from ComputeSum and hello, so the announcements below are the proof that
    // they were carried out.
    procedures.ComputeSum(45, 15);
    procedures.hello();
    // The list follows the order of the calls. The two calls without an answer are in it as well,
    // so in one process they have been served by the time they return.
    EXPECT_EQ(announcements, (std::vector<std::u16string>{u"GetSum(45,15)", u"ComputeDiff(45,15)",
                                                          u"Divide(45,15)", u"Divide(7,2)",
                                                          u"Divide(5,2)", u"Concatena(x,y,z)",
                                                          u"ComputeSum:45+15=60", u"hello()"}));
}

TEST_P(Pairings, BigConcatenaIsServedOnlyByTheHandWrittenSkeleton) {
    const auto call = [&] {
        return procedures.BigConcatena(u"45", u"15", u"Ciao ", u"a ", u"tutti ", u"i ", u"belli ",
                                       u"ma ", u"anche ", u"ai ", u"brutti", u"!");
    };
    // The stub makes no difference to success: either one can send twelve arguments, and the
    // skeleton decides whether they are served.
    if (GetParam().handWrittenSkeleton) {
        EXPECT_EQ(call(), tarn::Variant(u"4515Ciao a tutti i belli ma anche ai brutti!"));
        return;
    }
    const tarn::Error error = errorOf([&] { call(); });
    // The part both stubs pass on unchanged: the call as it was sent, then the generic skeleton's
    // reason.
    const std::u16string refusal =
        u"BigConcatena(45,15,Ciao ,a ,tutti ,i ,belli ,ma ,anche ,ai ,brutti,!)\r\n"
        u"CDynamicSkeleton can handle functions whit less then 11 args!";
    // The hand-written stub puts "Errore in" and the operation's name before the reason and uses
    // number 6000. The generic stub sets the same reason between its own first and last lines.
    if (GetParam().handWrittenStub) {
        EXPECT_EQ(error.Number(), 6000);
        EXPECT_EQ(toUtf8(error.Description()), toUtf8(u"Errore in BigConcatena\r\n" + refusal));
    } else {
        EXPECT_EQ(error.Number(), kRemoteException);
        EXPECT_EQ(toUtf8(error.Description()),
                  toUtf8(u"RemoteException description:\r\n" + refusal +
                         u"\r\nRemote Object generated Exception!"));
    }
    // The refusal comes from the skeleton, before the servant is called.
    EXPECT_TRUE(announcements.empty());
}

TEST_P(Pairings, ServantFailuresReachTheCaller) {
    const tarn::Error overflow = errorOf([&] { procedures.GetSum(INT_MAX, 1); });
    EXPECT_EQ(announcements, std::vector<std::u16string>{u"GetSum(2147483647,1)"});
    // The text stops at " in " because what follows is the skeleton's name, which differs between
    // the two kinds. The checks that hold for all four pairings are therefore partial.
    EXPECT_NE(toUtf8(overflow.Description()).find("GetSum(2147483647,1) in "), std::string::npos)
        << toUtf8(overflow.Description());
    EXPECT_NE(toUtf8(overflow.Description()).find("Overflow"), std::string::npos);

    // ComputeSum fails before announcing, and nothing comes back to the caller.
    announcements.clear();
    procedures.ComputeSum(INT_MAX, 1);
    EXPECT_TRUE(announcements.empty());
}

TEST(HandWrittenPair, DivisionByZeroGivesError6000WithTheSkeletonsText) {
    // Built by hand rather than taken from the parameters, since the exact number and text below
    // belong to this one combination.
    InProcessPairing pair{{"hand-written", true, true}};
    const tarn::Error error = errorOf([&] { pair.procedures->Divide(1, 0); });
    EXPECT_EQ(error.Number(), 6000);
    EXPECT_EQ(error.Source(), u"");
    // Two layers show in the text: the stub writes the first line, the skeleton the other two. The
    // name the skeleton gives in its message is not the ID it is registered under.
    EXPECT_EQ(toUtf8(error.Description()),
              "Errore in Divide\r\nUnknownError calling Divide(1,0) in "
              "ClsTestProcedures_Skeleton.\r\nDivision by zero");
    EXPECT_EQ(pair.announcements, std::vector<std::u16string>{u"Divide(1,0)"});
}

// A generic stub on the dispatcher of a pairing, for calls the sample operations cannot make.
std::shared_ptr<tarn::CDynamicStub>
genericCaller(const std::shared_ptr<tarn::CSinchronusAndSequentialDispatcher>& dispatcher) {
    auto stub = std::make_shared<tarn::CDynamicStub>();
    stub->setDispatcher(dispatcher);
    // Differs from the ID of the pairing's own stub, so both can be registered on one dispatcher
    // and each gets its own answers.
    stub->setStubID(u"Caller");
    stub->setRemoteSkeletonID(u"ClsTestProcedures_Sckeleton");
    stub->setTimeOutMilliSeconds(2000);
    dispatcher->Register(stub);
    return stub;
}

TEST(HandWrittenSkeleton, AnswersNamesItDoesNotServeAndCallsThatDoNotFit) {
    // The pairing's own stub is registered but plays no part; the calls go out through the extra
    // caller.
    InProcessPairing pair{{"hand-written skeleton", false, true}};
    const auto caller = genericCaller(pair.dispatcher);
    // Names are matched by case, so getsum is as unknown as Moltiplica. A missing argument and a
    // number where text is expected both end in "Type mismatch": the 2 in Concatena(a,2,c) is not
    // turned into text. The message quotes the arguments as they were sent.
    const struct {
        std::u16string method;
        std::vector<tarn::Variant> arguments;
        std::u16string answer;
    } cases[] = {
        {u"Moltiplica", {6, 7}, u"ATTENZIONE: Procedura non conosciuta Moltiplica"},
        {u"getsum", {1, 2}, u"ATTENZIONE: Procedura non conosciuta getsum"},
        {u"GetSum",
         {45},
         u"UnknownError calling GetSum(45) in ClsTestProcedures_Skeleton.\r\nType mismatch"},
        {u"Concatena",
         {u"a", 2, u"c"},
         u"UnknownError calling Concatena(a,2,c) in ClsTestProcedures_Skeleton.\r\n"
         u"Type mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.method));
        const tarn::Error error =
            errorOf([&] { caller->CallRemoteFunction(c.method, true, c.arguments); });
        // The generic stub reports an unknown name and an unfit call under one number; the text
        // alone tells them apart.
        EXPECT_EQ(error.Number(), kRemoteException);
        EXPECT_EQ(toUtf8(error.Description()),
                  toUtf8(u"RemoteException description:\r\n" + c.answer +
                         u"\r\nRemote Object generated Exception!"));
    }
}

TEST(HandWrittenStub, TimesOutWithoutASkeletonButNeverWaitsForHelloOrComputeSum) {
    // No skeleton is registered on this node, so whatever waits for an answer runs into its
    // time-out.
    const LocalNode node;
    // The long wait makes the first check meaningful: if hello or ComputeSum waited at all, the
    // time taken would reach this value.
    const auto stub = handWrittenStub(node.dispatcher, tarn::test::kPatience);

    auto start = std::chrono::steady_clock::now();
    stub->hello();
    stub->ComputeSum(1, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tarn::test::kPatience)
        << "hello or ComputeSum waited for an answer";

    // Shortened for the call that does wait, so the test need not last the whole patience.
    stub->setWaitTime(100ms);
    start = std::chrono::steady_clock::now();
    const tarn::Error error = errorOf([&] { stub->GetSum(45, 15); });
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(error.Number(), kTimeOutExpired);
    // A time-out names its source, unlike the errors with number 6000 that the same stub makes
    // from an answer, whose source is empty.
    EXPECT_EQ(error.Source(), u"ClsTestProcedure_Stub");
    EXPECT_EQ(toUtf8(error.Description()), "TimeOut for Remote Invocation has expired!");
}

// A skeleton that answers every call with a result made by `answer`, to show how the
// hand-written stub takes answers that the sample skeletons never give.
class ScriptedSkeleton : public tarn::IReceiver, public tarn::ISender {
public:
    using Answer = std::function<std::shared_ptr<tarn::CFunctionResult>(const tarn::CProcedure&)>;
    // The function must return a result for each call, since msgArrived uses it without checking
    // for null.
    explicit ScriptedSkeleton(Answer answer) : answer_(std::move(answer)) {}
    // The ID the hand-written stub sends to, so its calls arrive here without any change to the
    // stub.
    std::u16string getObjectID() const override { return u"ClsTestProcedures_Sckeleton"; }
    void msgArrived(const std::shared_ptr<tarn::CEnvelope>& Env) override {
        // An envelope that cannot be read as a call gets no answer, and its sender would have to
        // wait for its time-out.
        tarn::CProcedure call;
        if (call.fromEnvelope(*Env))
            Env->Replay(answer_(call)->toMsgEnvelope());
    }

private:
    Answer answer_;
};

TEST(HandWrittenStub, ReportsInvalidAndMistypedAnswers) {
    const LocalNode node;
    const auto stub = handWrittenStub(node.dispatcher, 2s);

    // A missing value is an unspecified error even when the flag says valid. Text in an invalid
    // answer becomes the reason after "Errore in GetSum". Text in a valid answer is not converted:
    // "60" is no integer, so the stub raises a type mismatch without the 6000 wrapping.
    const struct {
        const char* name;
        ScriptedSkeleton::Answer answer;
        int32_t number;
        std::u16string description;
    } cases[] = {
        {"invalid without value",
         [](const tarn::CProcedure& call) { return call.getResponseMessage(false, nullptr); }, 6000,
         u"Errore non specificato in GetSum"},
        {"valid flag without value",
         [](const tarn::CProcedure& call) { return call.getResponseMessage(true, nullptr); }, 6000,
         u"Errore non specificato in GetSum"},
        {"invalid with text",
         [](const tarn::CProcedure& call) {
             return call.getResponseMessage(false, std::make_shared<tarn::CStringValue>(u"no"));
         },
         6000, u"Errore in GetSum\r\nno"},
        {"text for an integer",
         [](const tarn::CProcedure& call) {
             return call.getResponseMessage(true, std::make_shared<tarn::CStringValue>(u"60"));
         },
         tarn::TypeMismatchError, u"Type mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new skeleton for each case, as the answer is fixed when it is made.
        const auto skeleton = std::make_shared<ScriptedSkeleton>(c.answer);
        node.dispatcher->Register(skeleton);
        const tarn::Error error = errorOf([&] { stub->GetSum(45, 15); });
        EXPECT_EQ(error.Number(), c.number);
        EXPECT_EQ(toUtf8(error.Description()), toUtf8(c.description));
        // The next case registers another skeleton under the same ID, so this one has to go first.
        node.dispatcher->UnRegister(skeleton);
    }
}

// Counts the envelopes that reach it.
struct Listener : tarn::IReceiver, tarn::ISender {
    // A sender needs an ID of its own, or an answer to its envelopes would have nowhere to go and
    // the count would prove nothing.
    std::u16string getObjectID() const override { return u"Listener"; }
    void msgArrived(const std::shared_ptr<tarn::CEnvelope>&) override { ++arrived; }
    int arrived = 0;
};

TEST(HandWrittenSkeleton, DropsWhatIsNoCallAndSurvivesAnUnsetClasseReale) {
    const LocalNode node;
    // setClasseReale is left out on purpose. No pointer is kept here, so the test relies on the
    // dispatcher to hold the skeleton.
    node.dispatcher->Register(std::make_shared<ClsTestProcedures_Sckeleton>());

    const auto listener = std::make_shared<Listener>();
    node.dispatcher->Register(listener);
    // Four texts that the skeleton cannot read as a call, the empty one included. Send still
    // returns true for each, as it reports the sending and not whether the content was understood.
    for (const char16_t* message : {u"", u"x:y", u"5:5:0:abc", u"99:1:1:xGetSumInt32:1:1"}) {
        EXPECT_TRUE(node.dispatcher->Send(tarn::TarnUtilities::CreateStrEnvelope(
                                              listener, u"ClsTestProcedures_Sckeleton", message),
                                          u""));
    }
    // An error answer to any of the four would have been counted, so 0 shows that they were
    // dropped in silence.
    EXPECT_EQ(listener->arrived, 0);

    const auto caller = genericCaller(node.dispatcher);
    // Sent after the unreadable texts, so an answer also shows that the skeleton still works after
    // them.
    const tarn::Error error = errorOf([&] { caller->CallRemoteFunction(u"GetSum", true, {1, 2}); });
    // The unset servant is reported to the caller like any failure inside an operation, with the
    // call quoted, instead of leaving the caller to its time-out.
    EXPECT_EQ(toUtf8(error.Description()),
              "RemoteException description:\r\nUnknownError calling GetSum(1,2) in "
              "ClsTestProcedures_Skeleton.\r\nClasseReale is not set\r\n"
              "Remote Object generated Exception!");
}

} // namespace
} // namespace workbench
