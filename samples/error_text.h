#pragma once

#include <exception>
#include <string>

namespace workbench {

// The description of a failure as the sample classes and the console report it: an error's own
// Description, or the text of any other exception.
std::u16string descriptionOf(const std::exception& failure);

} // namespace workbench
