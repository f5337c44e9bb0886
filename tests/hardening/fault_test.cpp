// Peers that misbehave against a listening CTcpManager: resets, bad text, oversized headers,
// floods of line ends, silence, and a close while an answer is being written. After each the
// manager must still serve a fresh client.

#include "hardening_support.h"

#include "tarn/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace tarn::hardening {
namespace {

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        // "ping..." is answered with "pong...", back the way it came.
        server.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& Env) {
            if (Env->Message().starts_with(u"ping"))
                Env->Replay(u"pong" + Env->Message().substr(4));
        };
    }

    // Connects a raw peer and waits until the server has accepted it.
    void connectPeer(std::optional<RawPeer>& peer) {
        peer.emplace(server.port());
        EXPECT_TRUE(test::waitFor([&] {
            return server.manager->ConnectionStatus(peer->address()) ==
                   TcpConnectionStatus::Established;
        }));
    }

    // Nothing is kept of an accepted connection once it has ended.
    ::testing::AssertionResult forgotten(const std::u16string& key) {
        if (!test::waitFor(
                [&] { return server.manager->ConnectionStatus(key) == TcpConnectionStatus::None; }))
            return ::testing::AssertionFailure() << "the server keeps " << toUtf8(key);
        return ::testing::AssertionSuccess();
    }

    // The bytes of the answer "pong..." that the server writes to the raw peer `to`.
    static std::string pong(std::string_view to, std::string_view rest) {
        return frame("Echo", to, "pong" + std::string(rest));
    }

    // A new client manager reaches the server, which answers it over the same connection.
    ::testing::AssertionResult servesFreshClient() {
        ListeningNode client;
        const std::size_t before = server.arrived();
        if (!client.send(server.address(), u"ping fresh", u"Echo"))
            return ::testing::AssertionFailure() << "the client could not send";
        if (!test::waitFor([&] { return client.arrived() > 0; }))
            return ::testing::AssertionFailure() << "no answer reached the client";
        if (server.arrived() != before + 1)
            return ::testing::AssertionFailure() << "the server did not get the request once";
        const test::Arrival& request = server.receiver->arrivals.back();
        const test::Arrival& answer = client.receiver->arrivals.front();
        if (request.remoteAddress != client.address() || answer.message != u"pong fresh" ||
            answer.sender != u"Echo" || answer.remoteAddress != server.address())
            return ::testing::AssertionFailure()
                   << "wrong exchange: " << toUtf8(request.remoteAddress) << " sent, answer "
                   << toUtf8(answer.message) << " from " << toUtf8(answer.remoteAddress);
        return ::testing::AssertionSuccess();
    }

    ListeningNode server{u"Echo"};
};

TEST_F(Faults, PeerResetInTheMiddleOfAnEnvelope) {
    const std::string envelope = frame("A", "Echo", "ping cut");
    // Inside the header, right after it, inside the message, before its last byte.
    for (const std::size_t cut :
         {std::size_t{3}, std::size_t{7}, envelope.size() - 5, envelope.size() - 3}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        std::optional<RawPeer> peer;
        connectPeer(peer);
        const std::u16string key = peer->address();
        ASSERT_TRUE(peer->write(std::string_view(envelope).substr(0, cut)));
        test::runReadyTurns(); // the server reads the piece before the reset
        peer->reset();
        EXPECT_TRUE(forgotten(key));
        EXPECT_EQ(server.arrived(), 0u);
    }
    EXPECT_TRUE(servesFreshClient());
}

