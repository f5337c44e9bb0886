#include "routing/envelope_stream_reader.h"

#include <algorithm>

namespace tarn {

namespace {

using wire::Header;
using wire::isDigit;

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
        const Header header = scan_.read<wire::Framing::Stream>(unread.substr(pos), limit_);
        switch (header.kind) {
        case Header::Kind::Incomplete:
            return {pos, 0};
        case Header::Kind::Broken:
            scan_ = {};
            pos += header.length;
            inBrokenNumber_ = header.brokeInNumber;
            break;
        case Header::Kind::Complete: {
            const std::size_t total = header.length + header.announced;
            if (total <= limit_) {
                const bool whole = unread.size() - pos >= total;
                if (whole)
                    scan_ = {};
                return {pos, whole ? total : 0, total, header.pieces};
            }
            scan_ = {};
            unskipped_ = total;
            break;
        }
        }
    }
}

} // namespace tarn
