// Fuzzes CInt32Value::setActualValueFromString, which reads the Int32 values of call and
// result messages.
//
// Properties: a refused text keeps the old value; a taken one is written back as plain
// decimal, which reads back to the same value. A plain number (an optional sign and decimal
// digits with spaces around) is taken exactly when it fits 32 bits, with its own value.

#include "fuzz_support.h"

#include "tarn/typed_values.h"

#include <optional>

namespace {

using namespace tarn;

constexpr int32_t kBefore = 424242;
// The longest numbers the model covers, in digits: far beyond 32 bits, within a long long.
constexpr size_t kDigits = 18;

bool isCanonical(const std::u16string& text) {
    const std::u16string_view digits =
        std::u16string_view(text).substr(!text.empty() && text[0] == u'-' ? 1 : 0);
    if (digits.empty() || (digits[0] == u'0' && (digits.size() > 1 || digits != text)))
        return false;
    return digits.find_first_not_of(u"0123456789") == std::u16string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string input = fuzz::text(data, size);
    CInt32Value value;
    value.setValue(kBefore);
    const bool taken = value.setActualValueFromString(input);

    if (const auto plain = fuzz::plainNumber(input, kDigits)) {
        FUZZ_CHECK(taken == (*plain >= INT32_MIN && *plain <= INT32_MAX));
        if (taken)
            FUZZ_CHECK(value.getValue() == *plain);
    }
    if (!taken) {
        FUZZ_CHECK(value.getValue() == kBefore);
        return 0;
    }
    const std::u16string written = value.getActualValueToString();
    FUZZ_CHECK(isCanonical(written));
    FUZZ_CHECK(written == decimal(value.getValue()));
    CInt32Value again;
    FUZZ_CHECK(again.setActualValueFromString(written));
    FUZZ_CHECK(again.getValue() == value.getValue());
    return 0;
}
