#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn::test {

// The port on the line a program prints once it listens, "...listening on IP:PORT" (tarnctl and
// flotilla-server say so on stderr, with the port the kernel chose for port 0); none for any
// other line.
inline std::optional<uint16_t> listeningPort(std::string_view line) {
    const auto said = line.find("listening on ");
    const auto colon = line.rfind(':');
    if (said == std::string_view::npos || colon == std::string_view::npos || colon < said)
        return std::nullopt;
    uint16_t port = 0;
    const char* end = line.data() + line.size();
    const auto read = std::from_chars(line.data() + colon + 1, end, port);
    if (read.ec != std::errc() || read.ptr != end)
        return std::nullopt;
    return port;
}

} // namespace tarn::test
