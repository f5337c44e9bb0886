#include "tarn/servant.h"
#include "tarn/error.h"
#include "tarn/text.h"

namespace tarn::detail {

namespace {

const std::u16string source = u"Tarn.MethodTable";

std::u16string arguments(size_t count) {
    return decimal(static_cast<long long>(count)) + (count == 1 ? u" argument" : u" arguments");
}

} // namespace

void raiseMethodNotFound(std::u16string_view method) {
    throw Error(MethodNotFoundError, source,
                u"No method named " + std::u16string(method) + u" in the servant");
}

void raiseArgumentCount(std::u16string_view method, size_t expected, size_t given) {
    throw Error(ArgumentCountError, source,
                std::u16string(method) + u" takes " + arguments(expected) + u", not " +
                    decimal(static_cast<long long>(given)));
}

void raiseArgumentKind(std::u16string_view method, size_t position, std::u16string_view expected,
                       const Variant& given) {
    throw Error(ArgumentKindError, source,
                u"Argument " + decimal(static_cast<long long>(position)) + u" of " +
                    std::u16string(method) + u" must be " + std::u16string(expected) + u", not " +
                    given.kindName());
}

} // namespace tarn::detail
