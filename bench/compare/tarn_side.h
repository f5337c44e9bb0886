#pragma once

#include <tarn/tcp_manager.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The Tarn sides, built on the public API as an application would: CTcpManager envelopes into
// a listening manager whose receiver counts them, and CDynamicStub calls of GetSum served by a
// CDynamicSkeleton.

namespace compare::tarn_side {

// How a Tarn side's connections go: plain, or over TLS with certificates that both sides trust
// (tls_side.h), the client presenting one as well.
enum class Link { Plain, Tls };

// Serving sides: listen on a free port, announce it, and serve until they are ended.
int serveSink(size_t messagesPerRound, Link link);
int serveSkeleton(Link link);

// Client managers that send into one sink, each over a connection of its own.
class Senders {
public:
    Senders(uint16_t port, size_t clients, Link link = Link::Plain);
    ~Senders();
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;

    // Sends `count` envelopes with `size`-byte messages, taking the managers in turn, each for
    // a run of envelopes.
    void send(size_t count, size_t size);
    // Runs the loop, so that the envelopes go out, until `descriptor` is readable.
    static void wait(int descriptor);

private:
    std::u16string sinkAddress_;
    std::vector<std::shared_ptr<tarn::CTcpManager>> managers_;
};

// A stub that calls GetSum on the skeleton behind the manager at `port`.
class Caller {
public:
    explicit Caller(uint16_t port, Link link = Link::Plain);
    ~Caller();
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // One call, waiting for its result.
    void roundTrip();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Connects `count` client managers to the listener at `port`, `parallel` at a time, each
// waiting until its connection is established (over TLS: its handshake is over); the seconds
// that took.
double connectAll(uint16_t port, size_t count, size_t parallel, Link link);

} // namespace compare::tarn_side
