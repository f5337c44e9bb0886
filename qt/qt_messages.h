#pragma once

namespace tarn {

// Keeps Qt from printing the warnings it gives for a harmless state of the machine, which read
// like a fault of the program: now only that XDG_RUNTIME_DIR is not set, where Qt makes a
// directory of its own instead. Every other message goes where it went before. Call it before
// the QApplication is made; calling it again changes nothing.
void silenceHarmlessQtMessages();

} // namespace tarn
