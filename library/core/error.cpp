/*
 * Builds the exception the library throws and raises the platform's numbered errors through it.
 */
#include "tarn/error.h"
#include "tarn/text.h"

namespace tarn {

// The UTF-8 text is made from the member description_, since the parameter has already been moved
// from; description_ must stay declared before what_.
Error::Error(int32_t number, std::u16string source, std::u16string description,
             std::u16string helpFile, int32_t helpContext)
    : number_(number), source_(std::move(source)), description_(std::move(description)),
      helpFile_(std::move(helpFile)), helpContext_(helpContext), what_(toUtf8(description_)) {}

void raisePlatformError(PlatformErrorNumber number, std::u16string source) {
    const char16_t* description = u"Application-defined or object-defined error";
    switch (number) {
    case OverflowError:
        description = u"Overflow";
        break;
    case DivisionByZeroError:
        description = u"Division by zero";
        break;
    case TypeMismatchError:
        description = u"Type mismatch";
        break;
    }
    // A number without a case keeps the general text.
    throw Error(number, std::move(source), description);
}

} // namespace tarn
