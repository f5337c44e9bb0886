#include "tarn/text.h"
#include "core/wire.h"

#include <cstdint>
#include <cstring>

namespace tarn {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Expects a valid code point; appendUtf8 has joined or replaced surrogates before it calls.
void appendCodePoint(std::string& out, char32_t c) {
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
        // Above U+FFFF the 20 bits left are split into two halves of ten: U+1F600 leaves 0xF600,
        // which gives D83D DE00.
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
        // The number of continuation bytes the lead asks for. Stray continuation bytes and the
        // leads C0 and C1 give -1; leads from F5 up land on 2 here and are turned away by the next
        // test.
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
        // The mask keeps the payload bits of the lead. For E2 82 AC it leaves 2, and the two
        // continuation bytes then make 0x82 and 0x20AC.
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        size_t j = 1;
        for (; j <= static_cast<size_t>(extra); ++j) {
            // Stops before the byte that doesn't fit, so that it's read again as a lead: E2 82 41
            // gives one U+FFFD and then "A".
            if (i + j >= utf8.size() || (static_cast<unsigned char>(utf8[i + j]) & 0xC0) != 0x80)
                break;
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + j]) & 0x3F);
        }
        const bool complete = j == static_cast<size_t>(extra) + 1;
        // Two-byte forms need no test here, as the leads C0 and C1 were refused above.
        const bool overlong = (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
        const bool invalid = c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
        appendUtf16(out, complete && !overlong && !invalid ? c : replacement);
        i += complete ? j : std::max<size_t>(j, 1);
    }
    return out;
}

size_t utf8Size(std::u16string_view utf16) {
    size_t size = 0;
    for (size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            size += 4;
            ++i;
        } else {
            size += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; // a lone surrogate becomes U+FFFD
        }
    }
    return size;
}

std::string toUtf8(std::u16string_view utf16) {
    std::string out;
    appendUtf8(out, utf16);
    return out;
}

void appendUtf8(std::string& out, std::u16string_view utf16) {
    // The leading run of ASCII, the usual text, is narrowed four units at a time.
    const size_t start = out.size();
    out.resize(start + utf16.size());
    char* bytes = out.data() + start;
    size_t i = 0;
    for (; i + 4 <= utf16.size(); i += 4) {
        uint64_t four;
        std::memcpy(&four, utf16.data() + i, sizeof four);
        if ((four & 0xFF80FF80FF80FF80u) != 0)
            break;
        // A unit's place in the word is its byte's place in the narrower word, whatever the
        // byte order.
        const auto narrowed =
            static_cast<uint32_t>((four & 0xFFu) | ((four >> 8) & 0xFF00u) |
                                  ((four >> 16) & 0xFF0000u) | ((four >> 24) & 0xFF000000u));
        std::memcpy(bytes + i, &narrowed, sizeof narrowed);
    }
    for (; i < utf16.size() && utf16[i] < 0x80; ++i)
        bytes[i] = static_cast<char>(utf16[i]);
    out.resize(start + i);
    // The rest is written into capacity reserved once for its size, so a long text costs its size.
    out.reserve(out.size() + utf8Size(utf16.substr(i)));
    for (; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement;
        }
        appendCodePoint(out, c);
    }
}

std::u16string decimal(long long value) {
    return std::u16string(wire::Decimal(value).text());
}

} // namespace tarn
