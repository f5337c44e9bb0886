#pragma once

#include "tarn/utilities.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarn {

// The object an operation cannot do without. Given none it raises the library's error
// (UnKnownTarnException, "There is no " + `what`), so that a caller's none reaches the caller
// as an error rather than ending the process.
template <class T>
T& required(const std::shared_ptr<T>& object, std::u16string_view source,
            std::u16string_view what) {
    if (!object)
        TarnUtilities::RaiseTarnException(UnKnownTarnException, std::u16string(source),
                                          u"There is no " + std::u16string(what));
    return *object;
}

} // namespace tarn
