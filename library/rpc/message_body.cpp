#include "rpc/message_body.h"
#include "core/same_text.h"
#include "tarn/typed_values.h"
#include "tarn/variant.h"

#include <initializer_list>
#include <typeinfo>

namespace tarn::rpc {

// Type names are views of literals of known length, with no scan for their end.
using namespace std::string_view_literals;

namespace {

constexpr std::u16string_view stringType = u"String"sv;
constexpr std::u16string_view int32Type = u"Int32"sv;

} // namespace

SectionText::SectionText(const CValue& value) {
    // The typeid test matches the exact class only, so an object of a class derived from
    // CStringValue or CInt32Value goes to the last branch and is asked through its virtual
    // operations.
    if (typeid(value) == typeid(CStringValue)) {
        type_ = stringType;
        text_ = static_cast<const CStringValue&>(value).getValue();
    } else if (typeid(value) == typeid(CInt32Value)) {
        type_ = int32Type;
        text_ = digits_.emplace(static_cast<const CInt32Value&>(value).getValue()).text();
    } else {
        // The strings are stored in the section before they are viewed. Views of the temporaries
        // would dangle, and this is also why a SectionText can't be copied.
        const OwnTexts& own =
            ownTexts_.emplace(OwnTexts{value.getType(), value.getActualValueToString()});
        type_ = own.type;
        text_ = own.text;
    }
}

SectionText::SectionText(const Variant& value) {
    if (const auto* text = value.get_if<std::u16string>()) {
        type_ = stringType;
        text_ = *text;
    } else {
        type_ = int32Type;
        text_ = digits_.emplace(*value.get_if<int32_t>()).text();
    }
}

SectionText::SectionText(const ReadSection& section) {
    if (section.isString) {
        type_ = stringType;
        text_ = section.text;
    } else {
        type_ = int32Type;
        text_ = digits_.emplace(section.number).text();
    }
}

size_t sectionCapacity(const Variant& value) {
    // "Int32" and its widest text, "-2147483648"; or "String" and the text.
    const auto* text = value.get_if<std::u16string>();
    return (text ? stringType.size() + text->size() : int32Type.size() + 11) + 2 +
           wire::maxCountDigits;
}

size_t sectionCapacity(const CValue& value) {
    // Builds a whole section just to measure it, and callBody builds another to write it, so a
    // CValue class outside the two known ones is asked for its texts twice.
    return SectionText(value).capacity();
}

// The text "abc" becomes "String:3:abc" and the number -5 becomes "Int32:2:-5". As the length is
// given, the text may itself hold colons.
void putSection(wire::Writer& out, const SectionText& section) {
    out.put(section.type());
    out.put(u':');
    out.putCount(section.text().size());
    out.put(u':');
    out.put(section.text());
}

void putCallHeader(wire::Writer& out, std::u16string_view instanceID, std::u16string_view name,
                   size_t count) {
    // All counts come before the two texts, which then follow with nothing between them: ID "ab",
    // name "Add" and two sections give "2:3:2:abAdd".
    for (const size_t number : {instanceID.size(), name.size(), count}) {
        out.putCount(number);
        out.put(u':');
    }
    out.put(instanceID);
    out.put(name);
}

void appendResultHeader(std::u16string& body, std::u16string_view instanceID,
                        std::u16string_view functionName, size_t reserveAfter) {
    // Each of the two lengths takes at most maxCountDigits units and a colon. With reserveAfter
    // the caller adds the room for what follows, so that the later append need not reallocate.
    body.reserve(body.size() + 2 * (wire::maxCountDigits + 1) + instanceID.size() +
                 functionName.size() + reserveAfter);
    wire::Writer out(body);
    out.putCount(instanceID.size());
    out.put(u':');
    out.putCount(functionName.size());
    out.put(u':');
    out.put(instanceID);
    out.put(functionName);
}

void appendResultValue(std::u16string& body, bool isValid, const SectionText* value) {
    body.reserve(body.size() + 1 + (value ? value->capacity() : 0));
    wire::Writer out(body);
    // A valid result without a value is still written with "0", so a reader sees the flag "1" only
    // together with a value.
    out.put(isValid && value ? u'1' : u'0');
    if (value)
        putSection(out, *value);
}

pool::SpareText resultBody(std::u16string_view instanceID, std::u16string_view functionName,
                           bool isValid, const SectionText* value) {
    pool::SpareText body = pool::SpareText::take();
    appendResultHeader(*body, instanceID, functionName, 1 + (value ? value->capacity() : 0));
    appendResultValue(*body, isValid, value);
    return body;
}

std::optional<int32_t> readInt32(std::u16string_view text) {
    // Nearly every number is a short run of plain digits: read in one pass, without looking for
    // blanks and a sign.
    if (const auto plain = wire::readCount(text, {.blanks = false, .limit = INT32_MAX}))
        return static_cast<int32_t>(*plain);
    size_t i = 0;
    size_t end = text.size();
    while (i < end && wire::isBlank(text[i]))
        ++i;
    while (end > i && wire::isBlank(text[end - 1]))
        --end;
    bool negative = false;
    if (i < end && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    // The magnitude of the most negative value is one more than the largest positive one.
    const size_t limit = negative ? size_t{1} << 31 : size_t{INT32_MAX};
    const auto magnitude =
        wire::readCount(text.substr(i, end - i), {.blanks = false, .limit = limit});
    if (!magnitude)
        return std::nullopt;
    return static_cast<int32_t>(negative ? -static_cast<int64_t>(*magnitude)
                                         : static_cast<int64_t>(*magnitude));
}

std::optional<ReadSection> readSection(wire::Reader& reader) {
    // The type field is exactly "String" or "Int32" when the text goes on with one of them and
    // its ':'; any other field, or one without a ':' after it, is no section.
    const bool isString = reader.skip(u"String:"sv);
    if (!isString && !reader.skip(u"Int32:"sv))
        return std::nullopt;
    const auto length = reader.count();
    if (!length || !reader.hasField())
        return std::nullopt;
    const auto text = takeWhole(reader, *length);
    if (!text)
        return std::nullopt;
    if (isString)
        return ReadSection{true, *text, 0};
    // The number must fill the stated length: "Int32:2:4x" is refused as a whole.
    const auto number = readInt32(*text);
    if (!number)
        return std::nullopt;
    return ReadSection{false, *text, *number};
}

std::shared_ptr<CValue> readValueSection(wire::Reader& reader) {
    const auto section = readSection(reader);
    if (!section)
        return nullptr;
    // The section only views the body's text, so the value gets a string of its own and can
    // outlive the body.
    if (section->isString)
        return std::make_shared<CStringValue>(std::u16string(section->text));
    return std::make_shared<CInt32Value>(section->number);
}

std::optional<CallHeader> readCallHeader(wire::Reader& reader) {
    const auto idLength = reader.count();
    const auto nameLength = reader.count();
    const auto count = reader.count();
    if (!idLength || !nameLength || !count || !reader.hasField())
        return std::nullopt;
    const auto instanceID = takeWhole(reader, *idLength);
    // A missing ID leaves the name missing too, so the one check below covers both.
    const auto name = instanceID ? takeWhole(reader, *nameLength) : std::nullopt;
    if (!name)
        return std::nullopt;
    return CallHeader{*instanceID, *name, *count};
}

std::optional<ResultHeader> readResultHeader(wire::Reader& reader) {
    const auto idLength = reader.count();
    const auto nameLength = reader.count();
    if (!idLength || !nameLength || !reader.hasField())
        return std::nullopt;
    const auto instanceID = takeWhole(reader, *idLength);
    const auto name = instanceID ? takeWhole(reader, *nameLength) : std::nullopt;
    // The flag is a single unit and must be present, but any unit other than "1" reads as false
    // instead of failing.
    const auto flag = name ? takeWhole(reader, 1) : std::nullopt;
    if (!flag)
        return std::nullopt;
    return ResultHeader{*instanceID, *name, *flag == u"1"};
}

} // namespace tarn::rpc
