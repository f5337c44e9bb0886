#include "routing/envelope_stream_reader.h"

namespace tarn {

namespace {

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

} // namespace

EnvelopeStreamReader::Step EnvelopeStreamReader::next(std::string_view unread) {
    std::size_t pos = 0;
    for (;;) {
        if (skippingLine_) {
            pos = unread.find_first_of("\r\n", pos);
            if (pos == std::string_view::npos) {
                return {unread.size(), 0};
            }
            skippingLine_ = false;
        }
        while (pos < unread.size() && isLineEnd(unread[pos])) {
            ++pos;
        }
        if (pos == unread.size()) {
            return {pos, 0};
        }
        std::size_t total = 0;
        switch (readHeader(unread.substr(pos), total)) {
        case Header::Complete:
            return {pos, unread.size() - pos >= total ? total : 0};
        case Header::Incomplete:
            return {pos, 0};
        case Header::Invalid:
            skippingLine_ = true;
            break;
        }
    }
}

EnvelopeStreamReader::Header EnvelopeStreamReader::readHeader(std::string_view text,
                                                              std::size_t& total) const {
    // The limit is checked after every character, against the header read so far plus the
    // lengths announced so far, so neither a run of digits nor the sum can overflow.
    std::size_t announced = 0;
    std::size_t value = 0;
    bool hasDigit = false;
    int fields = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<std::size_t>(c - '0');
            hasDigit = true;
        } else if (c == ':' && hasDigit) {
            announced += value;
            value = 0;
            hasDigit = false;
            if (++fields == 3) {
                total = i + 1 + announced;
                return total <= limit_ ? Header::Complete : Header::Invalid;
            }
        } else {
            return Header::Invalid;
        }
        if (i + 1 + announced + value > limit_) {
            return Header::Invalid;
        }
    }
    return Header::Incomplete;
}

} // namespace tarn
