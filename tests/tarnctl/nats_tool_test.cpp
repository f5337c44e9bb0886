// tarnctl --nats against a real nats-server: a pool of two serve-sample processes answers a
// call, listen prints what send sent by name, and the NATS options are checked as they are read.

#include "../nats/nats_test_support.h"
#include "command_line.h"
#include "tool_run.h"

#include "../support/raw_socket.h"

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
    const std::vector<std::string> serve = {"serve-sample", "--nats", server.url(),
                                            "--name",       "calc",   "--pool"};
    ToolRun first(serve);
    ToolRun second(serve);
    // Each says so once the server has confirmed its place in the pool.
    ASSERT_TRUE(first.waitForError("serving the pool calc as calc.")) << first.err();
    ASSERT_TRUE(second.waitForError("serving the pool calc as calc.")) << second.err();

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
    EXPECT_EQ(first.outLines().size() + second.outLines().size(), 4u);
}

TEST(TarnctlNats, ListenPrintsWhatSendSentByName) {
    NatsServer server;
    ToolRun listen({"listen", "--nats", server.url(), "--name", "console.7"});
    ASSERT_TRUE(listen.waitForError("listening as console.7")) << listen.err();

    ToolRun send({"send", "--nats", server.url(), "console.7", "rec", "h\u00e4llo \u65e5\u672c"});
    EXPECT_EQ(send.exitCode(), 0) << send.err();
    // The payload is UTF-8, which carries every character: nothing to warn of.
    EXPECT_EQ(send.err(), "");
    ASSERT_TRUE(listen.waitFor([&] { return !listen.outLines().empty(); }));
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
        {"listen", "--nats", "u", "--name", "n", "--pool"},
        {"call", "--nats", "a,,b", "x", "s", "m"},
        {"send", "--nats", "u", "a", "r", "m", "--tls-cert", "c"},
    };
    for (const auto& args : refused)
        EXPECT_THROW(parseCommandLine(args), UsageError) << args[0] << " " << args[1];
}

} // namespace
} // namespace tarnctl::test
