#include "rpc/message_body.h"
#include "core/same_text.h"
#include "tarn/typed_values.h"

#include <typeinfo>

namespace tarn::rpc {

// Type names are views of literals of known length, with no scan for their end.
using namespace std::string_view_literals;

namespace {

// The type name and text of a value section. The library's own value classes give them without
// building a text: a String value's text is read in place and an Int32 value's digits are
// written into a buffer, so that neither costs an allocation on its way into a body. Any other
// class is asked through its virtual operations.
class Section {
public:
    explicit Section(const CValue& value) {
        if (typeid(value) == typeid(CStringValue)) {
            type_ = u"String"sv;
            text_ = static_cast<const CStringValue&>(value).getValue();
        } else if (typeid(value) == typeid(CInt32Value)) {
            type_ = u"Int32"sv;
            text_ = digits_.emplace(static_cast<const CInt32Value&>(value).getValue()).text();
        } else {
            type_ = typeScratch_ = value.getType();
            text_ = textScratch_ = value.getActualValueToString();
        }
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    std::u16string_view type() const { return type_; }
    std::u16string_view text() const { return text_; }

private:
    std::u16string_view type_;
    std::u16string_view text_;
    std::optional<wire::Decimal> digits_;
    std::u16string typeScratch_;
    std::u16string textScratch_;
};

} // namespace

size_t valueSectionCapacity(const CValue& value) {
    const Section section(value);
    return section.type().size() + 2 + wire::maxCountDigits + section.text().size();
}

void appendValueSection(std::u16string& body, const CValue& value) {
    const Section section(value);
    body += section.type();
    body += u':';
    wire::appendCount(body, section.text().size());
    body += u':';
    body += section.text();
}

std::u16string resultBody(std::u16string_view instanceID, std::u16string_view functionName,
                          bool isValid, const CValue* value) {
    std::u16string body;
    body.reserve(2 * (wire::maxCountDigits + 1) + instanceID.size() + functionName.size() + 1 +
                 (value ? valueSectionCapacity(*value) : 0));
    wire::appendCount(body, instanceID.size());
    body += u':';
    wire::appendCount(body, functionName.size());
    body += u':';
    body += instanceID;
    body += functionName;
    body += isValid && value ? u'1' : u'0';
    if (value)
        appendValueSection(body, *value);
    return body;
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
    if (sameText(*type, u"String"sv))
        value = std::make_shared<CStringValue>();
    else if (sameText(*type, u"Int32"sv))
        value = std::make_shared<CInt32Value>();
    else
        return nullptr;
    const auto text = takeWhole(reader, *length);
    if (!text || !value->setActualValueFromString(*text))
        return nullptr;
    return value;
}

} // namespace tarn::rpc
