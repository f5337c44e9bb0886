// One TLS layer over a real loopback socket against the openssl command's own client and
// server, so that an implementation other than the layer's proves the bytes on the wire.

#include "../support/raw_socket.h"
#include "certificates.h"
#include "layer_link.h"
#include "openssl_command.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::test {
namespace {

// A descriptor closed when dropped.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int handle) : fd(handle) {}
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
};

// A layer on a blocking loopback socket, as a connection would drive it: it writes whatever
// the layer has for the socket and hands the layer whatever arrives.
struct SocketEnd {
    Descriptor socket;
    End end;
    bool socketEnded = false;

    void turn() {
        end.writeAndRead();
        for (auto bytes = end.layer->output(); !bytes.empty(); bytes = end.layer->output()) {
            const ssize_t sent = ::send(socket.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            end.layer->consumeOutput(static_cast<std::size_t>(sent));
            end.writeAndRead();
        }
        if (socketEnded || !readable(socket.fd))
            return;
        std::uint8_t bytes[4096];
        const ssize_t got = recv(socket.fd, bytes, sizeof bytes, 0);
        if (got <= 0) {
            socketEnded = true;
            end.layer->peerClosed();
        }
        std::span<const std::uint8_t> rest(bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
        while (!rest.empty()) {
            const std::size_t taken = end.layer->receive(rest);
            rest = rest.subspan(taken);
            end.writeAndRead();
            if (taken == 0)
                break; // a failed layer takes nothing more
        }
        end.writeAndRead();
    }

    bool reaches(const std::function<bool()>& done) {
        return waitFor(done, [this] { turn(); });
    }
};

// Listens on 127.0.0.1, on a port the kernel chooses.
struct Listener {
    Descriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;

    Listener() {
        const sockaddr_in address = loopbackSockaddr(0);
        if (bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(socket.fd, 4) != 0)
            throw std::runtime_error("listen");
        port = boundPort(socket.fd);
    }

    // The next connection, with `layer` on it; none unless one comes while `client` runs.
    std::optional<SocketEnd> accept(std::unique_ptr<ByteLayer> layer, Openssl& client) {
        if (!waitFor([&] { return readable(socket.fd); }, [&] { client.readOutput(); }))
            return std::nullopt;
        SocketEnd accepted{Descriptor(::accept(socket.fd, nullptr, nullptr)), {}};
        accepted.end.layer = std::move(layer);
        return accepted;
    }
};

std::vector<std::string> clientArguments(int port, std::vector<std::string> more) {
    const auto& made = Certificates::get();
    std::vector<std::string> arguments = {"s_client",
                                          "-connect",
                                          "127.0.0.1:" + std::to_string(port),
                                          "-CAfile",
                                          made.certificate("ca"),
                                          "-verify_return_error"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

TEST(TlsPeers, TheOpensslClientAndAnAcceptedLayerTalkAndSeeEachOther) {
    const auto& made = Certificates::get();
    TlsSettings settings = made.settings("server");
    settings.peerCertificateRequired = true;
    Listener listener;
    Openssl client(clientArguments(
        listener.port, {"-cert", made.certificate("client"), "-key", made.key("client")}));
    auto server = listener.accept(makeTlsLayers(settings)->makeAccepted(), client);
    ASSERT_TRUE(server);
    client.send("hello from the openssl client\n");
    ASSERT_TRUE(server->reaches([&] { return server->end.received.size() == 30; }))
        << server->end.layer->failure() << "\n"
        << client.printed();
    EXPECT_EQ(server->end.received, "hello from the openssl client\n");
    ASSERT_NE(server->end.layer->peerIdentity(), nullptr);
    EXPECT_EQ(server->end.layer->peerIdentity()->commonName, "tarn-client");

    server->end.unsent = "hello from a tarn layer\n";
    EXPECT_TRUE(client.prints("hello from a tarn layer", [&] { server->turn(); }))
        << client.printed();
    EXPECT_NE(client.printed().find("Verify return code: 0 (ok)"), std::string::npos);
    // At the end of its input the client announces its end before it closes.
    client.closeInput();
    ASSERT_TRUE(server->reaches([&] { return server->socketEnded; }));
    EXPECT_TRUE(server->end.layer->inputEnded());
    EXPECT_EQ(server->end.layer->state(), ByteLayerState::Established);
}

TEST(TlsPeers, ARenegotiationClosesTheConnectionWithTheReason) {
    TlsSettings settings = Certificates::get().settings("server");
    settings.allowTls12 = true;
    Listener listener;
    Openssl client(clientArguments(listener.port, {"-tls1_2"}));
    auto server = listener.accept(makeTlsLayers(settings)->makeAccepted(), client);
    ASSERT_TRUE(server);
    client.send("before\n");
    ASSERT_TRUE(server->reaches([&] { return server->end.received == "before\n"; }))
        << server->end.layer->failure();
    // The client's command for a renegotiation.
    client.send("R\n");
    ASSERT_TRUE(
        server->reaches([&] { return server->end.layer->state() == ByteLayerState::Failed; }));
    EXPECT_EQ(server->end.layer->failure(), "no renegotiation");
    EXPECT_EQ(server->end.received, "before\n");
}

TEST(TlsPeers, AnOpenedLayerTalksToTheOpensslServer) {
    const auto& made = Certificates::get();
    Openssl server({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-cert",
                    made.certificate("server"), "-key", made.key("server"), "-CAfile",
                    made.certificate("ca"), "-Verify", "1", "-verify_return_error"});
    ASSERT_TRUE(server.prints("ACCEPT 127.0.0.1:")) << server.printed();
    const auto at = server.printed().find("ACCEPT 127.0.0.1:");
    const int port = std::stoi(server.printed().substr(at + 17));

    SocketEnd client{Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
    const sockaddr_in address = loopbackSockaddr(port);
    ASSERT_EQ(
        connect(client.socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    client.end.layer = makeTlsLayers(made.settings("client"))->makeOpened("127.0.0.1");
    // The server answers each line with its text reversed.
    client.end.unsent = "tarn over tls\n";
    ASSERT_TRUE(client.reaches([&] { return client.end.received.size() >= 14; }))
        << client.end.layer->failure() << "\n"
        << server.printed();
    EXPECT_EQ(client.end.received, "slt revo nrat\n");
    ASSERT_NE(client.end.layer->peerIdentity(), nullptr);
    EXPECT_EQ(client.end.layer->peerIdentity()->dnsNames,
              std::vector<std::string>{"server.tarn.test"});
}

} // namespace
} // namespace tarn::test
