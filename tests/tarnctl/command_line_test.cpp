#include "command_line.h"

#include <tarn/text.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarnctl {
namespace {

using Args = std::vector<std::string>;

// A wrong alternative is first recorded by EXPECT_TRUE, which lets the test go on; std::get then
// throws and ends it, so a caller does not go on with a T that was not parsed.
template <class T> T parsed(const Args& args) {
    Command command = parseCommandLine(args);
    EXPECT_TRUE(std::holds_alternative<T>(command));
    return std::get<T>(command);
}

TEST(CommandLine, SendTakesThreeArgumentsAndItsFlagsAnywhere) {
    auto send = parsed<SendCommand>({"send", "127.0.0.1:5501", "inbox", "hello"});
    EXPECT_EQ(send.address, u"127.0.0.1:5501");
    EXPECT_EQ(send.receiver, u"inbox");
    EXPECT_EQ(send.message, u"hello");
    EXPECT_EQ(send.from, u"tarnctl");
    EXPECT_EQ(send.localPort, 0);

    // Flags stand before, between and after the arguments here. "ü --x" is one word that merely
    // contains dashes, so it is a message, and a closing "--" with nothing behind it adds no
    // argument.
    send = parsed<SendCommand>(
        {"send", "--local-port", "4501", "127.0.0.1:4600", "--from", "me", "r", "ü --x", "--"});
    EXPECT_EQ(send.from, u"me");
    EXPECT_EQ(send.localPort, 4501);
    EXPECT_EQ(send.message, u"ü --x");
}

TEST(CommandLine, CallReadsItsArgumentsByKind) {
    // The first three words after "call" are address, skeleton and method; the rest are arguments.
    // "-15" counts as a number although it begins with a dash, while "--not-a-flag" is an argument
    // because it stands behind "--".
    auto call =
        parsed<CallCommand>({"call", "127.0.0.1:5501", "Skel", "GetSum", "45", "-15", "str:7",
                             "int:8", "x", "--timeout", "250", "--no-wait", "--", "--not-a-flag"});
    EXPECT_EQ(call.method, u"GetSum");
    std::vector<tarn::Variant> expected{45, -15, u"7", 8, u"x", u"--not-a-flag"};
    EXPECT_EQ(call.arguments, expected);
    EXPECT_EQ(call.timeoutMs, 250);
    EXPECT_TRUE(call.noWait);

    call = parsed<CallCommand>({"call", "127.0.0.1:5501", "s", "hello"});
    EXPECT_TRUE(call.arguments.empty());
    EXPECT_FALSE(call.timeoutMs);
    EXPECT_FALSE(call.noWait);
}

TEST(CommandLine, BareArgumentsAreInt32OnlyWhenTheyFit) {
    // The first three rows sit on the edges of int32: 2147483648 is one too many and stays text
    // instead of wrapping. The smallest value is written as -2147483647 - 1 because 2147483648
    // alone does not fit an int. A plus sign, a blank, hexadecimal digits or no digits at all
    // leave a word a string, and "str:" strips one prefix and reads no further.
    struct Case {
        const char* text;
        tarn::Variant expected;
    } cases[] = {
        {"2147483647", 2147483647},
        {"-2147483648", int32_t{-2147483647 - 1}},
        {"2147483648", u"2147483648"},
        {"+5", u"+5"},
        {"5 ", u"5 "},
        {"0x10", u"0x10"},
        {"", u""},
        {"str:", u""},
        {"str:int:5", u"int:5"},
        {"int:-0", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(callArgument(c.text), c.expected) << c.text;
    }
    // The prefix "int:" takes the fallback to text away: 2147483648 is a string when bare, but
    // behind "int:" it is a usage error.
    for (const char* bad : {"int:", "int:x", "int:2147483648", "int: 5"}) {
        EXPECT_THROW(callArgument(bad), UsageError) << bad;
    }
}

TEST(CommandLine, ListeningSubcommands) {
    auto listen = parsed<ListenCommand>({"listen", "--port", "4501", "--reply", "ok"});
    EXPECT_EQ(listen.port, 4501);
    EXPECT_FALSE(listen.ip);
    EXPECT_EQ(listen.reply, u"ok");
    // Port 0 is allowed for listening and leaves the choice to the kernel; the tests that run the
    // program depend on it.
    EXPECT_EQ(parsed<ListenCommand>({"listen", "--port", "0"}).port, 0);

    auto serve = parsed<ServeSampleCommand>({"serve-sample"});
    // serve-sample has a port of its own to fall back on, whereas listen and record without --port
    // are among the refused lines below.
    EXPECT_EQ(serve.port, 5501);
    EXPECT_FALSE(serve.staticSkeleton);
    serve = parsed<ServeSampleCommand>(
        {"serve-sample", "--static", "--ip", "0.0.0.0", "--port", "6000"});
    EXPECT_EQ(serve.port, 6000);
    EXPECT_EQ(serve.ip, u"0.0.0.0");
    EXPECT_TRUE(serve.staticSkeleton);

    auto record = parsed<RecordCommand>({"record", "out.rec", "--port", "7000"});
    EXPECT_EQ(record.port, 7000);
    EXPECT_EQ(record.file, "out.rec");

    auto replay = parsed<ReplayCommand>({"replay", "in.rec", "127.0.0.1:7000"});
    EXPECT_EQ(replay.file, "in.rec");
    EXPECT_EQ(replay.address, u"127.0.0.1:7000");
}

TEST(CommandLine, UsageErrorsAreRefusedWithAMessage) {
    // Nearly every row breaks a single rule: a missing, surplus or repeated word, a flag of
    // another subcommand, or a number just outside its range, such as port 65536. The last row
    // shows that an unknown flag is refused even when --help follows it.
    const Args cases[] = {
        {},
        {"sned", "a", "b", "c"},
        {"send", "127.0.0.1:1", "b"},
        {"send", "127.0.0.1:1", "b", "c", "d"},
        {"send", "127.0.0.1:1", "b", "c", "--from"},
        {"send", "127.0.0.1:1", "b", "c", "--from", "x", "--from", "y"},
        {"send", "127.0.0.1:1", "b", "c", "--timeout", "5"},
        {"send", "127.0.0.1:1", "b", "c", "--local-port", "65536"},
        {"send", "127.0.0.1:1", "b", "c", "--local-port", "-1"},
        {"call", "127.0.0.1:1", "b"},
        {"call", "127.0.0.1:1", "b", "m", "int:x"},
        {"call", "127.0.0.1:1", "b", "m", "--timeout", "-1"},
        {"call", "127.0.0.1:1", "b", "m", "--timeout", "soon"},
        {"call", "127.0.0.1:1", "b", "m", "--no-wait=yes"},
        {"listen"},
        {"listen", "--port", "65536"},
        {"listen", "--port", "80", "extra"},
        {"listen", "--port", "80", "--ip", "10.0.0.300"},
        {"serve-sample", "--port", ""},
        {"serve-sample", "--static", "yes"},
        {"record", "--port", "80"},
        {"record", "file"},
        {"replay", "file"},
        {"replay", "file", "127.0.0.1:1", "--port", "80"},
        {"send", "--bogus", "--help"},
    };
    for (const Args& args : cases) {
        std::string line;
        for (const std::string& arg : args) {
            line += arg + ' ';
        }
        // EXPECT_THROW would not give access to the error, whose text must not be empty; hence the
        // explicit try. ADD_FAILURE does not throw, so the remaining rows still run.
        try {
            parseCommandLine(args);
            ADD_FAILURE() << "accepted: " << line;
        } catch (const UsageError& error) {
            EXPECT_STRNE(error.what(), "") << line;
        }
    }
}

TEST(CommandLine, TheTlsOptionsProtectTheTcpManagerAndAllowAndAcceptNeedThem) {
    const auto send = parsed<SendCommand>({"send", "127.0.0.1:1", "r", "m", "--tls-ca", "ca.pem",
                                           "--tls-cert", "c", "--tls-key", "k"});
    ASSERT_TRUE(send.tls);
    EXPECT_EQ(send.tls->ca, "ca.pem");
    EXPECT_EQ(send.tls->certificate, "c");
    EXPECT_EQ(send.tls->key, "k");
    EXPECT_FALSE(parsed<SendCommand>({"send", "127.0.0.1:1", "r", "m"}).tls);
    EXPECT_TRUE(parsed<ReplayCommand>({"replay", "f", "127.0.0.1:1", "--tls-ca", "ca"}).tls);
    // With --nats they are the NATS client's.
    const auto overNats =
        parsed<SendCommand>({"send", "--nats", "u", "a", "r", "m", "--tls-ca", "ca"});
    EXPECT_FALSE(overNats.tls);
    EXPECT_EQ(overNats.nats->tlsCa, "ca");

    const auto serve =
        parsed<ServeSampleCommand>({"serve-sample", "--tls-cert", "c", "--tls-key", "k", "--allow",
                                    "tarn-client=GetSum,Divide", "--allow", "tarn://a?b=c=*"});
    ASSERT_EQ(serve.allow.size(), 2u);
    EXPECT_EQ(serve.allow[0].identity, "tarn-client");
    EXPECT_EQ(serve.allow[0].methods, (std::vector<std::u16string>{u"GetSum", u"Divide"}));
    EXPECT_EQ(serve.allow[1].identity, "tarn://a?b=c");
    EXPECT_EQ(serve.allow[1].methods, (std::vector<std::u16string>{u"*"}));
    const auto listen =
        parsed<ListenCommand>({"listen", "--port", "0", "--tls-cert", "c", "--tls-key", "k",
                               "--accept", "tarn-client", "--accept", "tarn://b"});
    ASSERT_TRUE(listen.tls);
    EXPECT_EQ(listen.tls->accepted, (std::vector<std::string>{"tarn-client", "tarn://b"}));

    const Args refused[] = {
        {"send", "127.0.0.1:1", "r", "m", "--tls-cert", "c"},
        {"listen", "--port", "0", "--tls-ca", "ca"},
        {"serve-sample", "--tls-key", "k", "--tls-ca", "ca"},
        {"serve-sample", "--allow", "tarn-client=GetSum"},
        {"listen", "--port", "0", "--accept", "tarn-client"},
        {"record", "--nats", "u", "--name", "n", "f", "--tls-ca", "ca", "--accept", "a"},
    };
    for (const Args& args : refused) {
        EXPECT_THROW(parseCommandLine(args), UsageError) << args[0] << " " << args[1];
    }
    for (const std::string rule : {"tarn-client", "=GetSum", "a=", "a=GetSum,", "a=,GetSum"}) {
        EXPECT_THROW(parseCommandLine(
                         {"serve-sample", "--tls-cert", "c", "--tls-key", "k", "--allow", rule}),
                     UsageError)
            << rule;
    }
}

TEST(CommandLine, AddressesThatNameNoManagerAreUsageErrorsThatSayWhy) {
    const std::string bad[] = {"127.0.0.1:99999", "127.0.0.1:-1", "127.0.0.1:0",    "127.0.0.1",
                               "127.0.0.1:",      "1.2.3.4.5:80", "127.0.0.1:80:1", "host:80"};
    for (const std::string& address : bad) {
        // Each of the eight addresses is tried with four subcommands, since replay takes its
        // address last and the others take theirs first.
        for (const Args& args : {Args{"send", address, "r", "m"}, Args{"call", address, "s", "m"},
                                 Args{"describe", address, "s"}, Args{"replay", "f", address}}) {
            try {
                parseCommandLine(args);
                ADD_FAILURE() << "accepted: " << args[0] << " " << address;
            } catch (const UsageError& error) {
                // Comparing just the end leaves the message free to begin with whatever is wrong,
                // as long as it closes with an example and the address as typed.
                EXPECT_THAT(error.what(),
                            ::testing::EndsWith("such as 127.0.0.1:5501, not " + address))
                    << args[0];
            }
        }
    }
    // Over NATS an address is a name, which the manager checks.
    EXPECT_EQ(
        parsed<SendCommand>({"send", "calc", "r", "m", "--nats", "nats://127.0.0.1:4222"}).address,
        u"calc");
}

TEST(CommandLine, HelpIsAskedForAloneOrAfterAnySubcommand) {
    // Help wins over missing arguments: "send --help" has none of the three that send needs.
    const Args asked[] = {
        {"--help"},
        {"--help", "send"},
        {"send", "--help"},
        {"listen", "--help"},
        {"call", "127.0.0.1:1", "s", "m", "1", "--help", "--timeout", "5"},
    };
    for (const Args& args : asked) {
        EXPECT_TRUE(std::holds_alternative<HelpCommand>(parseCommandLine(args))) << args[0];
    }
    EXPECT_EQ(parsed<SendCommand>({"send", "127.0.0.1:1", "r", "--", "--help"}).message, u"--help");
}

// A file that cannot be opened gives an empty string, which the caller has to tell apart from real
// contents.
std::string contentsOf(const char* path) {
    std::ifstream file(path);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

TEST(Usage, TheReadmeQuotesItWordForWord) {
    const std::string readme = contentsOf(TARN_README);
    ASSERT_FALSE(readme.empty()) << TARN_README;
    // The fences belong to the text searched for, so a block that holds one more line before or
    // after the usage does not match.
    EXPECT_NE(readme.find("```\n" + std::string(usageText()) + "```\n"), std::string::npos)
        << "README.md should hold `tarnctl --help` as a block of its own:\n"
        << usageText();
}

} // namespace
} // namespace tarnctl
