#include "core/envelope_codec.h"

#include "core/codepage.h"
#include "core/text_pool.h"

#include <numeric>

namespace tarn::wire {

std::optional<std::array<std::u16string_view, 3>> readEnvelope(std::u16string_view text) {
    const Header header = HeaderScan().read<Framing::Text>(text);
    if (header.kind != Header::Kind::Complete)
        return std::nullopt;
    // The pieces are taken by their lengths, cut at the end of the text, so they may hold any
    // character.
    const size_t receiverAt = header.length + header.pieces[0];
    const size_t messageAt = receiverAt + header.pieces[1];
    return std::array{piece(text, header.length, header.pieces[0]),
                      piece(text, receiverAt, header.pieces[1]),
                      piece(text, messageAt, header.pieces[2])};
}

std::u16string writeEnvelope(std::u16string_view sender, std::u16string_view receiver,
                             std::u16string_view message) {
    const HeaderText<char16_t> header(sender.size(), receiver.size(), message.size());
    std::u16string text;
    text.reserve(header.view().size() + sender.size() + receiver.size() + message.size());
    text += header.view();
    text += sender;
    text += receiver;
    text += message;
    return text;
}

EnvelopeTexts readWindows1252Pieces(std::span<const uint8_t> frame,
                                    const std::array<size_t, 3>& pieces) {
    // Each piece is decoded straight into the string the envelope keeps: a large message costs
    // its bytes in the receive buffer and its text, and nothing in between. The strings are the
    // spares that the envelopes delivered before gave back, so that a stream of envelopes asks
    // the heap for nothing.
    auto rest =
        frame.subspan(frame.size() - std::accumulate(pieces.begin(), pieces.end(), size_t{0}));
    const auto take = [&rest](size_t length) {
        const auto bytes = rest.first(length);
        rest = rest.subspan(length);
        std::u16string text = pool::SpareTexts::take();
        if (text.capacity() < length)
            return codepage::fromWindows1252(bytes); // made in one pass, not zero-filled first
        text.resize(length);
        codepage::fromWindows1252(bytes, text.data());
        return text;
    };
    // In the order of the wire: each piece is taken after the one before.
    auto sender = take(pieces[0]);
    auto receiver = take(pieces[1]);
    auto message = take(pieces[2]);
    return {std::move(sender), std::move(receiver), std::move(message)};
}

} // namespace tarn::wire
