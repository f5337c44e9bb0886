// Fuzzes the function-result message reader, CFunctionResult::fromEnvelope.
//
// Properties: a refused body leaves the FunctionResult that was there; a body that is read
// writes back a body that reads to the same result (InstanceID, FunctionName, validity and the
// value's type and text) and writes the same body again. Besides, a result made of texts, a
// flag and a value cut from the input survives toMsgEnvelope and fromEnvelope unchanged.

#include "fuzz_support.h"

#include "tarn/envelope.h"
#include "tarn/function_result.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <optional>

namespace {

using namespace tarn;

struct Result {
    std::u16string instanceID;
    std::u16string functionName;
    bool valid = false;
    std::optional<std::pair<std::u16string, std::u16string>> value; // type name, text
    bool operator==(const Result&) const = default;
};

Result resultOf(const CFunctionResult& result) {
    Result fields{result.InstanceID(), result.FunctionName(), result.IsValid(), std::nullopt};
    if (const auto& value = result.FunctionResult())
        fields.value.emplace(value->getType(), value->getActualValueToString());
    return fields;
}

std::u16string bodyOf(const CFunctionResult& result) {
    return result.toMsgEnvelope();
}

bool readBody(CFunctionResult& result, const std::u16string& body) {
    return result.fromEnvelope(*TarnUtilities::CreateStrEnvelope(nullptr, u"stub", body));
}

void checkReading(const std::u16string& input) {
    CFunctionResult kept;
    const auto before = std::make_shared<CStringValue>(u"before");
    kept.setFunctionResult(before);
    CFunctionResult result;
    const bool read = readBody(result, input);
    FUZZ_CHECK(readBody(kept, input) == read);
    if (!read) {
        FUZZ_CHECK(kept.FunctionResult() == before);
        FUZZ_CHECK(result.FunctionResult() == nullptr);
        return;
    }
    const Result fields = resultOf(result);
    FUZZ_CHECK(input.find(fields.instanceID + fields.functionName) != std::u16string::npos);

    fuzz::checkRoundTrip(fuzz::Keeps::FieldsAndText, result, bodyOf, readBody, resultOf);
}

// The first two units give the lengths of the InstanceID and the FunctionName, the third the
// flag (bit 0) and the value: none (bit 1 clear), an Int32 of the unit's value (bit 2 set) or
// a String of the rest.
void checkWriting(const std::u16string& input) {
    if (input.size() < 3)
        return;
    fuzz::Cutter cut(std::u16string_view(input).substr(3));
    CFunctionResult written;
    written.setInstanceID(cut.takeChosenBy(input[0]));
    written.setFunctionName(cut.takeChosenBy(input[1]));
    const char16_t control = input[2];
    written.setIsValid(control & 1);
    if (control & 2) {
        if (control & 4)
            written.setFunctionResult(std::make_shared<CInt32Value>(static_cast<int16_t>(control)));
        else
            written.setFunctionResult(std::make_shared<CStringValue>(std::u16string(cut.rest())));
    }
    fuzz::checkRoundTrip(fuzz::Keeps::Fields, written, bodyOf, readBody, resultOf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string input = fuzz::text(data, size);
    checkReading(input);
    checkWriting(input);
    return 0;
}
