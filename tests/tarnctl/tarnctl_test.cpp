// Each subcommand of the tarnctl program, run as a process against managers of the test.
#include "command_line.h"
#include "manager.h"
#include "recording.h"
#include "tool_run.h"

#include "../routing/tcp_test_support.h"
#include "../support/raw_socket.h"

#include <samples/cls_test_procedures.h>

#include <tarn/dispatcher.h>
#include <tarn/dynamic_skeleton.h>
#include <tarn/dynamic_stub.h>
#include <tarn/envelope.h>
#include <tarn/error.h>
#include <tarn/function_result.h>
#include <tarn/procedure.h>
#include <tarn/servant.h>
#include <tarn/tcp_manager.h>
#include <tarn/text.h>
#include <tarn/typed_values.h>
#include <tarn/utilities.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnctl::test {
namespace {

using tarn::test::Arrival;
using tarn::test::loopbackAddress;
using tarn::test::RawSocket;
using tarn::test::RefusingPort;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Inbox = tarn::test::Recorder;

// The messages that reached `inbox`, in order.
std::vector<std::u16string> messagesOf(const Inbox& inbox) {
    std::vector<std::u16string> texts;
    for (const Arrival& arrival : inbox.arrivals) {
        texts.push_back(arrival.message);
    }
    return texts;
}

// A manager of the test, listening on a port of 127.0.0.1 that the kernel chose.
class Peer {
public:
    Peer()
        : dispatcher(std::make_shared<tarn::CSinchronusAndSequentialDispatcher>()),
          manager(makeManager(dispatcher, 0, std::nullopt)) {
        EXPECT_TRUE(manager->StartListenForMessages());
    }
    ~Peer() { manager->Destroy(); }

    uint16_t port() const { return static_cast<uint16_t>(manager->getPort()); }

    // The test and the dispatcher work with the same Inbox: what is delivered under `id` shows up
    // in the arrivals of the returned pointer.
    std::shared_ptr<Inbox> inbox(const std::u16string& id) {
        auto inbox = std::make_shared<Inbox>(id);
        dispatcher->Register(inbox);
        return inbox;
    }

    // Hosts the sample servant behind a generic skeleton called "Sample".
    void serveSample() {
        servant = std::make_shared<workbench::ClsTestProcedures>();
        // The servant reports what it is asked as text, for example "GetSum(45,15)", and the list
        // lets a test see which calls got through to it. The lambda keeps a pointer to this Peer,
        // which therefore has to stay where it is.
        servant->setOnComputeRequest(
            [this](const std::u16string& msg) { requests.push_back(msg); });
        auto skeleton = std::make_shared<tarn::CDynamicSkeleton>();
        skeleton->setSkeletonID(u"Sample");
        skeleton->setServant(servant);
        dispatcher->Register(skeleton);
    }

    // The envelope leaves through this peer's manager, so the receiver knows it by the address of
    // port(). NamedSender supplies just the sender's name, which need not be registered here.
    bool send(const std::u16string& from, const std::u16string& to, const std::u16string& message,
              uint16_t port) {
        return manager->Send(tarn::TarnUtilities::CreateStrEnvelope(
                                 std::make_shared<NamedSender>(from), to, message),
                             loopbackAddress(port));
    }

