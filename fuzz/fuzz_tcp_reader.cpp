// Fuzzes the reader that splits the byte stream of a TCP connection into envelopes, fed the
// way a connection feeds it: arrivals appended to the unread bytes, then steps taken until no
// whole envelope is left.
//
// Properties: the same bytes cut into arrivals in different ways (all at once, byte by byte,
// pseudo-random cuts drawn from the input) give the same envelopes and leave the same unread
// bytes, at the default limit and at a small one; while an envelope is incomplete the unread
// bytes stay within the limit; every envelope found reads as a wire string whose pieces fill
// it exactly. Besides, a stream written the way a connection writes it (envelopes cut from
// the input, each followed by CR LF, some preceded by a line of bad text) gives back exactly
// the envelopes written.

#include "fuzz_support.h"

#include "routing/envelope_stream_reader.h"
#include "tarn/envelope.h"

#include <functional>
#include <random>
#include <vector>

namespace {

using namespace tarn;

struct Outcome {
    std::vector<std::string> envelopes;
    std::string unread;
    bool operator==(const Outcome&) const = default;
};

// One byte per character, as the connection reads them.
std::u16string widen(std::string_view bytes) {
    std::u16string text;
    for (const char byte : bytes)
        text += static_cast<char16_t>(static_cast<unsigned char>(byte));
    return text;
}

// Feeds `stream` in arrivals of the sizes that `nextSize` draws.
Outcome read(std::string_view stream, size_t limit, const std::function<size_t()>& nextSize) {
    EnvelopeStreamReader reader(limit);
    Outcome outcome;
    for (size_t fed = 0; fed < stream.size();) {
        const size_t size = std::min(nextSize(), stream.size() - fed);
        outcome.unread.append(stream.substr(fed, size));
        fed += size;
        for (bool whole = true; whole;) {
            const EnvelopeStreamReader::Step step = reader.next(outcome.unread);
            FUZZ_CHECK(step.skip + step.envelope <= outcome.unread.size());
            whole = step.envelope > 0;
            if (whole)
                outcome.envelopes.push_back(outcome.unread.substr(step.skip, step.envelope));
            outcome.unread.erase(0, step.skip + step.envelope);
        }
        FUZZ_CHECK(outcome.unread.size() <= reader.limit());
    }
    return outcome;
}

void checkChunking(std::string_view stream, size_t limit) {
    const Outcome whole = read(stream, limit, [&stream] { return stream.size(); });
    FUZZ_CHECK(read(stream, limit, [] { return size_t{1}; }) == whole);
    std::minstd_rand random(static_cast<uint32_t>(std::hash<std::string_view>{}(stream)));
    for (const size_t largest : {size_t{7}, stream.size()}) {
        std::uniform_int_distribution<size_t> size(1, std::max<size_t>(largest, 1));
        FUZZ_CHECK(read(stream, limit, [&] { return size(random); }) == whole);
    }
    for (const std::string& envelope : whole.envelopes) {
        CEnvelope read;
        FUZZ_CHECK(read.fromString(widen(envelope)));
        const size_t header = envelope.find(':', envelope.find(':', envelope.find(':') + 1) + 1);
        FUZZ_CHECK(read.Sender()->getObjectID() + read.Receiver()->getObjectID() + read.Message() ==
                   widen(envelope).substr(header + 1));
    }
}

// Envelopes cut from the input: a control byte gives the length of the next piece (its low
// five bits); the top bit of the one before a sender puts a bad line before the envelope.
void checkWrittenStream(std::string_view input) {
    std::string stream;
    std::vector<std::string> written;
    auto piece = [&input]() {
        if (input.empty())
            return std::string();
        const size_t length =
            std::min<size_t>(static_cast<unsigned char>(input[0]) & 31, input.size() - 1);
        const std::string text(input.substr(1, length));
        input.remove_prefix(1 + length);
        return text;
    };
    while (input.size() >= 3) {
        if (static_cast<unsigned char>(input[0]) & 128) {
            std::string bad = "x" + piece();
            std::erase_if(bad, [](char c) { return c == '\r' || c == '\n'; });
            stream += bad + "\r\n";
        }
        const std::string sender = piece();
        const std::string receiver = piece();
        const std::string message = piece();
        written.push_back(std::to_string(sender.size()) + ":" + std::to_string(receiver.size()) +
                          ":" + std::to_string(message.size()) + ":" + sender + receiver + message);
        stream += written.back() + "\r\n";
    }
    std::minstd_rand random(static_cast<uint32_t>(std::hash<std::string>{}(stream)));
    std::uniform_int_distribution<size_t> size(1, 64);
    const Outcome outcome =
        read(stream, EnvelopeStreamReader::kDefaultLimit, [&] { return size(random); });
    FUZZ_CHECK(outcome.envelopes == written);
    FUZZ_CHECK(outcome.unread.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkChunking(input, EnvelopeStreamReader::kDefaultLimit);
    checkChunking(input, 64);
    checkWrittenStream(input);
    return 0;
}
