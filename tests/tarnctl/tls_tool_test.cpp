// tarnctl with --tls-cert, --tls-key and --tls-ca on TCP: a served sample that allows one
// method to one identity, and listen, which names who sent each envelope.
#include "tool_run.h"

#include "../tls/certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace tarnctl::test {
namespace {

using tarn::test::Certificates;
using ::testing::HasSubstr;

// The TLS options that present `name`'s certificate (none when empty) and trust the test CA.
std::vector<std::string> tlsOptions(const std::string& name) {
    const Certificates& files = Certificates::get();
    std::vector<std::string> options{"--tls-ca", files.certificate("ca")};
    if (!name.empty()) {
        options.insert(options.end(),
                       {"--tls-cert", files.certificate(name), "--tls-key", files.key(name)});
    }
    return options;
}

std::vector<std::string> operator+(std::vector<std::string> words,
                                   const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

class TarnctlTlsServeSample : public ::testing::TestWithParam<bool> {};

TEST_P(TarnctlTlsServeSample, RunsAllowedCallsRefusesOthersAndClientsWithoutACertificate) {
    std::vector<std::string> serve{
        "serve-sample", "--port",         "0", "--allow", "tarn-client=GetSum,Concatena",
        "--allow",      "tarn://nobody=*"};
    if (GetParam()) {
        serve.push_back("--static");
    }
    ToolRun server(serve + tlsOptions("server"));
    const auto port = server.listeningPort();
    ASSERT_TRUE(port) << server.err();
    const std::vector<std::string> call{"call", loopback(*port), "ClsTestProcedures_Sckeleton"};
    struct Case {
        std::string client;
        std::vector<std::string> call;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {"client", {"GetSum", "40", "2"}, 0, "42\n", ""},
        {"client", {"Divide", "1", "1"}, 1, "", "CallRefused 10707: Divide"},
        // Trusted, but allowed nothing.
        {"elsewhere", {"GetSum", "1", "2"}, 1, "", "CallRefused 10707: GetSum"},
        {"", {"GetSum", "1", "2"}, 3, "", "certificate required"},
        {"stranger", {"GetSum", "1", "2"}, 3, "", "unknown ca"},
    };
    for (const Case& c : cases) {
        ToolRun tool(call + c.call + tlsOptions(c.client));
        EXPECT_EQ(tool.exitCode(), c.exitCode)
            << c.client << " " << c.call[0] << ": " << tool.err();
        EXPECT_EQ(tool.out(), c.out) << c.client << " " << c.call[0];
        EXPECT_THAT(tool.err(), HasSubstr(c.err)) << c.client << " " << c.call[0];
    }
    EXPECT_TRUE(server.waitForError("peer did not return a certificate")) << server.err();
    // A plain client gets nowhere either.
    ToolRun plain(call + std::vector<std::string>{"GetSum", "1", "2", "--timeout", "5000"});
    EXPECT_NE(plain.exitCode(), 0) << plain.err();
    EXPECT_EQ(plain.out(), "");
    server.signal(SIGTERM);
    EXPECT_EQ(server.exitCode(), 0) << server.err();
}

INSTANTIATE_TEST_SUITE_P(EitherSkeleton, TarnctlTlsServeSample, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Generic"; });

TEST(TarnctlTls, ListenNamesTheIdentityOfTheSender) {
    ToolRun listen(std::vector<std::string>{"listen", "--port", "0"} + tlsOptions("server"));
    const auto port = listen.listeningPort();
    ASSERT_TRUE(port) << listen.err();
    ToolRun send(std::vector<std::string>{"send", loopback(*port), "inbox", "hi"} +
                 tlsOptions("client"));
    EXPECT_EQ(send.exitCode(), 0) << send.err();
    ASSERT_TRUE(listen.waitFor([&] { return listen.outLines().size() == 1; })) << listen.err();
    EXPECT_THAT(listen.outLines()[0], HasSubstr(R"("message":"hi",)"));
    EXPECT_THAT(listen.outLines()[0], ::testing::EndsWith(R"(,"identity":"tarn-client"})"));
    listen.signal(SIGTERM);
    EXPECT_EQ(listen.exitCode(), 0) << listen.err();
}

TEST(TarnctlTls, ListenTakesEnvelopesOnlyFromTheIdentitiesItAccepts) {
    ToolRun listen(std::vector<std::string>{"listen", "--port", "0", "--accept", "tarn-client"} +
                   tlsOptions("server"));
    const auto port = listen.listeningPort();
    ASSERT_TRUE(port) << listen.err();
    // Trusted, but not accepted: its envelope is written, and dropped on arrival.
    ToolRun other(std::vector<std::string>{"send", loopback(*port), "inbox", "unwanted"} +
                  tlsOptions("elsewhere"));
    EXPECT_EQ(other.exitCode(), 0) << other.err();
    EXPECT_TRUE(listen.waitForError("was dropped: its sender's identity is not accepted"))
        << listen.err();
    ToolRun send(std::vector<std::string>{"send", loopback(*port), "inbox", "wanted"} +
                 tlsOptions("client"));
    EXPECT_EQ(send.exitCode(), 0) << send.err();
    ASSERT_TRUE(listen.waitFor([&] { return !listen.outLines().empty(); })) << listen.err();
    listen.signal(SIGTERM);
    EXPECT_EQ(listen.exitCode(), 0) << listen.err();
    ASSERT_EQ(listen.outLines().size(), 1u);
    EXPECT_THAT(listen.outLines()[0], HasSubstr(R"("message":"wanted",)"));
}

TEST(TarnctlTls, ASendThePeerRefusesAfterTheHandshakeIsNotSent) {
    // Without --tls-ca the listener trusts the system's CAs only, so it refuses the client's
    // certificate; the client learns of it after its side of the handshake is over.
    const Certificates& files = Certificates::get();
    ToolRun listen({"listen", "--port", "0", "--tls-cert", files.certificate("server"), "--tls-key",
                    files.key("server")});
    const auto port = listen.listeningPort();
    ASSERT_TRUE(port) << listen.err();
    ToolRun refused(std::vector<std::string>{"send", loopback(*port), "inbox", "hi"} +
                    tlsOptions("client"));
    EXPECT_EQ(refused.exitCode(), 3) << refused.err();
    EXPECT_THAT(refused.err(), HasSubstr("unknown ca"));
    // A client without a certificate is served.
    ToolRun anonymous(std::vector<std::string>{"send", loopback(*port), "inbox", "hi"} +
                      tlsOptions(""));
    EXPECT_EQ(anonymous.exitCode(), 0) << anonymous.err();
    ASSERT_TRUE(listen.waitFor([&] { return listen.outLines().size() == 1; })) << listen.err();
    EXPECT_THAT(listen.outLines()[0], ::testing::EndsWith(R"(,"identity":""})"));
    listen.signal(SIGTERM);
    EXPECT_EQ(listen.exitCode(), 0) << listen.err();
}

TEST(TarnctlTls, FilesThatCannotBeUsedAreSaidAndExit66) {
    const Certificates& files = Certificates::get();
    const std::vector<std::vector<std::string>> cases = {
        {"listen", "--port", "0", "--tls-cert", scratchPath("missing.pem"), "--tls-key",
         files.key("server")},
        // A key that is not the certificate's.
        {"serve-sample", "--port", "0", "--tls-cert", files.certificate("server"), "--tls-key",
         files.key("client")},
        {"send", "127.0.0.1:1", "inbox", "hi", "--tls-ca", scratchPath("missing.pem")},
    };
    for (const auto& args : cases) {
        ToolRun tool(args);
        EXPECT_EQ(tool.exitCode(), 66) << args[0] << ": " << tool.err();
        EXPECT_THAT(tool.err(), HasSubstr("tarnctl: TLS cannot be set up: ")) << args[0];
    }
}

} // namespace
} // namespace tarnctl::test
