// The stand-in game server under a flood of greetings from one connection, and the dispatcher
// with many receivers: what they cost in memory and in time per envelope. The figures are
// printed; the checks only bound them far above what a sound build needs.

#include "game_server.h"
#include "hardening_support.h"

#include "tarn/dispatcher.h"
#include "tarn/envelope.h"
#include "tarn/tcp_manager.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace tarn::hardening {
namespace {

using Clock = std::chrono::steady_clock;

double microsecondsEach(Clock::duration spent, std::size_t count) {
    return std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(count);
}

// The server's transcript, counted rather than kept: lines, and those that refuse.
class CountedLines : public std::streambuf {
public:
    std::size_t lines = 0;
    std::size_t refused = 0;

protected:
    int overflow(int c) override {
        if (atLineStart_ && c == 'r')
            ++refused; // only "refused ..." lines start with a lower-case letter here
        atLineStart_ = c == '\n';
        if (atLineStart_)
            ++lines;
        return c;
    }

private:
    bool atLineStart_ = true;
};

// A flotilla-server in this process, listening on a port the kernel chose.
struct ServedGame {
    ServedGame() {
        manager->setPort(0);
        server.serve(manager);
        if (!manager->StartListenForMessages())
            throw std::runtime_error("the game server cannot listen");
    }
    ~ServedGame() { manager->Destroy(); }

    CountedLines transcript;
    std::ostream out{&transcript};
    flotilla::GameServer server{out};
    std::shared_ptr<CTcpManager> manager = std::make_shared<CTcpManager>();
};

std::string greetings(std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t i = from; i < from + count; ++i)
        text += frame("player" + std::to_string(i), "VbWrapper", "HELLO");
    return text;
}

TEST(GameServerLoad, GreetingsFromOneConnectionHoldAFewWrappersAndLeaveLaterEnvelopesFast) {
    const std::size_t kGreetings = kSanitized ? 30'000 : 300'000;
    constexpr std::size_t kCommands = 2'000;
    ServedGame game;
    RawPeer peer(game.manager->getPort());
    ASSERT_TRUE(peer.write(greetings(0, 1)));
    ASSERT_TRUE(test::waitFor([&] { return game.transcript.lines == 1; }));
    const std::size_t heapBefore = heapInUse();

    constexpr std::size_t kBatch = 10'000;
    for (std::size_t sent = 1; sent < kGreetings; sent += kBatch)
        ASSERT_TRUE(peer.write(greetings(sent, std::min(kBatch, kGreetings - sent))));
    ASSERT_TRUE(test::waitFor([&] { return game.transcript.lines == kGreetings; }));
    const std::size_t heapAfter = heapInUse();

    std::string commands;
    for (std::size_t i = 0; i < kCommands; ++i)
        commands += frame("player0", "player0VbWrapper", "NEW_GAME");
    const auto start = Clock::now();
    ASSERT_TRUE(peer.write(commands));
    ASSERT_TRUE(test::waitFor([&] { return game.transcript.lines == kGreetings + kCommands; }));
    const double perCommand = microsecondsEach(Clock::now() - start, kCommands);

    EXPECT_EQ(game.transcript.refused,
              kGreetings - flotilla::GameServer::kDefaultWrappersPerConnection);
    const std::size_t grown = heapAfter > heapBefore ? heapAfter - heapBefore : 0;
    std::printf("%zu greetings from one connection: the heap grew by %zu bytes; each later "
                "command took %.2f us\n",
                kGreetings, grown, perCommand);
    RecordProperty("heap_growth_bytes", static_cast<int>(grown));
    // Holding a wrapper and a transcript line per greeting took about 100 MB here.
    EXPECT_LT(grown, std::size_t{8} << 20);
}

// A receiver that counts what reaches it.
struct Counter : IReceiver {
    explicit Counter(std::u16string id) : id(std::move(id)) {}
    std::u16string getObjectID() const override { return id; }
    void msgArrived(const std::shared_ptr<CEnvelope>&) override { ++arrived; }
    std::u16string id;
    std::size_t arrived = 0;
};

struct LookupFigures {
    double microsecondsPerDelivery;
    // For an identifier nobody has: every receiver is asked then, in case one has taken it.
    double microsecondsPerMiss;
    std::size_t heapPerReceiver;
};

// Registers `receivers` receivers and delivers to the last one registered, the one a walk in
// order of registration reaches last.
LookupFigures deliverAmong(std::size_t receivers, std::size_t deliveries) {
    const std::size_t heapBefore = heapInUse();
    auto dispatcher = std::make_shared<CSinchronusAndSequentialDispatcher>();
    std::shared_ptr<Counter> last;
    for (std::size_t i = 0; i < receivers; ++i) {
        last = std::make_shared<Counter>(u"VbFlotilla" + decimal(static_cast<int32_t>(i)) +
                                         u"VbWrapper");
        dispatcher->Register(last);
    }
    const std::size_t heapAfter = heapInUse();
    const auto envelope = TarnUtilities::CreateStrEnvelope(std::make_shared<test::Named>(u"S"),
                                                           last->id, u"NEW_GAME");
    IDispatcher& delivery = *dispatcher;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < deliveries; ++i)
        delivery.msgArrived(envelope);
    const auto spent = Clock::now() - start;
    EXPECT_EQ(last->arrived, deliveries);

    constexpr std::size_t kMisses = 10;
    const auto nobody =
        TarnUtilities::CreateStrEnvelope(std::make_shared<test::Named>(u"S"), u"nobody", u"x");
    const auto missStart = Clock::now();
    for (std::size_t i = 0; i < kMisses; ++i)
        EXPECT_FALSE(delivery.msgArrived(nobody));
    return {microsecondsEach(spent, deliveries),
            microsecondsEach(Clock::now() - missStart, kMisses),
            heapAfter > heapBefore ? (heapAfter - heapBefore) / receivers : 0};
}

TEST(GameServerLoad, FindingAReceiverCostsTheSameAmongManyOthers) {
    constexpr std::size_t kDeliveries = 20'000;
    const std::size_t many = kSanitized ? 30'000 : 300'000;
    const LookupFigures few = deliverAmong(10, kDeliveries);
    const LookupFigures crowd = deliverAmong(many, kDeliveries);
    std::printf("a delivery among 10 receivers took %.3f us, among %zu %.3f us; one for an "
                "identifier nobody has %.3f us and %.3f us; a receiver with its registration "
                "held %zu bytes of heap\n",
                few.microsecondsPerDelivery, many, crowd.microsecondsPerDelivery,
                few.microsecondsPerMiss, crowd.microsecondsPerMiss, crowd.heapPerReceiver);
    // A walk over every receiver made it thousands of times slower.
    EXPECT_LT(crowd.microsecondsPerDelivery, 50 * few.microsecondsPerDelivery + 1.0);
}

} // namespace
} // namespace tarn::hardening
