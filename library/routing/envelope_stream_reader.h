#pragma once

#include "core/envelope_codec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn {

// Splits the byte stream of one TCP connection into envelope wire strings. Each envelope is
// written as "LS:LR:LM:" followed by LS + LR + LM characters and a CR LF; the reader goes by
// the three lengths, never by line ends, so a message may itself hold CR LF or the text of
// another envelope: nothing that a header announces is ever read as a header.
//
// The reader owns no bytes: it looks at the unread bytes of a connection (the socket's receive
// buffer) and says how many to drop and how many form the next whole envelope. What it keeps
// between arrivals is where it stands in what it drops, so the envelopes it finds do not depend
// on how the stream was cut into arrivals. While an envelope is incomplete the unread bytes
// never exceed the limit: an envelope longer than the limit is passed over by exactly its
// announced length, as its bytes arrive, without holding them.
//
// Resynchronising: only a digit can begin a header, so anything else where a header is due is
// dropped. A header breaks off at the first character that cannot go on: neither a digit nor a
// colon after digits, a digit that makes the wire string longer than any length may announce,
// or the character that makes the header itself longer than the limit. It is dropped up to and
// with that character, and with the rest of its number when that is a digit, and reading
// resumes at the next digit. So text that holds no header never swallows an envelope that
// follows it, together or in a later arrival, unless it ends as a header may go on (in a digit,
// or a colon after digits). The rule needs one pass: a header that breaks at a character no header
// can hold there breaks at it from every later start as well. Digits inside a broken number are not
// tried, since the tail of a number too long would be read as a length and pass over whatever
// follows.
class EnvelopeStreamReader {
public:
    // What to take off the front of the unread bytes: first `skip` bytes to drop (line ends
    // between envelopes, bad text, an envelope over the limit), then `envelope` bytes that form
    // one whole wire string. With `envelope` 0 no whole envelope is there yet: drop `skip` and
    // wait for more bytes. Once the header of the envelope after `skip` is read, `awaited` is
    // the length of its whole wire string and `pieces` the lengths of its sender, receiver and
    // message, which follow the header; whether the envelope is complete or not.
    struct Step {
        std::size_t skip = 0;
        std::size_t envelope = 0;
        std::size_t awaited = 0;
        std::array<std::size_t, 3> pieces{};
    };

    static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;
    // No wire string can be longer than a length field may announce; larger limits are cut.
    static constexpr std::size_t kMaxLimit = INT32_MAX;

    explicit EnvelopeStreamReader(std::size_t limit = kDefaultLimit) { setLimit(limit); }

    std::size_t limit() const { return limit_; }
    void setLimit(std::size_t limit) {
        const std::size_t cut = limit < kMaxLimit ? limit : kMaxLimit;
        if (cut != limit_)
            scan_ = {}; // the header read so far was checked against the old limit
        limit_ = cut;
    }

    // Looks at the unread bytes and tells what to take. The caller must take exactly what the
    // step says before calling again: the reader remembers what it is dropping.
    Step next(std::string_view unread);

private:
    std::size_t limit_ = kDefaultLimit;
    // Bytes of an envelope over the limit that have not arrived yet, to be passed over.
    std::size_t unskipped_ = 0;
    // The number a header broke in goes on in the next arrival.
    bool inBrokenNumber_ = false;
    // The header at the front of the unread bytes, as far as it was read; kept only while
    // next() stops at that header.
    wire::HeaderScan scan_;
};

} // namespace tarn
