#include "tarn/text.h"
#include "core/wire.h"

namespace tarn {

namespace {

constexpr char32_t replacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

} // namespace

std::u16string fromUtf8(std::string_view utf8) {
    // A leading run of ASCII is copied as it is, in one go.
    size_t i = 0;
    while (i < utf8.size() && static_cast<unsigned char>(utf8[i]) < 0x80)
        ++i;
    std::u16string out;
    out.reserve(utf8.size());
    out.assign(utf8.begin(), utf8.begin() + static_cast<std::ptrdiff_t>(i));
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        int extra = lead < 0x80                   ? 0
                    : lead >= 0xF0 && lead < 0xF5 ? 3
                    : lead >= 0xE0                ? 2
                    : lead >= 0xC2 && lead < 0xE0 ? 1
                                                  : -1;
        if (extra < 0 || lead >= 0xF5) {
            appendUtf16(out, replacement);
            ++i;
            continue;
        }
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        size_t j = 1;
        for (; j <= static_cast<size_t>(extra); ++j) {
            if (i + j >= utf8.size() || (static_cast<unsigned char>(utf8[i + j]) & 0xC0) != 0x80)
                break;
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + j]) & 0x3F);
        }
        const bool complete = j == static_cast<size_t>(extra) + 1;
        const bool overlong = (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
        const bool invalid = c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
        appendUtf16(out, complete && !overlong && !invalid ? c : replacement);
        i += complete ? j : std::max<size_t>(j, 1);
    }
    return out;
}

std::string toUtf8(std::u16string_view utf16) {
    // A leading run of ASCII is copied as it is, in one go.
    size_t ascii = 0;
    while (ascii < utf16.size() && utf16[ascii] < 0x80)
        ++ascii;
    std::string out;
    out.reserve(utf16.size());
    out.assign(utf16.begin(), utf16.begin() + static_cast<std::ptrdiff_t>(ascii));
    for (size_t i = ascii; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::u16string decimal(long long value) {
    return std::u16string(wire::Decimal(value).text());
}

} // namespace tarn
