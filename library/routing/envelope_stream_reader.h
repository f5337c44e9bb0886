#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn {

// Splits the byte stream of one TCP connection into envelope wire strings. Each envelope is
// written as "LS:LR:LM:" followed by LS + LR + LM characters and a CR LF; the reader goes by
// the three lengths, never by line ends, so a message may itself hold CR LF.
//
// The reader owns no bytes: it looks at the unread bytes of a connection (the socket's receive
// buffer) and says how many to drop and how many form the next whole envelope. Its only state
// is whether it is skipping a bad line, so the envelopes it finds do not depend on how the
// stream was cut into arrivals.
//
// Framing errors resynchronise at the next line end: text that cannot begin a header (a field
// that is not a decimal number followed by ":"), and a header announcing more than the limit
// of unread text, are dropped up to the next CR or LF, and reading goes on from there. While
// an envelope is incomplete the unread bytes never exceed the limit.
class EnvelopeStreamReader {
public:
    // What to take off the front of the unread bytes: first `skip` bytes to drop (line ends
    // between envelopes, bad text), then `envelope` bytes that form one whole wire string.
    // With `envelope` 0 no whole envelope is there yet: drop `skip` and wait for more bytes.
    struct Step {
        std::size_t skip = 0;
        std::size_t envelope = 0;
    };

    static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;
    // No wire string can be longer than a length field may announce; larger limits are cut.
    static constexpr std::size_t kMaxLimit = INT32_MAX;

    explicit EnvelopeStreamReader(std::size_t limit = kDefaultLimit) { setLimit(limit); }

    std::size_t limit() const { return limit_; }
    void setLimit(std::size_t limit) { limit_ = limit < kMaxLimit ? limit : kMaxLimit; }

    // Looks at the unread bytes and tells what to take. The caller must take exactly what the
    // step says before calling again: the reader remembers the bad line it is skipping.
    Step next(std::string_view unread);

private:
    enum class Header { Complete, Incomplete, Invalid };

    // Reads "LS:LR:LM:" at the front of `text`; when Complete, `total` is the length of the
    // whole wire string. A header whose total would pass the limit counts as Invalid.
    Header readHeader(std::string_view text, std::size_t& total) const;

    std::size_t limit_ = kDefaultLimit;
    bool skippingLine_ = false;
};

} // namespace tarn
