#pragma once

#include "tarn/envelope.h"

#include <optional>
#include <string>
#include <utility>

namespace tarn {

// An envelope that a manager rebuilt from the bytes it received is held by nobody but the
// delivery to its receiver, and the manager drops it once the delivery returns. Its receiver may
// then take the message rather than read it in place, so that the text of a big call goes before
// its answer is made. An envelope sent in the process is never marked, since its sender still
// holds it, and neither is a copy of a marked one.
struct ReceivedEnvelope {
    static void mark(CEnvelope& envelope) { envelope.messageForReceiver_ = &envelope; }

    // The message of a marked envelope, moved out and leaving it empty; none for any other.
    static std::optional<std::u16string> takeMessage(CEnvelope& envelope) {
        if (std::exchange(envelope.messageForReceiver_, nullptr) != &envelope)
            return std::nullopt;
        return std::move(envelope.message_);
    }
};

} // namespace tarn
