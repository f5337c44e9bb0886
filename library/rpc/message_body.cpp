#include "rpc/message_body.h"
#include "tarn/typed_values.h"

namespace tarn::rpc {

void appendCount(std::u16string& body, size_t count) {
    char16_t digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + count % 10);
        count /= 10;
    } while (count != 0);
    while (n > 0)
        body.push_back(digits[--n]);
}

void appendValueSection(std::u16string& body, const CValue& value) {
    const std::u16string text = value.getActualValueToString();
    body += value.getType();
    body.push_back(u':');
    appendCount(body, text.size());
    body.push_back(u':');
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
