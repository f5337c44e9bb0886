#pragma once

#include "core/text_pool.h"
#include "core/wire.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Pieces shared by the call and the result message bodies. Bodies are written straight from
// the values they carry and read into views of the body's own text, so that a value's text is
// copied once, into its final string, on each side.

namespace tarn {
class CValue;
class Variant;
} // namespace tarn

namespace tarn::rpc {

// A value section as read: its type and its text, and for an Int32 its number.
struct ReadSection {
    bool isString;
    std::u16string_view text;
    int32_t number;
};

// The type name and the text of a value section, as views. The library's own value classes and
// the tagged values of kinds Int32 and String give them without building a text: a text is
// viewed in place and the digits of a number are written into the section itself. Any other
// CValue class is asked through its virtual operations.
class SectionText {
public:
    explicit SectionText(const CValue& value);
    // A tagged value of kind Int32 or String.
    explicit SectionText(const Variant& value);
    // A section read from a body.
    explicit SectionText(const ReadSection& section);
    SectionText(const SectionText&) = delete;
    SectionText& operator=(const SectionText&) = delete;

    std::u16string_view type() const { return type_; }
    std::u16string_view text() const { return text_; }
    // The most units the section "Type:Length:Text" takes, for a writer to reserve.
    size_t capacity() const { return type_.size() + 2 + wire::maxCountDigits + text_.size(); }

private:
    std::u16string_view type_;
    std::u16string_view text_;
    std::optional<wire::Decimal> digits_;
    // The texts of a CValue class that gives them only as strings of its own; made for those
    // alone, so that a library value makes no string at all.
    struct OwnTexts {
        std::u16string type;
        std::u16string text;
    };
    std::optional<OwnTexts> ownTexts_;
};

// Writes the value section "Type:Length:Text".
void putSection(wire::Writer& out, const SectionText& section);

// Writes the header of a call body: the three counts and the InstanceID and name.
void putCallHeader(wire::Writer& out, std::u16string_view instanceID, std::u16string_view name,
                   size_t count);

// The most units the section of a value takes: a tagged value's is told from its kind and size,
// without writing its digits.
size_t sectionCapacity(const Variant& value);
size_t sectionCapacity(const CValue& value);

// The call body for `instanceID` and `name` with `count` sections; `valueOf(i)` is value i, from
// 0: a CValue, or a Variant of kind Int32 or String. The whole body is reserved first.
template <class ValueOf>
pool::SpareText callBody(std::u16string_view instanceID, std::u16string_view name, size_t count,
                         const ValueOf& valueOf) {
    size_t capacity = 3 * (wire::maxCountDigits + 1) + instanceID.size() + name.size();
    for (size_t i = 0; i < count; ++i)
        capacity += sectionCapacity(valueOf(i));
    pool::SpareText body = pool::SpareText::take();
    body->reserve(capacity);
    {
        wire::Writer out(*body);
        putCallHeader(out, instanceID, name, count);
        for (size_t i = 0; i < count; ++i)
            putSection(out, SectionText(valueOf(i)));
    }
    return body;
}

// The function-result body for a call's InstanceID and method name: flag "1" when `isValid`
// holds and there is a value, else "0", then the value section when there is a value.
pool::SpareText resultBody(std::u16string_view instanceID, std::u16string_view functionName,
                           bool isValid, const SectionText* value);

// The same body in two steps: its header, the two lengths with the InstanceID and the name, and
// then its flag and value, each reserving what it needs.
void appendResultHeader(std::u16string& body, std::u16string_view instanceID,
                        std::u16string_view functionName, size_t reserveAfter);
void appendResultValue(std::u16string& body, bool isValid, const SectionText* value);

// Reads a number as a CInt32Value takes it: optional blanks, an optional sign, decimal digits
// and optional blanks, within the range of a signed 32-bit integer.
std::optional<int32_t> readInt32(std::u16string_view text);

// Reads one value section at the reader's position: a type name that is exactly "Int32" or
// "String", a length field, and that many units, which for an Int32 are a number. None for
// anything else, a section without its second ':' or a length past the end of the text
// included.
std::optional<ReadSection> readSection(wire::Reader& reader);

// The same section as a new value object.
std::shared_ptr<CValue> readValueSection(wire::Reader& reader);

// The header of a call body, read up to its first section.
struct CallHeader {
    std::u16string_view instanceID;
    std::u16string_view name;
    size_t count;
};
std::optional<CallHeader> readCallHeader(wire::Reader& reader);

// The header of a function-result body, read up to its value section, if any: the flag is
// true when it is exactly "1".
struct ResultHeader {
    std::u16string_view instanceID;
    std::u16string_view functionName;
    bool flag;
};
std::optional<ResultHeader> readResultHeader(wire::Reader& reader);

// Takes the next `length` units when that many remain; none when the text is shorter. Inline,
// as every header and section takes its pieces with it.
inline std::optional<std::u16string_view> takeWhole(wire::Reader& reader, size_t length) {
    if (reader.remaining() < length)
        return std::nullopt;
    return reader.take(length);
}

} // namespace tarn::rpc
