#pragma once

#include "tarn/call_context.h"

#include <string>
#include <string_view>

namespace tarn {
class CEnvelope;
}

namespace workbench {

// What a hand-written skeleton does around each call it serves, as the generic skeleton does:
// while the guard lives the call is the current one (tarn::currentCall), and an authoriser, when
// set, has decided whether it may run at all. `method` must outlive the guard.
class CallGuard {
public:
    CallGuard(const tarn::CEnvelope& call, std::u16string_view method,
              const tarn::Authoriser& authoriser);
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    // Whether the call may run; a refused one is answered with refusal() and not run.
    bool allowed() const { return allowed_; }
    // The text of the invalid result that answers a refused call, which the caller's stub
    // raises as CallRefusedException.
    std::u16string refusal() const { return tarn::callRefusalText(method_); }

private:
    std::u16string_view method_;
    tarn::ServingCall serving_;
    bool allowed_;
};

} // namespace workbench