    std::shared_ptr<tarn::CSinchronusAndSequentialDispatcher> dispatcher;
    std::shared_ptr<tarn::CTcpManager> manager;
    std::shared_ptr<workbench::ClsTestProcedures> servant;
    std::vector<std::u16string> requests;
};

TEST(Tarnctl, HelpPrintsTheUsageOnStandardOutputAndExitsZero) {
    // Help is also asked of subcommands whose required arguments are missing, which must not turn
    // it into a usage error.
    const std::vector<std::string> asked[] = {{"--help"}, {"send", "--help"}, {"record", "--help"}};
    for (const auto& args : asked) {
        ToolRun tool(args);
        EXPECT_EQ(tool.exitCode(), 0) << args[0];
        // The program's output is compared byte for byte with the usageText linked into the test.
        EXPECT_EQ(tool.out(), usageText()) << args[0];
        EXPECT_EQ(tool.err(), "") << args[0];
    }
}

TEST(TarnctlSend, DeliversOneEnvelopeFromTheGivenSenderLeavingFromTheGivenPort) {
    Peer peer;
    auto inbox = peer.inbox(u"inbox");
    // The tool leaves from the port of a second manager of the test, which port reuse lets
    // them share, as a manager's own connections share its listening port.
    Peer neighbour;
    uint16_t local = neighbour.port();
    ToolRun tool({"send", loopback(peer.port()), "inbox", "a: b\r\nc", "--from", "tester",
                  "--local-port", std::to_string(local)});
    EXPECT_EQ(tool.exitCode(), 0) << tool.err();
    // Exit code 0 says that the tool has handed its bytes over, not that the inbox has them yet,
    // so the arrival is waited for.
    ASSERT_TRUE(tool.waitFor([&] { return inbox->arrivals.size() == 1; }));
    const Arrival& arrival = inbox->arrivals[0];
    EXPECT_EQ(arrival.sender, u"tester");
    EXPECT_EQ(arrival.message, u"a: b\r\nc");
    // The remote address carries the neighbour's port, which shows that --local-port was obeyed.
    EXPECT_EQ(arrival.remoteAddress, loopbackAddress(local));

    // Without --from the sender is "tarnctl", and an empty message still travels as an envelope of
    // its own.
    ToolRun defaults({"send", loopback(peer.port()), "inbox", ""});
    EXPECT_EQ(defaults.exitCode(), 0) << defaults.err();
    ASSERT_TRUE(defaults.waitFor([&] { return inbox->arrivals.size() == 2; }));
    EXPECT_EQ(inbox->arrivals[1].sender, u"tarnctl");
}

TEST(TarnctlSend, ExitsThreeWithTheReasonWhenItCannotSend) {
    const RefusingPort closed;
    ToolRun tool({"send", loopback(closed.port()), "inbox", "hello"});
    // Exit code 3 stands for "not sent", as opposed to 64, which the tool gives for a command line
    // it cannot accept.
    EXPECT_EQ(tool.exitCode(), 3);
    EXPECT_THAT(tool.err(), HasSubstr("was refused or lost"));
}

TEST(TarnctlSend, AnAddressThatNamesNoManagerIsAUsageError) {
    // The loop variable is a std::string, so that it can be appended to the expected text.
    for (const std::string address : {"127.0.0.1", "127.0.0.1:5:6", "127.0.0.1:99999"}) {
        ToolRun tool({"send", address, "inbox", "hello"});
        EXPECT_EQ(tool.exitCode(), 64) << address;
        EXPECT_THAT(tool.err(), HasSubstr("such as 127.0.0.1:5501, not " + address)) << address;
    }
}

TEST(TarnctlCall, PrintsResultsAndExitsByHowTheCallEnded) {
    Peer peer;
    peer.serveSample();
    const std::string address = loopback(peer.port());
    // The exit code tells how a call ended: 0 with the result on standard output, 1 when the
    // remote side answered with an error, 2 when no answer came in time, 64 when the arguments
    // were refused. A bare 1 is an Int32 and so does not fit Concatena, whereas str:1 does. hello
    // reaches the servant, but no answer comes within its 200 ms.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {{"GetSum", "45", "15"}, 0, "60\n", ""},
        {{"GetSum", "int:-45", "--timeout", "60000", "15"}, 0, "-30\n", ""},
        {{"Concatena", "str:1", "b", "c d"}, 0, "1bc d\n", ""},
        {{"Concatena", "1", "b", "c"},
         64,
         "",
         "argument 1 of Concatena must be String, not Int32 (int:N makes an Int32, str:TEXT a "
         "String)"},
        {{"Divide", "10", "0"}, 1, "", "Division by zero"},
        {{"NoSuchMethod"}, 1, "", "UnknownError calling NoSuchMethod()"},
        {{"hello", "--timeout", "200"}, 2, "", "TimeOut for Remote Invocation has expired!"},
        {{"GetSum", "int:x", "1"}, 64, "", "usage: tarnctl"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"call", address, "Sample"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun tool(args);
        EXPECT_EQ(tool.exitCode(), c.exitCode) << c.args[0] << ": " << tool.err();
        EXPECT_EQ(tool.out(), c.out) << c.args[0];
        // An empty expectation is contained in any text, so the rows that succeed make no claim
        // about standard error.
        EXPECT_THAT(tool.err(), HasSubstr(c.err)) << c.args[0];
    }
    // The three calls ended differently, with a result, an error and a timeout, and yet all of
    // them reached the servant. Other entries and their order are left open.
    EXPECT_THAT(peer.requests,
                ::testing::IsSupersetOf({u"GetSum(45,15)", u"Divide(10,0)", u"hello()"}));
}

// A servant that counts the calls of its methods, its description aside.
class Counting : public tarn::IServant {
public:
    int32_t Add(int32_t a, int32_t b) { return a + b; }
    // The table is built once, on the first call, and shared by all instances. The count rises
    // before the table is consulted, so a call with arguments that do not fit would be counted too
    // if it got this far; that is what the test below relies on. The comparison adds 1 for an
    // ordinary name and 0 for the request for a description.
    tarn::Variant InvokeMethod(std::u16string_view name,
                               std::span<const tarn::Variant> arguments) override {
        static const tarn::MethodTable<Counting> methods{{u"Add", &Counting::Add}};
        calls += name != tarn::describeRequest;
        return methods.invoke(*this, name, arguments);
    }
    int calls = 0;
};

TEST(TarnctlCall, ArgumentsThatDoNotFitTheDescriptionAreRefusedBeforeTheCallGoesOut) {
    Peer peer;
    const auto servant = std::make_shared<Counting>();
    const auto skeleton = std::make_shared<tarn::CDynamicSkeleton>();
    skeleton->setSkeletonID(u"Counting");
    skeleton->setServant(servant);
    peer.dispatcher->Register(skeleton);
    // The numbers and types in the messages come from the signature of Add, which the tool learns
    // by asking for the description first.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"Add", "1"}, "Add takes 2 arguments (Int32, Int32), not 1"},
        {{"Add", "1", "2", "3"}, "Add takes 2 arguments (Int32, Int32), not 3"},
        {{"Add", "1", "x"}, "argument 2 of Add must be Int32, not String"},
    };
    for (const auto& c : cases) {
        // The tool leaves from the port of a manager of the test, so that its connection is
        // known by that address.
        Peer neighbour;
        // A fresh neighbour for each case gives each connection a port of its own, so the status
        // asked for below cannot belong to the tool of an earlier case.
        std::vector<std::string> args{"call", loopback(peer.port()), "Counting", "--local-port",
                                      std::to_string(neighbour.port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun tool(args);
        EXPECT_EQ(tool.exitCode(), 64) << c.err;
        EXPECT_THAT(tool.err(), HasSubstr(c.err));
        // The description came back over the tool's connection, so the peer has accepted it;
        // once the peer has let it go, everything the tool sent has been read.
        ASSERT_TRUE(tool.waitFor([&] {
            return peer.manager->ConnectionStatus(loopbackAddress(neighbour.port())) !=
                   tarn::TcpConnectionStatus::Established;
        }));
        // A count of zero proves something just because the connection has ended: before that, a
        // call might still have been on its way.
        EXPECT_EQ(servant->calls, 0) << c.err;
    }
    // The fitting call makes the count exactly 1, which shows that the counter works and that the
    // descriptions fetched before were not counted.
    ToolRun fitting({"call", loopback(peer.port()), "Counting", "Add", "1", "2"});
    EXPECT_EQ(fitting.exitCode(), 0) << fitting.err();
    EXPECT_EQ(fitting.out(), "3\n");
    EXPECT_EQ(servant->calls, 1);
}

TEST(TarnctlDescribe, ListsTheMethodsServeSamplePublishes) {
    struct Case {
        bool handWritten;
        int exitCode;
        std::vector<std::string> out;
        const char* err;
    } cases[] = {
        {false,
         0,
         {"hello() -> Empty", "Divide(Int32, Int32) -> Int32", "ComputeSum(Int32, Int32) -> Empty",
          "ComputeDiff(Int32, Int32) -> Int32", "GetSum(Int32, Int32) -> Int32",
          "Concatena(String, String, String) -> String"},
         ""},
        // The hand-written skeleton knows no such request and says so.
        {true, 1, {}, "ATTENZIONE: Procedura non conosciuta ?describe"},
    };
    for (const Case& c : cases) {
        // Port 0 lets the kernel choose, so the test cannot collide with another server; the port
        // is then read from the line the tool prints.
        std::vector<std::string> args{"serve-sample", "--port", "0"};
        if (c.handWritten) {
            args.push_back("--static");
        }
        ToolRun server(args);
        // A tool that prints no such line gives 0 here, which is no port one can listen on, and
        // the assertion below stops the test.
        const uint16_t port = server.listeningPort().value_or(0);
        ASSERT_NE(port, 0) << server.err();
        ToolRun tool({"describe", loopback(port), "ClsTestProcedures_Sckeleton"});
        EXPECT_EQ(tool.exitCode(), c.exitCode) << tool.err();
        // The whole list is compared, so the order of the methods counts as well as their
        // signatures.
        EXPECT_EQ(tool.outLines(), c.out);
        EXPECT_THAT(tool.err(), HasSubstr(c.err));
        server.signal(SIGINT);
        EXPECT_EQ(server.exitCode(), 0) << server.err();
    }
}

// A servant whose method names carry what a terminal would act on.
class Hostile : public tarn::IServant {
public:
    int32_t One() { return 1; }
    tarn::Variant InvokeMethod(std::u16string_view name,
                               std::span<const tarn::Variant> arguments) override {
        static const tarn::MethodTable<Hostile> methods{{u"\x1b]0;owned\x07\x1b[2J", &Hostile::One},
                                                        {u"Fake\r\nGhost", &Hostile::One}};
        return methods.invoke(*this, name, arguments);
    }
};

TEST(TarnctlDescribe, PrintsThePeersTextsWithTheirControlsEscaped) {
    Peer peer;
    const auto skeleton = std::make_shared<tarn::CDynamicSkeleton>();
    skeleton->setSkeletonID(u"Hostile");
    skeleton->setServant(std::make_shared<Hostile>());
    peer.dispatcher->Register(skeleton);
    ToolRun tool({"describe", loopback(peer.port()), "Hostile"});
    EXPECT_EQ(tool.exitCode(), 0) << tool.err();
    EXPECT_EQ(tool.outLines(),
              (std::vector<std::string>{R"(\u001b]0;owned\u0007\u001b[2J() -> Int32)",
                                        R"(Fake\r\nGhost() -> Int32)"}));
}

TEST(TarnctlCall, NoWaitPrintsTheInstanceIDOnceTheCallIsWritten) {
    Peer peer;
    peer.serveSample();
    ToolRun tool({"call", loopback(peer.port()), "Sample", "ComputeSum", "1", "2", "--no-wait"});
    EXPECT_EQ(tool.exitCode(), 0) << tool.err();
    // The beginning of the ID is all that is compared, since the test does not know the rest.
    EXPECT_THAT(tool.out(), StartsWith("CProcedure|"));
    // The tool does not wait for the servant and may be gone before the call is carried out, so
    // the request is waited for separately.
    EXPECT_TRUE(tool.waitFor([&] { return !peer.requests.empty(); }));
    EXPECT_THAT(peer.requests, ::testing::ElementsAre(u"ComputeSum:1+2=3"));
}

TEST(TarnctlCall, ARefusedConnectionEndsTheWaitAtOnce) {
    // The call would wait far longer than the test does.
    const RefusingPort closed;
    // Ten times kPatience is 600000 ms. A tool that sat out its timeout would outlast the patience
    // of the test and fail it.
    ToolRun tool({"call", loopback(closed.port()), "Sample", "GetSum", "1", "2", "--timeout",
                  std::to_string(10 * kPatience.count())});
    // The lost connection is reported as "not sent", 3, and not as the 2 of a call that timed out.
    EXPECT_EQ(tool.exitCode(), 3);
    EXPECT_THAT(tool.err(), HasSubstr("was refused or lost"));
}

TEST(TarnctlCall, ASignalEndsTheWaitAsATimeOut) {
    Peer peer;
    peer.serveSample();
    ToolRun tool({"call", loopback(peer.port()), "Sample", "hello", "--timeout", "60000"});
    // The signal is held back until the servant has seen the request; from then on the tool can do
    // nothing but wait for an answer that does not come.
    ASSERT_TRUE(tool.waitFor([&] { return !peer.requests.empty(); }));
    tool.signal(SIGINT);
    // The exit code is that of a timeout; the message is what tells the two apart.
    EXPECT_EQ(tool.exitCode(), 2);
    EXPECT_THAT(tool.err(), HasSubstr("interrupted while waiting for the result"));
}

TEST(TarnctlListen, PrintsEveryEnvelopeAsAJsonLineAndRepliesToEach) {
    ToolRun tool({"listen", "--port", "0", "--reply", "pong"});
    const uint16_t port = tool.listeningPort().value_or(0);
    ASSERT_NE(port, 0) << tool.err();
    Peer peer;
    auto replies = peer.inbox(u"tester");
    ASSERT_TRUE(peer.send(u"tester", u"anyone", u"say \"hi\"\r\n\\", port));
    ASSERT_TRUE(peer.send(u"tester", u"", u"é", port));
    ASSERT_TRUE(tool.waitFor([&] { return replies->arrivals.size() == 2; })) << tool.err();
    ASSERT_TRUE(tool.waitFor([&] { return tool.outLines().size() == 2; }));
    std::string peerAddress = loopback(peer.port());
    EXPECT_EQ(tool.outLines()[0], R"({"from":"tester","to":"anyone","message":"say \"hi\"\r\n\\",)"
                                  R"("peer":")" +
                                      peerAddress + R"(","identity":""})");
    EXPECT_EQ(tool.outLines()[1], R"({"from":"tester","to":"","message":"é","peer":")" +
                                      peerAddress + R"(","identity":""})");
    EXPECT_EQ(replies->arrivals[0].sender, u"anyone");
    EXPECT_EQ(messagesOf(*replies), (std::vector<std::u16string>{u"pong", u"pong"}));

    tool.signal(SIGTERM);
    EXPECT_EQ(tool.exitCode(), 0) << tool.err();
}

