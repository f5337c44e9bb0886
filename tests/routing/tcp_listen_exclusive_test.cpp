// A listening port is exclusive against other processes, although its socket shares the port
// (address and port reuse) so that the manager's outgoing connections can leave from it.

#include "tcp_test_support.h"

#include "net/socket.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

using namespace test;

// A loopback port that the kernel chose, held by a socket bound with address and port reuse that
// never listens: a listener of another process can join it, and so can this process's sockets.
class SharedPort {
public:
    SharedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SharedPort() { ::close(fd_); }
    SharedPort(const SharedPort&) = delete;
    SharedPort& operator=(const SharedPort&) = delete;

    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST(ListenExclusive, APortThatAnotherProcessListensOnIsTaken) {
    const SharedPort port;
    ChildProcess echo({TARN_TCP_PEER, "echo", "127.0.0.1", std::to_string(port.port())});
    ASSERT_EQ(echo.readLine(), "ready");

    for (const std::u16string ip : {u"127.0.0.1", u"0.0.0.0"}) {
        SCOPED_TRACE(toUtf8(ip));
        auto socket = std::make_shared<CSocket>();
        socket->LocalHost()->IP()->fromString(ip);
        socket->LocalHost()->setPort(port.port());
        EXPECT_FALSE(socket->OpenServerConnection());
        EXPECT_EQ(socket->LastErrorCode(), 10048);
        EXPECT_EQ(socket->LastError(),
                  u"Error in Listen\r\nWSAEADDRINUSE: The specified address is already in use");

        Node node(port.port());
        node.manager->setLocalIpAddress(ip);
        EXPECT_FALSE(node.manager->StartListenForMessages());
    }

    // The other process still takes the connections to its port, all of them.
    Node client;
    ASSERT_TRUE(client.send(loopbackAddress(port.port()), u"quit", u"Echo"));
    ASSERT_TRUE(waitFor([&] { return client.arrived() == 1; }));
    EXPECT_TRUE(client.lastMessage().ends_with(u"|quit"));
    EXPECT_EQ(echo.wait(), 0);
}

TEST(ListenExclusive, AnotherProcessCannotListenOnThisProcesssPort) {
    Node a;
    ASSERT_TRUE(a.manager->StartListenForMessages());
    const std::string port = std::to_string(a.manager->getPort());
    const struct {
        const char* ip;
        bool listens;
    } cases[] = {{"127.0.0.1", false}, {"0.0.0.0", false}, {"127.0.0.2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        ChildProcess echo({TARN_TCP_PEER, "echo", c.ip, port});
        if (c.listens) {
            EXPECT_EQ(echo.readLine(), "ready");
        } else {
            ASSERT_EQ(echo.readLine(), std::nullopt) << "the other process listens as well";
            EXPECT_EQ(echo.wait(), 1);
        }
    }

    // The outgoing connections of this process still leave from its listening port.
    Node b;
    ASSERT_TRUE(b.manager->StartListenForMessages());
    ASSERT_TRUE(a.send(b.manager->getAddress(), u"from the listening port"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 1; }));
    EXPECT_EQ(b.receiver->arrivals[0].remoteAddress, a.manager->getAddress());
}

} // namespace
} // namespace tarn
