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

EnvelopeStreamReader::Header EnvelopeStreamReader::readHeader(std::string_view text) {
    Scan& scan = scan_;
    for (std::size_t& i = scan.read; scan.fields < scan.pieces.size() && i < text.size(); ++i) {
        const char c = text[i];
        const auto broken = [&] { return Header{Header::Kind::Broken, i + 1, 0, {}, isDigit(c)}; };
        if (i + 1 > limit_) {
            return broken();
        }
        if (isDigit(c)) {
            scan.value = scan.value * 10 + static_cast<std::size_t>(c - '0');
            // No wire string is longer than a length may announce.
            if (i + 1 + scan.announced + scan.value > wire::maxCount) {
                return broken();
            }
            scan.hasDigit = true;
        } else if (c == ':' && scan.hasDigit) {
            scan.announced += scan.value;
            scan.pieces[scan.fields++] = scan.value;
            scan.value = 0;
            scan.hasDigit = false;
        } else {
            return broken();
        }
    }
    if (scan.fields < scan.pieces.size()) {
        return {};
    }
    return {Header::Kind::Complete, scan.read, scan.announced, scan.pieces, false};
}

} // namespace tarn
