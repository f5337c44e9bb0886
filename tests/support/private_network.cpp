// Linked into the suites that use the programs' fixed ports (4501, 5501, 5230, 6450): before
// main, the test process moves into a network namespace of its own, with nothing but a loopback
// interface, so that no other process on the machine (another test among them) can hold those
// ports. The children it starts inherit the namespace, and a child that is the suite itself
// stays in it.
//
// As root a network namespace is enough; otherwise a user namespace comes first, which mapping
// the user to root inside it allows. Where neither can be made the suite stays on the host's
// network, and its ctest RESOURCE_LOCK keeps the suites that share the ports apart.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

bool enterUserAndNetworkNamespace() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    return ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 &&
           writeFile("/proc/self/setgroups", "deny") &&
           writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

bool enterPrivateNetwork() {
    // A suite that starts itself again as a second process keeps the first one's namespace.
    static constexpr const char* kEntered = "TARN_TEST_PRIVATE_NETWORK";
    if (std::getenv(kEntered)) {
        return true;
    }
    if (::unshare(CLONE_NEWNET) != 0 && !enterUserAndNetworkNamespace()) {
        std::fputs("note: no private network namespace here; the fixed ports are the host's\n",
                   stderr);
        return false;
    }
    if (!bringLoopbackUp()) {
        std::fputs("the loopback interface of the private network namespace stays down\n", stderr);
        std::abort();
    }
    ::setenv(kEntered, "1", 1);
    return true;
}

[[maybe_unused]] const bool inPrivateNetwork = enterPrivateNetwork();

} // namespace
