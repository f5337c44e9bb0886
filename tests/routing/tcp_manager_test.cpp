// The TCP manager and its connection handlers over real loopback sockets, in one process.

#include "tcp_test_support.h"

#include "../support/raw_socket.h"

#include "net/socket.h"
#include "routing/tcp_manager_slave.h"
#include "tarn/error.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

using namespace test;

// Both failures that the slave test provokes, a send on a failed connection and an envelope
// without sender, are held to this same text, which follows the method's own heading line.
const std::u16string kWrongState =
    u"Wrong protocol or connection state for the requested transaction or request.";

// Works on a bare manager, without a receiver or dispatcher. The setters answer an accepted value
// with an empty text and raise the change event once for it, which the counter follows through the
// test.
TEST(TcpManager, AddressAndLocalDelivery) {
    auto manager = std::make_shared<CTcpManager>();
    EXPECT_EQ(manager->getAddress(), u"127.0.0.1:5230");
    int changes = 0;
    const auto subscription = manager->OnAddressChange([&changes] { ++changes; });
    EXPECT_TRUE(manager->setPort(4501).isEmpty());
    EXPECT_EQ(manager->getAddress(), u"127.0.0.1:4501");
    EXPECT_EQ(changes, 1);
    // The last part, 300, exceeds the 255 an IPv4 byte can hold. The setter must throw before it
    // stores or announces anything, so both the address and the counter are checked again
    // afterwards.
    EXPECT_THROW(manager->setLocalIpAddress(u"10.0.0.300"), Error);
    EXPECT_EQ(manager->getAddress(), u"127.0.0.1:4501");
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(manager->setLocalIpAddress(u"10.0.0.3").isEmpty());
    EXPECT_EQ(manager->getAddress(), u"10.0.0.3:4501");
    EXPECT_EQ(changes, 2);

    auto envelope = TarnUtilities::CreateStrEnvelope(std::make_shared<Named>(u"S"), u"R", u"m");
    // The empty address means local delivery, which needs a dispatcher. The send reports false,
    // yet the route has already been stamped with the manager's address by then, as the next check
    // shows.
    EXPECT_FALSE(manager->Send(envelope, u"")) << "no dispatcher yet";
    EXPECT_EQ(envelope->TraceRoute()->RemoteMsgManagerAddress(), u"10.0.0.3:4501");
    EXPECT_THROW(manager->Send(nullptr, u""), Error);

    // One more than the largest 16-bit port. The setter does not throw for it; the range is
    // enforced only when listening starts.
    manager->setPort(65536);
    EXPECT_EQ(envelope->TraceRoute()->RemoteMsgManagerAddress(), u"10.0.0.3:4501")
        << "a route keeps the address it was stamped with";
    // Written as try and catch because number and description are both compared. ADD_FAILURE only
    // records a failure and throws no Error, so it cannot be mistaken for the expected one.
    try {
        manager->StartListenForMessages();
        ADD_FAILURE() << "a port beyond 65535 was taken";
    } catch (const Error& error) {
        EXPECT_EQ(error.Number(), 6);
        EXPECT_EQ(error.Description(), u"Overflow");
    }
}

TEST(TcpManager, DeliversLocallyToItsOwnOrTheEmptyAddress) {
    Node node;
    for (const std::u16string& address : {std::u16string(), node.manager->getAddress()}) {
        EXPECT_TRUE(node.send(address, u"here"));
    }
    // There is no wait before this count: local delivery happens inside Send, without a turn of
    // the loop.
    ASSERT_EQ(node.arrived(), 2u);
    for (const auto& arrival : node.receiver->arrivals) {
        EXPECT_EQ(arrival.remoteAddress, node.manager->getAddress());
        EXPECT_EQ(arrival.manager, node.manager.get());
    }
    // An unknown receiver makes a local send fail at once. Local deliveries open no connection
    // either, so the number of known managers stays 0 after all three sends.
    EXPECT_FALSE(node.send(u"", u"nobody", u"Nobody"));
    EXPECT_EQ(node.manager->getKnownManagerNumber(), 0);
}