TEST(TarnctlServeSample, EitherSkeletonServesTheSampleAndPrintsItsNotifications) {
    struct Case {
        bool handWritten;
        const char* unknownMethodAnswer;
    } cases[] = {
        {false, "UnknownError calling Nope()"},
        {true, "ATTENZIONE: Procedura non conosciuta Nope"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"serve-sample", "--port", "0"};
        if (c.handWritten) {
            args.push_back("--static");
        }
        ToolRun tool(args);
        const uint16_t port = tool.listeningPort().value_or(0);
        ASSERT_NE(port, 0) << tool.err();

        auto dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
        auto manager = makeManager(dispatcher, 0, std::nullopt);
        auto stub = std::make_shared<tarn::CDynamicStub>();
        stub->setStubID(u"ClsTestProcedures_Stub");
        stub->setRemoteSkeletonID(u"ClsTestProcedures_Sckeleton");
        stub->setRemoteMsgManagerAddress(loopbackAddress(port));
        stub->setDispatcher(dispatcher);
        dispatcher->Register(stub);
        EXPECT_EQ(stub->CallRemoteFunction(u"GetSum", true, {45, 15}), tarn::Variant(60));
        try {
            stub->CallRemoteFunction(u"Nope", true);
            ADD_FAILURE() << "Nope was served";
        } catch (const tarn::Error& error) {
            EXPECT_THAT(tarn::toUtf8(error.Description()), HasSubstr(c.unknownMethodAnswer));
        }
        EXPECT_TRUE(tool.waitFor([&] { return !tool.outLines().empty(); }));
        EXPECT_THAT(tool.outLines(), ::testing::ElementsAre("GetSum(45,15)"));
        manager->Destroy();

        tool.signal(SIGINT);
        EXPECT_EQ(tool.exitCode(), 0) << tool.err();
    }
}

