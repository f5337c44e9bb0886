#include "net/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace tarn {

uint8_t* ByteBuffer::prepare(size_t count, size_t expected) {
    if (capacity_ - end_ >= count)
        return data_.get() + end_;
    const size_t held = size();
    if (capacity_ - held >= count && begin_ >= held) {
        // Enough room once the unread bytes move to the front, and moving them costs no more
        // than the bytes already consumed: the moves stay linear in the bytes that passed.
        std::memmove(data_.get(), data_.get() + begin_, held);
    } else {
        size_t capacity = std::max(capacity_ * 2, held + count);
        if (expected >= held + count)
            capacity = std::min(capacity, expected);
        auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        if (held != 0)
            std::memcpy(data.get(), data_.get() + begin_, held);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    begin_ = 0;
    end_ = held;
    return data_.get() + end_;
}

void ByteBuffer::append(std::span<const uint8_t> bytes) {
    if (bytes.empty())
        return;
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

void ByteBuffer::consume(size_t count) {
    begin_ += std::min(count, size());
    if (begin_ != end_)
        return;
    clear();
    if (capacity_ > kKeptCapacity) {
        data_.reset();
        capacity_ = 0;
    }
}

} // namespace tarn
