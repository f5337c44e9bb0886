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
//
// Storage grows by doubling, but no further than the size the bytes held are expected to reach
// (a message whose length is known), so a large message ends in a buffer of its own size. Once
// it empties, storage beyond kKeptCapacity goes, so that an idle connection does not keep the
// memory of the largest message it ever carried.
class ByteBuffer {
public:
    static constexpr size_t kKeptCapacity = size_t{8} << 20;

    std::span<const uint8_t> view() const { return {data_.get() + begin_, end_ - begin_}; }
    size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }

    // Room for `count` more bytes at the back; commit() then adds what was written there. With
    // `expected` at least the bytes held then, the storage grows to no more than `expected`.
    uint8_t* prepare(size_t count, size_t expected = 0);
    void commit(size_t count) { end_ += count; }
    void append(std::span<const uint8_t> bytes);
    // Drops the first `count` bytes (at most all); storage beyond kKeptCapacity goes once the
    // buffer is empty.
    void consume(size_t count);
    void clear() { begin_ = end_ = 0; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

} // namespace tarn
