// The framing of envelopes on a TCP stream, without sockets: every case is replayed cut into
// fragments of 1, 2, 3, ... bytes, and must give the same envelopes however it is cut. A case
// may be written in several writes, as a peer that pauses between them: no fragment then holds
// bytes of two writes.

#include "routing/envelope_stream_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarn {
namespace {

struct Reading {
    std::vector<std::string> envelopes;
    std::size_t mostUnread = 0; // the most bytes left unread after an arrival was handled
};

// The writes of a peer, one after the other.
using Writes = std::vector<std::string>;

// Plays the part of the connection handler: appends each fragment of each write to a receive
// buffer and takes off it what the reader says, as the handler does with the socket's buffer.
Reading readInFragments(const Writes& writes, std::size_t fragment,
                        std::size_t limit = EnvelopeStreamReader::kDefaultLimit) {
    EnvelopeStreamReader reader(limit);
    Reading result;
    std::string buffer;
    for (const std::string& write : writes) {
        for (std::size_t at = 0; at < write.size(); at += fragment) {
            buffer.append(write, at, fragment);
            std::size_t front = 0;
            for (;;) {
                const auto step = reader.next(std::string_view(buffer).substr(front));
                front += step.skip;
                if (step.envelope == 0) {
                    break;
                }
                result.envelopes.push_back(buffer.substr(front, step.envelope));
                front += step.envelope;
            }
            buffer.erase(0, front);
            result.mostUnread = std::max(result.mostUnread, buffer.size());
        }
    }
    return result;
}

std::vector<std::size_t> fragmentSizes(const Writes& writes) {
    std::size_t total = 0;
    for (const std::string& write : writes) {
        total += write.size();
    }
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1; size <= 16; ++size) {
        sizes.push_back(size);
    }
    sizes.push_back(1000);
    sizes.push_back(std::max<std::size_t>(total, 1));
    return sizes;
}

const std::string kSkel = "3:4:3:A:1Skelx:y";

// A wire string of exactly `size` bytes, from "S" to "R".
std::string envelopeOfSize(std::size_t size) {
    for (std::size_t header = 7;; ++header) {
        const std::string length = std::to_string(size - header - 2);
        if (4 + length.size() + 1 == header) {
            return "1:1:" + length + ":SR" + std::string(size - header - 2, 'm');
        }
    }
}
const std::string kEmpty = "0:0:0:";

struct FramingCase {
    const char* name;
    Writes writes;
    std::vector<std::string> envelopes;
};

// A 24-character message that holds a line end and the text of another envelope.
const std::string kSink = "1:4:24:PSinkhello\r\n1:4:6:PSinkforged";

std::vector<FramingCase> framingCases() {
    const std::string crlfInside = "1:1:7:SRa\r\nb\r\nc";
    return {
        {"one envelope", {kSkel + "\r\n"}, {kSkel}},
        {"empty envelope", {kEmpty + "\r\n"}, {kEmpty}},
        {"CR LF inside a message", {crlfInside + "\r\n"}, {crlfInside}},
        {"two envelopes in one read", {kSkel + "\r\n" + kEmpty + "\r\n"}, {kSkel, kEmpty}},
        {"no line end between envelopes", {kSkel + kEmpty + kSkel}, {kSkel, kEmpty, kSkel}},
        {"stray CR and LF between envelopes",
         {"\n\r\r\n" + kSkel + "\n\n\r" + kEmpty + "\r"},
         {kSkel, kEmpty}},
        {"message of colons and digits", {"1:1:8:SR1:2:3:::\r\n"}, {"1:1:8:SR1:2:3:::"}},
        {"header cut in the middle waits", {"12:5"}, {}},
        {"envelope cut short waits", {"3:4:3:A:1Skelx"}, {}},
        {"a line of letters", {"hello there\r\n"}, {}},
        {"letters, then an envelope on the next line", {"hello\r\n" + kSkel + "\r\n"}, {kSkel}},
        {"letters run into the envelope on their line",
         {"hello" + kSkel + "\r\n" + kEmpty},
         {kSkel, kEmpty}},
        {"a letter, a pause, then an envelope holding another's text",
         {"x", kSink + "\r\n"},
         {kSink}},
        {"a letter right before an envelope holding another's text",
         {"x" + kSink + "\r\n"},
         {kSink}},
        {"bad text after an envelope", {kSkel + "x:1\r\n" + kEmpty}, {kSkel, kEmpty}},
        {"a sign is dropped alone: the number after it begins a header",
         {"-1:0:0:\r\n" + kSkel},
         {"1:0:0:\r", kSkel}},
        {"empty header field", {"1::0:x\r\n" + kSkel}, {kSkel}},
        {"a 20-digit length is dropped with its whole number",
         {"12345678901234567890:1:1:abc\r\n" + kSkel + "\r\n"},
         {kSkel}},
        {"lengths that add up to more than any wire string may hold",
         {"1:1:2147483646:" + std::string(5000, 'x') + "\r\n" + kSkel + "\r\n"},
         {kSkel}},
        {"header announcing 2 GiB",
         {"0:0:2147483648:" + std::string(5000, 'x') + "\r\n" + kSkel + "\r\n"},
         {kSkel}},
        {"leading zeros are read as numbers", {"01:0:0:S\r\n"}, {"01:0:0:S"}},
        {"lengths of nine and of ten digits",
         {"000000001:000000001:000000001:SRm\r\n0000000001:0:0:S\r\n"},
         {"000000001:000000001:000000001:SRm", "0000000001:0:0:S"}},
        // The largest lengths a header may announce make a wire string over the limit, passed
        // over with the envelope inside it; one more breaks the header at its last digit.
        {"lengths of nine digits that add up to the most a header may announce",
         {"999999999:999999999:147483620:" + kSkel + "\r\n"},
         {}},
        {"lengths of nine digits that add up to one more",
         {"999999999:999999999:147483621:" + kSkel + "\r\n"},
         {kSkel}},
    };
}

