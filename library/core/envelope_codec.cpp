#include "core/envelope_codec.h"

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

} // namespace tarn::wire