TEST(TarnctlServeSample, ExitsWhenItCannotListen) {
    // The socket behind this port was bound without address reuse, so the tool cannot bind the
    // port as well.
    const RefusingPort taken;
    ToolRun tool({"serve-sample", "--port", std::to_string(taken.port())});
    EXPECT_EQ(tool.exitCode(), 69);
    EXPECT_THAT(tool.err(), HasSubstr("cannot listen on " + loopback(taken.port())));
}

// Binary mode keeps line breaks as they are in the file. A file that cannot be opened reads as an
// empty string, which readRecords takes as no records.
std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

TEST(TarnctlRecordReplay, ReplaysWhatItRecordedInItsOrder) {
    const std::string file = scratchPath("recording.txt");
    ToolRun recorder({"record", "--port", "0", file});
    const uint16_t port = recorder.listeningPort().value_or(0);
    ASSERT_NE(port, 0) << recorder.err();
    Peer sender;
    ASSERT_TRUE(sender.send(u"a", u"r1", u"one", port));
    ASSERT_TRUE(sender.send(u"a:b", u"r2", u"two\r\nlines: é", port));
    ASSERT_TRUE(sender.send(u"a", u"r1", u"three", port));
    ASSERT_TRUE(recorder.waitFor([&] { return readRecords(contentsOf(file)).size() == 3; }));
    recorder.signal(SIGTERM);
    EXPECT_EQ(recorder.exitCode(), 0) << recorder.err();

    std::vector<Record> records = readRecords(contentsOf(file));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].wire, u"3:2:13:a:br2two\r\nlines: é");
    EXPECT_LE(records[0].offset, records[1].offset);
    EXPECT_LE(records[1].offset, records[2].offset);

    Peer target;
    auto r1 = target.inbox(u"r1");
    auto r2 = target.inbox(u"r2");
    ToolRun replay({"replay", file, loopback(target.port())});
    EXPECT_EQ(replay.exitCode(), 0) << replay.err();
    ASSERT_TRUE(replay.waitFor([&] { return r1->arrivals.size() + r2->arrivals.size() == 3; }));
    EXPECT_EQ(messagesOf(*r1), (std::vector<std::u16string>{u"one", u"three"}));
    EXPECT_EQ(messagesOf(*r2), (std::vector<std::u16string>{u"two\r\nlines: é"}));
    EXPECT_EQ(r2->arrivals[0].sender, u"a:b");
}

