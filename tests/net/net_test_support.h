#pragma once

#include "../support/patience.h"
#include "../support/refusing_port.h"
#include "net/socket.h"
#include "tarn/event_loop.h"
#include "tarn/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Helpers for the network tests: plain loopback sockets outside the loop, bounded waits on the
// loop, and a recorder of a CSocket's notifications.

namespace tarn::test {

using namespace std::chrono_literals;

inline std::shared_ptr<CRemoteHost> host(const std::u16string& address) {
    auto remote = std::make_shared<CRemoteHost>();
    remote->fromString(address);
    return remote;
}

inline std::shared_ptr<CRemoteHost> loopbackHost(int port) {
    return host(u"127.0.0.1:" + decimal(port));
}

// The port a descriptor is bound to.
inline int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

inline sockaddr_in loopbackAddress(int port) {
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

    // A listener on 127.0.0.1 and a free port, without address reuse.
    static RawSocket listener() {
        RawSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopbackAddress(0);
        ::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(socket.fd_, 16);
        return socket;
    }

    static RawSocket connectedTo(int port) {
        RawSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopbackAddress(port);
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

    int fd() const { return fd_; }
    int port() const { return boundPort(fd_); }

private:
    int fd_;
};

// Records the notifications of a socket in order, with the data that arrived.
struct Recorder {
    std::vector<std::string> events;
    std::string data;
    std::vector<int32_t> requests;
    int16_t errorNumber = 0;
    std::u16string errorDescription;

    void attach(CSocket& socket) {
        socket.OnConnect = [this] { events.push_back("connect"); };
        socket.OnClose = [this] { events.push_back("close"); };
        socket.OnSendComplete = [this] { events.push_back("complete"); };
        socket.OnSendProgress = [this](int32_t sent, int32_t remaining) {
            events.push_back("progress " + std::to_string(sent) + " " + std::to_string(remaining));
        };
        socket.OnConnectionRequest = [this](int32_t requestID) { requests.push_back(requestID); };
        socket.OnError = [this](int16_t number, const std::u16string& description, int32_t,
                                const std::u16string&, const std::u16string&, int32_t, bool&) {
            events.push_back("error " + std::to_string(number));
            errorNumber = number;
            errorDescription = description;
        };
        socket.OnDataArrival = [this, &socket](int32_t) {
            Variant bytes;
            socket.GetData(bytes, VarType::ByteArray);
            const auto& taken = *bytes.get_if<std::vector<uint8_t>>();
            data.append(taken.begin(), taken.end());
            events.push_back("data");
        };
    }

    bool has(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
};

// A CSocket listening on 127.0.0.1 and a free port, taking every connection into a new CSocket.
struct Listener {
    std::shared_ptr<CSocket> socket = std::make_shared<CSocket>();
    std::vector<std::shared_ptr<CSocket>> accepted;
    int port = 0;

    Listener() {
        socket->LocalHost()->setPort(0);
        socket->OpenServerConnection();
        port = boundPort(socket->SocketID());
        socket->OnConnectionRequest = [this](int32_t requestID) {
            accepted.push_back(socket->AcceptNextConnection(requestID));
        };
    }
};

} // namespace tarn::test
