#include "core/envelope_codec.h"

namespace tarn::wire {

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
