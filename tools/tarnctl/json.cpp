#include "json.h"

#include <tarn/text.h>

#include <algorithm>
#include <iterator>

namespace tarnctl {

namespace {

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

struct ShortEscape {
    char16_t unit;
    std::u16string_view text;
};

constexpr ShortEscape shortEscapes[] = {
    {u'"', u"\\\""}, {u'\\', u"\\\\"}, {u'\b', u"\\b"}, {u'\f', u"\\f"},
    {u'\n', u"\\n"}, {u'\r', u"\\r"},  {u'\t', u"\\t"},
};

void appendHexEscape(std::u16string& out, char16_t unit) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    out += u"\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += digits[(unit >> shift) & 0xF];
    }
}

// The C0 and C1 controls and DEL: terminals act on each of them.
bool isControl(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

void appendEscaped(std::u16string& out, std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        auto escape = std::ranges::find(shortEscapes, unit, &ShortEscape::unit);
        if (escape != std::end(shortEscapes)) {
            out += escape->text;
        } else if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            out += unit;
            out += text[++i];
        } else if (isControl(unit) || isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendHexEscape(out, unit);
        } else {
            out += unit;
        }
    }
}

void appendQuoted(std::u16string& out, std::u16string_view text) {
    out += u'"';
    appendEscaped(out, text);
    out += u'"';
}

} // namespace

std::string escapedText(std::u16string_view text) {
    std::u16string out;
    appendEscaped(out, text);
    return tarn::toUtf8(out);
}

std::string
jsonObject(std::initializer_list<std::pair<std::string_view, std::u16string_view>> fields) {
    std::u16string out = u"{";
    for (const auto& [key, value] : fields) {
        if (out.size() > 1) {
            out += u',';
        }
        appendQuoted(out, tarn::fromUtf8(key));
        out += u':';
        appendQuoted(out, value);
    }
    out += u'}';
    return tarn::toUtf8(out);
}

} // namespace tarnctl
