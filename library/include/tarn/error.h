#pragma once

#include "tarn/export.h"

#include <cstdint>
#include <exception>
#include <string>

namespace tarn {

/// The one error type that Tarn raises. Library errors carry 0x80040000 plus a code of
/// TarnExceptionsCodes (see tarn/utilities.h); platform errors carry the numbers below.
class TARN_EXPORT Error : public std::exception {
public:
    Error(int32_t number, std::u16string source, std::u16string description,
          std::u16string helpFile = {}, int32_t helpContext = 0);

    int32_t Number() const { return number_; }
    const std::u16string& Source() const { return source_; }
    const std::u16string& Description() const { return description_; }
    const std::u16string& HelpFile() const { return helpFile_; }
    int32_t HelpContext() const { return helpContext_; }

    /// The description in UTF-8.
    const char* what() const noexcept override { return what_.c_str(); }

private:
    int32_t number_;
    std::u16string source_;
    std::u16string description_;
    std::u16string helpFile_;
    int32_t helpContext_;
    std::string what_;
};

/// Numbers of the platform's arithmetic and conversion errors.
enum PlatformErrorNumber : int32_t {
    OverflowError = 6,        ///< "Overflow"
    DivisionByZeroError = 11, ///< "Division by zero"
    TypeMismatchError = 13,   ///< "Type mismatch"
};

/// Throws the platform error `number` with its standard description.
[[noreturn]] TARN_EXPORT void raisePlatformError(PlatformErrorNumber number,
                                                 std::u16string source = {});

} // namespace tarn
