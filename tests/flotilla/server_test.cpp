// flotilla-server as its clients see it: Tarn managers of the test send to it over loopback and
// the test reads the transcript it prints.

#include "server_process.h"

#include "../routing/tcp_test_support.h"

#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

namespace {

using flotilla::testing::ServerProcess;
using tarn::test::loopbackAddress;
using tarn::test::Named;

void pumpTarn() {
    tarn::loop::runOnce(std::chrono::milliseconds(0));
}

// A game client played by the test: a manager of its own, so that the server sees every client
// on a connection of its own. On port 0 it leaves from a port the kernel chooses.
class Client {
public:
    explicit Client(const std::u16string& server, uint16_t port = 0)
        : manager_(std::make_shared<tarn::CTcpManager>()), server_(server) {
        manager_->setPort(port);
    }
    ~Client() { manager_->Destroy(); }

    bool send(const std::u16string& sender, const std::u16string& receiver,
              const std::u16string& message) {
        auto env = tarn::TarnUtilities::CreateStrEnvelope(std::make_shared<Named>(sender), receiver,
                                                          message);
        return manager_->Send(env, server_);
    }

private:
    std::shared_ptr<tarn::CTcpManager> manager_;
    std::u16string server_;
};

struct Step {
    int client;
    const char16_t* receiver;
    const char16_t* message;
    const char* line;
};

TEST(FlotillaServer, WrapperTakesCommandsOnlyFromTheConnectionOfItsGreeting) {
    ServerProcess server({"--port", "0"}, pumpTarn);
    ASSERT_TRUE(server.started()) << server.errors();
    const uint16_t port = server.port();
    std::array<Client, 2> clients{Client(loopbackAddress(port)), Client(loopbackAddress(port))};

    // Both clients send as "alice"; only the first greets from its connection at first.
    const Step steps[] = {
        {0, u"VbWrapper", u"HELLO", "VbWrapper <- alice: HELLO"},
        {1, u"aliceVbWrapper", u"NEW_GAME", "refused aliceVbWrapper <- alice: NEW_GAME"},
        {1, u"VbWrapper", u"BYE", "refused VbWrapper <- alice: BYE"},
        {1, u"VbWrapper", u"HELLO", "refused VbWrapper <- alice: HELLO"},
        {0, u"aliceVbWrapper", u"NEW_GAME", "aliceVbWrapper <- alice: NEW_GAME"},
        {0, u"VbWrapper", u"HELLO", "VbWrapper <- alice: HELLO"},
        {0, u"aliceVbWrapper", u"SHOW_ISTRUCTIONS", "aliceVbWrapper <- alice: SHOW_ISTRUCTIONS"},
        {0, u"aliceVbWrapper", u"BYE", "aliceVbWrapper <- alice: BYE"},
        {0, u"aliceVbWrapper", u"NEW_GAME", "aliceVbWrapper <- alice: NEW_GAME"},
        {0, u"aliceVbWrapper", u"CHEAT", "refused aliceVbWrapper <- alice: CHEAT"},
        {0, u"VbWrapper", u"NEW_GAME", "refused VbWrapper <- alice: NEW_GAME"},
        {0, u"VbWrapper", u"x\r\nVbWrapper <- eve: HELLO\\",
         "refused VbWrapper <- alice: x\\x0d\\x0aVbWrapper <- eve: HELLO\\x5c"},
        // The C1 controls that the code page carries, then a no-break space.
        {0, u"VbWrapper", u"\u0081x\u009d\u00a0",
         "refused VbWrapper <- alice: \\xc2\\x81x\\xc2\\x9d\u00a0"},
        {0, u"VbWrapper", u"BYE", "VbWrapper <- alice: BYE"},
        {0, u"aliceVbWrapper", u"NEW_GAME", "refused aliceVbWrapper <- alice: NEW_GAME"},
        {0, u"VbWrapper", u"BYE", "refused VbWrapper <- alice: BYE"},
        {1, u"VbWrapper", u"HELLO", "VbWrapper <- alice: HELLO"},
        {1, u"aliceVbWrapper", u"NEW_GAME", "aliceVbWrapper <- alice: NEW_GAME"},
        {0, u"aliceVbWrapper", u"NEW_GAME", "refused aliceVbWrapper <- alice: NEW_GAME"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        ASSERT_TRUE(clients[step.client].send(u"alice", step.receiver, step.message));
        EXPECT_EQ(server.nextLine(), step.line);
    }
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.errors();
    EXPECT_EQ(server.nextLine(), std::nullopt);
}

// A client played on a plain socket, so that it can leave from any port, the port of a client
// that has gone included, and close its connection when the test says.
class RawClient {
public:
    // Connects to the server from `clientPort`, or from a port the kernel chooses for 0.
    RawClient(uint16_t serverPort, uint16_t clientPort = 0)
        : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int reuse = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(clientPort);
        connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        address.sin_port = htons(serverPort);
        connected_ =
            connected_ && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    uint16_t port() const { return port_; }

    bool send(const std::u16string& sender, const std::u16string& receiver,
              const std::u16string& message) {
        tarn::CEnvelope env;
        env.setSender(std::make_shared<Named>(sender));
        env.SetReceiverByObjectID(receiver);
        env.setMessage(message);
        const std::string text = tarn::toUtf8(env.toString()) + "\r\n";
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }

    // Ends the sending side and waits until the server has closed its side as well, which it
    // does once it has taken everything sent before: the connection has ended for it then.
    bool leave() {
        shutdown(fd_, SHUT_WR);
        pollfd closed{fd_, POLLIN, 0};
        char byte;
        return poll(&closed, 1, static_cast<int>(tarn::test::kPatience.count())) == 1 &&
               read(fd_, &byte, 1) == 0;
    }

private:
    int fd_;
    bool connected_ = false;
    uint16_t port_ = 0;
};

// Flotilla clients of one host all leave from port 5230, so a client that starts again comes
// from the address of the connection it left.
TEST(FlotillaServer, ServesAClientThatComesBackFromTheSameAddress) {
    ServerProcess server({"--port", "0"}, pumpTarn);
    ASSERT_TRUE(server.started()) << server.errors();
    const uint16_t port = server.port();
    const uint16_t clientPort = 5230;
    {
        RawClient first(port, clientPort);
        ASSERT_TRUE(first.connected());
        ASSERT_TRUE(first.send(u"first", u"VbWrapper", u"HELLO"));
        ASSERT_TRUE(first.send(u"first", u"VbWrapper", u"BYE"));
        EXPECT_TRUE(first.leave());
    }
    EXPECT_EQ(server.nextLine(), "VbWrapper <- first: HELLO");
    EXPECT_EQ(server.nextLine(), "VbWrapper <- first: BYE");

    Client returning(loopbackAddress(port), clientPort);
    ASSERT_TRUE(returning.send(u"second", u"VbWrapper", u"HELLO"));
    EXPECT_EQ(server.nextLine(), "VbWrapper <- second: HELLO");
}

// Whoever connects from the port of a client whose connection has ended reaches nothing of
// that client: its wrapper ended with the connection its greeting came on.
TEST(FlotillaServer, AConnectionFromTheAddressOfAnEndedOneCannotTakeItsWrapper) {
    ServerProcess server({"--port", "0"}, pumpTarn);
    ASSERT_TRUE(server.started()) << server.errors();
    uint16_t clientPort = 0;
    {
        RawClient alice(server.port());
        ASSERT_TRUE(alice.connected());
        clientPort = alice.port();
        ASSERT_TRUE(alice.send(u"alice", u"VbWrapper", u"HELLO"));
        ASSERT_EQ(server.nextLine(), "VbWrapper <- alice: HELLO");
        ASSERT_TRUE(alice.leave());
    }
    RawClient intruder(server.port(), clientPort);
    ASSERT_TRUE(intruder.connected());
    ASSERT_TRUE(intruder.send(u"alice", u"aliceVbWrapper", u"NEW_GAME"));
    EXPECT_EQ(server.nextLine(), "refused aliceVbWrapper <- alice: NEW_GAME");
    ASSERT_TRUE(intruder.send(u"alice", u"VbWrapper", u"BYE"));
    EXPECT_EQ(server.nextLine(), "refused VbWrapper <- alice: BYE");
}

// A connection that ends takes every wrapper it owned along, so their clients may greet again
// from anywhere; the wrappers of other connections stay.
TEST(FlotillaServer, WrappersEndWithTheirConnection) {
    ServerProcess server({"--port", "0"}, pumpTarn);
    ASSERT_TRUE(server.started()) << server.errors();
    Client carol(loopbackAddress(server.port()));
    ASSERT_TRUE(carol.send(u"carol", u"VbWrapper", u"HELLO"));
    ASSERT_EQ(server.nextLine(), "VbWrapper <- carol: HELLO");
    {
        RawClient leaving(server.port());
        ASSERT_TRUE(leaving.connected());
        for (const char16_t* client : {u"alice", u"bob"}) {
            ASSERT_TRUE(leaving.send(client, u"VbWrapper", u"HELLO"));
            ASSERT_EQ(server.nextLine(), "VbWrapper <- " + tarn::toUtf8(client) + ": HELLO");
        }
        ASSERT_TRUE(leaving.leave());
    }
    Client elsewhere(loopbackAddress(server.port()));
    ASSERT_TRUE(elsewhere.send(u"alice", u"aliceVbWrapper", u"NEW_GAME"));
    EXPECT_EQ(server.nextLine(), "refused aliceVbWrapper <- alice: NEW_GAME");
    ASSERT_TRUE(elsewhere.send(u"alice", u"VbWrapper", u"HELLO"));
    EXPECT_EQ(server.nextLine(), "VbWrapper <- alice: HELLO");
    ASSERT_TRUE(elsewhere.send(u"alice", u"aliceVbWrapper", u"NEW_GAME"));
    EXPECT_EQ(server.nextLine(), "aliceVbWrapper <- alice: NEW_GAME");
    ASSERT_TRUE(elsewhere.send(u"bob", u"VbWrapper", u"HELLO"));
    EXPECT_EQ(server.nextLine(), "VbWrapper <- bob: HELLO");
    ASSERT_TRUE(carol.send(u"carol", u"carolVbWrapper", u"NEW_GAME"));
    EXPECT_EQ(server.nextLine(), "carolVbWrapper <- carol: NEW_GAME");
}

// One connection owns a few wrappers at most: a greeting beyond them is refused, one that
// repeats a greeting is not counted, and a farewell makes room. Each connection counts its own.
TEST(FlotillaServer, AConnectionGreetsAFewClientsAtMost) {
    ServerProcess server({"--port", "0", "--wrappers", "2"}, pumpTarn);
    ASSERT_TRUE(server.started()) << server.errors();
    std::array<Client, 2> clients{Client(loopbackAddress(server.port())),
                                  Client(loopbackAddress(server.port()))};
    struct Greeting {
        int client;
        const char16_t* sender;
        const char16_t* receiver;
        const char16_t* message;
        const char* line;
    };
    const Greeting steps[] = {
        {0, u"c1", u"VbWrapper", u"HELLO", "VbWrapper <- c1: HELLO"},
        {0, u"c2", u"VbWrapper", u"HELLO", "VbWrapper <- c2: HELLO"},
        {0, u"c3", u"VbWrapper", u"HELLO", "refused VbWrapper <- c3: HELLO"},
        {0, u"c3", u"c3VbWrapper", u"NEW_GAME", "refused c3VbWrapper <- c3: NEW_GAME"},
        {0, u"c1", u"VbWrapper", u"HELLO", "VbWrapper <- c1: HELLO"},
        {1, u"c3", u"VbWrapper", u"HELLO", "VbWrapper <- c3: HELLO"},
        {0, u"c1", u"VbWrapper", u"BYE", "VbWrapper <- c1: BYE"},
        {0, u"c4", u"VbWrapper", u"HELLO", "VbWrapper <- c4: HELLO"},
        {0, u"c4", u"c4VbWrapper", u"NEW_GAME", "c4VbWrapper <- c4: NEW_GAME"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Greeting& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        ASSERT_TRUE(clients[step.client].send(step.sender, step.receiver, step.message));
        EXPECT_EQ(server.nextLine(), step.line);
    }
}

TEST(FlotillaServer, AConnectionGreetsFourClientsUnlessToldOtherwise) {
    ServerProcess server({"--port", "0"}, pumpTarn);
    ASSERT_TRUE(server.started()) << server.errors();
    Client client(loopbackAddress(server.port()));
    for (int i = 1; i <= 5; ++i) {
        const std::u16string name = u"c" + tarn::decimal(i);
        ASSERT_TRUE(client.send(name, u"VbWrapper", u"HELLO"));
        EXPECT_EQ(server.nextLine(),
                  (i <= 4 ? "" : "refused ") + ("VbWrapper <- " + tarn::toUtf8(name)) + ": HELLO");
    }
}

TEST(FlotillaServer, ListensOnTheAddressGiven) {
    ServerProcess server({"--ip", "127.0.0.2", "--port", "0"}, pumpTarn);
    ASSERT_TRUE(server.started()) << server.errors();
    Client client(u"127.0.0.2:" + tarn::decimal(server.port()));
    ASSERT_TRUE(client.send(u"bob", u"VbWrapper", u"HELLO"));
    EXPECT_EQ(server.nextLine(), "VbWrapper <- bob: HELLO");
}

TEST(FlotillaServer, EndsCleanlyOnSigintAndSigterm) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        ServerProcess server({"--port", "0"}, pumpTarn);
        ASSERT_TRUE(server.started()) << server.errors();
        const uint16_t port = server.port();
        Client client(loopbackAddress(port));
        ASSERT_TRUE(client.send(u"bob", u"VbWrapper", u"HELLO"));
        ASSERT_EQ(server.nextLine(), "VbWrapper <- bob: HELLO");
        EXPECT_EQ(server.stop(signal), 0) << server.errors();
    }
}

TEST(FlotillaServer, RefusesBadCommandLines) {
    const std::vector<std::vector<std::string>> commandLines = {
        {"--port"},          {"--port", "-1"},      {"--port", "65536"}, {"--port", "64x"},
        {"--ip", "1.2.3"},   {"--ip", "999.1.1.1"}, {"--listen"},        {"--wrappers"},
        {"--wrappers", "0"}, {"--wrappers", "2x"},
    };
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(arguments.front() + " " + (arguments.size() > 1 ? arguments[1] : ""));
        ServerProcess server(arguments, nullptr);
        EXPECT_FALSE(server.started());
        EXPECT_EQ(server.stop(SIGTERM), 2);
        EXPECT_EQ(server.nextLine(), std::nullopt);
    }
}

} // namespace
