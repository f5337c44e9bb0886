/*
 * Measures this process's memory and gives tests a raw loopback TCP client that shares a thread
 * with the event loop it waits on. The client connects first and only then becomes non-blocking;
 * write and read turn the loop whenever the kernel can take or give nothing, since a blocking call
 * would stop the loop from serving the other end. Reset, the destructor and both transfers work on
 * one descriptor, with -1 meaning there is none to close.
 */
#include "hardening_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#ifdef TARN_HARDENING_SANITIZED
// Of the sanitizer runtime's allocator interface, whose header GCC does not ship.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

// AddressSanitizer keeps freed memory back, up to 256 MiB by default, before it reuses it;
// memory figures would count the filling of that quarantine as memory kept. A small one fills
// within the first moments of a test.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}
#endif

namespace tarn::hardening {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// The kernel picks the client's port during connect, so this must be asked afterwards.
int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("getsockname failed");
    return ntohs(address.sin_port);
}

} // namespace

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    // The second field counts pages, not bytes: 2,560 pages of 4,096 bytes give 10,485,760.
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t heapInUse() {
#ifdef TARN_HARDENING_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 heap = mallinfo2();
    // Large blocks that malloc maps separately are counted in hblkhd, not in uordblks.
    return heap.uordblks + heap.hblkhd;
#endif
}

ListeningNode::ListeningNode(std::u16string receiverId) : test::Node(0, std::move(receiverId)) {
    if (!manager->StartListenForMessages())
        throw std::runtime_error("the node cannot listen");
}

RawPeer::RawPeer(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // A connect on loopback completes in the kernel, before the manager accepts it.
    const sockaddr_in address = loopback(port);
    // Setting O_NONBLOCK before connect could make it return EINPROGRESS, which would count as a
    // failure here.
    if (fd_ < 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::fcntl(fd_, F_SETFL, O_NONBLOCK) != 0)
        throw std::runtime_error("cannot connect to the manager");
    localPort_ = boundPort(fd_);
}

RawPeer::~RawPeer() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawPeer::write(std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // Checked only when nothing moved, so a write that keeps progressing may outlast the
        // timeout.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        loop::runOnce(1ms);
    }
    return true;
}

std::string RawPeer::read(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    char chunk[64 * 1024];
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Never takes more than asked, so later bytes stay queued for the next read: a count of
        // 70,000 asks for at most 65,536, then 4,464 if that came whole.
        const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
        if (got > 0)
            bytes.append(chunk, static_cast<std::size_t>(got));
        else
            loop::runOnce(1ms);
    }
    return bytes;
}

void RawPeer::reset() {
    // Lingering on with zero seconds makes close send a reset.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    // Keeps the destructor from closing a number the system may have reused.
    fd_ = -1;
}

void RawPeer::shutdownWriting() {
    ::shutdown(fd_, SHUT_WR);
}

// Lengths count bytes: "A", "Echo", "ping" become 1:4:4:AEchoping and CR LF.
std::string frame(std::string_view sender, std::string_view receiver, std::string_view message) {
    return std::to_string(sender.size()) + ":" + std::to_string(receiver.size()) + ":" +
           std::to_string(message.size()) + ":" + std::string(sender) + std::string(receiver) +
           std::string(message) + "\r\n";
}

} // namespace tarn::hardening