TEST(EnvelopeStreamReader, FramingDoesNotDependOnHowTheStreamIsCut) {
    for (const auto& c : framingCases()) {
        for (const std::size_t fragment : fragmentSizes(c.writes)) {
            SCOPED_TRACE(testing::Message() << c.name << ", fragments of " << fragment);
            EXPECT_EQ(readInFragments(c.writes, fragment).envelopes, c.envelopes);
        }
    }
}

TEST(EnvelopeStreamReader, IncompleteEnvelopeStaysUnread) {
    EnvelopeStreamReader reader;
    const auto step = reader.next("\r\n3:4:3:A:1Sk");
    EXPECT_EQ(step.skip, 2u);
    EXPECT_EQ(step.envelope, 0u);
    EXPECT_EQ(reader.next("3:4:3:A:1Sk").skip, 0u);
}

TEST(EnvelopeStreamReader, MillionLineEndsAreDroppedWithoutPilingUp) {
    std::string stream;
    stream.reserve(2'000'000 + kSkel.size());
    for (int i = 0; i < 1'000'000; ++i) {
        stream += "\r\n";
    }
    stream += kSkel;
    for (const std::size_t fragment :
         {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(testing::Message() << "fragments of " << fragment);
        const auto reading = readInFragments({stream}, fragment);
        EXPECT_EQ(reading.envelopes, std::vector<std::string>{kSkel});
        EXPECT_LE(reading.mostUnread, kSkel.size());
    }
}

// With a small limit: the unread text stays within it while an envelope is incomplete, an
// envelope over the limit is passed over by exactly its announced length, whatever it holds,
// and reading goes on right after it.
TEST(EnvelopeStreamReader, LimitBoundsUnreadTextAndReadingGoesOn) {
    constexpr std::size_t kLimit = 100;
    const std::string fits = envelopeOfSize(kLimit);
    const std::string over = envelopeOfSize(kLimit + 1);
    ASSERT_EQ(fits.size(), kLimit);
    ASSERT_EQ(over.size(), kLimit + 1);
    const std::string forged = "1:4:6:PSinkforged";
    const std::string message =
        std::string(74, 'a') + "\r\n" + forged + "\r\n" + std::string(74, 'b');
    ASSERT_EQ(message.size(), 169u);
    const std::string longHeader = std::string(200, '0') + "1:0:0:S";
    struct LimitCase {
        const char* name;
        std::string stream;
        std::vector<std::string> envelopes;
    };
    const std::vector<LimitCase> cases = {
        {"envelope exactly at the limit", fits + "\r\n" + kSkel, {fits, kSkel}},
        {"envelope one byte over the limit", over + "\r\n" + kSkel, {kSkel}},
        {"envelope over the limit, the next right after it", over + kSkel, {kSkel}},
        {"message over the limit holding CR LF and another envelope",
         "1:4:169:PSink" + message + "\r\n" + kSkel + "\r\n",
         {kSkel}},
        {"endless header digits", longHeader + "\r\n" + kEmpty, {kEmpty}},
        {"announced length far over the limit",
         "0:0:9999:" + std::string(9999, 'z') + kSkel,
         {kSkel}},
    };
    for (const auto& c : cases) {
        for (const std::size_t fragment : fragmentSizes({c.stream})) {
            SCOPED_TRACE(testing::Message() << c.name << ", fragments of " << fragment);
            const auto reading = readInFragments({c.stream}, fragment, kLimit);
            EXPECT_EQ(reading.envelopes, c.envelopes);
            EXPECT_LE(reading.mostUnread, kLimit);
        }
    }
}

} // namespace
} // namespace tarn
