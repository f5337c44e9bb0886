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

// A client that greets from `clientPort`, says farewell and closes its connection, then waits
// until the server has closed its side as well.
void visitAndLeave(uint16_t serverPort, uint16_t clientPort, const std::u16string& client) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(clientPort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    address.sin_port = htons(serverPort);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string text;
    for (const char16_t* message : {u"HELLO", u"BYE"}) {
        tarn::CEnvelope env;
        env.setSender(std::make_shared<Named>(client));
        env.SetReceiverByObjectID(u"VbWrapper");
        env.setMessage(message);
        text += tarn::toUtf8(env.toString()) + "\r\n";
    }
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    shutdown(fd, SHUT_WR);
    pollfd closed{fd, POLLIN, 0};
    char byte;
    EXPECT_TRUE(poll(&closed, 1, static_cast<int>(tarn::test::kPatience.count())) == 1 &&
                read(fd, &byte, 1) == 0);
    close(fd);
}

// Flotilla clients of one host all leave from port 5230, so a client that starts again comes
// from the address of the connection it left.
TEST(FlotillaServer, ServesAClientThatComesBackFromTheSameAddress) {
    ServerProcess server({"--port", "0"}, pumpTarn);
    ASSERT_TRUE(server.started()) << server.errors();
    const uint16_t port = server.port();
    const uint16_t clientPort = 5230;
    visitAndLeave(port, clientPort, u"first");
    EXPECT_EQ(server.nextLine(), "VbWrapper <- first: HELLO");
    EXPECT_EQ(server.nextLine(), "VbWrapper <- first: BYE");

    Client returning(loopbackAddress(port), clientPort);
    ASSERT_TRUE(returning.send(u"second", u"VbWrapper", u"HELLO"));
    EXPECT_EQ(server.nextLine(), "VbWrapper <- second: HELLO");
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
        {"--port"},        {"--port", "-1"},      {"--port", "65536"}, {"--port", "64x"},
        {"--ip", "1.2.3"}, {"--ip", "999.1.1.1"}, {"--listen"},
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
