#include "call_guard.h"

namespace workbench {

CallGuard::CallGuard(const tarn::CEnvelope& call, std::u16string_view method,
                     const tarn::Authoriser& authoriser)
    : method_(method), serving_(call, method),
      allowed_(!authoriser || authoriser(serving_.context())) {}

} // namespace workbench
