#pragma once

// Helpers of the fault and load tests, on top of those they share with the TCP routing tests:
// resident memory, a node that listens, and a raw peer that writes the bytes no manager would.
// Every wait runs the event loop of this thread, with a bound.

#include "../routing/tcp_test_support.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define TARN_HARDENING_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_HARDENING_SANITIZED 1
#endif
#endif

namespace tarn::hardening {

using namespace std::chrono_literals;

// Under the sanitizers every step costs several times more; load tests then use smaller counts
// and check the same properties.
#ifdef TARN_HARDENING_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The resident memory of this process, in bytes.
std::size_t residentBytes();

// The bytes of the heap in use: what a leak makes grow. Unlike resident memory it leaves out
// what the allocator keeps for reuse and, in the sanitized build, the quarantine of freed
// blocks, which fills over a run of any length.
std::size_t heapInUse();

// A node of the routing tests that listens on a port the kernel chose, from its construction
// on, so that peers reach it by its address.
struct ListeningNode : test::Node {
    explicit ListeningNode(std::u16string receiverId = u"R");

    int port() const { return manager->getPort(); }
    std::u16string address() const { return manager->getAddress(); }
};

// A TCP peer that speaks raw bytes to a manager of this process. Its socket never blocks:
// while the kernel cannot take or give bytes it runs the event loop, so the manager keeps
// serving meanwhile.
class RawPeer {
public:
    // Connects to 127.0.0.1:port.
    explicit RawPeer(int port);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // The address under which the manager keeps this connection.
    std::u16string address() const { return test::loopbackAddress(localPort_); }
    // Writes all of `bytes`; False when the connection failed or the time ran out.
    bool write(std::string_view bytes, std::chrono::milliseconds timeout = test::kPatience);
    // Reads until `count` bytes have come, the peer closed or the time ran out.
    std::string read(std::size_t count, std::chrono::milliseconds timeout = test::kPatience);
    // Ends the connection with a reset: unsent and unread bytes are dropped.
    void reset();
    // Ends the sending side; the peer may still write and this end read.
    void shutdownWriting();

private:
    int fd_ = -1;
    int localPort_ = 0;
};

// The wire form of an envelope as a peer writes it: "LS:LR:LM:" S R M, then CR LF.
std::string frame(std::string_view sender, std::string_view receiver, std::string_view message);

} // namespace tarn::hardening
