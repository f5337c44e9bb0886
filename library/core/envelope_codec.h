#pragma once

#include "core/codepage.h"
#include "core/text_pool.h"
#include "core/wire.h"
#include "tarn/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The envelope wire string, "LS:LR:LM:" and then the sender, the receiver and the message, each
// as long as its length says, in the three encodings it travels in: UTF-16 units in memory
// (CEnvelope::toString and fromString), one Windows-1252 byte per unit on a TCP stream, and
// UTF-8 in a NATS message. The lengths always count UTF-16 units.
//
// Every reader of a wire string reads its header here, and the readers differ in one setting
// only, the framing. What the NATS library uses is inline: it reaches the codec through this
// header, not through the symbols of libtarn.

namespace tarn::wire {

// How a wire string is framed, which decides how its header is read and what may follow it.
enum class Framing {
    // A text given to CEnvelope::fromString. Each length is a count with blanks allowed around
    // it; the third colon may be missing ("0:0:0" reads); a piece that would run past the end of
    // the text is cut there, and what follows the message is ignored.
    Text,
    // A frame in a byte stream. Each length is plain digits followed by its colon, and the
    // wire string, header included, is at most maxCount long; what has not arrived yet is
    // awaited, and what follows the message is the next frame.
    Stream,
    // A message that holds exactly one frame: as Stream, but a header or piece cut short, or
    // anything after the message, refuses the message.
    Message,
};

// The header at the front of a wire string, as far as it was read.
struct Header {
    enum class Kind { Complete, Incomplete, Broken } kind = Kind::Incomplete;
    // Complete: where the pieces begin, that is the header's length with its three colons (past
    // the end of the text for a text header without its third colon). Broken: the units up to
    // and with the one where the header broke.
    size_t length = 0;
    // Complete: LS + LR + LM, and each of them.
    size_t announced = 0;
    std::array<size_t, 3> pieces{};
    // Broken at a digit: the digits after it belong to the same number.
    bool brokeInNumber = false;
};

// Reads "LS:LR:LM:" at the front of a text. A header may be long (leading zeros), and a stream
// may cut it anywhere: reading goes on where the last call left it, never again from its start,
// as long as the text it is given begins where the first one began. A header breaks at the
// first unit that cannot go on with it.
class HeaderScan {
public:
    // `limit` is the most units the header itself may take in a stream.
    template <Framing framing, class Unit>
    Header read(std::basic_string_view<Unit> text, size_t limit = maxCount);

private:
    // A whole header at the front of `text` in short plain numbers, as nearly every frame
    // brings it, read in one pass into the scan's state; false, and nothing changed, for
    // anything else, which the careful reading then takes unit by unit.
    template <class Unit> bool readWhole(std::basic_string_view<Unit> text, size_t limit);

