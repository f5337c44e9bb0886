#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The ZeroMQ sides: PUSH/PULL for one-way throughput and REQ/REP for the round trip, over TCP
// on loopback with ZeroMQ's default settings.

namespace compare::zeromq {

// One context with one socket, both ended with the object.
class Socket {
public:
    explicit Socket(int type);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    void* get() const { return socket_; }

private:
    void* context_;
    void* socket_;
};

// Serving sides: bind a port the kernel chooses, announce it, and serve until they are ended.
int servePull(size_t messagesPerRound);
int serveReply();

class Pusher {
public:
    explicit Pusher(uint16_t port);
    // Queues `count` messages of `size` bytes; ZeroMQ's own thread writes them.
    void send(size_t count, size_t size);

private:
    Socket socket_;
};

class Requester {
public:
    Requester(uint16_t port, size_t size);
    // Sends one request and waits for its reply.
    void roundTrip();

private:
    Socket socket_;
    std::string message_;
    std::string reply_;
};

} // namespace compare::zeromq
