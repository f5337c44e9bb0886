// The ring between OpenSSL and a connection: bytes leave in the order they came, across the
// end of the storage, and storage given back never takes bytes with it.

#include "tls/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::tls {
namespace {

std::vector<std::uint8_t> numbered(std::size_t count, std::size_t from) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t index = 0; index < count; ++index)
        bytes[index] = static_cast<std::uint8_t>((from + index) % 251);
    return bytes;
}

// Drains `ring` through front() and consume(), at most `piece` bytes a step.
std::vector<std::uint8_t> drain(Ring& ring, std::size_t piece) {
    std::vector<std::uint8_t> taken;
    while (ring.size() > 0) {
        const auto front = ring.front();
        const auto part = front.first(std::min(front.size(), piece));
        taken.insert(taken.end(), part.begin(), part.end());
        ring.consume(part.size());
    }
    return taken;
}

TEST(TlsRing, BytesLeaveInOrderAcrossTheEndOfTheStorage) {
    constexpr std::size_t capacity = Ring::kCapacity;
    struct Case {
        const char* name;
        std::size_t first;   // written, then
        std::size_t drained; // taken from the front, before
        std::size_t second;  // is written behind what is left
        bool throughRead;    // drained by read() instead of front()/consume()
    };
    for (const Case& row : {
             Case{"full, then one byte more after one", capacity, 1, 1, false},
             Case{"the second write wraps", capacity - 10, capacity - 20, 30, false},
             Case{"the second write wraps, read back", capacity - 10, capacity - 20, 30, true},
             Case{"emptied, then full from the start", 100, 100, capacity, false},
             Case{"more than the room is cut to it", capacity / 2, 0, capacity, true},
         }) {
        SCOPED_TRACE(row.name);
        Ring ring;
        const auto first = numbered(row.first, 0);
        ASSERT_EQ(ring.write(first), row.first);
        ring.consume(row.drained);
        const std::size_t room = ring.room();
        const auto second = numbered(row.second, row.first);
        ASSERT_EQ(ring.write(second), std::min(row.second, room));
        EXPECT_EQ(ring.room(), room - std::min(row.second, room));

        auto expected = numbered(row.first + std::min(row.second, room), 0);
        expected.erase(expected.begin(), expected.begin() + static_cast<long>(row.drained));
        std::vector<std::uint8_t> taken;
        if (row.throughRead) {
            taken.resize(expected.size() + 5);
            taken.resize(ring.read(taken));
        } else {
            taken = drain(ring, 7'000);
        }
        EXPECT_TRUE(taken == expected) << taken.size() << " of " << expected.size();
        EXPECT_EQ(ring.size(), 0u);
        EXPECT_TRUE(ring.front().empty());
    }
}

TEST(TlsRing, StorageIsGivenBackOnlyWhenEmpty) {
    Ring ring;
    ring.release(); // nothing made yet
    const auto bytes = numbered(5'000, 3);
    ASSERT_EQ(ring.write(bytes), bytes.size());
    ring.release(); // holds bytes: kept
    EXPECT_TRUE(drain(ring, 1'000) == bytes);
    ring.release();
    ASSERT_EQ(ring.write(bytes), bytes.size()); // made again
    EXPECT_TRUE(drain(ring, SIZE_MAX) == bytes);
}

} // namespace
} // namespace tarn::tls