    size_t read_ = 0;
    CountDigits count_;
    bool blankAfterDigits_ = false;
    size_t fields_ = 0;
    size_t announced_ = 0;
    std::array<size_t, 3> pieces_{};
};

// The sender, receiver and message of a wire string.
struct EnvelopeTexts {
    std::u16string sender;
    std::u16string receiver;
    std::u16string message;
};

// The header of a wire string with the given lengths, in plain decimal.
template <class Unit> class HeaderText {
public:
    HeaderText(size_t sender, size_t receiver, size_t message);
    std::basic_string_view<Unit> view() const { return {units_, size_}; }

private:
    Unit units_[3 * (maxCountDigits + 1)];
    size_t size_ = 0;
};

// UTF-16, read as fromString reads (Framing::Text): the sender, receiver and message as views
// of `text`; nothing for a malformed header.
inline std::optional<std::array<std::u16string_view, 3>> readEnvelope(std::u16string_view text);
std::u16string writeEnvelope(std::u16string_view sender, std::u16string_view receiver,
                             std::u16string_view message);

// Windows-1252: the pieces of one whole frame whose header was read (Framing::Stream), each
// decoded straight into a spare text of the thread's pool. Inline: it runs for every envelope
// that arrives on a TCP connection.
EnvelopeTexts readWindows1252Pieces(std::span<const uint8_t> frame,
                                    const std::array<size_t, 3>& pieces);

// UTF-8, a message that is one frame (Framing::Message); nothing for anything else, bytes that
// are no UTF-8 and a character split between two pieces included.
std::optional<EnvelopeTexts> readUtf8Envelope(std::string_view message);
std::string writeUtf8Envelope(std::u16string_view sender, std::u16string_view receiver,
                              std::u16string_view message);

template <Framing framing, class Unit>
[[gnu::always_inline]] inline Header HeaderScan::read(std::basic_string_view<Unit> text,
                                                      size_t limit) {
    if (framing != Framing::Text && read_ == 0 && readWhole(text, limit))
        return {Header::Kind::Complete, read_, announced_, pieces_, false};
    for (; fields_ < pieces_.size() && read_ < text.size(); ++read_) {
        const Unit c = text[read_];
        const auto broken = [&] {
            return Header{Header::Kind::Broken, read_ + 1, 0, {}, isDigit(c)};
        };
        if (framing != Framing::Text && read_ + 1 > limit)
            return broken();
        if (isDigit(c)) {
            // A text's lengths are each a count; a frame is no longer than a length may
            // announce, whatever digit comes.
            const size_t used = read_ + 1 + announced_;
            if (framing != Framing::Text && used > maxCount)
                return broken();
            const size_t most = framing == Framing::Text ? maxCount : maxCount - used;
            if ((framing == Framing::Text && blankAfterDigits_) ||
                !count_.take(c, {.blanks = false, .limit = most}))
                return broken();
        } else if (c == Unit(':') && count_.digits > 0) {
            announced_ += count_.value;
            pieces_[fields_++] = count_.value;
            count_ = {};
            blankAfterDigits_ = false;
        } else if (framing == Framing::Text && isBlank(c)) {
            blankAfterDigits_ = count_.digits > 0;
        } else {
            return broken();
        }
    }
    if (fields_ == pieces_.size())
        return {Header::Kind::Complete, read_, announced_, pieces_, false};
    if (framing == Framing::Stream)
        return {};
    // A text splits at every colon, so its third field may run to the end of the text.
    if (framing == Framing::Text && fields_ == 2 && count_.digits > 0) {
        return {Header::Kind::Complete,
                text.size() + 1,
                announced_ + count_.value,
                {pieces_[0], pieces_[1], count_.value},
                false};
    }
    return {Header::Kind::Broken, text.size(), 0, {}, false};
}

template <class Unit>
[[gnu::always_inline]] inline bool HeaderScan::readWhole(std::basic_string_view<Unit> text,
                                                         size_t limit) {
    // Nine digits at most to a length, so that no sum of three can overflow.
    constexpr size_t mostDigits = 9;
    std::array<size_t, 3> pieces{};
    size_t announced = 0;
    size_t at = 0;
    for (size_t& piece : pieces) {
        const size_t first = at;
        for (; at < text.size() && at - first < mostDigits && isDigit(text[at]); ++at)
            piece = piece * 10 + static_cast<size_t>(text[at] - Unit('0'));
        if (at == first || at == text.size() || text[at] != Unit(':'))
            return false;
        announced += piece;
        ++at;
    }
    // The bounds that the careful reading checks at every unit grow with each one, so they
    // hold for the whole header when they hold at its last digit and its last colon.
    if (at > limit || at - 1 + announced > maxCount)
        return false;
    read_ = at;
    fields_ = pieces.size();
    announced_ = announced;
    pieces_ = pieces;
    return true;
}

template <class Unit> HeaderText<Unit>::HeaderText(size_t sender, size_t receiver, size_t message) {
    for (size_t length : {sender, receiver, message}) {
        size_t digits = 1;
        for (size_t rest = length / 10; rest != 0; rest /= 10)
            ++digits;
        size_ += digits;
        for (size_t at = size_; at-- > size_ - digits; length /= 10)
            units_[at] = static_cast<Unit>('0' + length % 10);
        units_[size_++] = Unit(':');
    }
}

inline std::optional<std::array<std::u16string_view, 3>> readEnvelope(std::u16string_view text) {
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

inline EnvelopeTexts readWindows1252Pieces(std::span<const uint8_t> frame,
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
        std::u16string text = pool::SpareText::holding(length);
        // Without a spare large enough the new text is written in one pass.
        if (text.capacity() < length)
            return codepage::fromWindows1252(bytes);
        text.resize(length);
        codepage::fromWindows1252(bytes, text.data());
        return text;
    };
    // A braced list runs in order, so each piece is taken after the one before, as on the wire.
    return {take(pieces[0]), take(pieces[1]), take(pieces[2])};
}

namespace utf8 {

// The UTF-16 of text in ASCII, widened four bytes at a time (a byte's place in the word is its
// unit's place in the wider word, whatever the byte order); nothing when a byte is beyond ASCII.
inline std::optional<std::u16string> widenAscii(std::string_view ascii) {
    std::u16string text(ascii.size(), u'\0');
    size_t i = 0;
    for (; i + 4 <= ascii.size(); i += 4) {
        uint32_t four;
        std::memcpy(&four, ascii.data() + i, sizeof four);
        if ((four & 0x80808080u) != 0)
            return std::nullopt;
        const uint64_t units = (four & 0xFFu) | (uint64_t{four & 0xFF00u} << 8) |
                               (uint64_t{four & 0xFF0000u} << 16) |
                               (uint64_t{four & 0xFF000000u} << 24);
        std::memcpy(text.data() + i, &units, sizeof units);
    }
    for (; i < ascii.size(); ++i) {
        if (static_cast<unsigned char>(ascii[i]) >= 0x80)
            return std::nullopt;
        text[i] = static_cast<char16_t>(ascii[i]);
    }
    return text;
}

// Decodes the UTF-8 at the front of `rest` until it makes `units` UTF-16 units and moves `rest`
// past it; nothing for bytes that are no UTF-8 (a stray continuation byte, an overlong form, an
// encoded surrogate, which covers the pairs of CESU-8, a value beyond U+10FFFF, a cut sequence),
// or when the last character would be split between two pieces.
inline std::optional<std::u16string> decodeUnits(std::string_view& rest, size_t units) {
    // Each unit takes a byte at least: a length that comes from outside reserves no more capacity
    // than there are bytes.
    std::u16string text;
    text.reserve(std::min(units, rest.size()));
    size_t bytes = 0;
    while (text.size() < units) {
        if (bytes == rest.size())
            return std::nullopt;
        const auto lead = static_cast<unsigned char>(rest[bytes]);
        if (lead < 0x80) {
            text += static_cast<char16_t>(lead);
            ++bytes;
            continue;
        }
        // The width of the sequence, and the range of its second byte that keeps it the
        // shortest form of a scalar value.
        size_t width = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            width = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return std::nullopt;
        }
        if (rest.size() - bytes < width)
            return std::nullopt;
        char32_t c = lead & (0x7F >> width);
        for (size_t i = 1; i < width; ++i) {
            const auto next = static_cast<unsigned char>(rest[bytes + i]);
            if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
                return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        bytes += width;
        if (c < 0x10000) {
            text += static_cast<char16_t>(c);
        } else {
            if (units - text.size() < 2)
                return std::nullopt;
            c -= 0x10000;
            text += static_cast<char16_t>(0xD800 + (c >> 10));
            text += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
    }
    rest.remove_prefix(bytes);
    return text;
}

// Converts the piece of `units` units at the front of `rest` and moves `rest` past it. A piece
// in ASCII, the usual one, takes a byte for each unit; any other is decoded unit by unit.
inline std::optional<std::u16string> takePiece(std::string_view& rest, size_t units) {
    if (units <= rest.size()) {
        if (auto text = widenAscii(rest.substr(0, units))) {
            rest.remove_prefix(units);
            return text;
        }
    }
    return decodeUnits(rest, units);
}

} // namespace utf8

inline std::optional<EnvelopeTexts> readUtf8Envelope(std::string_view message) {
    const Header header = HeaderScan().read<Framing::Message>(message);
    if (header.kind != Header::Kind::Complete)
        return std::nullopt;
    std::string_view rest = message.substr(header.length);
    auto sender = utf8::takePiece(rest, header.pieces[0]);
    auto receiver = sender ? utf8::takePiece(rest, header.pieces[1]) : std::nullopt;
    auto text = receiver ? utf8::takePiece(rest, header.pieces[2]) : std::nullopt;
    if (!text || !rest.empty())
        return std::nullopt;
    return EnvelopeTexts{std::move(*sender), std::move(*receiver), std::move(*text)};
}

inline std::string writeUtf8Envelope(std::u16string_view sender, std::u16string_view receiver,
                                     std::u16string_view message) {
    const HeaderText<char> header(sender.size(), receiver.size(), message.size());
    std::string text;
    text.reserve(header.view().size() + sender.size() + receiver.size() +
                 message.size()); // all of it in ASCII
    text += header.view();
    appendUtf8(text, sender);
    appendUtf8(text, receiver);
    appendUtf8(text, message);
    return text;
}

} // namespace tarn::wire
