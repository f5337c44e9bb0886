#pragma once

#include "net/byte_buffer.h"
#include "tarn/variant.h"

#include <cstdint>
#include <span>

// The bytes of the data kinds a socket sends and receives: integers, reals, currency and dates
// little-endian as held in memory, Booleans as two bytes (FF FF or 00 00), texts one
// Windows-1252 byte per character, byte arrays as they are.

namespace tarn {

// Appends the bytes of `value` by its kind; kinds without a byte form give none.
void appendBytes(ByteBuffer& buffer, const Variant& value);
// Puts `bytes` into `target` as a value of `kind`; missing bytes of a fixed-size kind count as
// zero, and other kinds leave `target` as it was.
void deliverBytes(Variant& target, VarType kind, std::span<const uint8_t> bytes);

} // namespace tarn