// After Destroy the manager has no address, and calls that need one throw instead of returning
// false. The repeated call checks that a second Destroy does no harm.
TEST(TcpManager, DestroyLeavesNoAddressAndRunsOnce) {
    Node node;
    ASSERT_TRUE(node.manager->StartListenForMessages());
    node.manager->Destroy();
    node.manager->Destroy();
    EXPECT_EQ(node.manager->Dispatcher(), nullptr);
    EXPECT_EQ(node.manager->getKnownManagerNumber(), 0);
    EXPECT_THROW(node.manager->getAddress(), Error);
    EXPECT_THROW(node.send(u"", u"m"), Error);
    EXPECT_THROW(node.manager->StartListenForMessages(), Error);
}

TEST(TcpManager, EnvelopesSentWhileConnectingArriveInOrder) {
    Node a;
    Node b;
    ASSERT_TRUE(a.manager->StartListenForMessages());
    const auto address = a.manager->getAddress();
    ASSERT_TRUE(b.send(address, u"first"));
    // The end of the connect is noticed only in a turn of the loop, and none runs before the
    // waitFor below. All the envelopes are therefore accepted while the connection is still
    // pending and have to be queued.
    EXPECT_EQ(b.manager->ConnectionStatus(address), TcpConnectionStatus::Pending);
    ASSERT_TRUE(b.send(address, u"second"));
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(b.send(address, decimal(i)));
    }
    // 102 is the two named messages plus the 100 numbered ones, which is also why number i is
    // looked up at index 2 + i.
    ASSERT_TRUE(waitFor([&] { return a.arrived() == 102; }));
    EXPECT_EQ(a.receiver->arrivals[0].message, u"first");
    EXPECT_EQ(a.receiver->arrivals[1].message, u"second");
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(a.receiver->arrivals[2 + i].message, decimal(i));
    }
}

TEST(TcpManager, TextsTravelOneBytePerCharacter) {
    Node a;
    Node b;
    ASSERT_TRUE(a.manager->StartListenForMessages());
    // The accented letter and the euro sign lie outside ASCII and must still come back unchanged.
    // The colons and the CR LF also occur in the framing around a message, so the reader has to go
    // by the announced length and not search for them.
    const std::u16string message = u"caff\u00e8 \u20ac 1:2:3\r\nnext line";
    ASSERT_TRUE(b.send(a.manager->getAddress(), message));
    ASSERT_TRUE(waitFor([&] { return a.arrived() == 1; }));
    EXPECT_EQ(a.receiver->arrivals[0].message, message);
}

TEST(TcpManager, RefusedConnectionMakesLaterSendsFail) {
    Node b;
    const RefusingPort refusing;
    const auto nobody = loopbackAddress(refusing.port());
    // True means only that the envelope was taken for a connection being opened. Its loss shows
    // later, in the connection's status, and the failed entry stays known, so later sends return
    // false without a new attempt.
    EXPECT_TRUE(b.send(nobody, u"lost"));
    ASSERT_TRUE(waitFor(
        [&] { return b.manager->ConnectionStatus(nobody) == TcpConnectionStatus::Failed; }));
    EXPECT_FALSE(b.send(nobody, u"refused"));
    EXPECT_FALSE(b.send(nobody, u"refused again"));
    EXPECT_EQ(b.manager->getKnownManagerNumber(), 1);
    EXPECT_EQ(b.manager->LastError(), u"") << "only a failed opening sets the manager's text";
}

TEST(TcpManagerSlave, TextsOfARefusedConnection) {
    auto manager = std::make_shared<CTcpManager>();
    // Port 0 lets the outgoing connection leave from a port of the kernel's choice instead of the
    // default 5230, which something else on the machine might hold.
    manager->setPort(0);
    const RefusingPort refusing;
    auto slave = std::make_shared<CTcpManagerSlave>();
    ASSERT_TRUE(slave->StartConnecting(loopbackAddress(refusing.port()), manager));
    const auto envelope =
        TarnUtilities::CreateStrEnvelope(std::make_shared<Named>(u"S"), u"R", u"m");
    EXPECT_TRUE(slave->SendTCPMessage(*envelope));
    // 10061 is the Winsock number for a refused connection; the text keeps that numbering whatever
    // the platform's own errno is.
    const std::u16string refused = u"Socket.OnError 10061\r\nConnection refused.";
    ASSERT_TRUE(waitFor([&] { return slave->LastError() == refused; }));
    // The failed send replaces the text of the refusal, so LastError tells about the latest
    // failure and the refusal has to be read before this call.
    EXPECT_FALSE(slave->SendTCPMessage(*envelope));
    EXPECT_EQ(slave->LastError(), u"Errore in SendTCPMessage:\r\n" + kWrongState);

    EXPECT_FALSE(slave->SendTCPMessage(CEnvelope())) << "an envelope without sender";
    EXPECT_EQ(slave->LastError(), u"Errore in SendTCPMessage:\r\n" + kWrongState);
}

