#include "core/codepage.h"
#include "tarn/text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarn::codepage {

namespace {

// The characters of bytes 0x80 to 0x9F; everything else maps to the unit of the same value.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

uint8_t toByte(char16_t unit) {
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF))
        return static_cast<uint8_t>(unit);
    const auto* found = std::find(kHighControls.begin(), kHighControls.end(), unit);
    return found == kHighControls.end()
               ? uint8_t{'?'}
               : static_cast<uint8_t>(0x80 + (found - kHighControls.begin()));
}

char16_t toUnit(uint8_t byte) {
    return byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : char16_t{byte};
}

// Whether a unit or a byte stands for something else than itself: those the table maps.
bool needsTable(char16_t unit) {
    return unit > 0xFF || static_cast<uint16_t>(unit - 0x80) < 0x20;
}
bool needsTable(uint8_t byte) {
    return static_cast<uint8_t>(byte - 0x80) < 0x20;
}

// Whether any of `units` needs the table: a loop without an early exit, so that it becomes
// vector code.
template <class Unit> bool anyNeedsTable(std::span<const Unit> units) {
    uint8_t found = 0;
    for (const Unit unit : units)
        found |= static_cast<uint8_t>(needsTable(unit));
    return found != 0;
}

} // namespace

// Most texts are ASCII, and most of the others hold only units that stand for themselves (below
// 0x80 or from 0xA0 to 0xFF). Both directions copy a whole text unit by unit and gather the bits
// of every unit on the way, in one simple loop that becomes vector code: an ASCII text is done
// then. Any other is looked at once more for units that need the table, and only a text that
// holds some is done again on the slow path.

void toWindows1252(std::u16string_view text, uint8_t* out) {
    const size_t count = text.size();
    uint16_t bits = 0;
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>(text[i]);
        bits |= text[i];
    }
    if (bits >= 0x80 && anyNeedsTable(std::span(text.data(), count)))
        std::transform(text.begin(), text.end(), out, toByte);
}

std::u16string fromWindows1252(std::span<const uint8_t> bytes) {
    // A text whose bytes are its units is widened as it is constructed, in one pass; the test
    // before it only reads the bytes.
    if (!anyNeedsTable(bytes))
        return std::u16string(bytes.begin(), bytes.end());
    std::u16string text(bytes.size(), u'\0');
    std::transform(bytes.begin(), bytes.end(), text.begin(), toUnit);
    return text;
}

void fromWindows1252(std::span<const uint8_t> bytes, char16_t* out) {
    const size_t count = bytes.size();
    uint8_t bits = 0;
    for (size_t i = 0; i < count; ++i) {
        out[i] = bytes[i];
        bits |= bytes[i];
    }
    if (bits >= 0x80 && anyNeedsTable(bytes))
        std::transform(bytes.begin(), bytes.end(), out, toUnit);
}

std::u16string fromWindows1252(const char* zeroTerminated) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(zeroTerminated);
    return fromWindows1252(std::span(bytes, std::strlen(zeroTerminated)));
}

} // namespace tarn::codepage

namespace tarn {

size_t windows1252Replacements(std::u16string_view utf16) {
    return static_cast<size_t>(std::ranges::count_if(utf16, [](char16_t unit) {
        return codepage::needsTable(unit) && codepage::toByte(unit) == uint8_t{'?'};
    }));
}

} // namespace tarn
