// tarnctl --nats against a real nats-server: a pool of two serve-sample processes answers a
// call, listen prints what send sent by name, and the NATS options are checked as they are read.

#include "../nats/nats_test_support.h"
#include "command_line.h"
#include "tool_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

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

TEST(TarnctlNats, NoServerMeansNotSentOrCannotListen) {
    // Starting a server and stopping it yields a URL of the right form at which this server no
    // longer answers.
    NatsServer gone;
    const std::string url = gone.url();
    gone.stop();
    ToolRun send({"send", "--nats", url, "calc", "rec", "x"});
    EXPECT_EQ(send.exitCode(), 3);
    EXPECT_THAT(send.err(), HasSubstr("No NATS server accepted the connection"));
    ToolRun listen({"listen", "--nats", url, "--name", "x"});
    // Failing to listen has its own exit code, 69, apart from the 3 of a message that was not
    // sent.
    EXPECT_EQ(listen.exitCode(), 69);
    // Two things are wrong here, the server is gone and the password file does not exist; the file
    // is the one reported, with the exit code of a message not sent.
    ToolRun secretless({"send", "--nats", url, "--user", "u", "--password-file",
                        "/nonexistent/password", "calc", "rec", "x"});
    EXPECT_EQ(secretless.exitCode(), 3);
    EXPECT_THAT(secretless.err(),
                HasSubstr("cannot read /nonexistent/password: No such file or directory"));
}

TEST(TarnctlNats, TheNatsOptionsGoTogether) {
    // The value of --nats is a list separated by commas; its order is kept and each entry keeps
    // its scheme.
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

    // Among the rules broken here: --name and --pool need --nats, listening on NATS needs a name
    // and excludes --port and --ip, --pool belongs to serve-sample and not to listen, an empty
    // entry in the server list is an error, and a certificate needs its key.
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