TEST(TcpManager, AddressThatCannotBeOpenedFailsAtOnce) {
    Node b;
    // The address lacks a port, so it is rejected while being parsed, before a socket exists. The
    // slave reports this text as it stands, and the manager puts its own heading before it.
    const std::u16string reason =
        u"Errore non previsto in StartConnecting\r\n10.0.0.1 non allowed for CEnvelope string "
        u"description!";
    auto slave = std::make_shared<CTcpManagerSlave>();
    EXPECT_FALSE(slave->StartConnecting(u"10.0.0.1", b.manager));
    EXPECT_EQ(slave->LastError(), reason);
    EXPECT_EQ(slave->ConnectionSocket(), nullptr);

    EXPECT_FALSE(b.send(u"10.0.0.1", u"m"));
    EXPECT_EQ(b.manager->LastError(), u"Error in Send:\r\n" + reason);
    // Unlike a refused connection, which stays known as failed, an address that could not be
    // opened leaves no entry behind.
    EXPECT_EQ(b.manager->getKnownManagerNumber(), 0);
    EXPECT_EQ(b.manager->ConnectionStatus(u"10.0.0.1"), TcpConnectionStatus::None);
}

TEST(TcpManager, StopListeningKeepsAcceptedConnections) {
    Node a;
    Node b;
    ASSERT_TRUE(a.manager->StartListenForMessages());
    ASSERT_TRUE(b.manager->StartListenForMessages()); // so that a knows it by its address
    a.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& Env) { Env->Replay(u"back"); };
    ASSERT_TRUE(b.send(a.manager->getAddress(), u"one"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 1; }));

    // Ends only the accepting of new connections. The exchange of "two" and its reply, and the
    // send started by a, must work after it.
    a.manager->StopListenForMessages();
    ASSERT_TRUE(b.send(a.manager->getAddress(), u"two"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 2; }));
    EXPECT_EQ(a.receiver->arrivals[1].message, u"two");
    EXPECT_TRUE(a.send(b.manager->getAddress(), u"from a"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 3; }));
    EXPECT_EQ(b.receiver->arrivals[2].message, u"from a");

    // A manager without an earlier connection has to open one. Its send still returns true because
    // the connect has only begun, and the refusal appears as a failed status.
    Node c;
    EXPECT_TRUE(c.send(a.manager->getAddress(), u"too late"));
    ASSERT_TRUE(waitFor([&] {
        return c.manager->ConnectionStatus(a.manager->getAddress()) == TcpConnectionStatus::Failed;
    }));
}

TEST(TcpManager, ListeningOnPortZeroTakesThePortTheKernelChose) {
    Node server;
    int changes = 0;
    const auto subscription = server.manager->OnAddressChange([&changes] { ++changes; });
    ASSERT_TRUE(server.manager->StartListenForMessages());
    const int port = server.manager->getPort();
    EXPECT_NE(port, 0);
    EXPECT_EQ(server.manager->getAddress(), loopbackAddress(port));
    // Replacing port 0 by the kernel's port changes the address, so subscribers are told once,
    // although nobody called a setter.
    EXPECT_EQ(changes, 1);

    // A manager on port 0 that does not listen sends from a port of the kernel's choice, and
    // the answer comes back over that connection.
    server.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& Env) {
        Env->Replay(u"back");
    };
    Node client;
    ASSERT_TRUE(client.send(server.manager->getAddress(), u"there"));
    ASSERT_TRUE(waitFor([&] { return client.arrived() == 1; }));
    EXPECT_EQ(client.receiver->arrivals[0].remoteAddress, server.manager->getAddress());
    // The server knows the client by the port the connection really came from, while the client's
    // own address keeps port 0 because it never listened. Replies work since they use the address
    // seen here.
    const std::u16string seenAs = server.receiver->arrivals[0].remoteAddress;
    EXPECT_NE(seenAs, loopbackAddress(0));
    EXPECT_EQ(server.manager->ConnectionStatus(seenAs), TcpConnectionStatus::Established);
    EXPECT_EQ(client.manager->getAddress(), loopbackAddress(0));
}

