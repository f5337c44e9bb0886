// The resident memory a big envelope costs the tarnctl program, as an operator sees it: the
// growth of the peak resident set (VmHWM) of a tarnctl child process while it takes one envelope
// of 60 MB on the wire, as a listener and as the sample's server answering a big call.

#include "hardening_support.h"

#include "../support/listening_line.h"
#include "../support/raw_socket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace tarn::hardening {
namespace {

constexpr std::size_t MB = 1'000'000;

// A tarnctl child process with its standard output thrown away (the lines it prints are made
// all the same) and its standard error read for the port it listens on.
class Tarnctl {
public:
    explicit Tarnctl(std::vector<std::string> args) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0)
            return;
        args.insert(args.begin(), TARNCTL_PROGRAM);
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            std::freopen("/dev/null", "w", stdout);
            ::dup2(err[1], STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        errPipe_ = err[0];
    }
    ~Tarnctl() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errPipe_ >= 0)
            ::close(errPipe_);
    }
    Tarnctl(const Tarnctl&) = delete;
    Tarnctl& operator=(const Tarnctl&) = delete;

    // The port of the line "tarnctl: listening on IP:PORT"; none when the program ended first.
    std::optional<uint16_t> port() {
        std::string line;
        char c;
        while (::read(errPipe_, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (const auto port = test::listeningPort(line))
                return port;
            line.clear();
        }
        return std::nullopt;
    }

    // The peak resident set of the process so far, in bytes.
    std::size_t residentPeak() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:"))
                return std::stoul(line.substr(6)) * 1024;
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    int errPipe_ = -1;
};

// Reads one envelope's wire string and its CR LF from a blocking socket; its message, or none
// when the connection ended first.
std::optional<std::string> readEnvelopeMessage(const test::RawSocket& peer) {
    std::string bytes;
    std::size_t lengths[3];
    std::size_t field = 0;
    std::size_t value = 0;
    char c;
    while (field < 3 && ::recv(peer.fd(), &c, 1, MSG_WAITALL) == 1) {
        if (c == ':') {
            lengths[field++] = value;
            value = 0;
        } else {
            value = value * 10 + static_cast<std::size_t>(c - '0');
        }
    }
    if (field < 3)
        return std::nullopt;
    bytes.resize(lengths[0] + lengths[1] + lengths[2] + 2);
    for (std::size_t got = 0; got < bytes.size();) {
        const ssize_t n = ::recv(peer.fd(), bytes.data() + got, bytes.size() - got, 0);
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return bytes.substr(lengths[0] + lengths[1], lengths[2]);
}

std::string section(const std::string& text) {
    return "String:" + std::to_string(text.size()) + ":" + text;
}

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string receiver;
    // The message of the envelope sent, and how the answer begins.
    std::string (*message)();
    std::string answerStart;
    double bound; // the most the peak may grow, in wire sizes of the envelope
};

// 20 MB each of three kinds of text, the high half of the code page among them.
std::string part(char first) {
    std::string text(20 * MB, first);
    for (std::size_t i = 0; i < text.size(); i += 7)
        text[i] = static_cast<char>(0xE0 + i % 16);
    return text;
}

std::string bigText() {
    return part('a') + part('b') + part('c');
}

std::string concatenaCall() {
    return "4:9:3:call" + std::string("Concatena") + section(part('a')) + section(part('b')) +
           section(part('c'));
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class ResidentPeak : public ::testing::TestWithParam<Case> {};

// The peak grows by a few times the envelope's wire size, not by every copy a naive path makes:
// the receive buffer, the text, the JSON line or the call's values, the result, the answer and
// its bytes on the way out.
TEST_P(ResidentPeak, GrowsByAFewTimesTheWireSize) {
    const Case& c = GetParam();
    Tarnctl tool(c.args);
    const auto port = tool.port();
    ASSERT_TRUE(port) << c.name << ": tarnctl did not listen";
    auto peer = test::RawSocket::connectedTo(*port);
    const std::string wire = frame("tester", c.receiver, c.message());
    const std::size_t before = tool.residentPeak();
    for (std::size_t sent = 0; sent < wire.size();) {
        const ssize_t n = ::send(peer.fd(), wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << c.name;
        sent += static_cast<std::size_t>(n);
    }
    const auto answer = readEnvelopeMessage(peer);
    ASSERT_TRUE(answer) << c.name << ": no answer";
    EXPECT_TRUE(answer->starts_with(c.answerStart)) << c.name << ": " << answer->substr(0, 80);
    const std::size_t after = tool.residentPeak();
    const double ratio = static_cast<double>(after - before) / static_cast<double>(wire.size());
    std::cout << c.name << ": wire " << wire.size() / MB << " MB, resident peak " << before / MB
              << " MB before, " << after / MB << " MB after: " << ratio << " times the wire\n";
    // The sanitizers' shadow memory and quarantine grow with every block the program touches,
    // which leaves the bound nothing to say there; the figures are still printed.
    if (!kSanitized) {
        EXPECT_LE(ratio, c.bound) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tarnctl, ResidentPeak,
    ::testing::Values(
        Case{"listen", {"listen", "--port", "0", "--reply", "ok"}, "anyone", bigText, "ok", 4.0},
        Case{"serve-sample",
             {"serve-sample", "--port", "0"},
             "ClsTestProcedures_Sckeleton",
             concatenaCall,
             "4:9:call" + std::string("Concatena1String:60000000:"),
             6.0}),
    [](const auto& info) { return info.param.args.size() > 3 ? "Listen" : "ServeSample"; });

} // namespace
} // namespace tarn::hardening
