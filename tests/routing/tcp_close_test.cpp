// How a TCP manager closes its connections when it is destroyed or dropped: what it wrote still
// reaches a peer that reads slowly, the connection ends with the peer's end of file rather than
// a reset, and the closing neither blocks the caller nor keeps the manager.

#include "tcp_test_support.h"

#include "../support/raw_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tarn {
namespace {

using namespace test;

// What a peer read until the connection ended, and how it ended.
struct Received {
    std::size_t bytes = 0;
    bool endOfFile = false; // the manager's FIN; false for a reset or a time-out
    int error = 0;
};

// Reads what has come, in small pieces, running the loop in between, until the connection ends.
Received readSlowly(const RawSocket& peer) {
    Received received;
    fcntl(peer.fd(), F_SETFL, O_NONBLOCK);
    waitFor([&] {
        char piece[4096];
        for (;;) {
            const ssize_t n = ::recv(peer.fd(), piece, sizeof piece, 0);
            if (n > 0) {
                received.bytes += static_cast<std::size_t>(n);
                continue;
            }
            received.endOfFile = n == 0;
            received.error = n < 0 ? errno : 0;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    });
    return received;
}

// A peer with a small receive window, so that most of what the manager writes waits in the
// manager's own buffers when it goes.
RawSocket slowPeerOf(int port) {
    RawSocket peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int window = 16 * 1024;
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    const sockaddr_in address = loopbackSockaddr(port);
    ::connect(peer.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return peer;
}

std::string frameOf(std::string_view sender, std::string_view receiver, std::string_view message) {
    return std::to_string(sender.size()) + ":" + std::to_string(receiver.size()) + ":" +
           std::to_string(message.size()) + ":" + std::string(sender) + std::string(receiver) +
           std::string(message) + "\r\n";
}

enum class LetGo { Destroy, DropLastReference };

class CloseWithManners : public ::testing::TestWithParam<LetGo> {};

// The manager writes 4 MB to a peer that has not read yet and still writes, and goes: every
// byte still arrives, then the end of file; the manager itself is gone at once.
TEST_P(CloseWithManners, APeerThatReadsSlowlyGetsEveryByteAndAnEndOfFile) {
    auto node = std::make_unique<Node>();
    ASSERT_TRUE(node->manager->StartListenForMessages());
    RawSocket peer = slowPeerOf(node->manager->getPort());
    peer.send(frameOf("P", "R", "hello"));
    ASSERT_TRUE(waitFor([&] { return node->arrived() == 1; }));
    const std::u16string key = node->receiver->arrivals[0].remoteAddress;

    const std::u16string message(64 * 1024, u'x');
    constexpr int kEnvelopes = 64;
    for (int i = 0; i < kEnvelopes; ++i)
        ASSERT_TRUE(node->send(key, message, u"P"));
    const std::size_t expected =
        kEnvelopes * frameOf("R", "P", std::string(message.size(), 'x')).size();
    ASSERT_GT(node->manager->UnsentBytes(key), 0u) << "the peer's window holds it all";

    const std::weak_ptr<CTcpManager> manager = node->manager;
    if (GetParam() == LetGo::Destroy) {
        node->manager->Destroy();
    }
    node.reset(); // the dispatcher and the receiver go with it, and the manager's last reference
    EXPECT_TRUE(manager.expired()) << "a closing connection keeps nothing of its manager";
    EXPECT_EQ(loop::closingConnections(), 1u);

    // Bytes the manager will never read: closing over them would reset the connection.
    peer.send(frameOf("P", "R", "late answer"));
    const Received received = readSlowly(peer);
    EXPECT_EQ(received.bytes, expected);
    EXPECT_TRUE(received.endOfFile) << "errno " << received.error;

    peer = RawSocket();
    EXPECT_TRUE(loop::finishClosing(kPatience));
    EXPECT_EQ(loop::closingConnections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TcpClose, CloseWithManners,
                         ::testing::Values(LetGo::Destroy, LetGo::DropLastReference),
                         [](const auto& info) {
                             return info.param == LetGo::Destroy ? "Destroy" : "Drop";
                         });

// A connection that is still being made when its manager goes is made, writes what was handed
// to it, and ends its side.
TEST(TcpClose, AConnectionStillBeingMadeWritesWhatItWasHanded) {
    RawSocket listener = RawSocket::listener();
    auto node = std::make_unique<Node>();
    ASSERT_TRUE(node->send(loopbackAddress(listener.port()), u"sent before the connection was up"));
    node.reset();
    RawSocket peer = listener.accept();
    const std::string expected = frameOf("R", "R", "sent before the connection was up");
    EXPECT_EQ(peer.receive(expected.size() + 1), expected);
    EXPECT_TRUE(peer.waitForEnd());
    peer = RawSocket();
    EXPECT_TRUE(loop::finishClosing(kPatience));
}

// A peer that neither reads nor closes holds the close no longer than its bound; then the
// connection goes, unwritten bytes and all.
TEST(TcpClose, APeerThatNeverReadsHoldsTheCloseOnlyForItsBound) {
    auto node = std::make_unique<Node>();
    ASSERT_TRUE(node->manager->StartListenForMessages());
    RawSocket peer = slowPeerOf(node->manager->getPort());
    peer.send(frameOf("P", "R", "hello"));
    ASSERT_TRUE(waitFor([&] { return node->arrived() == 1; }));
    const std::u16string key = node->receiver->arrivals[0].remoteAddress;
    ASSERT_TRUE(node->send(key, std::u16string(4 << 20, u'x'), u"P"));

    node->manager->setCloseLinger(100ms);
    node.reset();
    EXPECT_EQ(loop::closingConnections(), 1u);
    EXPECT_TRUE(loop::finishClosing(kPatience));
    EXPECT_EQ(loop::closingConnections(), 0u);
}

} // namespace
} // namespace tarn