TEST(TarnctlRecordReplay, ReplayKeepsTheGapsBetweenEnvelopes) {
    const std::string file = scratchPath("gaps.txt");
    std::ofstream(file) << "1000 1:1:5:srfirst\n2000 1:1:6:srsecond\n";
    Peer target;
    auto inbox = target.inbox(u"r");
    // The second envelope is due a second after the first, which goes as the tool starts: it
    // cannot arrive sooner after the start, however late either of them is scheduled.
    auto started = std::chrono::steady_clock::now();
    ToolRun replay({"replay", file, loopback(target.port())});
    ASSERT_TRUE(replay.waitFor([&] { return inbox->arrivals.size() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(messagesOf(*inbox), (std::vector<std::u16string>{u"first", u"second"}));
    EXPECT_EQ(replay.exitCode(), 0) << replay.err();
}

// The tool is done only once the kernel has taken every byte: while a peer that does not read
// holds them back, a signal ends it with "not sent"; a peer that reads lets it end with 0.
TEST(TarnctlRecordReplay, ReplayEndsOnlyOnceThePeerHasTakenEveryByte) {
    // Far more than the kernel's buffers of both ends hold.
    const std::string envelope = "1:1:33554432:sr" + std::string(std::size_t{32} << 20, 'm');
    const std::string file = scratchPath("big.txt");
    std::ofstream(file) << "0 " << envelope << "\n";
    for (const bool reads : {false, true}) {
        SCOPED_TRACE(reads ? "the peer reads" : "the peer does not read");
        RawSocket listener = RawSocket::listener();
        ToolRun replay({"replay", file, loopback(static_cast<uint16_t>(listener.port()))});
        RawSocket peer = listener.accept();
        if (reads) {
            // The peer starts reading only once the tool is seen to wait for it: the first
            // bytes have come and the tool, which cannot hand the rest to the kernel, runs on.
            ASSERT_TRUE(replay.waitFor([&] { return peer.queued() > 0; }));
            EXPECT_TRUE(replay.running()) << replay.err();
            EXPECT_EQ(peer.receive(envelope.size() + 2).size(), envelope.size() + 2);
            // Done, the tool ends its sending side and waits for the peer to close its own.
            EXPECT_TRUE(peer.waitForEnd());
            EXPECT_TRUE(replay.running());
            peer = RawSocket();
            EXPECT_EQ(replay.exitCode(), 0) << replay.err();
        } else {
            ASSERT_TRUE(replay.waitFor([&] { return peer.queued() > 0; }));
            replay.signal(SIGTERM);
            EXPECT_EQ(replay.exitCode(), 3);
            EXPECT_THAT(replay.err(), HasSubstr("bytes not written to 127.0.0.1:" +
                                                std::to_string(listener.port()) + ": interrupted"));
        }
    }
}

TEST(TarnctlRecordReplay, ReplayRefusesWhatItCannotReadOrSend) {
    const std::string good = scratchPath("good.txt");
    const std::string bad = scratchPath("bad.txt");
    const std::string garbage = scratchPath("garbage.txt");
    const std::string cut = scratchPath("cut.txt");
    const std::string latin1 = scratchPath("latin1.txt");
    const std::string missing = scratchPath("missing.txt");
    std::ofstream(good) << "0 1:1:2:srhi\n";
    std::ofstream(bad) << "0 1:1:2:srhi\n5 nonsense\n";
    std::ofstream(garbage) << std::string("\x7f"
                                          "ELF\x02\x01\x01\0\0\0\xfe\xff\x90",
                                          14);
    std::ofstream(cut) << "0 1:1:2:srhi\n9 1:1:10:srabc";
    // A message written in another 8-bit code than UTF-8 would replay as other bytes.
    std::ofstream(latin1) << "0 1:1:2:srhi\n9 1:1:2:sr\xe9t\n";
    const RefusingPort closed;
    struct Case {
        std::string file;
        std::string address;
        int exitCode;
        std::string err;
    } cases[] = {
        {good, loopback(closed.port()), 3,
         "12 of 12 bytes not written to " + loopback(closed.port()) +
             ": the connection was refused or lost"},
        {bad, "127.0.0.1:1", 65, "the record on line 2 holds no envelope header"},
        {garbage, "127.0.0.1:1", 65,
         "the record on line 1 does not begin with a time offset and a blank"},
        {cut, "127.0.0.1:1", 65, "the record on line 2 ends before its envelope does"},
        {latin1, "127.0.0.1:1", 65, "the file is not UTF-8 from line 2"},
        {missing, "127.0.0.1:1", 66, "cannot read " + missing + ": No such file or directory"},
        {::testing::TempDir(), "127.0.0.1:1", 66, ": Is a directory"},
        {"/proc/self/mem", "127.0.0.1:1", 66, "cannot read /proc/self/mem: Input/output error"},
    };
    for (const Case& c : cases) {
        ToolRun replay({"replay", c.file, c.address});
        EXPECT_EQ(replay.exitCode(), c.exitCode) << c.file;
        EXPECT_THAT(replay.err(), HasSubstr(c.err)) << c.file;
    }
}

// The bytes of an envelope on a TCP connection.
std::string framed(const std::string& sender, const std::string& receiver,
                   const std::string& message) {
    // The lengths count bytes and leave out the closing line end: "s", "r" and "hi" give
    // "1:1:2:srhi\r\n", and three empty strings give "0:0:0:\r\n".
    return std::to_string(sender.size()) + ':' + std::to_string(receiver.size()) + ':' +
           std::to_string(message.size()) + ':' + sender + receiver + message + "\r\n";
}

// Whether the file at `path` ends with `tail`, which is read alone.
bool endsWith(const std::string& path, const std::string& tail) {
    // Opening at the end makes tellg give the size. A missing file, or one shorter than the tail,
    // is simply "not yet", so a wait can ask again and again without reading megabytes each time.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file || static_cast<size_t>(file.tellg()) < tail.size()) {
        return false;
    }
    // The size is made signed before it is negated; an unsigned value would wrap to a huge offset
    // instead of going back from the end.
    file.seekg(-static_cast<std::streamoff>(tail.size()), std::ios::end);
    std::string end(tail.size(), '\0');
    file.read(end.data(), static_cast<std::streamsize>(tail.size()));
    return file && end == tail;
}

// Where two byte strings first differ, for a failure that should not print megabytes.
size_t firstDifference(const std::string& a, const std::string& b) {
    // When one string is the beginning of the other, the result is the length of the shorter one.
    return static_cast<size_t>(std::ranges::mismatch(a, b).in1 - a.begin());
}

TEST(TarnctlRecordReplay, WhateverBytesAnEnvelopeHoldsComeBackIdentical) {
    std::string everyByte;
    for (int byte = 0; byte < 256; ++byte) {
        everyByte += static_cast<char>(byte);
    }
    std::string megabyte(size_t{1} << 20, '\0');
    for (size_t i = 0; i < megabyte.size(); ++i) {
        megabyte[i] = static_cast<char>(i * 7 % 251);
    }
    const struct {
        const char* name;
        std::string sender, receiver, message;
    } cases[] = {
        {"every byte", "a:\r\n\x80", std::string("\0\x81\xff", 3), everyByte},
        {"1 MB", "s", "r", megabyte},
        {"30 MB", "s", "r", std::string(size_t{30} << 20, 'x')},
        {"empty message", "s", "r", ""},
    };
    // An empty envelope after each marks, as the last record, that the rest has been recorded.
    const std::string last = framed("", "", "");
    const std::string file = scratchPath("exact.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sent = framed(c.sender, c.receiver, c.message) + last;
        ToolRun recorder({"record", "--port", "0", file});
        const uint16_t port = recorder.listeningPort().value_or(0);
        ASSERT_NE(port, 0) << recorder.err();
        RawSocket sender = RawSocket::connectedTo(port);
        sender.send(sent);
        ASSERT_TRUE(recorder.waitFor([&] { return endsWith(file, " 0:0:0:\n"); }));
        recorder.signal(SIGTERM);
        EXPECT_EQ(recorder.exitCode(), 0) << recorder.err();

        RawSocket listener = RawSocket::listener();
        ToolRun replay({"replay", file, loopback(static_cast<uint16_t>(listener.port()))});
        const std::string received = listener.accept().receive(sent.size());
        EXPECT_EQ(received.size(), sent.size());
        EXPECT_TRUE(received == sent)
            << "first difference at byte " << firstDifference(received, sent);
        EXPECT_EQ(replay.exitCode(), 0) << replay.err();
        EXPECT_EQ(replay.err(), "");
    }
}

TEST(TarnctlRecordReplay, EveryOneOfManySmallRecordsArrives) {
    constexpr int count = 200'000;
    const std::string file = scratchPath("many.txt");
    std::string sent;
    {
        std::ofstream records(file);
        for (int i = 0; i < count; ++i) {
            const std::string envelope = framed("s", "r", std::to_string(i));
            // A record holds the wire string without the line end that TCP adds.
            records << "0 " << envelope.substr(0, envelope.size() - 2) << "\n";
            sent += envelope;
        }
    }
    RawSocket listener = RawSocket::listener();
    ToolRun replay({"replay", file, loopback(static_cast<uint16_t>(listener.port()))});
    // Read until the tool, done, closes the connection.
    const std::string received = listener.accept().receive(~size_t{0});
    EXPECT_EQ(replay.exitCode(), 0) << replay.err();
    size_t arrived = 0;
    for (size_t at = 0; (at = received.find("\r\n", at)) != std::string::npos; at += 2) {
        ++arrived;
    }
    EXPECT_EQ(arrived, size_t{count});
    EXPECT_TRUE(received == sent) << "first difference at byte " << firstDifference(received, sent);
}

// A signal ends the tool with the answers its peer has not read yet still on their way: the
// peer reads every one of them, and then the end of the connection.
TEST(TarnctlListen, AnswersThePeerHasNotReadYetSurviveTheSignal) {
    constexpr int count = 20'000;
    ToolRun tool({"listen", "--port", "0", "--reply", "pong"});
    const uint16_t port = tool.listeningPort().value_or(0);
    ASSERT_NE(port, 0) << tool.err();
    // A small receive window, so that most answers wait in the tool rather than in the kernel.
    RawSocket peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int window = 4096;
    setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    const sockaddr_in address = tarn::test::loopbackSockaddr(port);
    ASSERT_EQ(::connect(peer.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::string calls;
    std::string answers;
    for (int i = 0; i < count; ++i) {
        calls += framed("s", "r", std::to_string(i));
        answers += framed("r", "s", "pong");
    }
    // Sent as the tool takes them, while its output is collected: the tool prints a line for
    // each before it reads on.
    fcntl(peer.fd(), F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    ASSERT_TRUE(tool.waitFor([&] {
        const ssize_t n = ::send(peer.fd(), calls.data() + sent, calls.size() - sent, MSG_NOSIGNAL);
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        return tool.outLines().size() == count;
    })) << tool.outLines().size()
        << " lines; " << tool.err();

    tool.signal(SIGTERM);
    const std::string received = peer.receive(~size_t{0});
    EXPECT_EQ(received.size(), answers.size());
    EXPECT_TRUE(received == answers);
    // The peer's end lets the tool close at once rather than when its wait for it runs out.
    ::shutdown(peer.fd(), SHUT_WR);
    EXPECT_EQ(tool.exitCode(), 0) << tool.err();
}

// A peer that answers while it reads: the tool reads and drops the answers, ends its sending
// side and closes only once the peer has closed, so that no reset discards what the peer had
// not read yet.
TEST(TarnctlRecordReplay, APeerThatAnswersStillReadsEveryRecord) {
    constexpr int count = 200'000;
    const std::string file = scratchPath("answered.txt");
    std::string sent;
    std::string answers;
    {
        std::ofstream records(file);
        for (int i = 0; i < count; ++i) {
            const std::string envelope = framed("s", "r", std::to_string(i));
            records << "0 " << envelope.substr(0, envelope.size() - 2) << "\n";
            sent += envelope;
            answers += framed("r", "s", "pong");
        }
    }
    RawSocket listener = RawSocket::listener();
    ToolRun replay({"replay", file, loopback(static_cast<uint16_t>(listener.port()))});
    RawSocket peer = listener.accept();
    // Every answer goes before the peer reads anything, as a peer whose reading lags does.
    peer.send(answers);
    const std::string received = peer.receive(~size_t{0});
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "first difference at byte " << firstDifference(received, sent);
    EXPECT_TRUE(replay.running()) << replay.err();
    peer = RawSocket();
    EXPECT_EQ(replay.exitCode(), 0) << replay.err();
}

// A FIFO in the test's temporary folder, gone with its owner.
class Fifo {
public:
    explicit Fifo(const std::string& name) : path_(scratchPath(name)) {
        unlink(path_.c_str());
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    }
    ~Fifo() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Files that never end, or whose other end never comes or stops: a signal ends the tool
// wherever it waits, and a file that is no record file is refused at its first bytes.
TEST(TarnctlRecordReplay, FilesThatNeverEndOrStallEndOnASignal) {
    ToolRun zeros({"replay", "/dev/zero", "127.0.0.1:1"});
    EXPECT_EQ(zeros.exitCode(), 65);
    EXPECT_THAT(zeros.err(), HasSubstr("the record on line 1 does not begin with a time offset"));

    // Nobody opens the other end of either FIFO.
    const Fifo unwritten("unwritten.fifo");
    const Fifo unread("unread.fifo");
    const struct {
        std::vector<std::string> args;
        int signal;
        std::string err;
    } waiting[] = {
        {{"replay", unwritten.path(), "127.0.0.1:1"}, SIGTERM, "cannot read " + unwritten.path()},
        {{"record", "--port", "0", unread.path()}, SIGINT, "cannot write " + unread.path()},
    };
    for (const auto& c : waiting) {
        SCOPED_TRACE(c.args[0]);
        ToolRun tool(c.args);
        // The kernel function in which opening a FIFO waits for its other end.
        ASSERT_TRUE(tool.waitUntilBlockedIn("wait_for_partner")) << tool.err();
        tool.signal(c.signal);
        EXPECT_EQ(tool.exitCode(), 128 + c.signal);
        EXPECT_THAT(tool.err(), HasSubstr(c.err + ": interrupted"));
    }

    // A writer that keeps the FIFO open after one record: that record goes, then the tool
    // waits for more until the signal.
    Peer target;
    auto inbox = target.inbox(u"r");
    {
        ToolRun replay({"replay", unwritten.path(), loopback(target.port())});
        const int writer = open(unwritten.path().c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "0 1:1:3:sryes\n", 14), 14);
        ASSERT_TRUE(replay.waitFor([&] { return inbox->arrivals.size() == 1; }));
        replay.signal(SIGTERM);
        EXPECT_EQ(replay.exitCode(), 3);
        EXPECT_THAT(replay.err(),
                    HasSubstr("1 envelopes sent to " + loopback(target.port()) + ", the rest of " +
                              unwritten.path() + " not: interrupted"));
        close(writer);
    }

    // A reader that stops reading: the record being written waits, and the signal ends it.
    const int reader = open(unread.path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ToolRun record({"record", "--port", "0", unread.path()});
    const uint16_t port = record.listeningPort().value_or(0);
    ASSERT_NE(port, 0) << record.err();
    // More than the FIFO holds.
    ASSERT_TRUE(target.send(u"s", u"r", std::u16string(1 << 20, u'x'), port));
    ASSERT_TRUE(record.waitFor([&] {
        int queued = 0;
        return ioctl(reader, FIONREAD, &queued) == 0 && queued > 0;
    }));
    record.signal(SIGTERM);
    EXPECT_EQ(record.exitCode(), 73);
    EXPECT_THAT(record.err(),
                HasSubstr("could not write every record to " + unread.path() + ": interrupted"));
    close(reader);
}

TEST(TarnctlTcp, CharactersOutsideTheCodePageGoAsQuestionMarksWithAWarning) {
    const struct {
        const char* message;
        std::string bytes;
        std::string warning;
    } cases[] = {
        {"plain? text", "plain? text", ""},
        {"\u00e9\u20ac\u0178 \u00ff", "\xe9\x80\x9f \xff", ""},
        {"\u2713 or \u2717?", "? or ??", "2 characters"},
        // Two units, each of which goes as "?".
        {"\U0001F600", "??", "2 characters"},
        {"\u0100", "?", "1 character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RawSocket listener = RawSocket::listener();
        ToolRun send({"send", loopback(static_cast<uint16_t>(listener.port())), "r", c.message,
                      "--from", "s"});
        const std::string sent = framed("s", "r", c.bytes);
        EXPECT_EQ(listener.accept().receive(sent.size()), sent);
        EXPECT_EQ(send.exitCode(), 0) << send.err();
        EXPECT_EQ(send.err(), c.warning.empty()
                                  ? ""
                                  : "tarnctl: warning: " + c.warning +
                                        " outside Windows-1252, the code page of TCP, sent as "
                                        "\"?\"\n");
    }

    // A recording made on NATS may hold such characters too.
    const std::string file = scratchPath("beyond.txt");
    std::ofstream(file) << "0 1:1:2:sr\u2713!\n";
    RawSocket listener = RawSocket::listener();
    ToolRun replay({"replay", file, loopback(static_cast<uint16_t>(listener.port()))});
    EXPECT_EQ(listener.accept().receive(11), framed("s", "r", "?!"));
    EXPECT_EQ(replay.exitCode(), 0) << replay.err();
    EXPECT_THAT(replay.err(), HasSubstr("warning: 1 character outside Windows-1252"));
}

// The exit codes of the usage text, one failure each, as the tool meets them.
TEST(TarnctlErrors, EachFailureExitsWithTheCodeOfTheUsageTable) {
    Peer peer;
    peer.serveSample();
    const RefusingPort taken;
    const std::string refused = loopback(taken.port());
    const std::string record = scratchPath("table.txt");
    std::ofstream(record) << "0 1:1:2:srhi\nnot a record\n";
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {{"call", loopback(peer.port()), "Sample", "GetSum", "1", "2"}, 0, ""},
        {{"call", loopback(peer.port()), "Sample", "Divide", "1", "0"}, 1, "Division by zero"},
        {{"call", loopback(peer.port()), "Sample", "hello", "--timeout", "100"},
         2,
         "TimeOut for Remote Invocation has expired!"},
        {{"send", refused, "r", "m"}, 3, "the connection was refused or lost"},
        // The port the tool's connection would leave from is taken.
        {{"call", loopback(peer.port()), "Sample", "hello", "--local-port",
          std::to_string(taken.port())},
         3,
         "the call was not sent to " + loopback(peer.port()) +
             ": Error in Send:\nError in Bind\nWSAEADDRINUSE"},
        {{"send", "nowhere", "r", "m"}, 64, "ADDRESS wants IP:PORT"},
        {{"replay", record, refused}, 65, "the record on line 2 does not begin"},
        {{"replay", record + ".missing", refused}, 66, "No such file or directory"},
        {{"listen", "--port", std::to_string(taken.port())},
         69,
         "cannot listen on " + refused + ":\nError in Bind\nWSAEADDRINUSE"},
        {{"record", "--port", "0", "/nonexistent/dir/file"}, 73, "No such file or directory"},
    };
    const std::string usage = usageText();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.exitCode));
        ToolRun tool(c.args);
        EXPECT_EQ(tool.exitCode(), c.exitCode) << tool.err();
        EXPECT_THAT(tool.err(), HasSubstr(c.err));
        EXPECT_THAT(tool.err(), ::testing::Not(HasSubstr("Unknown Exception!")));
        EXPECT_THAT(usage, HasSubstr(" " + std::to_string(c.exitCode) + " ")) << "not in the table";
    }
}

TEST(TarnctlErrors, EveryFailureEndsWithItsReason) {
    Peer peer;
    // A server that answers every call with an error it does not describe.
    peer.inbox(u"Mute")->onArrival = [](const std::shared_ptr<tarn::CEnvelope>& envelope) {
        tarn::CProcedure call;
        call.fromEnvelope(*envelope);
        envelope->Replay(call.getResponseMessage(false, std::make_shared<tarn::CStringValue>())
                             ->toMsgEnvelope());
    };
    const RefusingPort closed;
    const std::string refused = loopback(static_cast<uint16_t>(closed.port()));
    // In the first row the destination does listen; the failure comes from the local port, which a
    // socket without address reuse holds. In the second, 11 bytes are "1:1:1:srm" and the line
    // end. The last row gives 73, the code for a record file that cannot be written.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        // The port the tool would leave from is taken.
        {{"send", loopback(peer.port()), "r", "m", "--local-port", std::to_string(closed.port())},
         3,
         "the envelope not sent to " + loopback(peer.port()) +
             ": Error in Send:\nError in Bind\nWSAEADDRINUSE: The specified address is already in "
             "use\n"},
        {{"send", refused, "r", "m", "--from", "s"},
         3,
         "11 of 11 bytes not written to " + refused + ": the connection was refused or lost\n"},
        {{"call", loopback(peer.port()), "Mute", "Speak"},
         1,
         "RemoteException description: the remote side answered with an error it did not "
         "describe\n\nRemote Object generated Exception!\n"},
        {{"record", "--port", "0", "/nonexistent/dir/file"},
         73,
         "cannot write /nonexistent/dir/file: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ToolRun tool(c.args);
        EXPECT_EQ(tool.exitCode(), c.exitCode) << tool.err();
        // Matching at the end makes sure that the reason is the last thing the user sees.
        EXPECT_THAT(tool.err(), ::testing::EndsWith(c.err));
    }

    // A record file that takes no more bytes is said to be so as it happens.
    ToolRun record({"record", "--port", "0", "/dev/full"});
    const uint16_t port = record.listeningPort().value_or(0);
    ASSERT_NE(port, 0) << record.err();
    ASSERT_TRUE(peer.send(u"s", u"r", u"m", port));
    // The message is awaited before the signal is sent, which shows that the loss is reported
    // while the tool is still recording.
    EXPECT_TRUE(record.waitForError("No space left on device")) << record.err();
    record.signal(SIGTERM);
    // Ending by SIGTERM gives 0 after a good recording; here the lost record turns it into 73,
    // with a closing line that names the file.
    EXPECT_EQ(record.exitCode(), 73);
    EXPECT_THAT(record.err(),
                ::testing::EndsWith(
                    "could not write every record to /dev/full: No space left on device\n"));
}

} // namespace
} // namespace tarnctl::test
