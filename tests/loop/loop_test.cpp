#include "../net/net_test_support.h"

#include "loop/watches.h"
#include "net/socket_support.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <thread>

namespace tarn::test {
namespace {

using namespace socket_support;

TEST(SocketSupport, ServiceAndRegistryFollowTheSockets) {
    ASSERT_FALSE(registryExists());
    EXPECT_FALSE(UnregisterSocket(-1));
    const int32_t size = InitWinsockService();
    EXPECT_GT(size, 0);
    EXPECT_EQ(InitWinsockService(), size);

    auto first = std::make_shared<CSocket>();
    auto second = std::make_shared<CSocket>();
    EXPECT_TRUE(serviceStarted());
    ASSERT_TRUE(first->Create(2, 1));
    ASSERT_TRUE(second->Create(2, 2));
    EXPECT_TRUE(registryExists());
    EXPECT_FALSE(RegisterSocket(first->SocketID(), first)); // already registered

    first->CloseSocket();
    EXPECT_TRUE(registryExists());
    second->CloseSocket();
    EXPECT_FALSE(registryExists());
    EXPECT_FALSE(UnregisterSocket(-1));

    // The service stops with a socket destroyed while nothing is registered, and creating a
    // socket afterwards still works.
    first.reset();
    EXPECT_FALSE(serviceStarted());
    ASSERT_TRUE(second->Create(2, 1));
    EXPECT_TRUE(serviceStarted());
    EXPECT_TRUE(registryExists());
}

TEST(SocketSupport, ErrorTexts) {
    const struct {
        int32_t code;
        std::u16string text;
    } cases[] = {
        {10035, u"Resource temporarily unavailable."},
        {10048, u"Address already in use."},
        {10061, u"Connection refused."},
        {11004, u"Valid name, no data record of requested type."},
        {0, u"Unknown error."},
        {10059, u"Unknown error."},
        {-1, u"Unknown error."},
    };
    for (const auto& row : cases)
        EXPECT_EQ(GetErrorDescription(row.code), row.text) << row.code;
}

TEST(SocketSupport, ErrnoBecomesTheWindowsSocketNumber) {
    const struct {
        int errnoValue;
        int32_t code;
    } cases[] = {
        {EAGAIN, 10035},        {EINPROGRESS, 10036}, {ENOTSOCK, 10038},     {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {ECONNABORTED, 10053}, {ECONNRESET, 10054},
        {ENOTCONN, 10057},      {EPIPE, 10058},       {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},  {EMFILE, 10024},      {EINVAL, 10022},       {ENOENT, 10107},
    };
    for (const auto& row : cases)
        EXPECT_EQ(errorFromErrno(row.errnoValue), row.code) << row.errnoValue;
}

TEST(SocketSupport, ReportForAHandleWhoseRegistrationEndedIsDropped) {
    auto old = std::make_shared<CSocket>();
    ASSERT_TRUE(old->Create(2, 1));
    const int32_t handle = old->SocketID();
    loop::postReport(handle, loop::ReportWrite);
    old->CloseSocket();

    // The kernel hands the same number to the next socket; the queued report must not reach it.
    auto next = std::make_shared<CSocket>();
    ASSERT_TRUE(next->Create(2, 1));
    ASSERT_EQ(next->SocketID(), handle);
    EXPECT_FALSE(loop::runOnce(0ms));

    loop::postReport(handle, loop::ReportWrite);
    EXPECT_TRUE(loop::runOnce(0ms));
}

TEST(SocketSupport, ReadinessForAHandleClosedEarlierInTheSameTurnIsDropped) {
    Listener server;
    RawSocket first = RawSocket::connectedTo(server.port);
    RawSocket second = RawSocket::connectedTo(server.port);
    ASSERT_TRUE(waitFor([&] { return server.accepted.size() == 2; }));
    const int datagramSender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    // Whichever connection is reported first closes the other and puts a datagram socket with
    // a datagram waiting on its number. The readiness of the closed one, still in the same
    // batch, must not become a read report of the new socket: only the new socket's own
    // readiness, in a later turn, may.
    int turn = 0;
    int replacedInTurn = -1;
    int arrivals = 0;
    int replacementArrivals = 0;
    std::shared_ptr<CSocket> replacement;
    for (const auto& socket : server.accepted) {
        socket->OnDataArrival = [&, self = socket.get()](int32_t) {
            ++arrivals;
            auto other = std::find_if(
                server.accepted.begin(), server.accepted.end(),
                [&](const auto& candidate) { return candidate && candidate.get() != self; });
            if (other == server.accepted.end())
                return;
            const int32_t number = (*other)->SocketID();
            other->reset();
            replacement = std::make_shared<CSocket>();
            replacement->LocalHost()->setPort(0);
            ASSERT_TRUE(replacement->OpenClientUDPConnection());
            ASSERT_EQ(replacement->SocketID(), number);
            replacement->OnDataArrival = [&](int32_t) {
                EXPECT_NE(turn, replacedInTurn) << "a stale report reached the new socket";
                ++replacementArrivals;
            };
            replacedInTurn = turn;
            const sockaddr_in to = loopbackSockaddr(boundPort(number));
            sendto(datagramSender, "d", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        };
    }
    first.send("x");
    second.send("y");
    pollfd ready{loop::descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, static_cast<int>(kPatience.count())), 1);
    for (; turn < 100 && replacementArrivals == 0; ++turn)
        loop::runOnce(kPatience / 100);
    close(datagramSender);
    EXPECT_EQ(arrivals, 1);
    EXPECT_EQ(replacementArrivals, 1);
}

TEST(SocketSupport, PostedReportsOfATurnDoNotStarveTheLoop) {
    RawSocket listener = RawSocket::listener();
    auto client = std::make_shared<CSocket>();
    client->RemoteHost()->fromString(u"127.0.0.1:" + decimal(listener.port()));
    bool connected = false;
    client->OnConnect = [&] { connected = true; };
    ASSERT_TRUE(client->OpenClientTCPConnection(true));
    RawSocket peer = listener.accept();
    ASSERT_TRUE(waitFor([&] { return connected; }));

    // Every completion hands over more data, so there is always a posted report; each turn of
    // the loop still ends.
    int completions = 0;
    client->OnSendComplete = [&] {
        ++completions;
        client->SendData(Variant(u"."));
    };
    client->SendData(Variant(u"."));
    for (int turn = 0; turn < 50; ++turn)
        loop::runOnce(0ms);
    EXPECT_GT(completions, 5);
    EXPECT_LT(completions, 50);
}

TEST(EventLoop, EachThreadHasALoopOfItsOwn) {
    auto mine = std::make_shared<CSocket>();
    ASSERT_TRUE(mine->Create(2, 1));
    loop::postReport(mine->SocketID(), loop::ReportWrite);
    const int myDescriptor = loop::descriptor();

    bool otherExchanged = false;
    bool otherSawMyRegistry = true;
    int otherDescriptor = -1;
    std::thread other([&] {
        otherSawMyRegistry = registryExists();
        otherDescriptor = loop::descriptor();
        Listener server;
        RawSocket peer = RawSocket::connectedTo(server.port);
        otherExchanged = waitFor([&] { return server.accepted.size() == 1; });
    });
    other.join();
    EXPECT_FALSE(otherSawMyRegistry);
    EXPECT_TRUE(otherExchanged);
    EXPECT_NE(otherDescriptor, myDescriptor);
    // The report posted here is still waiting for this thread's loop.
    EXPECT_TRUE(loop::runOnce(0ms));
}

TEST(EventLoop, RunUntilEndsAtItsTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop::runUntil([] { return false; }, 30ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 30ms);
    EXPECT_LT(elapsed, kPatience);
    EXPECT_TRUE(loop::runUntil([] { return true; }, 0ms));
}

TEST(EventLoop, DefaultYieldRunsTheLoopAndAHookReplacesIt) {
    auto socket = std::make_shared<CSocket>();
    ASSERT_TRUE(socket->Create(2, 1));
    loop::postReport(socket->SocketID(), loop::ReportWrite);
    int hookCalls = 0;
    loop::setYieldHook([&](std::chrono::milliseconds maxWait) {
        ++hookCalls;
        EXPECT_EQ(maxWait, 7ms);
    });
    loop::yield(7ms);
    EXPECT_EQ(hookCalls, 1);
    pollfd pending{loop::descriptor(), POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 1); // the hook did not run the loop

    loop::setYieldHook(nullptr);
    loop::yield(7ms);
    EXPECT_EQ(poll(&pending, 1, 0), 0);
}

// A socket connected to a plain peer that answers what arrives, with no subscriber but its
// data arrival, as the connections of the routing layer are.
struct AnsweringSocket {
    RawSocket listener = RawSocket::listener();
    std::shared_ptr<CSocket> socket = std::make_shared<CSocket>();
    RawSocket peer;
    std::function<void()> onArrival;

    AnsweringSocket() {
        bool connected = false;
        socket->OnConnect = [&] { connected = true; };
        socket->RemoteHost()->fromString(u"127.0.0.1:" + decimal(listener.port()));
        EXPECT_TRUE(socket->OpenClientTCPConnection(true));
        peer = listener.accept();
        EXPECT_TRUE(waitFor([&] { return connected; }));
        socket->OnConnect = nullptr;
        socket->OnDataArrival = [this](int32_t) {
            Variant request;
            socket->GetData(request);
            onArrival();
        };
    }
};

// Whether bytes reach `peer` without a turn of the loop.
bool bytesArrive(const RawSocket& peer, const std::string& expected) {
    pollfd readable{peer.fd(), POLLIN, 0};
    std::string bytes(expected.size() + 1, '\0');
    return poll(&readable, 1, static_cast<int>(kPatience.count())) == 1 &&
           recv(peer.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT) ==
               static_cast<ssize_t>(expected.size()) &&
           bytes.starts_with(expected);
}

bool descriptorReadable() {
    pollfd pending{loop::descriptor(), POLLIN, 0};
    return poll(&pending, 1, 0) == 1;
}

TEST(EventLoop, AnAnswerGoesOutInTheTurnOfItsRequestAndLeavesNothingWaiting) {
    AnsweringSocket pair;
    bool answered = false;
    pair.onArrival = [&] { answered = pair.socket->SendData(Variant(u"pong")); };
    pair.peer.send("ping");
    ASSERT_TRUE(waitFor([&] { return answered; }));

    // The turn that read the request wrote the answer before it ended. Nobody subscribes to
    // the completion, so no report of it waits, and the descriptor shows no work.
    EXPECT_TRUE(bytesArrive(pair.peer, "pong"));
    EXPECT_FALSE(descriptorReadable());
    EXPECT_FALSE(loop::runOnce(0ms));
}

TEST(EventLoop, AWriteHandedOverOutsideATurnShowsOnTheDescriptor) {
    AnsweringSocket pair;
    // As a click handler of a program with another event loop sends and returns to that loop.
    ASSERT_TRUE(pair.socket->SendData(Variant(u"hello")));
    ASSERT_TRUE(descriptorReadable());
    loop::processPending();
    EXPECT_TRUE(bytesArrive(pair.peer, "hello"));
    EXPECT_FALSE(descriptorReadable());
}

TEST(EventLoop, WorkQueuedInATurnShowsOnTheDescriptorWhenTheTurnYields) {
    AnsweringSocket pair;
    // Another event loop, which only learns of work from the descriptor.
    bool readableInHook = false;
    loop::setYieldHook([&](std::chrono::milliseconds) {
        readableInHook = descriptorReadable();
        if (readableInHook)
            loop::processPending();
    });
    bool answeredInsideTheWait = false;
    pair.onArrival = [&] {
        pair.socket->SendData(Variant(u"pong"));
        loop::yield(0ms);
        answeredInsideTheWait = bytesArrive(pair.peer, "pong");
    };
    pair.peer.send("ping");
    const bool arrived = waitFor([&] { return answeredInsideTheWait; });
    loop::setYieldHook(nullptr);
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(readableInHook);
}

// A foreign event loop: it only watches the descriptor and processes what is pending.
TEST(EventLoop, ForeignPollLoopDrivesEverythingThroughTheDescriptor) {
    auto server = std::make_shared<CSocket>();
    server->LocalHost()->setPort(0);
    ASSERT_TRUE(server->OpenServerConnection());
    const int port = boundPort(server->SocketID());
    std::shared_ptr<CSocket> accepted;
    std::string received;
    server->OnConnectionRequest = [&](int32_t requestID) {
        accepted = server->AcceptNextConnection(requestID);
        accepted->OnDataArrival = [&](int32_t) {
            Variant text;
            accepted->GetData(text);
            received += toUtf8(*text.get_if<std::u16string>());
            if (received == "ping")
                accepted->SendData(Variant(u"pong")); // flushed by a posted report
        };
    };

    auto client = std::make_shared<CSocket>();
    std::string answer;
    client->OnConnect = [&] { client->SendData(Variant(u"ping")); };
    client->OnDataArrival = [&](int32_t) {
        Variant text;
        client->GetData(text);
        answer += toUtf8(*text.get_if<std::u16string>());
    };
    client->RemoteHost()->fromString(u"127.0.0.1:" + decimal(port));
    ASSERT_TRUE(client->OpenClientTCPConnection(true));

    const int descriptor = loop::descriptor();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (answer != "pong" && std::chrono::steady_clock::now() < deadline) {
        pollfd watched{descriptor, POLLIN, 0};
        if (poll(&watched, 1, 100) == 1)
            loop::processPending();
    }
    EXPECT_EQ(received, "ping");
    EXPECT_EQ(answer, "pong");
}

} // namespace
} // namespace tarn::test
