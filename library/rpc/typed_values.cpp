/*
 * Wraps variants in typed value objects and lets those objects be read and set as text.
 * CreateCValue picks the class by the variant's kind and starts it with the held value; the text
 * setters replace that value later. A String takes any text, an Int32 only text that reads as one.
 */
#include "tarn/typed_values.h"
#include "rpc/message_body.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <cstdint>
#include <memory>

namespace tarn {

// Type names are made from literals of known length (""s), with no scan for their end.
using namespace std::string_literals;

std::u16string CInt32Value::getActualValueToString() const {
    return decimal(value_);
}

bool CInt32Value::setActualValueFromString(std::u16string_view newValue) {
    const auto number = rpc::readInt32(newValue);
    // Text that is no Int32 leaves value_ as it was; only the false tells the caller.
    if (!number)
        return false;
    value_ = *number;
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
    // Callers meet two kinds of refusal: null for the kinds listed above, an exception for the
    // rest.
    default:
        RaiseTarnException(VarTypeUnKnownException, u"Tarn.UnknownSource!",
                           u"Vb Data type " + Value.kindName() +
                               u" not allowed in function Tarn.CreateCValue()");
    }
}

} // namespace tarn