TEST_F(Faults, LineOfLettersThenValidEnvelope) {
    const std::string letters = "Lorem ipsum dolor sit amet\r\n";
    const struct {
        const char* name;
        bool together;
    } cases[] = {{"in one write", true}, {"in two writes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<RawPeer> peer;
        connectPeer(peer);
        server.receiver->arrivals.clear();
        const std::string envelope = frame("A", "Echo", "ping after letters");
        if (c.together) {
            ASSERT_TRUE(peer->write(letters + envelope));
        } else {
            ASSERT_TRUE(peer->write(letters));
            test::runReadyTurns(); // the server reads the letters alone
            ASSERT_TRUE(peer->write(envelope));
        }
        EXPECT_EQ(peer->read(pong("A", " after letters").size()), pong("A", " after letters"));
        ASSERT_EQ(server.arrived(), 1u);
        EXPECT_EQ(server.receiver->arrivals[0].message, u"ping after letters");
    }
    EXPECT_TRUE(servesFreshClient());
}

TEST_F(Faults, OversizedHeaderIsDroppedWithinBoundedMemory) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const struct {
        const char* name;
        std::size_t limit; // 0: the manager's default
        std::string header;
    } cases[] = {
        {"2 GiB at the default limit", 0, "1:1:2147483646:"},
        {"2 GiB at a limit of 1 MiB", MiB, "1:1:2147483646:"},
        {"32 MiB, below the default, at a limit of 1 MiB", MiB, "0:0:33554432:"},
    };
    const std::string data(MiB, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.limit != 0)
            server.manager->setUnreadTextLimit(c.limit);
        server.receiver->arrivals.clear();
        std::optional<RawPeer> peer;
        connectPeer(peer);

        const std::size_t before = residentBytes();
        std::size_t peak = before;
        ASSERT_TRUE(peer->write(c.header));
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(peer->write(data));
            peak = std::max(peak, residentBytes());
        }
        // The oversized envelope is passed over (by its announced length where a wire string
        // could be that long, else as bad text), and the next one is read.
        ASSERT_TRUE(peer->write("\r\n" + frame("A", "Echo", "ping after the flood")));
        EXPECT_EQ(peer->read(pong("A", " after the flood").size()), pong("A", " after the flood"));
        peak = std::max(peak, residentBytes());
        ASSERT_EQ(server.arrived(), 1u);
        EXPECT_EQ(server.receiver->arrivals[0].message, u"ping after the flood");
        // Far below the 100 MiB sent, let alone the 2 GiB announced.
        EXPECT_LT(peak - before, 32 * MiB)
            << "resident memory grew from " << before << " to " << peak << " bytes";
    }
    EXPECT_TRUE(servesFreshClient());
}

TEST_F(Faults, TenThousandLineEnds) {
    std::optional<RawPeer> peer;
    connectPeer(peer);
    std::string lineEnds;
    for (int i = 0; i < 10000; ++i)
        lineEnds += "\r\n";
    ASSERT_TRUE(peer->write(lineEnds));
    test::runReadyTurns();
    EXPECT_EQ(server.arrived(), 0u);

    // The line ends on either side of an envelope yield nothing: the pings are the only
    // arrivals, the last one the sign that everything before it was read.
    ASSERT_TRUE(peer->write(lineEnds + frame("A", "Echo", "ping after the line ends") + lineEnds +
                            frame("A", "Echo", "ping last")));
    EXPECT_EQ(peer->read(pong("A", " after the line ends").size() + pong("A", " last").size()),
              pong("A", " after the line ends") + pong("A", " last"));
    EXPECT_EQ(server.arrived(), 2u);
    EXPECT_TRUE(servesFreshClient());
}

TEST_F(Faults, PeerThatConnectsAndSendsNothing) {
    std::optional<RawPeer> peer;
    connectPeer(peer);
    EXPECT_TRUE(servesFreshClient());
    EXPECT_EQ(peer->read(1, 0ms), "") << "the server wrote to the silent peer";
    EXPECT_EQ(server.manager->ConnectionStatus(peer->address()), TcpConnectionStatus::Established);

    const std::u16string key = peer->address();
    peer.reset();
    EXPECT_TRUE(forgotten(key));
    EXPECT_TRUE(servesFreshClient());
}

TEST_F(Faults, PeerClosesWhileTheAnswerIsWritten) {
    // An answer far larger than the socket buffers of both ends, so that it is still being
    // written when the peer goes.
    const std::u16string answer(16 << 20, u'y');
    server.receiver->onArrival = [&answer](const std::shared_ptr<CEnvelope>& Env) {
        if (Env->Message() == u"big")
            Env->Replay(answer);
        else if (Env->Message().starts_with(u"ping"))
            Env->Replay(u"pong" + Env->Message().substr(4));
    };
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        std::optional<RawPeer> peer;
        connectPeer(peer);
        const std::u16string key = peer->address();
        ASSERT_TRUE(peer->write(frame("A", "Echo", "big")));
        ASSERT_EQ(peer->read(64 * 1024).size(), 64u * 1024);
        if (reset)
            peer->reset();
        peer.reset();
        EXPECT_TRUE(forgotten(key));
    }
    EXPECT_TRUE(servesFreshClient());
}

} // namespace
} // namespace tarn::hardening
