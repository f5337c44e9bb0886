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

// The C0 and C1 controls and DEL: terminals act on each of them.
bool isControl(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

struct ShortEscape {
    char16_t unit;
    std::string_view text;
};

constexpr ShortEscape shortEscapes[] = {
    {u'"', "\\\""}, {u'\\', "\\\\"}, {u'\b', "\\b"}, {u'\f', "\\f"},
    {u'\n', "\\n"}, {u'\r', "\\r"},  {u'\t', "\\t"},
};

// Splits `text` into runs of units that go to the output as their UTF-8, each given to
// `run(view)`, and the escapes between them, each given to `escape(text)`. A big message is
// measured this way first and then written into a line made at its final size.
template <class Run, class Escape>
void walkQuoted(std::u16string_view text, const Run& run, const Escape& escape) {
    size_t start = 0;
    const auto flush = [&](size_t end) {
        if (end > start)
            run(text.substr(start, end - start));
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            ++i;
            continue;
        }
        const auto shortEscape = std::ranges::find(shortEscapes, unit, &ShortEscape::unit);
        const bool hex = isControl(unit) || isHighSurrogate(unit) || isLowSurrogate(unit);
        if (shortEscape == std::end(shortEscapes) && !hex)
            continue;
        flush(i);
        start = i + 1;
        if (shortEscape != std::end(shortEscapes)) {
            escape(shortEscape->text);
        } else {
            static constexpr char digits[] = "0123456789abcdef";
            const char hexEscape[] = {'\\',
                                      'u',
                                      digits[(unit >> 12) & 0xF],
                                      digits[(unit >> 8) & 0xF],
                                      digits[(unit >> 4) & 0xF],
                                      digits[unit & 0xF]};
            escape(std::string_view(hexEscape, sizeof hexEscape));
        }
    }
    flush(text.size());
}

// Appends `text` to `out` as UTF-8, with the escapes of a JSON string.
void appendEscaped(std::string& out, std::u16string_view text) {
    walkQuoted(
        text, [&](std::u16string_view run) { tarn::appendUtf8(out, run); },
        [&](std::string_view escape) { out += escape; });
}

} // namespace

std::string escapedText(std::u16string_view text) {
    std::string out;
    appendEscaped(out, text);
    return out;
}

std::string
jsonObject(std::initializer_list<std::pair<std::string_view, std::u16string_view>> fields) {
    // Keys are ASCII names and need no escapes: two quotes, a colon and a comma or brace each.
    size_t size = 1;
    for (const auto& [key, value] : fields) {
        size += key.size() + 6;
        walkQuoted(
            value, [&](std::u16string_view run) { size += tarn::utf8Size(run); },
            [&](std::string_view escape) { size += escape.size(); });
    }
    std::string out;
    out.reserve(size);
    out += '{';
    for (const auto& [key, value] : fields) {
        if (out.size() > 1)
            out += ',';
        out.append("\"").append(key).append("\":\"");
        appendEscaped(out, value);
        out += '"';
    }
    out += '}';
    return out;
}

} // namespace tarnctl
