#pragma once

#include "tarn/export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tarn {

/// Kind codes of the tagged value. The socket object uses the same codes for its data kinds.
/// An array has the code ArrayFlag plus the code of its element kind (8209 = array of bytes).
enum class VarType : int32_t {
    Empty = 0,
    Null = 1,
    Int16 = 2,
    Int32 = 3,
    Single = 4,
    Double = 5,
    Currency = 6,
    Date = 7,
    String = 8,
    Object = 9,
    Error = 10,
    Boolean = 11,
    Decimal = 14,
    Byte = 17,
    ArrayFlag = 8192,
    ByteArray = 8192 + 17,
};

class Variant;

/// A 64-bit integer counted in units of 1/10000.
struct Currency {
    int64_t units = 0;
    bool operator==(const Currency&) const = default;
};

/// A day number with the time of day as its fraction.
struct Date {
    double days = 0;
    bool operator==(const Date&) const = default;
};

/// A scaled decimal number: mantissa / 10^scale.
struct Decimal {
    int64_t mantissa = 0;
    uint8_t scale = 0;
    bool operator==(const Decimal&) const = default;
};

/// A reference to an object of the application, with the name of its class.
struct ObjectRef {
    std::shared_ptr<void> object;
    std::u16string className;
    bool operator==(const ObjectRef& other) const { return object == other.object; }
};

/// An error value (a code carried as a value, not raised).
struct ErrorValue {
    int32_t code = 0;
    bool operator==(const ErrorValue&) const = default;
};

/// An array of values of one element kind (bytes have their own compact form).
struct TARN_EXPORT VariantArray {
    VarType element = VarType::Empty;
    std::shared_ptr<const std::vector<Variant>> items;
    bool operator==(const VariantArray& other) const;
};

/// The tagged value: a small value type that knows its kind. Copies share nothing mutable.
class TARN_EXPORT Variant {
public:
    struct NullValue {
        bool operator==(const NullValue&) const = default;
    };

    Variant() = default; ///< Empty.
    Variant(int32_t value) : value_(value) {}
    Variant(std::u16string value) : value_(std::move(value)) {}
    Variant(const char16_t* value) : value_(std::u16string(value)) {}
    Variant(bool) = delete; ///< Use Variant::boolean, so that a bool never turns into an Int32.

    static Variant null() { return fromStorage(NullValue{}); }
    static Variant int16(int16_t value) { return fromStorage(value); }
    static Variant int32(int32_t value) { return fromStorage(value); }
    static Variant single(float value) { return fromStorage(value); }
    static Variant real(double value) { return fromStorage(value); }
    static Variant currency(int64_t units) { return fromStorage(Currency{units}); }
    static Variant date(double days) { return fromStorage(Date{days}); }
    static Variant string(std::u16string value) { return fromStorage(std::move(value)); }
    static Variant object(std::shared_ptr<void> object, std::u16string className) {
        return fromStorage(ObjectRef{std::move(object), std::move(className)});
    }
    static Variant error(int32_t code) { return fromStorage(ErrorValue{code}); }
    static Variant boolean(bool value) { return fromStorage(value); }
    static Variant decimal(int64_t mantissa, uint8_t scale) {
        return fromStorage(Decimal{mantissa, scale});
    }
    static Variant byte(uint8_t value) { return fromStorage(value); }
    static Variant bytes(std::vector<uint8_t> value) { return fromStorage(std::move(value)); }
    static Variant array(VarType element, std::vector<Variant> items);

    /// The kind; for an array the array flag plus the element kind.
    VarType kind() const;
    int32_t kindCode() const { return static_cast<int32_t>(kind()); }
    /// The name of the kind ("Int32", "String", ...); for an object its class name, for an
    /// array the element kind's name followed by "()".
    std::u16string kindName() const;
    bool isEmpty() const { return std::holds_alternative<std::monostate>(value_); }

    /// The stored value when it has exactly type T (int16_t, int32_t, float, double, bool,
    /// uint8_t, std::u16string, Currency, Date, Decimal, ObjectRef, ErrorValue, NullValue,
    /// std::vector<uint8_t>, VariantArray), else nullptr.
    template <class T> const T* get_if() const { return std::get_if<T>(&value_); }

    /// The value as a 32-bit integer: integer kinds and Boolean as they are, floating kinds
    /// rounded half to even, numeric texts parsed. Raises the platform's overflow error (6)
    /// when out of range and its type-mismatch error (13) for any other kind.
    int32_t toInt32() const;
    /// The value as text: a text as it is, Empty as the empty text, numbers in decimal.
    /// Raises type mismatch (13) for kinds without a text form (null, objects, arrays, errors).
    std::u16string toText() const;

    bool operator==(const Variant&) const = default;

private:
    using Storage = std::variant<std::monostate, NullValue, int16_t, int32_t, float, double,
                                 Currency, Date, std::u16string, ObjectRef, ErrorValue, bool,
                                 Decimal, uint8_t, std::vector<uint8_t>, VariantArray>;

    template <class T> static Variant fromStorage(T value) {
        Variant v;
        v.value_ = std::move(value);
        return v;
    }

    Storage value_;
};

} // namespace tarn
