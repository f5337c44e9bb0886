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

// A peer whose kernel takes little of what it is sent, so that the answers wait in the manager.
test::RawSocket peerWithSmallWindow(int port) {
    test::RawSocket peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int window = 16 * 1024;
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    const sockaddr_in address = test::loopbackSockaddr(port);
    ::connect(peer.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return peer;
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

// Peers that send calls and do not read their answers: past the budget across connections,
// each of them stops being read while its answers wait, so that all of them together hold
// about the budget rather than each its own limit. Once they read, every call is answered.
TEST(OutputBudget, PeersThatDoNotReadShareOneBoundAndAreServedOnceTheyRead) {
    ListeningNode server;
    const std::size_t answer = 16 * 1024;
    const auto answering = std::make_shared<Answering>(answer);
    answering->expected = 1;
    server.dispatcher->Register(answering);
    const std::size_t budget = 2 * MiB;
    server.manager->setOutputLimit(MiB);
    server.manager->setOutputBudget(budget);
    const std::string calls = [] {
        std::string many;
        for (int i = 0; i < 512; ++i) // 8 MiB of answers each, more than the kernel takes
            many += frame("A", "Big", "c");
        return many;
    }();

    const int kPeers = 8; // each with its limit: four times the budget
    std::vector<test::RawSocket> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(peerWithSmallWindow(server.port()));
    std::vector<std::size_t> written(peers.size(), 0);
    int stalled = 0;
    for (int round = 0; stalled < 20 && round < 100'000; ++round) {
        bool moved = false;
        for (std::size_t i = 0; i < peers.size(); ++i)
            moved = pushSome(peers[i], calls, written[i], calls.size()) || moved;
        const std::size_t before = answering->calls;
        test::runReadyTurns();
        moved = moved || answering->calls != before;
        stalled = moved ? 0 : stalled + 1;
        if (!moved)
            loop::runOnce(1ms);
    }
    const std::size_t waiting = server.manager->UnsentBytes();
    std::cout << "peers that do not read: " << waiting / MiB << " MiB waits to be written, with "
              << budget / MiB << " MiB of budget\n";
    // Each connection may take one answer beyond the budget before it stops.
    EXPECT_LE(waiting, budget + kPeers * (answer + 64));
    EXPECT_GT(waiting, 0u);

    // The peers read all they are sent, and stop writing: every call they wrote is answered.
    for (auto& peer : peers)
        ::shutdown(peer.fd(), SHUT_WR);
    const std::size_t answerBytes = frame("Big", "A", std::string(answer, 'a')).size();
    std::vector<std::size_t> answered(peers.size(), 0);
    std::size_t total = 0;
    for (const std::size_t count : written)
        total += count / frame("A", "Big", "c").size();
    ASSERT_TRUE(test::waitFor([&] {
        bool done = true;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            answered[i] += drain(peers[i]);
            done = done && answered[i] >= written[i] / frame("A", "Big", "c").size() * answerBytes;
        }
        test::runReadyTurns();
        return done;
    })) << answering->calls
        << " of " << total << " calls answered";
    EXPECT_EQ(answering->calls, total);
}

} // namespace
} // namespace tarn::hardening
