#include "rpc/message_body.h"
#include "tarn/typed_values.h"

#include <typeinfo>

namespace tarn::rpc {

namespace {

// The text of `value` as getActualValueToString gives it. The text of a String value is read in
// place, so that a long text is not copied on its way into a body; any other value writes its
// text into `scratch`.
std::u16string_view valueText(const CValue& value, std::u16string& scratch) {
    if (typeid(value) == typeid(CStringValue))
        return static_cast<const CStringValue&>(value).getValue();
    scratch = value.getActualValueToString();
    return scratch;
}

} // namespace

size_t valueSectionCapacity(const CValue& value) {
    std::u16string scratch;
    return value.getType().size() + 2 + wire::maxCountDigits + valueText(value, scratch).size();
}

void appendValueSection(std::u16string& body, const CValue& value) {
    std::u16string scratch;
    const std::u16string_view text = valueText(value, scratch);
    body += value.getType();
    body += u':';
    wire::appendCount(body, text.size());
    body += u':';
    body += text;
}

std::optional<std::u16string_view> takeWhole(wire::Reader& reader, size_t length) {
    if (reader.remaining() < length)
        return std::nullopt;
    return reader.take(length);
}

std::shared_ptr<CValue> readValueSection(wire::Reader& reader) {
    const auto type = reader.field();
    if (!type || !reader.hasField())
        return nullptr;
    const auto length = reader.count();
    if (!length || !reader.hasField())
        return nullptr;
    std::shared_ptr<CValue> value;
    if (*type == u"String")
        value = std::make_shared<CStringValue>();
    else if (*type == u"Int32")
        value = std::make_shared<CInt32Value>();
    else
        return nullptr;
    const auto text = takeWhole(reader, *length);
    if (!text || !value->setActualValueFromString(*text))
        return nullptr;
    return value;
}

} // namespace tarn::rpc
