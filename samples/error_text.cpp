#include "error_text.h"

#include "tarn/error.h"
#include "tarn/text.h"

namespace workbench {

std::u16string descriptionOf(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const tarn::Error*>(&failure))
        return error->Description();
    return tarn::fromUtf8(failure.what());
}

} // namespace workbench
