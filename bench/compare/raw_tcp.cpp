/*
 * Moves bytes over plain TCP between two processes on loopback. A serving side listens before it
 * announces its port, so a client that reacts to that line can connect even before accept runs.
 * Sender streams batches that serveSink counts by their line feeds, while Pinger sends one message
 * and blocks until serveEcho has returned all its bytes. Descriptor owns the sockets, so they also
 * close when an exception leaves a function.
 */
#include "raw_tcp.h"

#include "other_side.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace compare::raw {

namespace {

// What a batch of the sender holds at least, unless a single message is larger.
constexpr size_t batchBytes = 256 * 1024;

[[noreturn]] void throwErrno(const char* what) {
    // errno is read here, before unwinding closes a Descriptor and could overwrite it.
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setNoDelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Descriptor connectLoopback(uint16_t port) {
    Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    if (socket.get() < 0 ||
        connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throwErrno("connect");
    }
    setNoDelay(socket.get());
    return socket;
}

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // The kernel may take only part of the data, hence the loop. With MSG_NOSIGNAL a closed
        // peer gives an EPIPE error instead of a SIGPIPE that would end the process.
        ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("send");
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

Descriptor acceptOne(const Descriptor& listener) {
    Descriptor connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
        throwErrno("accept");
    }
    setNoDelay(connection.get());
    return connection;
}

} // namespace

Descriptor::~Descriptor() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        // Takes over the old descriptor and closes it on leaving this block. Without the
        // self-check above, assigning an object to itself would leave it holding a closed
        // descriptor.
        Descriptor old(fd_);
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::release() {
    // Leaves -1 behind, which the destructor skips, so a moved-from object closes nothing.
    return std::exchange(fd_, -1);
}

Descriptor listenLoopback(uint16_t& port) {
    Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose; getsockname below then overwrites address with the port
    // really bound.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener.get() < 0 ||
        bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), SOMAXCONN) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throwErrno("listen");
    }
    port = ntohs(address.sin_port);
    return listener;
}

int serveSink(size_t messagesPerRound) {
    uint16_t port = 0;
    Descriptor listener = listenLoopback(port);
    announce("ready " + std::to_string(port));
    Descriptor connection = acceptOne(listener);
    std::vector<char> buffer(1 << 20);
    size_t received = 0;
    for (;;) {
        ssize_t got = recv(connection.get(), buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            return 0;
        }
        // TCP keeps no message boundaries, so one read may end inside a message or span many.
        // Counting line feeds works for either, as the payload holds none.
        received += static_cast<size_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
        // One read can complete several rounds: with 1000 per round and 2500 received, this
        // announces twice and carries 500 over.
        for (; received >= messagesPerRound; received -= messagesPerRound) {
            announce("done");
        }
    }
}

int serveEcho() {
    uint16_t port = 0;
    Descriptor listener = listenLoopback(port);
    announce("ready " + std::to_string(port));
    Descriptor connection = acceptOne(listener);
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = recv(connection.get(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            return 0;
        }
        writeAll(connection.get(), buffer, static_cast<size_t>(got));
    }
}

Sender::Sender(uint16_t port) : socket_(connectLoopback(port)) {}

void Sender::send(size_t count, size_t size) {
    std::string message(size, 'x');
    message += "\r\n";
    // For 16-byte messages, 18 with CR LF, this gives 262144 / 18 = 14563 per batch. A message
    // above batchBytes would give 0, so at least one is taken.
    size_t perBatch = std::max<size_t>(1, batchBytes / message.size());
    for (size_t sent = 0; sent < count;) {
        batch_.clear();
        for (size_t i = 0; i < perBatch && sent < count; ++i, ++sent) {
            batch_ += message;
        }
        writeAll(socket_.get(), batch_.data(), batch_.size());
    }
}

Pinger::Pinger(uint16_t port, size_t size)
    : socket_(connectLoopback(port)), message_(std::string(size, 'x') + "\r\n"),
      echo_(message_.size(), '\0') {}

void Pinger::roundTrip() {
    writeAll(socket_.get(), message_.data(), message_.size());
    // The echo may arrive in pieces; each read asks only for the bytes still due, so nothing is
    // left over for the next round trip.
    for (size_t got = 0; got < echo_.size();) {
        ssize_t read = recv(socket_.get(), echo_.data() + got, echo_.size() - got, 0);
        if (read < 0) {
            throwErrno("recv");
        }
        if (read == 0) {
            throw std::runtime_error("the echoing side closed the connection");
        }
        got += static_cast<size_t>(read);
    }
}

} // namespace compare::raw
