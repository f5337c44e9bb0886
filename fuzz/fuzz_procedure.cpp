// Fuzzes the procedure-call message reader, CProcedure::fromEnvelope.
//
// Properties: a body that is read writes back a body that reads to the same call (InstanceID,
// Name and every parameter's type and text) and writes the same body again, and the
// InstanceID and Name lie inside the text one after the other. Besides, a call made of a name
// and String and Int32 parameters cut from the input survives toEnvelope and fromEnvelope
// unchanged.

#include "fuzz_support.h"

#include "tarn/envelope.h"
#include "tarn/procedure.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <vector>

namespace {

using namespace tarn;

struct Call {
    std::u16string instanceID;
    std::u16string name;
    std::vector<std::pair<std::u16string, std::u16string>> params; // type name, text
    bool operator==(const Call&) const = default;
};

Call callOf(const CProcedure& procedure) {
    Call call{procedure.InstanceID(), procedure.Name(), {}};
    for (int32_t index = 1; index <= procedure.GetParamsCount(); ++index) {
        const auto param = procedure.GetParam(index);
        FUZZ_CHECK(param != nullptr);
        call.params.emplace_back(param->getType(), param->getActualValueToString());
    }
    FUZZ_CHECK(procedure.GetParam(0) == nullptr);
    FUZZ_CHECK(procedure.GetParam(procedure.GetParamsCount() + 1) == nullptr);
    return call;
}

std::u16string bodyOf(const CProcedure& procedure) {
    return procedure.toEnvelope(std::make_shared<fuzz::Identity>(u"stub"), u"skeleton")->Message();
}

bool readBody(CProcedure& procedure, const std::u16string& body) {
    return procedure.fromEnvelope(*TarnUtilities::CreateStrEnvelope(nullptr, u"skeleton", body));
}

void checkReading(const std::u16string& input) {
    CProcedure procedure;
    if (!readBody(procedure, input))
        return;
    const Call read = callOf(procedure);
    FUZZ_CHECK(input.find(read.instanceID + read.name) != std::u16string::npos);
    procedure.toString(); // for what it may break: the text itself is not checked

    fuzz::checkRoundTrip(fuzz::Keeps::FieldsAndText, procedure, bodyOf, readBody, callOf);
}

// The first unit of the input gives the length of the name; then each unit gives the length
// of the next parameter's text (its low bits) and its type (its top bit: Int32, whose text is
// the unit's own value).
void checkWriting(const std::u16string& input) {
    if (input.empty())
        return;
    fuzz::Cutter cut(std::u16string_view(input).substr(1));
    CProcedure procedure;
    procedure.setName(cut.take(input[0] % 64));
    while (!cut.rest().empty()) {
        const char16_t control = cut.take(1).front();
        if (control & 0x80)
            procedure.AddParam(std::make_shared<CInt32Value>(static_cast<int16_t>(control)));
        else
            procedure.AddParam(std::make_shared<CStringValue>(cut.take(control % 64)));
    }
    fuzz::checkRoundTrip(fuzz::Keeps::Fields, procedure, bodyOf, readBody, callOf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string input = fuzz::text(data, size);
    checkReading(input);
    checkWriting(input);
    return 0;
}
