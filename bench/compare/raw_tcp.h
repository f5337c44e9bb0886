#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The baseline: plain TCP on loopback with blocking sockets, messages framed by CR LF. The
// sender writes large batches, which is as fast as the kernel moves bytes between two
// processes; the ping-pong writes one message and waits for it to come back.

namespace compare::raw {

// An open descriptor, closed when the object goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    int get() const { return fd_; }
    int release();

private:
    int fd_;
};

// A listening socket on 127.0.0.1 with a port the kernel chose; also used to find a free port.
Descriptor listenLoopback(uint16_t& port);

// Serving sides: announce their port, then serve one connection until they are ended.
int serveSink(size_t messagesPerRound);
int serveEcho();

class Sender {
public:
    explicit Sender(uint16_t port);
    // Writes `count` messages of `size` bytes, each followed by CR LF.
    void send(size_t count, size_t size);

private:
    Descriptor socket_;
    std::string batch_;
};

class Pinger {
public:
    Pinger(uint16_t port, size_t size);
    // Writes one message and waits until all of it has come back.
    void roundTrip();

private:
    Descriptor socket_;
    std::string message_;
    std::string echo_;
};

} // namespace compare::raw
