/*
 * Gives a Variant its kind, its name, its equality for arrays and its conversions to a 32-bit
 * integer and to text. Each operation visits the stored value and picks the overload for its type.
 * Numeric conversions meet in a few helpers that round, check the range or parse, and what can't
 * be converted raises a platform error: Overflow for a value out of range, Type mismatch for a
 * wrong kind or malformed text.
 */
#include "tarn/variant.h"
#include "tarn/error.h"
#include "tarn/text.h"

#include <cmath>
#include <limits>

namespace tarn {

namespace {

// Joins several lambdas into one visitor; the using declaration brings their call operators into
// one overload set, so that the stored type selects among them.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

// Knows single kinds only. Array kinds fall to "Unknown", so kindName handles them before it asks
// here.
const char16_t* nameOf(VarType kind) {
    switch (kind) {
    case VarType::Empty:
        return u"Empty";
    case VarType::Null:
        return u"Null";
    case VarType::Int16:
        return u"Int16";
    case VarType::Int32:
        return u"Int32";
    case VarType::Single:
        return u"Single";
    case VarType::Double:
        return u"Double";
    case VarType::Currency:
        return u"Currency";
    case VarType::Date:
        return u"Date";
    case VarType::String:
        return u"String";
    case VarType::Object:
        return u"Object";
    case VarType::Error:
        return u"Error";
    case VarType::Boolean:
        return u"Boolean";
    case VarType::Decimal:
        return u"Decimal";
    case VarType::Byte:
        return u"Byte";
    default:
        return u"Unknown";
    }
}

int32_t roundToInt32(double value) {
    // So 2.5 gives 2 and 3.5 gives 4. The range is tested after rounding: 2147483647.4 still fits,
    // while 2147483647.5 rounds up to 2147483648 and raises.
    const double rounded = std::nearbyint(value); // the default rounding is half to even
    // Written as a negated test so that NaN, which fails both comparisons, raises as well and
    // never reaches the cast.
    if (!(rounded >= std::numeric_limits<int32_t>::min() &&
          rounded <= std::numeric_limits<int32_t>::max()))
        raisePlatformError(OverflowError);
    return static_cast<int32_t>(rounded);
}

int32_t checkedInt32(long long value) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        raisePlatformError(OverflowError);
    return static_cast<int32_t>(value);
}

// Optional blanks, an optional sign, decimal digits, optional blanks.
int32_t parseInt32(const std::u16string& text) {
    // Only the space character counts as a blank, not tabs or line ends.
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    const size_t firstDigit = i;
    long long magnitude = 0;
    bool tooLarge = false;
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - u'0');
        // Holds the magnitude at 2^32 once it has passed it, so that a text of any length can't
        // overflow the long long. The value is still beyond both limits of int32_t, so the final
        // check raises Overflow.
        tooLarge = tooLarge || magnitude > (1LL << 32);
        if (tooLarge)
            magnitude = 1LL << 32;
    }
    const bool hasDigits = i > firstDigit;
    while (i < n && text[i] == u' ')
        ++i;
    // An empty text, a sign alone, "2.5" and "1 2" all end here. This comes before the range
    // check, so a long number followed by a letter is a type mismatch, not an overflow.
    if (!hasDigits || i != n)
        raisePlatformError(TypeMismatchError);
    // The sign is applied before the check, since -2147483648 fits but its magnitude doesn't.
    return checkedInt32(negative ? -magnitude : magnitude);
}

std::u16string shortestText(double value) {
    // std::to_string writes six decimal places, so smaller fractions are lost: 2.5 comes as
    // "2.500000" and ends as "2.5", and 0.0000001 ends as "0".
    std::string utf8 = std::to_string(value);
    if (utf8.find('.') != std::string::npos) {
        // The point stops this loop, so the zeros of a whole number stay: "100.000000" becomes
        // "100." and then "100".
        while (utf8.back() == '0')
            utf8.pop_back();
        if (utf8.back() == '.')
            utf8.pop_back();
    }
    return fromUtf8(utf8);
}

} // namespace

bool VariantArray::operator==(const VariantArray& other) const {
    if (element != other.element)
        return false;
    // Copies of one array share their items, so this spares comparing them one by one. It also
    // makes two arrays without items equal; one without items differs from one with an empty list.
    if (items == other.items)
        return true;
    return items && other.items && *items == *other.items;
}

