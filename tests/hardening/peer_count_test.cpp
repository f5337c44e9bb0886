// Counts and lengths that a peer announces and its bytes do not hold: call bodies with more
// sections announced than written, and stream headers longer than any a writer makes. The work
// and the memory they cost must follow the bytes that arrived, not the numbers.

#include "hardening_support.h"
#include "hostile_bodies.h"

#include "../rpc/invocation_fixture.h"
#include "routing/envelope_stream_reader.h"
#include "tarn/envelope.h"
#include "tarn/procedure.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarn::hardening {
namespace {

TEST(PeerCounts, ACallBodyWithFewerSectionsThanItsCountIsNoCall) {
    for (const HostileBody& row : hostileBodies()) {
        SCOPED_TRACE(row.name);
        CProcedure call;
        EXPECT_FALSE(
            call.fromEnvelope(*TarnUtilities::CreateStrEnvelope(nullptr, u"skel", row.body)));
        EXPECT_EQ(call.GetParamsCount(), row.sectionsPresent);
    }
}

TEST(PeerCounts, TheSkeletonDropsThemWithoutCallingTheServant) {
    test::InProcessPair pair;
    const auto caller = std::make_shared<Caller>();
    pair.dispatcher->Register(caller);
    for (const HostileBody& row : hostileBodies()) {
        SCOPED_TRACE(row.name);
        pair.manager->Send(TarnUtilities::CreateStrEnvelope(caller, u"skel", row.body), u"");
    }
    EXPECT_EQ(pair.servant->calls, 0);
    EXPECT_TRUE(caller->answers.empty());
    // A refused call whose sections are all there is still answered.
    pair.manager->Send(TarnUtilities::CreateStrEnvelope(caller, u"skel",
                                                        u"2:1:11:IDf" + repeated(u"Int32:1:1", 11)),
                       u"");
    ASSERT_EQ(caller->answers.size(), 1u);
    EXPECT_TRUE(caller->answers[0].starts_with(u"2:1:IDf0String:"));
}

// The short envelope that announces the most parameters, then a real call on the same
// connection: the real call is answered at once, so the first one cost next to nothing.
TEST(PeerCounts, AnEnvelopeAnnouncingTheMostParametersLeavesTheServerServing) {
    ListeningNode server;
    auto skeleton = std::make_shared<CDynamicSkeleton>();
    skeleton->setSkeletonID(u"skel");
    skeleton->setServant(std::make_shared<test::Calculator>());
    server.dispatcher->Register(skeleton);
    RawPeer peer(server.port());
    const std::string answer = frame("skel", "caller", "2:6:IDGetSum1Int32:1:5");
    ASSERT_TRUE(peer.write(frame("caller", "skel", "3:6:2147483647:abcGetSum") +
                           frame("caller", "skel", "2:6:2:IDGetSumInt32:1:2Int32:1:3")));
    // Generous for a loaded machine, and far below what walking the count would take.
    EXPECT_EQ(peer.read(answer.size(), 10s), answer);
}

// Leading zeros make a header as long as the limit allows. Read in small arrivals, as a slow
// peer sends it, it must cost its bytes once, not once per arrival: 16 MiB in 4 KiB pieces
// would otherwise be read 4096 times.
TEST(PeerCounts, ALongHeaderIsReadOnceAcrossItsArrivals) {
    constexpr std::size_t headerBytes = std::size_t{16} << 20;
    constexpr std::size_t arrival = 4096;
    std::string stream(headerBytes, '0');
    stream += "3:0:2:abcxy";
    EnvelopeStreamReader reader(std::size_t{32} << 20);
    std::string buffer;
    std::vector<std::string> envelopes;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < stream.size(); at += arrival) {
        buffer.append(stream, at, arrival);
        for (;;) {
            const auto step = reader.next(buffer);
            if (step.envelope == 0) {
                buffer.erase(0, step.skip);
                break;
            }
            envelopes.push_back(buffer.substr(step.skip, step.envelope));
            buffer.erase(0, step.skip + step.envelope);
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].size(), stream.size());
    EXPECT_TRUE(envelopes[0].ends_with("03:0:2:abcxy"));
    // Reading the header over again at every arrival takes minutes; once, milliseconds.
    EXPECT_LT(took, 10s);
}

} // namespace
} // namespace tarn::hardening