// A peer that does not read holds bytes back, and the manager says how many until the peer
// has taken them all.
TEST(TcpManager, UnsentBytesAreThoseThePeerHasNotTakenYet) {
    Node a;
    RawSocket listener = RawSocket::listener();
    const auto address = loopbackAddress(listener.port());
    // Far more than the kernel's buffers of both ends hold.
    const std::u16string message(std::size_t{32} << 20, u'm');
    // An address without a connection counts as having nothing unsent; asking is not an error.
    EXPECT_EQ(a.manager->UnsentBytes(address), 0u);
    ASSERT_TRUE(a.send(address, message));
    RawSocket peer = listener.accept();
    ASSERT_TRUE(waitFor(
        [&] { return a.manager->ConnectionStatus(address) == TcpConnectionStatus::Established; }));
    // Lets the manager hand the kernel as much as it takes, so that what is still counted
    // afterwards is held back by the peer and not merely waiting for a turn.
    runReadyTurns();
    EXPECT_GT(a.manager->UnsentBytes(address), 0u);

    // The header gives the lengths of sender, receiver and message, then both names follow. Here
    // it is "1:1:33554432:RR", 15 bytes; with the message and the closing CR LF the total is
    // 33554449 bytes.
    const std::string wire = "1:1:" + std::to_string(message.size()) + ":RR";
    const std::size_t total = wire.size() + message.size() + 2;
    EXPECT_EQ(peer.receive(total).size(), total);
    EXPECT_TRUE(waitFor([&] { return a.manager->UnsentBytes(address) == 0; }));
}

// Outside the turns of the loop the first send is written at once, so a call's request does not
// wait for the next turn; those after it until that turn are written together with it.
TEST(TcpManager, ASendOutsideTheLoopIsWrittenAtOnceAndTheOnesAfterItInTheNextTurn) {
    Node a;
    RawSocket listener = RawSocket::listener();
    const auto address = loopbackAddress(listener.port());
    ASSERT_TRUE(a.send(address, u"hello"));
    RawSocket peer = listener.accept();
    ASSERT_TRUE(waitFor(
        [&] { return a.manager->ConnectionStatus(address) == TcpConnectionStatus::Established; }));
    const std::string hello = "1:1:5:RRhello\r\n";
    ASSERT_EQ(peer.receive(hello.size()), hello);
    // The greeting and these turns end the connecting phase and its stretch of sends, so that
    // "first" below really is the first send since a turn.
    runReadyTurns();

    ASSERT_TRUE(a.send(address, u"first"));
    const std::string first = "1:1:5:RRfirst\r\n";
    // Waits without running the loop.
    pollfd readable{peer.fd(), POLLIN, 0};
    // poll waits in the kernel and dispatches nothing of the loop, so bytes can become readable
    // here only if Send wrote them itself.
    ASSERT_EQ(::poll(&readable, 1, static_cast<int>(kPatience.count())), 1);
    EXPECT_EQ(peer.queued(), first.size()) << "written before the loop ran";
    ASSERT_TRUE(a.send(address, u"second"));
    ASSERT_TRUE(a.send(address, u"third"));
    // The count stays at the 15 bytes of "first". Counting does not consume them, which is why the
    // last receive expects that envelope again before the other two.
    EXPECT_EQ(peer.queued(), first.size()) << "the later sends wait for the next turn";
    loop::processPending();
    const std::string rest = "1:1:6:RRsecond\r\n1:1:5:RRthird\r\n";
    EXPECT_EQ(peer.receive(first.size() + rest.size()), first + rest);
}

