#include "core/empty_sender.h"

namespace tarn {

CEmptySender::~CEmptySender() = default;

} // namespace tarn
