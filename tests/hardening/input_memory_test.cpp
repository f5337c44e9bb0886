// What a listening CTcpManager holds of the text that arrives: the peak of one large envelope
// on its way from the socket to its receiver, and the total of unfinished envelopes across
// many connections.

#include "counted_heap.h"
#include "hardening_support.h"

#include "../support/raw_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

namespace tarn::hardening {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Keeps of each envelope only what the test looks at, so that it holds no copy of a message.
class Measure : public IReceiver {
public:
    std::u16string getObjectID() const override { return u"Big"; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override {
        const std::u16string& message = Env->Message();
        sizes.push_back(message.size());
        intact = intact && std::all_of(message.begin(), message.end(),
                                       [](char16_t unit) { return unit == u'm'; });
    }

    std::vector<std::size_t> sizes;
    bool intact = true;
};

// Writes what the kernel takes now; false when it took nothing.
bool pushSome(const test::RawSocket& peer, std::string_view bytes, std::size_t& written) {
    const ssize_t sent = ::send(peer.fd(), bytes.data() + written, bytes.size() - written,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return false;
    written += static_cast<std::size_t>(sent);
    return true;
}

// Ends a connection with a reset, so that the manager reads nothing more of it.
void resetConnection(test::RawSocket& peer) {
    const linger abort{1, 0};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    peer = test::RawSocket();
}

// A 60 MB envelope costs its bytes in the receive buffer and its text (two bytes a character)
// at the peak, about three times its size on the wire, and nothing once it is delivered.
TEST(InputMemory, PeakOfOneLargeEnvelopeIsItsBufferAndItsText) {
    ListeningNode server;
    const auto measure = std::make_shared<Measure>();
    server.dispatcher->Register(measure);
    const std::size_t messageSize = 60'000'000;
    const std::string bytes = frame("A", "Big", std::string(messageSize, 'm'));
    RawPeer peer(server.port());
    test::runReadyTurns();

    const std::size_t before = countedHeap();
    restartCountedHeapPeak();
    ASSERT_TRUE(peer.write(bytes));
    ASSERT_TRUE(test::waitFor([&] { return !measure->sizes.empty(); }));
    const double peak = static_cast<double>(countedHeapPeak() - before) / bytes.size();
    const double after = static_cast<double>(countedHeap()) - static_cast<double>(before);
    std::cout << "peak " << peak << " times the envelope's " << bytes.size() << " bytes, "
              << after / MiB << " MiB held after delivery\n";

    EXPECT_EQ(measure->sizes, std::vector<std::size_t>{messageSize});
    EXPECT_TRUE(measure->intact);
    EXPECT_GE(peak, 1.0); // the envelope's own text is counted
    EXPECT_LT(peak, 3.5);
    EXPECT_LT(after, 1.0 * MiB);
}

// Sixteen peers each start an envelope longer than the budget and keep writing: the manager
// stops reading the ones that hold the most, and its heap stays near the budget instead of
// taking everything the peers write. A peer with whole envelopes is still served, and once the
// others are gone, also with an envelope larger than the budget.
TEST(InputMemory, UnfinishedEnvelopesOfManyConnectionsShareOneBudget) {
    ListeningNode server;
    const auto measure = std::make_shared<Measure>();
    server.dispatcher->Register(measure);
    const std::size_t budget = 8 * MiB;
    const std::size_t perPeer = 4 * MiB; // all of them together: eight times the budget
    server.manager->setUnreadTextBudget(budget);
    const std::string unfinished = "1:3:60000000:ABig" + std::string(perPeer, 'm');

    const std::size_t before = countedHeap();
    std::vector<test::RawSocket> peers;
    for (int i = 0; i < 16; ++i)
        peers.push_back(test::RawSocket::connectedTo(server.port()));
    std::vector<std::size_t> written(peers.size(), 0);
    // Each round writes what the kernel takes and lets the manager read. The kernel moves a
    // peer's bytes on a little after the manager read, so only a few rounds in a row in which
    // nothing moved tell that every peer is done or not read.
    int stalled = 0;
    for (int round = 0; stalled < 20 && round < 100'000; ++round) {
        bool moved = false;
        for (std::size_t i = 0; i < peers.size(); ++i)
            moved = pushSome(peers[i], unfinished, written[i]) || moved;
        test::runReadyTurns();
        stalled = moved ? 0 : stalled + 1;
        if (!moved)
            loop::runOnce(1ms);
    }
    const std::size_t held = countedHeap() - before;
    std::size_t total = 0;
    for (const std::size_t count : written)
        total += count;
    std::cout << "the peers wrote " << total / MiB << " MiB, the manager holds " << held / MiB
              << " MiB with a budget of " << budget / MiB << " MiB\n";
    EXPECT_LT(held, 3 * budget);

    RawPeer small(server.port());
    ASSERT_TRUE(small.write(frame("A", "Big", "mmm")));
    ASSERT_TRUE(test::waitFor([&] { return measure->sizes.size() == 1; }));

    for (auto& peer : peers)
        resetConnection(peer);
    ASSERT_TRUE(test::waitFor([&] { return server.manager->getKnownManagerNumber() == 1; }));
    // Alone, a connection is bounded by its own limit only.
    ASSERT_TRUE(small.write(frame("A", "Big", std::string(2 * budget, 'm'))));
    ASSERT_TRUE(test::waitFor([&] { return measure->sizes.size() == 2; }));
    EXPECT_EQ(measure->sizes.back(), 2 * budget);
    EXPECT_TRUE(measure->intact);
}

} // namespace
} // namespace tarn::hardening