Variant Variant::array(VarType element, std::vector<Variant> items) {
    // The items are held as const behind a shared pointer, so copies of the Variant can share
    // them. They aren't checked against `element` here.
    return fromStorage(
        VariantArray{element, std::make_shared<const std::vector<Variant>>(std::move(items))});
}

VarType Variant::kind() const {
    // Every overload names a stored type exactly, so a bool or a byte isn't taken for a wider
    // integer by conversion.
    return std::visit(Overloaded{
                          [](std::monostate) { return VarType::Empty; },
                          [](NullValue) { return VarType::Null; },
                          [](int16_t) { return VarType::Int16; },
                          [](int32_t) { return VarType::Int32; },
                          [](float) { return VarType::Single; },
                          [](double) { return VarType::Double; },
                          [](const Currency&) { return VarType::Currency; },
                          [](const Date&) { return VarType::Date; },
                          [](const std::u16string&) { return VarType::String; },
                          [](const ObjectRef&) { return VarType::Object; },
                          [](const ErrorValue&) { return VarType::Error; },
                          [](bool) { return VarType::Boolean; },
                          [](const Decimal&) { return VarType::Decimal; },
                          [](uint8_t) { return VarType::Byte; },
                          [](const std::vector<uint8_t>&) { return VarType::ByteArray; },
                          [](const VariantArray& a) {
                              // An array's kind is its element's kind with the array flag set, so
                              // it matches no plain kind in a switch.
                              return static_cast<VarType>(static_cast<int32_t>(VarType::ArrayFlag) |
                                                          static_cast<int32_t>(a.element));
                          },
                      },
                      value_);
}

std::u16string Variant::kindName() const {
    if (const auto* object = get_if<ObjectRef>())
        return object->className;
    // Byte arrays are stored apart from other arrays but are named in the same way, "Byte()"
    // beside "Int32()".
    if (get_if<std::vector<uint8_t>>())
        return std::u16string(nameOf(VarType::Byte)) + u"()";
    if (const auto* array = get_if<VariantArray>())
        return std::u16string(nameOf(array->element)) + u"()";
    return nameOf(kind());
}

int32_t Variant::toInt32() const {
    // True is -1, and Empty is 0 while Null raises. Currency counts ten-thousandths, so 25000
    // units are 2.5 and give 2. The generic overload at the end is chosen only for types without
    // one of their own: Null, objects, error values and arrays.
    return std::visit(
        Overloaded{
            [](int16_t v) { return int32_t{v}; },
            [](int32_t v) { return v; },
            [](uint8_t v) { return int32_t{v}; },
            [](bool v) { return v ? int32_t{-1} : int32_t{0}; },
            [](float v) { return roundToInt32(v); },
            [](double v) { return roundToInt32(v); },
            [](const Currency& v) { return roundToInt32(static_cast<double>(v.units) / 10000); },
            [](const Date& v) { return roundToInt32(v.days); },
            [](const Decimal& v) {
                // The scale is the number of decimal places: mantissa 12345 with scale 2 is 123.45
                // and gives 123.
                return roundToInt32(static_cast<double>(v.mantissa) / std::pow(10.0, v.scale));
            },
            [](std::monostate) { return int32_t{0}; },
            [](const std::u16string& v) { return parseInt32(v); },
            [](const auto&) -> int32_t { raisePlatformError(TypeMismatchError); },
        },
        value_);
}

std::u16string Variant::toText() const {
    // Empty gives an empty text, and a Date gives its number of days, not a calendar date. The
    // kinds that toInt32 refuses outright are refused here too.
    return std::visit(
        Overloaded{
            [](std::monostate) { return std::u16string(); },
            [](const std::u16string& v) { return v; },
            [](int16_t v) { return tarn::decimal(v); },
            [](int32_t v) { return tarn::decimal(v); },
            [](uint8_t v) { return tarn::decimal(v); },
            [](bool v) { return std::u16string(v ? u"True" : u"False"); },
            [](float v) { return shortestText(v); },
            [](double v) { return shortestText(v); },
            [](const Currency& v) { return shortestText(static_cast<double>(v.units) / 10000); },
            [](const Date& v) { return shortestText(v.days); },
            [](const Decimal& v) {
                // Goes through a double and so keeps at most six decimal places.
                return shortestText(static_cast<double>(v.mantissa) / std::pow(10.0, v.scale));
            },
            [](const auto&) -> std::u16string { raisePlatformError(TypeMismatchError); },
        },
        value_);
}

} // namespace tarn
