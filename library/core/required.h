#pragma once

#include "tarn/utilities.h"

#include <memory>
#include <string>

namespace tarn {

// The object an operation cannot do without. Given none it raises the library's error
// (UnKnownTarnException, "There is no " + `what`), so that a caller's none reaches the caller
// as an error rather than ending the process. `source` and `what` are any texts a string can
// be made of; they are read only to raise, so a literal's length is not counted on every call
// that passes.
template <class T, class Source, class What>
T& required(const std::shared_ptr<T>& object, const Source& source, const What& what) {
    if (!object)
        TarnUtilities::RaiseTarnException(UnKnownTarnException, std::u16string(source),
                                          u"There is no " + std::u16string(what));
    return *object;
}

} // namespace tarn
