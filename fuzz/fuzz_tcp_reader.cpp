// Fuzzes the reader that splits the byte stream of a TCP connection into envelopes, fed the
// way a connection feeds it: arrivals appended to the unread bytes, then steps taken until no
// whole envelope is left.
//
// Properties: the same bytes cut into arrivals in different ways (all at once, byte by byte,
// pseudo-random cuts drawn from the input) give the same envelopes and leave the same unread
// bytes as a plain reference reader that applies the framing rules to the whole stream at once,
// at the default limit and at a small one; while an envelope is incomplete the unread bytes stay
// within the limit; every envelope found reads as a wire string whose pieces fill it exactly.
// Besides, a stream written the way a connection writes it (envelopes cut from the input, each
// followed by CR LF, some preceded by bad text with or without a line end after it) gives back
// exactly the envelopes written that fit the limit, whatever their messages hold.

#include "fuzz_support.h"

#include "routing/envelope_stream_reader.h"
#include "tarn/envelope.h"

#include <algorithm>
#include <cstdint>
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

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// The framing rules applied to the whole stream: line ends between envelopes are dropped; a
// header is three numbers, each followed by ":", within the limit, and its wire string is at
// most INT32_MAX long; its envelope is taken when it fits the limit and passed over by its
// length when it does not. Text that no header may begin with is dropped up to and with the
// first character that cannot go on, together with the rest of its number when that is a digit.
Outcome referenceRead(std::string_view stream, size_t limit) {
    Outcome outcome;
    size_t pos = 0;
    while (pos < stream.size()) {
        if (isLineEnd(stream[pos])) {
            ++pos;
            continue;
        }
        size_t end = pos;
        int colons = 0;
        uint64_t number = 0;
        uint64_t lengths = 0;
        bool inNumber = false;
        for (; end < stream.size() && end - pos < limit && colons < 3; ++end) {
            const char c = stream[end];
            const uint64_t longer = number * 10 + static_cast<uint64_t>(c - '0');
            if (isDigit(c) && end - pos + 1 + lengths + longer <= INT32_MAX) {
                number = longer;
                inNumber = true;
            } else if (c == ':' && inNumber) {
                lengths += number;
                number = 0;
                inNumber = false;
                ++colons;
            } else {
                break;
            }
        }
        if (colons == 3) {
            const uint64_t total = end - pos + lengths;
            if (total <= limit && total > stream.size() - pos)
                break; // the envelope has not arrived whole
            if (total <= limit)
                outcome.envelopes.emplace_back(stream.substr(pos, total));
            pos = static_cast<size_t>(std::min<uint64_t>(pos + total, stream.size()));
            continue;
        }
        if (end == stream.size())
            break; // the header may go on
        pos = end + 1;
        if (isDigit(stream[end]))
            while (pos < stream.size() && isDigit(stream[pos]))
                ++pos;
    }
    outcome.unread = stream.substr(pos);
    return outcome;
}

void checkChunking(std::string_view stream, size_t limit) {
    const Outcome whole = read(stream, limit, [&stream] { return stream.size(); });
    FUZZ_CHECK(whole == referenceRead(stream, limit));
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
// five bits). The top bit of the one before a sender puts bad text before the envelope, and its
// next bit a line end after that text. The bad text holds no ":" and does not end in a digit, so
// that no header can go on from it into the envelope.
void checkWrittenStream(std::string_view input, size_t limit) {
    std::string stream;
    std::vector<std::string> expected;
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
        const auto control = static_cast<unsigned char>(input[0]);
        if (control & 128) {
            std::string bad = "x" + piece();
            std::erase(bad, ':');
            if (isDigit(bad.back()))
                bad += '.';
            stream += bad + (control & 64 ? "\r\n" : "");
        }
        const std::string sender = piece();
        const std::string receiver = piece();
        const std::string message = piece();
        const std::string envelope =
            std::to_string(sender.size()) + ":" + std::to_string(receiver.size()) + ":" +
            std::to_string(message.size()) + ":" + sender + receiver + message;
        if (envelope.size() <= limit)
            expected.push_back(envelope);
        stream += envelope + "\r\n";
    }
    std::minstd_rand random(static_cast<uint32_t>(std::hash<std::string>{}(stream)));
    std::uniform_int_distribution<size_t> size(1, 64);
    const Outcome outcome = read(stream, limit, [&] { return size(random); });
    FUZZ_CHECK(outcome.envelopes == expected);
    FUZZ_CHECK(outcome.unread.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkChunking(input, EnvelopeStreamReader::kDefaultLimit);
    checkChunking(input, 64);
    checkWrittenStream(input, EnvelopeStreamReader::kDefaultLimit);
    checkWrittenStream(input, 64);
    return 0;
}
