// The memory budgets of a listening CTcpManager never stop progress: many connections that
// together send more than the budget of unread text are all served, and peers that do not read
// their answers are held back by a bound across all connections.

#include "hardening_support.h"

#include "../support/raw_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

namespace tarn::hardening {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Counts the calls that arrive whole and answers each with `answer` bytes.
class Answering : public IReceiver {
public:
    explicit Answering(std::size_t answer) : answer_(answer) {}
    std::u16string getObjectID() const override { return u"Big"; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override {
        ++calls;
        whole = whole && Env->Message().size() == expected;
        Env->Replay(std::u16string(answer_, u'a'));
    }

    std::size_t expected = 0;
    std::size_t calls = 0;
    bool whole = true;

private:
    std::size_t answer_;
};

// Writes what the kernel takes now of bytes[written, end); false when it took nothing.
bool pushSome(const test::RawSocket& peer, std::string_view bytes, std::size_t& written,
              std::size_t end) {
    if (written >= end)
        return false;
    const ssize_t sent =
        ::send(peer.fd(), bytes.data() + written, end - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return false;
    written += static_cast<std::size_t>(sent);
    return true;
}

// Drops what has come to `peer`; returns how much.
std::size_t drain(const test::RawSocket& peer) {
    std::size_t taken = 0;
    char piece[65536];
    for (ssize_t n; (n = ::recv(peer.fd(), piece, sizeof piece, MSG_DONTWAIT)) > 0;)
        taken += static_cast<std::size_t>(n);
    return taken;
}

struct Round {
    int peers;
    std::size_t call;     // bytes of each call's message
    double firstPart;     // of each call, written to every peer before the rest goes
    const char* scenario; // the label of the row
};

class InputBudget : public ::testing::TestWithParam<Round> {};

// Every peer sends one call, all of them together several times the budget, and reads its
// answer: each is delivered whole and answered, however the budget stops and resumes them.
TEST_P(InputBudget, CallsOfManyConnectionsBeyondTheBudgetAreAllAnswered) {
    const Round round = GetParam();
    ListeningNode server;
    const auto answering = std::make_shared<Answering>(16);
    answering->expected = round.call;
    server.dispatcher->Register(answering);
    const std::size_t budget = 4 * MiB;
    server.manager->setUnreadTextBudget(budget);
    const std::string call = frame("A", "Big", std::string(round.call, 'm'));
    ASSERT_GT(round.peers * call.size() * round.firstPart, 1.5 * budget);

    std::vector<test::RawSocket> peers;
    for (int i = 0; i < round.peers; ++i)
        peers.push_back(test::RawSocket::connectedTo(server.port()));
    std::vector<std::size_t> written(peers.size(), 0);
    std::vector<std::size_t> answered(peers.size(), 0);
    const auto part = static_cast<std::size_t>(static_cast<double>(call.size()) * round.firstPart);
    // First the part of every call, then the rest, each round writing what the kernel takes.
    for (const std::size_t end : {part, call.size()}) {
        ASSERT_TRUE(test::waitFor(
            [&] {
                bool done = true;
                for (std::size_t i = 0; i < peers.size(); ++i) {
                    pushSome(peers[i], call, written[i], end);
                    answered[i] += drain(peers[i]);
                    done = done && written[i] == end;
                }
                test::runReadyTurns();
                return done;
            },
            test::kPatience))
            << round.scenario;
    }
    ASSERT_TRUE(test::waitFor([&] {
        test::runReadyTurns();
        return answering->calls == peers.size();
    })) << round.scenario
        << ": " << answering->calls << " of " << peers.size() << " answered";
    EXPECT_TRUE(answering->whole);
}

INSTANTIATE_TEST_SUITE_P(
    Budget, InputBudget,
    ::testing::Values(Round{20, MiB, 1.0, "each sends a whole call at once"},
                      Round{60, MiB / 4, 0.5, "each sends half a call, then the rest"}),
    [](const auto& info) { return info.param.firstPart == 1.0 ? "WholeCalls" : "HalfThenRest"; });

} // namespace
} // namespace tarn::hardening
