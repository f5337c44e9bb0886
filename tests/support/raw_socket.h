#pragma once

// A plain loopback socket that the event loop knows nothing of, to play the far end of a
// connection byte by byte; its waits run the loop of this thread meanwhile.

#include "patience.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

namespace tarn::test {

// The port a descriptor is bound to.
inline int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

inline sockaddr_in loopbackSockaddr(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A plain blocking socket that the loop knows nothing of: the far end in tests.
class RawSocket {
public:
    explicit RawSocket(int fd = -1) : fd_(fd) {}
    RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawSocket& operator=(RawSocket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~RawSocket() {
        if (fd_ >= 0)
            close(fd_);
    }

    // A listener on 127.0.0.1 and a port the kernel chose, without address reuse.
    static RawSocket listener() {
        RawSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopbackSockaddr(0);
        ::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(socket.fd_, 16);
        return socket;
    }

    static RawSocket connectedTo(int port) {
        RawSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopbackSockaddr(port);
        ::connect(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return socket;
    }

    // Accepts one connection, running the loop meanwhile (the other end may be a CSocket).
    RawSocket accept() {
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        int accepted = -1;
        waitFor([&] { return (accepted = ::accept(fd_, nullptr, nullptr)) >= 0; });
        return RawSocket(accepted);
    }

    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Reads, running the loop, until `count` bytes came or the peer closed.
    std::string receive(size_t count) {
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        std::string bytes;
        bool closed = false;
        waitFor([&] {
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
                if (n > 0)
                    bytes.append(chunk, static_cast<size_t>(n));
                closed = n == 0;
                if (n <= 0)
                    break;
            }
            return closed || bytes.size() >= count;
        });
        return bytes;
    }

    // Waits until the peer has shut its sending side.
    bool waitForEnd() {
        receive(~size_t{0});
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

    // The bytes that have arrived and wait to be read.
    size_t queued() const {
        int count = 0;
        return ioctl(fd_, FIONREAD, &count) == 0 ? static_cast<size_t>(count) : 0;
    }

    int fd() const { return fd_; }
    int port() const { return boundPort(fd_); }

private:
    int fd_;
};

} // namespace tarn::test
