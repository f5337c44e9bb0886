#pragma once

#include "core/wire.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Pieces shared by the call and the result message bodies.

namespace tarn {
class CValue;
}

namespace tarn::rpc {

// The most units the value section of `value` takes, for a writer to reserve.
size_t valueSectionCapacity(const CValue& value);

// Appends the value section "Type:Length:Text" of `value`.
void appendValueSection(std::u16string& body, const CValue& value);

// The function-result body for a call's InstanceID and method name: flag "1" when `isValid`
// holds and there is a value, else "0", then the value section when there is a value.
std::u16string resultBody(std::u16string_view instanceID, std::u16string_view functionName,
                          bool isValid, const CValue* value);

// Reads one value section at the reader's position: a type name that is exactly "Int32" or
// "String", a length field, and that many units that the new value accepts. None for anything
// else, a section without its second ':' or a length past the end of the text included.
std::shared_ptr<CValue> readValueSection(wire::Reader& reader);

// Takes the next `length` units when that many remain; none when the text is shorter.
std::optional<std::u16string_view> takeWhole(wire::Reader& reader, size_t length);

} // namespace tarn::rpc
