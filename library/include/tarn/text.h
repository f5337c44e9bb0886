#pragma once

#include "tarn/export.h"

#include <cstddef>
#include <string>
#include <string_view>

// Tarn holds every text as UTF-16 (std::u16string): the wire formats count lengths in UTF-16
// code units. These conversions serve callers that hold UTF-8.

namespace tarn {

/// Converts UTF-8 to UTF-16; malformed sequences become U+FFFD.
TARN_EXPORT std::u16string fromUtf8(std::string_view utf8);

/// Converts UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
TARN_EXPORT std::string toUtf8(std::u16string_view utf16);

/// Appends the UTF-8 of `utf16` to `out`, as toUtf8 converts it.
TARN_EXPORT void appendUtf8(std::string& out, std::u16string_view utf16);

/// The bytes of the UTF-8 of `utf16`, as toUtf8 converts it.
TARN_EXPORT size_t utf8Size(std::u16string_view utf16);

/// The number of units of `utf16` that Windows-1252, the code page of texts on TCP, has no byte
/// for: a TCP manager sends each of them as "?".
TARN_EXPORT size_t windows1252Replacements(std::u16string_view utf16);

/// Decimal text of a signed integer, with a leading "-" when negative.
TARN_EXPORT std::u16string decimal(long long value);

} // namespace tarn
