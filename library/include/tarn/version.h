#pragma once

#include "tarn/export.h"

// The version of the Tarn headers a program is compiled with, the one place it is written (the
// build reads it from here). TARN_VERSION grows with every release: major * 10000 + minor * 100
// + patch. A program built against one release that runs with another libtarn.so of the same
// major version compares TARN_VERSION with libraryVersion().

#define TARN_VERSION_MAJOR 0
#define TARN_VERSION_MINOR 1
#define TARN_VERSION_PATCH 0
#define TARN_VERSION (TARN_VERSION_MAJOR * 10000 + TARN_VERSION_MINOR * 100 + TARN_VERSION_PATCH)
#define TARN_VERSION_TEXT "0.1.0"

namespace tarn {

/// The version of the libtarn the program runs with, encoded as TARN_VERSION is.
TARN_EXPORT int libraryVersion();
/// The same version as text, "major.minor.patch".
TARN_EXPORT const char* libraryVersionText();

} // namespace tarn
