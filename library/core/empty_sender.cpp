#include "core/empty_sender.h"

#include <utility>

namespace tarn {

CEmptySender::CEmptySender(std::u16string&& objectID) : objectID_(std::move(objectID)) {}

CEmptySender::~CEmptySender() = default;

} // namespace tarn
