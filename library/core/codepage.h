#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Texts travel on sockets one byte per UTF-16 unit, in Windows-1252. A unit with no byte there
// becomes "?". The five bytes that Windows-1252 leaves undefined stand for the control characters
// of the same value, so every byte survives the way to text and back.

namespace tarn::codepage {

// Writes the Windows-1252 bytes of `text`, one per unit, to `out`.
void toWindows1252(std::u16string_view text, uint8_t* out);

// The text of Windows-1252 bytes.
std::u16string fromWindows1252(std::span<const uint8_t> bytes);

// Writes the text of Windows-1252 bytes, one unit per byte, to `out`.
void fromWindows1252(std::span<const uint8_t> bytes, char16_t* out);

// The text of a zero-terminated Windows-1252 string that a platform call returned.
std::u16string fromWindows1252(const char* zeroTerminated);

} // namespace tarn::codepage
