// How a listening CTcpManager ends its connections: what it keeps of them once they are gone,
// the answers a peer that half-closed still gets, and how long a sender waits until its bytes
// are written.

#include "hardening_support.h"

#include "../support/raw_socket.h"
#include "net/socket.h"
#include "net/socket_support.h"
#include "tarn/event_loop.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tarn::hardening {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Resident memory once the allocator has handed back what it can.
std::size_t trimmedResidentBytes() {
    malloc_trim(0);
    return residentBytes();
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        server.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& Env) {
            if (Env->Message().starts_with(u"ping"))
                Env->Replay(u"pong" + Env->Message().substr(4));
        };
    }

    // Waits until the server keeps no connection.
    ::testing::AssertionResult keepsNothing() {
        if (!test::waitFor([&] { return server.manager->getKnownManagerNumber() == 0; }))
            return ::testing::AssertionFailure()
                   << "the server keeps " << server.manager->getKnownManagerNumber()
                   << " connections";
        return ::testing::AssertionSuccess();
    }

    ListeningNode server{u"Echo"};
};

// Clients that come, send and leave: once they are gone the server keeps none of them and
// its memory is back where it was.
TEST_F(Lifecycle, ClosedConnectionsAreReleasedWithTheirBuffers) {
    const std::string ping = frame("A", "Echo", "ping");
    const std::string pong = frame("Echo", "A", "pong");
    const std::string unfinished = "1:1:100000:AN" + std::string(60'000, 'u');
    const std::string big = frame("A", "Nobody", std::string(30 * MiB, 'b'));
    const struct {
        const char* name;
        int clients;
        int together; // clients connected at a time
        const std::string& bytes;
        bool answered;
    } cases[] = {
        {"connect, ping, close", kSanitized ? 400 : 2000, 50, ping, true},
        {"close inside a 60 kB envelope", 64, 16, unfinished, false},
        {"a whole 30 MB envelope each", 4, 1, big, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A first round fills the allocator's caches; the second is measured.
        std::size_t before = 0;
        for (int round = 0; round < 2; ++round) {
            before = trimmedResidentBytes();
            for (int first = 0; first < c.clients; first += c.together) {
                std::vector<std::optional<RawPeer>> peers(static_cast<std::size_t>(c.together));
                for (auto& peer : peers) {
                    peer.emplace(server.port());
                    ASSERT_TRUE(peer->write(c.bytes));
                }
                for (auto& peer : peers) {
                    if (c.answered) {
                        ASSERT_EQ(peer->read(pong.size()), pong);
                    }
                }
                // Every byte is read before the peers go: the last arrival of each is in.
                ASSERT_TRUE(test::waitFor([&] {
                    return std::all_of(peers.begin(), peers.end(), [&](const auto& peer) {
                        return server.manager->ConnectionStatus(peer->address()) ==
                                   TcpConnectionStatus::Established &&
                               server.manager->UnsentBytes(peer->address()) == 0;
                    });
                }));
                test::runReadyTurns();
            }
            ASSERT_TRUE(keepsNothing());
        }
        const std::size_t after = trimmedResidentBytes();
        const auto growth = static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
        RecordProperty(std::string("growth_bytes: ") + c.name, std::to_string(growth));
        std::cout << c.name << ": " << c.clients << " clients, resident " << before << " -> "
                  << after << " bytes\n";
        EXPECT_LT(growth, static_cast<std::int64_t>(16 * MiB));
    }
    server.receiver->arrivals.clear();
    ListeningNode client;
    ASSERT_TRUE(client.send(server.address(), u"ping fresh", u"Echo"));
    EXPECT_TRUE(test::waitFor([&] { return client.arrived() == 1; }));
}

// A client that sends its requests, ends its sending side and only then reads gets every
// answer, and then the end of the connection.
TEST_F(Lifecycle, APeerThatHalfClosesGetsEveryAnswer) {
    const std::u16string answer(3000, u'a');
    server.receiver->onArrival = [&answer](const std::shared_ptr<CEnvelope>& Env) {
        Env->Replay(answer);
    };
    const int requests = kSanitized ? 1000 : 5000;
    RawPeer peer(server.port());
    const std::u16string key = peer.address();
    std::string calls;
    for (int i = 0; i < requests; ++i)
        calls += frame("A", "Echo", "call " + std::to_string(i));
    ASSERT_TRUE(peer.write(calls));
    peer.shutdownWriting();

    const std::string one = frame("Echo", "A", std::string(answer.size(), 'a'));
    const std::string got = peer.read(one.size() * requests + 1);
    std::cout << got.size() / one.size() << " of " << requests << " answers, " << got.size()
              << " bytes\n";
    RecordProperty("answers", std::to_string(got.size() / one.size()));
    EXPECT_EQ(got.size(), one.size() * requests) << "the read ends with the connection";
    EXPECT_EQ(server.arrived(), static_cast<std::size_t>(requests));
    EXPECT_TRUE(test::waitFor(
        [&] { return server.manager->ConnectionStatus(key) == TcpConnectionStatus::None; }));
}

// A client that sends calls and does not read the answers: past the output limit the server
// stops reading it, so its answers in waiting stay bounded, while other clients are served;
// once it reads, every call is answered.
TEST_F(Lifecycle, APeerThatDoesNotReadIsNotReadEither) {
    const std::u16string answer(64 * 1024, u'a');
    server.receiver->onArrival = [&answer](const std::shared_ptr<CEnvelope>& Env) {
        if (Env->Message() == u"call")
            Env->Replay(answer);
        else if (Env->Message().starts_with(u"ping"))
            Env->Replay(u"pong" + Env->Message().substr(4));
    };
    constexpr int kCalls = 2000; // 128 MiB of answers
    const std::size_t before = trimmedResidentBytes();
    RawPeer peer(server.port());
    const std::u16string key = peer.address();
    std::string calls;
    for (int i = 0; i < kCalls; ++i)
        calls += frame("A", "Echo", "call");
    // The calls fit the kernel's buffers, read by the server or not.
    ASSERT_TRUE(peer.write(calls));
    ASSERT_TRUE(test::waitFor(
        [&] { return server.manager->UnsentBytes(key) > server.manager->OutputLimit(); }));
    test::runReadyTurns();
    const std::size_t waiting = server.manager->UnsentBytes(key);
    const std::size_t read = server.arrived();
    const std::size_t peak = trimmedResidentBytes();
    std::cout << read << " of " << kCalls << " calls read, " << waiting
              << " bytes waiting, resident " << before << " -> " << peak << " bytes\n";
    RecordProperty("waiting_bytes", std::to_string(waiting));
    RecordProperty("resident_growth", std::to_string(peak - before));
    EXPECT_LT(waiting, server.manager->OutputLimit() + 2 * answer.size());
    EXPECT_LT(read, static_cast<std::size_t>(kCalls));
    EXPECT_LT(peak - before, 64 * MiB);

    ListeningNode client;
    ASSERT_TRUE(client.send(server.address(), u"ping meanwhile", u"Echo"));
    EXPECT_TRUE(test::waitFor([&] { return client.arrived() == 1; }));

    const std::size_t one = frame("Echo", "A", std::string(answer.size(), 'a')).size();
    EXPECT_EQ(peer.read(one * kCalls).size(), one * kCalls);
    EXPECT_EQ(server.arrived(), static_cast<std::size_t>(kCalls) + 1);
}

// WaitUntilWritten returns once the kernel has taken what was handed over, as a peer in
// another thread reads it, and says False when the time runs out or the connection fails.
TEST(WaitUntilWritten, WaitsForThePeerToTakeTheBytes) {
    ListeningNode node;
    // Far more than the kernel's buffers of both ends hold.
    const std::u16string message(32 * MiB, u'm');
    const std::size_t wire = frame("R", "R", std::string(message.size(), 'm')).size();
    test::RawSocket listener = test::RawSocket::listener();
    const auto address = test::loopbackAddress(listener.port());
    EXPECT_TRUE(node.manager->WaitUntilWritten(address, 0ms)) << "no connection there";
    ASSERT_TRUE(node.send(address, message));
    EXPECT_FALSE(node.manager->WaitUntilWritten(address, 50ms)) << "nobody reads yet";
    EXPECT_FALSE(node.manager->WaitUntilWritten(50ms));
    EXPECT_GT(node.manager->UnsentBytes(address), 0u);

    std::size_t read = 0;
    std::thread reader([&] {
        test::RawSocket peer(::accept(listener.fd(), nullptr, nullptr));
        char chunk[64 * 1024];
        for (ssize_t n; read < wire && (n = ::recv(peer.fd(), chunk, sizeof chunk, 0)) > 0;)
            read += static_cast<std::size_t>(n);
    });
    EXPECT_TRUE(node.manager->WaitUntilWritten(test::kPatience));
    EXPECT_EQ(node.manager->UnsentBytes(address), 0u);
    reader.join();
    EXPECT_EQ(read, wire);

    const test::RefusingPort refusing;
    const auto nobody = test::loopbackAddress(refusing.port());
    ASSERT_TRUE(node.send(nobody, u"lost"));
    EXPECT_FALSE(node.manager->WaitUntilWritten(nobody, test::kPatience));
    EXPECT_EQ(node.manager->ConnectionStatus(nobody), TcpConnectionStatus::Failed);
    EXPECT_GT(node.manager->UnsentBytes(nobody), 0u) << "the bytes it lost";
}

// A server out of descriptors closes the connections it cannot take, at once and without
// spinning, reports it once, and serves again as soon as descriptors are free.
TEST(DescriptorLimit, TheServerRefusesWithoutSpinningAndRecovers) {
    if (kSanitized) {
        // The undefined behaviour runtime tests memory through a pipe of its own when it
        // checks an object's dynamic type; with no descriptor free it takes the object for a
        // bad one and ends the process.
        GTEST_SKIP() << "the sanitizer runtime cannot run out of descriptors";
    }
    test::ChildProcess child({TARN_DESCRIPTOR_LIMIT_SERVER, "64"});
    const auto announced = child.readLine();
    ASSERT_TRUE(announced && announced->starts_with("port "));
    const int port = std::stoi(announced->substr(5));
    const std::string ping = frame("A", "Echo", "ping");
    const std::string pong = frame("Echo", "A", "pong");
    // Served: the answer comes; refused: the connection ends without one.
    const auto served = [&](RawPeer& peer) {
        return peer.write(ping) && peer.read(pong.size()) == pong;
    };
    const auto cpu = [](RawPeer& control) {
        if (!control.write(frame("A", "Echo", "cpu")))
            return -1LL;
        std::string answer;
        for (std::string byte; answer.size() < 2 || !answer.ends_with("\r\n");) {
            if ((byte = control.read(1)).empty())
                return -1LL;
            answer += byte;
        }
        return std::stoll(answer.substr(answer.rfind('A') + 1));
    };

    RawPeer control(port);
    ASSERT_TRUE(served(control));
    std::vector<std::unique_ptr<RawPeer>> held;
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        held.push_back(std::make_unique<RawPeer>(port));
        refused = !served(*held.back());
    }
    ASSERT_TRUE(refused) << "64 descriptors never ran out";
    held.pop_back();

    // At the limit, each newcomer is closed at once; the loop idles in between.
    const long long cpuBefore = cpu(control);
    const auto start = std::chrono::steady_clock::now();
    constexpr int kRefusals = 100;
    for (int i = 0; i < kRefusals; ++i) {
        RawPeer newcomer(port);
        ASSERT_FALSE(served(newcomer));
    }
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    const long long cpuUsed = cpu(control) - cpuBefore;
    ASSERT_GE(cpuBefore, 0);
    std::cout << kRefusals << " refusals at the limit: " << cpuUsed << " us of CPU in " << wall
              << " us\n";
    RecordProperty("cpu_us_at_the_limit", std::to_string(cpuUsed));
    RecordProperty("wall_us_at_the_limit", std::to_string(wall));
    EXPECT_LT(cpuUsed, wall / 2) << "the server spins at the limit";

    // Descriptors free again as held clients leave, and a newcomer is served.
    held.resize(held.size() / 2);
    bool servedAgain = false;
    for (int i = 0; i < 1000 && !servedAgain; ++i) {
        RawPeer newcomer(port);
        servedAgain = served(newcomer);
    }
    EXPECT_TRUE(servedAgain);
    ASSERT_TRUE(control.write(frame("A", "Echo", "quit")));
    EXPECT_EQ(child.readLine(), "listen errors: 1");
    EXPECT_EQ(child.wait(), 0);
}

// A thread whose loop cannot be made, all descriptors but one taken: its socket is refused with
// the reason, and the socket and everything that asks for the loop afterwards go quietly.
TEST(DescriptorLimit, AThreadWithoutDescriptorsForItsLoopHasNone) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizer runtime cannot run out of descriptors (see above)";
    }
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // A low limit for the while, so that taking every descriptor takes few.
    rlimit low = limit;
    low.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    int refusal = 0;
    bool quiet = false;
    std::thread other([&] {
        // Everything up to the limit taken, then one let go: room for the socket, none for
        // the loop's own descriptors.
        for (int descriptor = dup(0); descriptor >= 0; descriptor = dup(0))
            taken.push_back(descriptor);
        if (taken.empty())
            return;
        close(taken.back());
        taken.pop_back();
        auto socket = std::make_shared<CSocket>();
        refusal = socket->Create(2, 1) ? 0 : socket->LastErrorCode();
        socket.reset();
        quiet = !loop::runOnce(0ms) && !socket_support::registryExists();
    });
    other.join();
    for (const int descriptor : taken)
        close(descriptor);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(refusal, 10024);
    EXPECT_TRUE(quiet);
}

} // namespace
} // namespace tarn::hardening
