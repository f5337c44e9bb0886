#include "net/variant_bytes.h"

#include "core/codepage.h"

#include <algorithm>
#include <array>
#include <bit>

namespace tarn {

static_assert(std::endian::native == std::endian::little,
              "the data kinds travel little-endian, as they are held in memory here");

namespace {

template <class T> void appendRaw(ByteBuffer& buffer, const T& value) {
    buffer.append(std::bit_cast<std::array<uint8_t, sizeof(T)>>(value));
}

void appendText(ByteBuffer& buffer, std::u16string_view text) {
    codepage::toWindows1252(text, buffer.prepare(text.size()));
    buffer.commit(text.size());
}

// A fixed-size kind read from the front of `bytes`; missing bytes count as zero.
template <class T> T readRaw(std::span<const uint8_t> bytes) {
    std::array<uint8_t, sizeof(T)> raw{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), raw.size()), raw.begin());
    return std::bit_cast<T>(raw);
}

} // namespace

void appendBytes(ByteBuffer& buffer, const Variant& value) {
    if (const auto* text = value.get_if<std::u16string>()) {
        appendText(buffer, *text);
    } else if (const auto* bytes = value.get_if<std::vector<uint8_t>>()) {
        buffer.append(*bytes);
    } else if (const auto* boolean = value.get_if<bool>()) {
        appendRaw(buffer, static_cast<int16_t>(*boolean ? -1 : 0));
    } else if (const auto* currency = value.get_if<Currency>()) {
        appendRaw(buffer, currency->units);
    } else if (const auto* date = value.get_if<Date>()) {
        appendRaw(buffer, date->days);
    } else if (const auto* int16 = value.get_if<int16_t>()) {
        appendRaw(buffer, *int16);
    } else if (const auto* int32 = value.get_if<int32_t>()) {
        appendRaw(buffer, *int32);
    } else if (const auto* single = value.get_if<float>()) {
        appendRaw(buffer, *single);
    } else if (const auto* real = value.get_if<double>()) {
        appendRaw(buffer, *real);
    } else if (const auto* byte = value.get_if<uint8_t>()) {
        appendRaw(buffer, *byte);
    }
}

void deliverBytes(Variant& target, VarType kind, std::span<const uint8_t> bytes) {
    switch (kind) {
    case VarType::String:
        target = Variant::string(codepage::fromWindows1252(bytes));
        break;
    case VarType::ByteArray:
        target = Variant::bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        break;
    case VarType::Int16:
        target = Variant::int16(readRaw<int16_t>(bytes));
        break;
    case VarType::Int32:
        target = Variant::int32(readRaw<int32_t>(bytes));
        break;
    case VarType::Single:
        target = Variant::single(readRaw<float>(bytes));
        break;
    case VarType::Double:
        target = Variant::real(readRaw<double>(bytes));
        break;
    case VarType::Currency:
        target = Variant::currency(readRaw<int64_t>(bytes));
        break;
    case VarType::Date:
        target = Variant::date(readRaw<double>(bytes));
        break;
    case VarType::Boolean:
        target = Variant::boolean(readRaw<int16_t>(bytes) != 0);
        break;
    case VarType::Byte:
        target = Variant::byte(readRaw<uint8_t>(bytes));
        break;
    default:
        break;
    }
}

} // namespace tarn
