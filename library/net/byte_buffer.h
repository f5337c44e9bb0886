#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarn {

// A byte queue for socket buffers: bytes are appended at the back and consumed from the front
// by moving an offset, so taking many small pieces is linear in their total. The unread bytes
// move to the front only when room is needed at the back. Room is not zero-filled, so a receive
// can go straight into it.
class ByteBuffer {
public:
    std::span<const uint8_t> view() const { return {data_.get() + begin_, end_ - begin_}; }
    size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }

    // Room for `count` more bytes at the back; commit() then adds what was written there.
    uint8_t* prepare(size_t count);
    void commit(size_t count) { end_ += count; }
    void append(std::span<const uint8_t> bytes);
    // Drops the first `count` bytes (at most all).
    void consume(size_t count);
    void clear() { begin_ = end_ = 0; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

} // namespace tarn
