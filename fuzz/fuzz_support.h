#pragma once

#include "tarn/interfaces.h"
#include "tarn/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Helpers shared by the fuzz targets: turning the fuzzer's bytes into texts and into the pieces
// of a message, a plain identity to sign envelopes with, a model of plain numbers, the round
// trip of a message format, and a check that turns a broken property into a finding.

// Aborts, which libFuzzer records as a finding with the input that caused it.
#define FUZZ_CHECK(property)                                                                       \
    do {                                                                                           \
        if (!(property))                                                                           \
            ::tarn::fuzz::fail(#property, __FILE__, __LINE__);                                     \
    } while (false)

namespace tarn::fuzz {

// The input read as UTF-8, so that the seeds stay readable files while the fuzzer still
// reaches characters beyond ASCII and surrogate pairs.
inline std::u16string text(const uint8_t* data, size_t size) {
    return fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Cuts the pieces of a message off the front of a text, for targets that build their messages
// from the input.
class Cutter {
public:
    explicit Cutter(std::u16string_view text) : rest_(text) {}

    // The next `length` units, or what is left when that is less.
    std::u16string take(size_t length) {
        const std::u16string_view piece = rest_.substr(0, length);
        rest_.remove_prefix(piece.size());
        return std::u16string(piece);
    }
    // A piece whose length `unit` chooses, from none to all that is left.
    std::u16string takeChosenBy(char16_t unit) { return take(unit % (rest_.size() + 1)); }
    // What has not been cut yet.
    std::u16string_view rest() const { return rest_; }

private:
    std::u16string_view rest_;
};

// The sender, receiver and message of an envelope, as texts.
struct Pieces {
    std::u16string sender;
    std::u16string receiver;
    std::u16string message;
    bool operator==(const Pieces&) const = default;
};

// A sender and receiver that is nothing but its identifier.
class Identity : public ISender, public IReceiver {
public:
    explicit Identity(std::u16string id) : id_(std::move(id)) {}
    std::u16string getObjectID() const override { return id_; }
    void msgArrived(const std::shared_ptr<CEnvelope>&) override {}

private:
    std::u16string id_;
};

// The value of a plain number: decimal digits after an optional sign, with spaces around. None
// for any other text, and for more than `maxDigits` digits (at most 18, so that it fits).
inline std::optional<long long> plainNumber(std::u16string_view text, size_t maxDigits) {
    while (!text.empty() && text.front() == u' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == u' ')
        text.remove_suffix(1);
    const bool negative = !text.empty() && text.front() == u'-';
    if (!text.empty() && (text.front() == u'-' || text.front() == u'+'))
        text.remove_prefix(1);
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    long long value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    return negative ? -value : value;
}

[[noreturn]] inline void fail(const char* property, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, property);
    std::abort();
}

// What a round trip keeps: the fields of the message, or its written text as well.
enum class Keeps { Fields, FieldsAndText };

// Writes `message` with `write`, reads the text into a new message with `read` (false when it
// refuses the text) and checks that `fields`, a value that compares with ==, came through; with
// Keeps::FieldsAndText the message read back also writes the same text.
template <class Message, class Write, class Read, class Fields>
void checkRoundTrip(Keeps keeps, const Message& message, const Write& write, const Read& read,
                    const Fields& fields) {
    const std::u16string written = write(message);
    Message again;
    FUZZ_CHECK(read(again, written));
    FUZZ_CHECK(fields(again) == fields(message));
    if (keeps == Keeps::FieldsAndText)
        FUZZ_CHECK(write(again) == written);
}

} // namespace tarn::fuzz