// A thread that sent several envelopes between two turns pipelines them: the first of its next
// stretch waits for the turn too, so that it goes out with those after it; once a stretch holds
// a single send again, the next is written at once.
TEST(TcpManager, AfterSeveralSendsBetweenTurnsTheNextOnesAreCombined) {
    Node a;
    RawSocket listener = RawSocket::listener();
    const auto address = loopbackAddress(listener.port());
    ASSERT_TRUE(a.send(address, u"a1"));
    // Two sends before any turn make this a stretch of several, which is what holds b1 back
    // further down.
    ASSERT_TRUE(a.send(address, u"a2"));
    RawSocket peer = listener.accept();
    ASSERT_TRUE(waitFor(
        [&] { return a.manager->ConnectionStatus(address) == TcpConnectionStatus::Established; }));
    runReadyTurns();
    const std::string pair = "1:1:2:RRa1\r\n1:1:2:RRa2\r\n";
    ASSERT_EQ(peer.receive(pair.size()), pair);

    ASSERT_TRUE(a.send(address, u"b1"));
    EXPECT_EQ(peer.queued(), 0u) << "the stretch before sent twice";
    ASSERT_TRUE(a.send(address, u"b2"));
    loop::processPending();
    const std::string both = "1:1:2:RRb1\r\n1:1:2:RRb2\r\n";
    ASSERT_EQ(peer.receive(both.size()), both) << "written together by the turn";

    // The stretch before held b1 and b2, so this send waits for the turn as well. Being alone in
    // its own stretch, it lets d go out at once.
    ASSERT_TRUE(a.send(address, u"c"));
    loop::processPending();
    const std::string single = "1:1:1:RRc\r\n";
    ASSERT_EQ(peer.receive(single.size()), single);
    ASSERT_TRUE(a.send(address, u"d"));
    pollfd readable{peer.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, static_cast<int>(kPatience.count())), 1);
    EXPECT_EQ(peer.receive(single.size()), "1:1:1:RRd\r\n") << "written before the loop ran";
}

TEST(TcpManager, StartListeningAgainListensAfresh) {
    Node a;
    ASSERT_TRUE(a.manager->StartListenForMessages());
    const int port = a.manager->getPort();
    // Called without stopping first. The port is no longer 0 by now, so the second listening asks
    // for the very number the first one got, and the old listener must not stand in its way.
    ASSERT_TRUE(a.manager->StartListenForMessages());
    EXPECT_EQ(a.manager->getPort(), port) << "listening afresh keeps the port the kernel chose";
    Node b;
    ASSERT_TRUE(b.send(a.manager->getAddress(), u"heard"));
    ASSERT_TRUE(waitFor([&] { return a.arrived() == 1; }));
}

// What a peer may write, cut into small writes with the loop running between them: only the
// whole envelopes arrive, in order, and the connection goes on reading after bad text.
TEST(TcpManager, ReadsEnvelopesByTheirLengthsFromAnyPeer) {
    Node a;
    // The limit lies between the 900 characters that must get through and the 5000 that follow an
    // announced length of 2 GiB, which must be discarded without ending the connection.
    a.manager->setUnreadTextLimit(1000);
    ASSERT_TRUE(a.manager->StartListenForMessages());
    // The six characters are a, CR LF, b, CR LF. The last CR LF thus belongs to the message, and
    // the line of letters follows the envelope with no separator between them.
    const std::string stream = "1:1:6:SRa\r\nb\r\n"             // CR LF inside a message
                               "hello, this is no envelope\r\n" // a line of letters
                               "1:1:2:SRok"                     // no line end after it
                               "\r\n\r\n\n\r"                   // stray line ends
                               "99999999999999999999:1:1:x\r\n" // a 20-digit length
                               "0:0:2147483648:" +              // 2 GiB announced
                               std::string(5000, 'z') +
                               "\r\n1:1:" + std::to_string(900) + ":SR" +
                               std::string(900, 'm') + // fits the limit
                               "\r\n1:1:4:SRlast\r\n"
                               "1:1:3:SRend\r\n"; // after it nothing else can arrive
    // Single bytes cut every header and text, seven bytes cut at shifting places, and the last
    // size offers the whole stream in one write. The result must not depend on the cuts.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(testing::Message() << "writes of " << piece << " bytes");
        // The node serves all three rounds. Without clearing, the "end" of the round before would
        // satisfy the wait below at once.
        a.receiver->arrivals.clear();
        RawPeer peer;
        ASSERT_TRUE(peer.connect(a.manager->getPort()));
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(peer.write(std::string_view(stream).substr(at, piece)));
            loop::runOnce(0ms);
        }
        ASSERT_TRUE(waitFor([&] { return a.lastMessage() == u"end"; }));
        // The five are the two-line text, "ok", the 900 characters, "last" and "end". As "end"
        // closes the stream, the count is final once it has arrived.
        ASSERT_EQ(a.arrived(), 5u);
        EXPECT_EQ(a.receiver->arrivals[0].message, u"a\r\nb\r\n");
        EXPECT_EQ(a.receiver->arrivals[1].message, u"ok");
        EXPECT_EQ(a.receiver->arrivals[2].message, std::u16string(900, u'm'));
        EXPECT_EQ(a.receiver->arrivals[3].message, u"last");
    }
}

