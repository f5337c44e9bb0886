#pragma once

#include <cstring>
#include <string_view>

namespace tarn {

// Exact comparison of two texts, unit by unit, as every comparison of identifiers and addresses
// in Tarn is. The standard comparison of char16_t texts steps through them one unit at a time;
// this one compares their bytes in one go, which counts for the long manager addresses and
// InstanceIDs that every call compares.
inline bool sameText(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

} // namespace tarn
