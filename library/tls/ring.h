#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn::tls {

// A bounded FIFO of bytes between OpenSSL and a connection, in storage mapped from the system
// when the first byte comes and unmapped by release(). A heap block of this size, once freed
// amid the connection's other blocks, would stay resident; an idle connection keeps nothing of
// its rings. Holds kCapacity bytes, several records, so that a busy connection moves them with
// one system call.
class Ring {
public:
    static constexpr std::size_t kCapacity = 64 * 1024;

    Ring() = default;
    ~Ring() { release(); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    std::size_t size() const { return size_; }
    std::size_t room() const { return kCapacity - size_; }

    // Copies as many of `bytes` as there is room for to the back and returns that count; 0
    // also when the storage cannot be mapped.
    std::size_t write(std::span<const std::uint8_t> bytes);
    // Moves bytes from the front into `room`; returns their count.
    std::size_t read(std::span<std::uint8_t> room);
    // The oldest bytes, as many as lie in one piece.
    std::span<const std::uint8_t> front() const;
    // Drops the first `count` bytes (at most all).
    void consume(std::size_t count);
    // Gives the storage back to the system while the ring is empty.
    void release();

private:
    std::uint8_t* storage_ = nullptr;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

} // namespace tarn::tls