TEST(TcpManager, AReceiverErrorDoesNotHoldBackTheEnvelopesAfterIt) {
    Node a;
    Node b;
    ASSERT_TRUE(a.manager->StartListenForMessages());
    a.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& Env) {
        if (Env->Message() == u"bad") {
            throw Error(1, u"test", u"receiver failed");
        }
    };
    // Sent while connecting, the three go out in one write and arrive in one read.
    for (const auto* message : {u"bad", u"good", u"better"}) {
        ASSERT_TRUE(b.send(a.manager->getAddress(), message));
    }
    // The count includes "bad", since the receiver records an arrival before its callback throws.
    // The error must neither leave the loop, where it would break this wait, nor drop the rest of
    // the text already read.
    ASSERT_TRUE(waitFor([&] { return a.arrived() == 3; }));
    EXPECT_EQ(a.receiver->arrivals[2].message, u"better");
}

// A receiver that gives control back to the loop inside a delivery: what arrives meanwhile is
// delivered inside it, and the envelope being delivered is not read a second time.
TEST(TcpManager, AReceiverThatWaitsInsideADeliveryGetsWhatArrivesOnce) {
    Node a;
    Node b;
    ASSERT_TRUE(a.manager->StartListenForMessages());
    const auto address = a.manager->getAddress();
    bool waited = false;
    a.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>& Env) {
        if (Env->Message() == u"first") {
            Env->Replay(u"go on");
            // Runs the loop inside the delivery of "first". The reply makes b send "second", which
            // has to be delivered here, one level deeper, or this wait runs out and the flag stays
            // false.
            waited = waitFor([&] { return a.arrived() == 2; });
        }
    };
    b.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>&) { b.send(address, u"second"); };
    ASSERT_TRUE(b.send(address, u"first"));
    // The flag is set only when the inner wait has succeeded, so passing here means that the
    // nested delivery took place before the outer one returned.
    ASSERT_TRUE(waitFor([&] { return waited; }));
    // A second reading of either would arrive before this one, which comes on the same
    // connection.
    ASSERT_TRUE(b.send(address, u"third"));
    ASSERT_TRUE(waitFor([&] { return a.lastMessage() == u"third"; }));
    ASSERT_EQ(a.arrived(), 3u);
    EXPECT_EQ(a.receiver->arrivals[0].message, u"first");
    EXPECT_EQ(a.receiver->arrivals[1].message, u"second");
}

TEST(TcpManager, ReceiverMayDestroyTheManagerInsideADelivery) {
    Node a;
    Node b;
    ASSERT_TRUE(a.manager->StartListenForMessages());
    const auto address = a.manager->getAddress();
    // The manager is destroyed and the test's reference dropped while its connection is still
    // delivering. The code that called the receiver must therefore keep what it needs alive and
    // stop reading afterwards.
    a.receiver->onArrival = [&a](const std::shared_ptr<CEnvelope>&) {
        a.manager->Destroy();
        a.manager.reset(); // the application lets its manager go as well
    };
    // Sent while connecting, the three can arrive in one read, so the last two may already be in
    // memory when the manager is destroyed and must be dropped there.
    for (const auto* message : {u"first", u"dropped", u"dropped too"}) {
        ASSERT_TRUE(b.send(address, message));
    }
    ASSERT_TRUE(waitFor([&] { return a.arrived() > 0; }));
    ASSERT_TRUE(waitFor(
        [&] { return b.manager->ConnectionStatus(address) == TcpConnectionStatus::Failed; }));
    // Counted only after b has seen the connection end, so that a wrongly delivered second
    // envelope would have had time to show. The receiver outlives the manager and can still be
    // asked.
    EXPECT_EQ(a.arrived(), 1u);
}

} // namespace
} // namespace tarn
