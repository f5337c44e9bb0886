#include "routing/envelope_stream_reader.h"

#include "core/wire.h"

#include <algorithm>

namespace tarn {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The first position from `pos` on that holds a digit when `digit` holds, anything else when
// not; the end when there is none.
std::size_t firstFrom(std::string_view text, std::size_t pos, bool digit) {
    while (pos < text.size() && isDigit(text[pos]) != digit) {
        ++pos;
    }
    return pos;
}

} // namespace

EnvelopeStreamReader::Step EnvelopeStreamReader::next(std::string_view unread) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t passed = std::min(unskipped_, unread.size() - pos);
        pos += passed;
        unskipped_ -= passed;
        if (inBrokenNumber_) {
            pos = firstFrom(unread, pos, false);
            inBrokenNumber_ = pos == unread.size();
        }
        // Only a digit can begin a header: whatever comes before one is dropped, the line ends
        // between envelopes and text that breaks off at its first character alike.
        pos = firstFrom(unread, pos, true);
        if (pos == unread.size()) {
            return {pos, 0};
        }
        const Header header = readHeader(unread.substr(pos));
        switch (header.kind) {
        case Header::Kind::Incomplete:
            return {pos, 0};
        case Header::Kind::Broken:
            pos += header.length;
            inBrokenNumber_ = header.brokeInNumber;
            break;
        case Header::Kind::Complete: {
            const std::size_t total = header.length + header.announced;
            if (total <= limit_) {
                return {pos, unread.size() - pos >= total ? total : 0, total, header.pieces};
            }
            unskipped_ = total;
            break;
        }
        }
    }
}

EnvelopeStreamReader::Header EnvelopeStreamReader::readHeader(std::string_view text) const {
    std::size_t announced = 0;
    std::array<std::size_t, 3> pieces{};
    std::size_t value = 0;
    bool hasDigit = false;
    std::size_t fields = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto broken = [&] { return Header{Header::Kind::Broken, i + 1, 0, {}, isDigit(c)}; };
        if (i + 1 > limit_) {
            return broken();
        }
        if (isDigit(c)) {
            value = value * 10 + static_cast<std::size_t>(c - '0');
            // No wire string is longer than a length may announce.
            if (i + 1 + announced + value > wire::maxCount) {
                return broken();
            }
            hasDigit = true;
        } else if (c == ':' && hasDigit) {
            announced += value;
            pieces[fields] = value;
            value = 0;
            hasDigit = false;
            if (++fields == pieces.size()) {
                return {Header::Kind::Complete, i + 1, announced, pieces, false};
            }
        } else {
            return broken();
        }
    }
    return {};
}

} // namespace tarn
