#include "tarn/typed_values.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <cstdint>
#include <memory>

namespace tarn {

// Type names are made from literals of known length (""s), with no scan for their end.
using namespace std::string_literals;

namespace {

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

} // namespace

std::u16string CInt32Value::getActualValueToString() const {
    return decimal(value_);
}

bool CInt32Value::setActualValueFromString(std::u16string_view newValue) {
    size_t i = 0;
    size_t end = newValue.size();
    while (i < end && isBlank(newValue[i]))
        ++i;
    while (end > i && isBlank(newValue[end - 1]))
        --end;
    bool negative = false;
    if (i < end && (newValue[i] == u'-' || newValue[i] == u'+'))
        negative = newValue[i++] == u'-';
    if (i == end)
        return false;
    // The magnitude of the most negative value is one more than the largest positive one.
    const int64_t limit = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
    int64_t magnitude = 0;
    for (; i < end; ++i) {
        const char16_t c = newValue[i];
        if (c < u'0' || c > u'9')
            return false;
        magnitude = magnitude * 10 + (c - u'0');
        if (magnitude > limit)
            return false;
    }
    value_ = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

std::u16string CInt32Value::getType() const {
    return u"Int32"s;
}

bool CStringValue::setActualValueFromString(std::u16string_view newValue) {
    value_.assign(newValue);
    return true;
}

std::u16string CStringValue::getType() const {
    return u"String"s;
}

std::shared_ptr<CValue> TarnUtilities::CreateCValue(const Variant& Value) {
    switch (Value.kind()) {
    case VarType::Int32:
        return std::make_shared<CInt32Value>(*Value.get_if<int32_t>());
    case VarType::String:
        return std::make_shared<CStringValue>(*Value.get_if<std::u16string>());
    case VarType::Null:
    case VarType::Single:
    case VarType::Double:
    case VarType::Currency:
    case VarType::Date:
    case VarType::Boolean:
    case VarType::Byte:
        return nullptr; // kinds without a typed form
    default:
        RaiseTarnException(VarTypeUnKnownException, u"Tarn.UnknownSource!",
                           u"Vb Data type " + Value.kindName() +
                               u" not allowed in function Tarn.CreateCValue()");
    }
}

} // namespace tarn
