#include "tarn/version.h"

namespace tarn {

// The macros are those of the headers libtarn itself was compiled with, so these give the
// version of the library that is loaded, whatever headers the calling program saw.
int libraryVersion() {
    return TARN_VERSION;
}

const char* libraryVersionText() {
    return TARN_VERSION_TEXT;
}

} // namespace tarn
