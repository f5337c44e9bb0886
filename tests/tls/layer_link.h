#pragma once

// Two TLS layers joined in memory: what one has for its socket is handed to the other in
// fragments of a chosen size, and what each can read is collected.

#include "tarn/byte_layer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarn::test {

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One end: its layer, the plaintext it still has to send and the plaintext it has read.
struct End {
    std::unique_ptr<ByteLayer> layer;
    std::string unsent;
    std::string received;

    // Offers what is unsent and reads what is ready; true when anything moved.
    bool writeAndRead() {
        const std::size_t taken = layer->write(bytesOf(unsent));
        unsent.erase(0, taken);
        std::array<std::uint8_t, 4096> room;
        std::size_t total = 0;
        while (const std::size_t got = layer->read(room)) {
            received.append(reinterpret_cast<const char*>(room.data()), got);
            total += got;
        }
        return taken > 0 || total > 0;
    }
};

struct Link {
    End client;
    End server;

    // Moves bytes both ways, `fragment` at a time, until nothing moves any more.
    void pump(std::size_t fragment = SIZE_MAX) {
        for (int round = 0; round < 1'000'000; ++round) {
            bool moved = client.writeAndRead() | server.writeAndRead();
            moved |= carry(client, server, fragment) | carry(server, client, fragment);
            if (!moved)
                return;
        }
    }

    // Hands over what `from` has for its socket to `to`; true when anything was taken.
    static bool carry(End& from, End& to, std::size_t fragment) {
        bool moved = false;
        for (;;) {
            auto bytes = from.layer->output();
            bytes = bytes.first(std::min(bytes.size(), fragment));
            const std::size_t taken = to.layer->receive(bytes);
            if (taken == 0)
                return moved;
            from.layer->consumeOutput(taken);
            to.writeAndRead();
            moved = true;
        }
    }
};

} // namespace tarn::test
