// tarnctl --nats against a real nats-server: a pool of two serve-sample processes answers a
// call, listen prints what send sent by name, and the NATS options are checked as they are read.

#include "../nats/nats_test_support.h"
#include "command_line.h"
#include "tool_run.h"

#include "../support/raw_socket.h"

#include <tarn/dynamic_stub.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace tarnctl::test {
namespace {

using tarn::test::NatsServer;
using ::testing::HasSubstr;

TEST(TarnctlNats, APoolOfTwoServesTheCallByName) {
    NatsServer server;
    // Both processes get the same words: the shared name together with --pool is what makes them
    // members of one pool.
    const std::vector<std::string> serve = {"serve-sample", "--nats", server.url(),
                                            "--name",       "calc",   "--pool"};
    ToolRun first(serve);
    ToolRun second(serve);
    // Each says so once the server has confirmed its place in the pool.
    ASSERT_TRUE(first.waitForError("serving the pool calc as calc.")) << first.err();
    // Both members must be in place before the first call, or the test could pass with a single
    // process serving.
    ASSERT_TRUE(second.waitForError("serving the pool calc as calc.")) << second.err();

    // How the four calls are divided between the members is left open; a split of 4 and 0 passes
    // as well as 2 and 2.
    for (int i = 0; i < 4; ++i) {
        ToolRun call({"call", "--nats", server.url(), "calc", "ClsTestProcedures_Sckeleton",
                      "GetSum", "45", "15"});
        EXPECT_EQ(call.exitCode(), 0) << call.err();
        EXPECT_EQ(call.out(), "60\n");
    }
    // Each call was announced by the member that served it before it answered.
    for (ToolRun* tool : {&first, &second}) {
        tool->signal(SIGTERM);
        EXPECT_EQ(tool->exitCode(), 0) << tool->err();
    }
    // A total of four shows that each call was served once: had both members taken every call,
    // there would be eight lines. The count is made after both have ended.
    EXPECT_EQ(first.outLines().size() + second.outLines().size(), 4u);
}

TEST(TarnctlNats, ListenPrintsWhatSendSentByName) {
    NatsServer server;
    ToolRun listen({"listen", "--nats", server.url(), "--name", "console.7"});
    // The listener has to be known to the server before send runs, because the test sends its
    // message a single time.
    ASSERT_TRUE(listen.waitForError("listening as console.7")) << listen.err();

    ToolRun send({"send", "--nats", server.url(), "console.7", "rec", "h\u00e4llo \u65e5\u672c"});
    EXPECT_EQ(send.exitCode(), 0) << send.err();
    // The payload is UTF-8, which carries every character: nothing to warn of.
    EXPECT_EQ(send.err(), "");
    // send may end before the listener has printed, so the line is waited for.
    ASSERT_TRUE(listen.waitFor([&] { return !listen.outLines().empty(); }));
    // The match stops after "tarnctl." because the rest of the sender's address is not fixed by
    // the test.
    EXPECT_THAT(listen.outLines()[0],
                HasSubstr("{\"from\":\"tarnctl\",\"to\":\"rec\",\"message\":\"h\u00e4llo "
                          "\u65e5\u672c\",\"peer\":\"tarnctl."));
    listen.signal(SIGINT);
    EXPECT_EQ(listen.exitCode(), 0) << listen.err();
}

// One failure, one code, whichever subcommand meets it.
TEST(TarnctlNats, EachFailureHasTheCodeOfTheUsageTable) {
    NatsServer gone;
    const std::string url = gone.url();
    gone.stop();
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {{"send", "--nats", url, "calc", "rec", "x"}, 69, "No NATS server accepted the connection"},
        {{"call", "--nats", url, "calc", "skel", "m"},
         69,
         "No NATS server accepted the connection"},
        {{"listen", "--nats", url, "--name", "x"}, 69, "No NATS server accepted the connection"},
        {{"serve-sample", "--nats", url, "--name", "x"}, 69, "No NATS server accepted"},
        {{"send", "--nats", url, "--user", "u", "--password-file", "/nonexistent/password", "calc",
          "rec", "x"},
         66,
         "cannot read /nonexistent/password: No such file or directory"},
        {{"listen", "--nats", url, "--name", ""}, 64, "--name wants a NATS name"},
        {{"send", "--nats", url, "calc..x", "rec", "x"}, 64, "ADDRESS wants a NATS name"},
        {{"call", "--nats", url, "a b", "skel", "m"}, 64, "ADDRESS wants a NATS name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[3]);
        ToolRun tool(c.args);
        EXPECT_EQ(tool.exitCode(), c.exitCode) << tool.err();
        EXPECT_THAT(tool.err(), HasSubstr(c.err));
        EXPECT_THAT(tool.err(), ::testing::Not(HasSubstr("Unknown Exception!")));
    }
}

// What the server's permissions refuse is said in the server's words and ends the tool with a
// failure, never with a success or a time-out.
TEST(TarnctlNats, WhatTheServerRefusesIsSaidAndFails) {
    tarn::test::TemporaryDirectory directory;
    std::ofstream(directory.file("server.conf"))
        << "authorization {\n  users = [\n"
        << "    {user: limited, password: \"secret-of-this-run\", permissions: {publish: "
           "[\"tarn.calc\", \"tarn.tarnctl.>\"], subscribe: [\"tarn.tarnctl.>\", \"_INBOX.>\"]}}\n"
        << "  ]\n}\n";
    std::ofstream(directory.file("password")) << "secret-of-this-run\n";
    NatsServer server(NatsServer::Options{{"-c", directory.file("server.conf")}, {}, {}});
    const std::vector<std::string> as = {"--nats",  server.url(),      "--user",
                                         "limited", "--password-file", directory.file("password")};
    const auto with = [&as](std::vector<std::string> args) {
        args.insert(args.begin() + 1, as.begin(), as.end());
        return args;
    };
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {with({"send", "calc", "rec", "x"}), 0, ""},
        {with({"send", "billing", "rec", "x"}), 3, "Permissions Violation for Publish"},
        {with({"call", "billing", "skel", "m", "--timeout", "600000"}), 3,
         "Permissions Violation for Publish"},
        {with({"listen", "--name", "console"}), 69,
         "Asking who serves \"console\" was refused: Permissions Violation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        ToolRun tool(c.args);
        EXPECT_EQ(tool.exitCode(), c.exitCode) << tool.err();
        EXPECT_THAT(tool.err(), HasSubstr(c.err));
        EXPECT_THAT(tool.err(), ::testing::Not(HasSubstr("listening as")));
    }
}

// Payloads on a listener's subject that are no envelopes are dropped, and said to be.
TEST(TarnctlNats, ListenSaysItDroppedPayloadsThatAreNoEnvelopes) {
    NatsServer server;
    ToolRun listen({"listen", "--nats", server.url(), "--name", "console"});
    ASSERT_TRUE(listen.waitForError("listening as console")) << listen.err();
    tarn::test::RawSocket raw = tarn::test::RawSocket::connectedTo(
        std::stoi(server.url().substr(server.url().rfind(':') + 1)));
    raw.send("CONNECT {\"verbose\":false}\r\nPUB tarn.console 5\r\nhello\r\nPING\r\n");
    EXPECT_TRUE(listen.waitForError("1 payloads that were no envelopes dropped (1 so far)"))
        << listen.err();
    listen.signal(SIGTERM);
    EXPECT_EQ(listen.exitCode(), 0) << listen.err();
}

// A durable name keeps what was sent while nobody served it, until a member takes it.
TEST(TarnctlNats, SendDurableIsStoredUntilAListeningMemberTakesIt) {
    tarn::test::TemporaryDirectory store;
    NatsServer server(NatsServer::Options{{"-js", "-sd", store.file("js")}, {}, {}});
    for (const char* message : {"first", "second"}) {
        ToolRun send({"send", "--nats", server.url(), "--durable", "jobs", "rec", message});
        EXPECT_EQ(send.exitCode(), 0) << send.err();
    }
    ToolRun held({"durable", "--nats", server.url(), "jobs"});
    EXPECT_EQ(held.exitCode(), 0) << held.err();
    EXPECT_EQ(held.out(), "stored 2\npending 2\nredelivered 0\ndead 0\n");

    ToolRun listen({"listen", "--nats", server.url(), "--name", "jobs", "--pool", "--durable"});
    ASSERT_TRUE(listen.waitFor([&] { return listen.outLines().size() == 2; })) << listen.err();
    EXPECT_THAT(listen.outLines()[0], HasSubstr("\"message\":\"first\""));
    EXPECT_THAT(listen.outLines()[1], HasSubstr("\"message\":\"second\""));
    listen.signal(SIGTERM);
    EXPECT_EQ(listen.exitCode(), 0) << listen.err();
    ToolRun taken({"durable", "--nats", server.url(), "jobs"});
    EXPECT_EQ(taken.exitCode(), 0) << taken.err();
    EXPECT_THAT(taken.out(), HasSubstr("stored 0\n"));

    // Without JetStream the server refuses, and the tool says so.
    NatsServer plain;
    ToolRun refused({"send", "--nats", plain.url(), "--durable", "jobs", "rec", "m"});
    EXPECT_EQ(refused.exitCode(), 3);
    EXPECT_THAT(refused.err(), HasSubstr("durable: No responders"));
}

// A test manager with a stub of the sample's skeleton behind the name "calc".
struct Caller : tarn::test::Node {
    explicit Caller(const std::string& url) : Node(u"caller", {url}) {
        stub->setStubID(u"stub");
        stub->setRemoteSkeletonID(u"ClsTestProcedures_Sckeleton");
        stub->setRemoteMsgManagerAddress(u"calc");
        stub->setDispatcher(dispatcher);
        dispatcher->Register(stub);
    }
    // Whether a GetSum call is answered right within `limit`.
    bool sums(int32_t a, std::chrono::milliseconds limit) {
        stub->setTimeOutMilliSeconds(static_cast<int32_t>(limit.count()));
        try {
            return stub->CallRemoteFunction(u"GetSum", true, {a, 1}) == tarn::Variant::int32(a + 1);
        } catch (const tarn::Error&) {
            return false;
        }
    }
    std::shared_ptr<tarn::CDynamicStub> stub = std::make_shared<tarn::CDynamicStub>();
};

// Calls made while a member that was cut off joins its pool again find nobody; from the first
// answer on, every call is answered.
void expectServedAgain(Caller& caller, ToolRun& member) {
    bool back = false;
    for (int attempt = 0; attempt < 40 && !back; ++attempt)
        back = caller.sums(attempt, 500ms);
    ASSERT_TRUE(back) << member.err();
    for (int32_t i = 0; i < 20; ++i)
        EXPECT_TRUE(caller.sums(i, kPatience)) << i;
}

// A member stopped for a moment (as a busy or paused process is) while 40 MB arrive for its
// pool is cut off by the server. Once it runs again it says so, serves every later call, and
// still ends at once on SIGTERM.
TEST(TarnctlNats, AMemberCutOffWhileStoppedSaysSoAndServesAgain) {
    tarn::test::TemporaryDirectory directory;
    // A write deadline short of the default ten seconds cuts the member off sooner.
    std::ofstream(directory.file("server.conf")) << "max_pending: 4MB\nwrite_deadline: \"1s\"\n";
    NatsServer server(NatsServer::Options{{"-c", directory.file("server.conf")}, {}, {}});
    ToolRun member({"serve-sample", "--nats", server.url(), "--name", "calc", "--pool"});
    ASSERT_TRUE(member.waitForError("serving the pool calc as calc.")) << member.err();
    Caller caller(server.url());
    ASSERT_TRUE(caller.sums(1, kPatience));

    member.signal(SIGSTOP);
    {
        // Gone before the member answers what it floods with, so the answers find nobody.
        tarn::test::Node flood(u"flood", {server.url()});
        const std::u16string bulk(10000, u'x');
        for (int i = 0; i < 4000; ++i)
            ASSERT_TRUE(flood.send(u"calc", bulk));
        ASSERT_TRUE(flood.manager->Flush(kPatience));
    }
    ASSERT_TRUE(server.logged("Slow Consumer"));
    member.signal(SIGCONT);
    ASSERT_TRUE(member.waitForError("slow consumer")) << member.err();

    expectServedAgain(caller, member);

    const auto stopping = std::chrono::steady_clock::now();
    member.signal(SIGTERM);
    EXPECT_EQ(member.exitCode(), 0) << member.err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

// Bursts of calls far beyond what the client and the server buffer for a member are answered
// in full; should the server cut the member off meanwhile, the member says so, and serves again.
TEST(TarnctlNats, APoolMemberAnswersBurstsOfCalls) {
    NatsServer server;
    ToolRun member({"serve-sample", "--nats", server.url(), "--name", "calc", "--pool"});
    ASSERT_TRUE(member.waitForError("serving the pool calc as calc.")) << member.err();
    Caller caller(server.url());
    // Every call of a burst is sent at once, and the last are answered after all the others;
    // calls lost in a cut end in their time-out, within the wait for the burst.
    constexpr std::chrono::milliseconds kCallPatience = kPatience;
    constexpr std::chrono::milliseconds kBurstPatience = 2 * kPatience;
    caller.stub->setTimeOutMilliSeconds(static_cast<int32_t>(kCallPatience.count()));
    const auto cuts = [&member] {
        size_t count = 0;
        for (auto at = member.err().find("slow consumer"); at != std::string::npos;
             at = member.err().find("slow consumer", at + 1))
            ++count;
        return count;
    };
    constexpr int32_t kBurst = 100'000;
#ifdef __SANITIZE_ADDRESS__
    constexpr int kBursts = 1; // each costs half a minute under the sanitizers
#else
    constexpr int kBursts = 2;
#endif
    for (int burst = 0; burst < kBursts; ++burst) {
        SCOPED_TRACE(burst);
        const size_t cutsBefore = cuts();
        int32_t ended = 0;
        int32_t answered = 0;
        for (int32_t i = 0; i < kBurst; ++i) {
            caller.stub->CallRemoteFunctionAsync(
                u"GetSum", {i, 1}, [&, i](const tarn::CallResult& result) {
                    ++ended;
                    answered += !result.error() && result.value() == tarn::Variant::int32(i + 1);
                });
        }
        // The member's lines are read meanwhile: a member whose stdout is full waits for room.
        ASSERT_TRUE(member.waitFor([&] { return ended == kBurst; }, kBurstPatience)) << ended;
        if (cuts() == cutsBefore) {
            EXPECT_EQ(answered, kBurst) << member.err();
        }
    }
    expectServedAgain(caller, member);
    member.signal(SIGTERM);
    EXPECT_EQ(member.exitCode(), 0) << member.err();
}

TEST(TarnctlNats, TheNatsOptionsGoTogether) {
    const auto nats = std::get<ListenCommand>(parseCommandLine(
        {"listen", "--nats", "nats://a:1,tls://b:2", "--name", "n", "--user", "u",
         "--password-file", "pw", "--tls-ca", "ca", "--tls-cert", "c", "--tls-key", "k"}));
    ASSERT_TRUE(nats.nats);
    EXPECT_EQ(nats.nats->target.servers, (std::vector<std::string>{"nats://a:1", "tls://b:2"}));
    EXPECT_EQ(nats.nats->name, u"n");
    EXPECT_EQ(nats.nats->target.passwordFile, "pw");
    EXPECT_TRUE(std::get<ServeSampleCommand>(
                    parseCommandLine({"serve-sample", "--nats", "u", "--name", "n", "--pool"}))
                    .nats->pool);

    const std::vector<std::vector<std::string>> refused = {
        {"send", "a", "r", "m", "--user", "u"},
        {"listen", "--port", "1", "--name", "n"},
        {"listen", "--nats", "u"},
        {"listen", "--nats", "u", "--name", "n", "--port", "1"},
        {"serve-sample", "--nats", "u", "--name", "n", "--ip", "127.0.0.1"},
        {"serve-sample", "--pool"},
        {"listen", "--nats", "u", "--name", "n", "--durable"},
        {"send", "a", "r", "m", "--durable"},
        {"durable", "n"},
        {"durable", "--nats", "u", "not a name"},
        {"call", "--nats", "a,,b", "x", "s", "m"},
        {"send", "--nats", "u", "a", "r", "m", "--tls-cert", "c"},
    };
    for (const auto& args : refused)
        EXPECT_THROW(parseCommandLine(args), UsageError) << args[0] << " " << args[1];
}

} // namespace
} // namespace tarnctl::test
