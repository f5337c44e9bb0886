#pragma once

#include "tarn/export.h"
#include "tarn/variant.h"

#include <cstdint>
#include <string>
#include <string_view>

// Typed values carry the arguments and results of remote calls. A call or result message stores
// each one as its type name and its text; the reader picks the class by the type name and fills
// it from the text. TarnUtilities::CreateCValue (tarn/utilities.h) makes one from a tagged value.

namespace tarn {

/// A value that knows its type name and converts to and from text and tagged values.
class TARN_EXPORT CValue {
public:
    virtual ~CValue() = default;
    /// The value as text, as written into messages.
    virtual std::u16string getActualValueToString() const = 0;
    /// Takes the value from a text; False, and the value unchanged, when the text does not fit.
    virtual bool setActualValueFromString(std::u16string_view newValue) = 0;
    /// The type name written into messages.
    virtual std::u16string getType() const = 0;
    /// The value as a tagged value.
    virtual Variant toVariant() const = 0;
};

/// A signed 32-bit integer, type name "Int32"; a new one holds 0.
class TARN_EXPORT CInt32Value : public CValue {
public:
    CInt32Value() = default;
    explicit CInt32Value(int32_t value) : value_(value) {}

    /// Plain decimal, with a leading "-" when negative.
    std::u16string getActualValueToString() const override;
    /// Takes optional blanks, an optional sign, decimal digits and optional blanks, in range.
    bool setActualValueFromString(std::u16string_view newValue) override;
    /// "Int32".
    std::u16string getType() const override;
    /// The stored integer.
    int32_t getValue() const { return value_; }
    /// Stores an integer.
    void setValue(int32_t newValue) { value_ = newValue; }
    /// A tagged value of kind Int32.
    Variant toVariant() const override { return Variant::int32(value_); }

private:
    int32_t value_ = 0;
};

/// A text, type name "String"; a new one holds the empty text.
class TARN_EXPORT CStringValue : public CValue {
public:
    CStringValue() = default;
    explicit CStringValue(std::u16string value) : value_(std::move(value)) {}

    /// The text itself.
    std::u16string getActualValueToString() const override { return value_; }
    /// Takes every text, the empty one included; always True.
    bool setActualValueFromString(std::u16string_view newValue) override;
    /// "String".
    std::u16string getType() const override;
    /// The stored text.
    const std::u16string& getValue() const { return value_; }
    /// Stores a text.
    void setValue(std::u16string newValue) { value_ = std::move(newValue); }
    /// A tagged value of kind String.
    Variant toVariant() const override { return Variant::string(value_); }

private:
    std::u16string value_;
};

} // namespace tarn
