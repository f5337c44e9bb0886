#include "net/listeners.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tarn::socket_support {

namespace {

// One open netlink socket to the kernel's socket diagnostics, closed when it goes.
class DiagnosticsSocket {
public:
    DiagnosticsSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagnosticsSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DiagnosticsSocket(const DiagnosticsSocket&) = delete;
    DiagnosticsSocket& operator=(const DiagnosticsSocket&) = delete;

    // Asks for the IPv4 TCP listeners on `port` (network order); the kernel leaves out the
    // others itself.
    bool askForListeners(uint16_t port) const {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 body;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.body.sdiag_family = AF_INET;
        request.body.sdiag_protocol = IPPROTO_TCP;
        request.body.idiag_states = 1U << TCP_LISTEN;
        request.body.id.idiag_sport = port;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return fd_ >= 0 && ::sendto(fd_, &request, sizeof request, 0,
                                    reinterpret_cast<const sockaddr*>(&kernel),
                                    sizeof kernel) == static_cast<ssize_t>(sizeof request);
    }

    // Reads the kernel's answer until a listener on `address` (network order) and `port`
    // matches, or the answer ends.
    bool answerHolds(uint32_t address, uint16_t port) const {
        alignas(nlmsghdr) unsigned char buffer[16384];
        for (;;) {
            const ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
            if (received < 0 && errno == EINTR)
                continue;
            if (received <= 0)
                return false;
            const auto size = static_cast<std::size_t>(received);
            for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
                nlmsghdr header;
                std::memcpy(&header, buffer + offset, sizeof header);
                if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset ||
                    header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR)
                    return false;
                if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    inet_diag_msg listener;
                    std::memcpy(&listener, buffer + offset + NLMSG_HDRLEN, sizeof listener);
                    if (listener.id.idiag_sport == port &&
                        overlap(listener.id.idiag_src[0], address))
                        return true;
                }
                offset += NLMSG_ALIGN(header.nlmsg_len);
            }
        }
    }

private:
    // Two listeners on one port take the same connections when their addresses are equal or
    // either is the wildcard.
    static bool overlap(uint32_t a, uint32_t b) {
        return a == b || a == htonl(INADDR_ANY) || b == htonl(INADDR_ANY);
    }

    int fd_;
};

} // namespace

bool anotherListenerHolds(int handle) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        bound.sin_family != AF_INET)
        return false;
    const DiagnosticsSocket diagnostics;
    return diagnostics.askForListeners(bound.sin_port) &&
           diagnostics.answerHolds(bound.sin_addr.s_addr, bound.sin_port);
}

} // namespace tarn::socket_support
