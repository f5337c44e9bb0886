#include "tls/ring.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace tarn::tls {

std::size_t Ring::write(std::span<const std::uint8_t> bytes) {
    const std::size_t count = std::min(bytes.size(), room());
    if (count == 0)
        return 0;
    if (storage_ == nullptr) {
        void* mapped =
            ::mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return 0;
        storage_ = static_cast<std::uint8_t*>(mapped);
    }
    const std::size_t tail = (head_ + size_) % kCapacity;
    const std::size_t first = std::min(count, kCapacity - tail);
    std::memcpy(storage_ + tail, bytes.data(), first);
    std::memcpy(storage_, bytes.data() + first, count - first);
    size_ += count;
    return count;
}

std::size_t Ring::read(std::span<std::uint8_t> room) {
    std::size_t total = 0;
    while (total < room.size() && size_ > 0) {
        auto piece = front();
        piece = piece.first(std::min(piece.size(), room.size() - total));
        std::memcpy(room.data() + total, piece.data(), piece.size());
        consume(piece.size());
        total += piece.size();
    }
    return total;
}

std::span<const std::uint8_t> Ring::front() const {
    return {storage_ + head_, std::min(size_, kCapacity - head_)};
}

void Ring::consume(std::size_t count) {
    count = std::min(count, size_);
    size_ -= count;
    // An empty ring starts again at the beginning, so that what comes next lies in one piece.
    head_ = size_ == 0 ? 0 : (head_ + count) % kCapacity;
}

void Ring::release() {
    if (storage_ == nullptr || size_ > 0)
        return;
    ::munmap(storage_, kCapacity);
    storage_ = nullptr;
}

} // namespace tarn::tls
