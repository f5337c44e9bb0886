// Fuzzes the entry points of the envelope codec against each other: CEnvelope::fromString on
// the text, the TCP stream reader on its Windows-1252 bytes, and the NATS message reader on its
// UTF-8. They differ only by their framing, so wherever the framing says two of them must read
// the same envelope, they must.
//
// Properties: a message the NATS reader takes is the first frame of the stream, taken at once
// and filling the whole stream, and fromString reads it too, with the same pieces. A stream
// whose first frame starts at its first byte and fills it is a message the NATS reader takes,
// unless a piece boundary splits a surrogate pair (which UTF-8 cannot carry), and whatever
// frame starts at the first byte, fromString reads the same pieces from the text.

#include "fuzz_support.h"

#include "core/codepage.h"
#include "core/envelope_codec.h"
#include "routing/envelope_stream_reader.h"
#include "tarn/envelope.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace {

using namespace tarn;

using fuzz::Pieces;

Pieces piecesOf(wire::EnvelopeTexts texts) {
    return {std::move(texts.sender), std::move(texts.receiver), std::move(texts.message)};
}

std::u16string throughCodePage(std::u16string_view text) {
    std::vector<uint8_t> bytes(text.size());
    codepage::toWindows1252(text, bytes.data());
    return codepage::fromWindows1252(bytes);
}

Pieces throughCodePage(const Pieces& p) {
    return {throughCodePage(p.sender), throughCodePage(p.receiver), throughCodePage(p.message)};
}

// The first frame of a stream that arrives whole, and where it lies.
struct Frame {
    size_t skip;
    size_t length;
    std::array<size_t, 3> lengths;
    Pieces pieces;
};

std::optional<Frame> firstFrame(std::span<const uint8_t> bytes) {
    EnvelopeStreamReader reader;
    const std::string_view unread(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto step = reader.next(unread);
    if (step.envelope == 0)
        return std::nullopt;
    return Frame{step.skip, step.envelope, step.pieces,
                 piecesOf(wire::readWindows1252Pieces(bytes.subspan(step.skip, step.envelope),
                                                      step.pieces))};
}

bool splitsPair(std::u16string_view text, size_t at) {
    return at > 0 && at < text.size() && text[at - 1] >= 0xD800 && text[at - 1] < 0xDC00 &&
           text[at] >= 0xDC00 && text[at] < 0xE000;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string text = fuzz::text(data, size);
    std::vector<uint8_t> bytes(text.size());
    codepage::toWindows1252(text, bytes.data());

    CEnvelope envelope;
    const bool readAsText = envelope.fromString(text);
    const Pieces asText{readAsText ? envelope.Sender()->getObjectID() : u"",
                        readAsText ? envelope.Receiver()->getObjectID() : u"", envelope.Message()};
    const auto message = wire::readUtf8Envelope(toUtf8(text));
    const auto frame = firstFrame(bytes);

    if (message) {
        FUZZ_CHECK(frame && frame->skip == 0 && frame->length == bytes.size());
        FUZZ_CHECK(frame->pieces == throughCodePage(piecesOf(*message)));
        FUZZ_CHECK(readAsText && asText == piecesOf(*message));
    }
    if (frame && frame->skip == 0) {
        FUZZ_CHECK(readAsText && throughCodePage(asText) == frame->pieces);
        if (frame->length == bytes.size()) {
            const size_t header =
                frame->length - frame->lengths[0] - frame->lengths[1] - frame->lengths[2];
            const size_t receiverAt = header + frame->lengths[0];
            const bool split =
                splitsPair(text, receiverAt) || splitsPair(text, receiverAt + frame->lengths[1]);
            // A text that UTF-8 cannot carry as it is (a lone surrogate) reads as another text.
            if (fromUtf8(toUtf8(text)) == text)
                FUZZ_CHECK(message.has_value() == !split);
        }
    }
    return 0;
}
