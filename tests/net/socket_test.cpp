/*
 * Exercises CSocket over real loopback connections and datagrams. A Recorder or a small callback
 * collects what the socket reports, and plain RawSockets play the far end where the test must
 * decide when the peer reads, closes or resets. A typical test starts an operation, waits with
 * waitFor until the recorded state shows the outcome, and then compares the exact sequence of
 * events. Callbacks have to be set before the step that triggers them, because the expected lists
 * count from the first event.
 */
#include "net_test_support.h"

#include "net/socket_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace tarn::test {
namespace {

// A client CSocket connected to a plain socket that the loop does not drive.
struct ClientToRaw {
    RawSocket listener = RawSocket::listener();
    std::shared_ptr<CSocket> client = std::make_shared<CSocket>();
    // The callbacks hold this member's address, so a ClientToRaw has to stay where it was built; a
    // copy or move would leave the client reporting into the old object.
    Recorder record;
    RawSocket peer;

    ClientToRaw() {
        // Attached before the connection opens, so that "connect" is events[0]. The partial send
        // test relies on that when it reads events[1] as the first progress.
        record.attach(*client);
        client->RemoteHost()->fromString(u"127.0.0.1:" + decimal(listener.port()));
        EXPECT_TRUE(client->OpenClientTCPConnection(true));
        // The kernel can finish a loopback handshake before the client has reported it, so having
        // the peer is not enough: the wait that follows lets tests begin with "connect" already
        // recorded.
        peer = listener.accept();
        EXPECT_TRUE(waitFor([&] { return record.has("connect"); }));
    }
};

// Repeats the alphabet, so 28 bytes are a to z followed by a and b. A lost or displaced stretch
// changes the text unless the shift is a multiple of 26.
std::string bytesOf(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// A byte array goes out unchanged, whereas text is first converted to one byte per character.
Variant byteArray(const std::string& bytes) {
    return Variant::bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

TEST(CSocket, ConnectionRefusedIsAnErrorEvent) {
    auto client = std::make_shared<CSocket>();
    Recorder record;
    record.attach(*client);
    const RefusingPort refusing;
    client->RemoteHost()->fromString(u"127.0.0.1:" + decimal(refusing.port()));
    EXPECT_TRUE(client->OpenClientTCPConnection(true));
    // Opening returns true because only the attempt has begun. The refusal comes later as an
    // event, which is why the state is still connecting here and turns into an error after the
    // wait.
    EXPECT_EQ(client->State(), StateConnecting);

    ASSERT_TRUE(waitFor([&] { return !record.events.empty(); }));
    // 10061 is the Winsock number for a refused connection, not the errno value of the platform
    // the test runs on.
    EXPECT_EQ(record.events, std::vector<std::string>{"error 10061"});
    EXPECT_EQ(record.errorDescription, u"Connection refused.");
    EXPECT_EQ(client->State(), StateError);
    EXPECT_EQ(client->SocketID(), -1);
    EXPECT_EQ(client->LastError(), u""); // errors of events are only announced
}

TEST(CSocket, BindOnAPortHeldWithoutReuse) {
    const RawSocket holder = RawSocket::listener();
    auto socket = std::make_shared<CSocket>();
    // Bind reports a failure three ways: the false result, the text in LastError and the Winsock
    // number 10048 in LastErrorCode.
    EXPECT_FALSE(socket->Bind(loopbackHost(holder.port()), true));
    EXPECT_EQ(socket->LastError(),
              u"Error in Bind\r\nWSAEADDRINUSE: The specified address is already in use");
    EXPECT_EQ(socket->LastErrorCode(), 10048);
    EXPECT_FALSE(socket->IsBound());

    // With CatchErrors off the same failure is also thrown.
    socket->setCatchErrors(false);
    try {
        // No address is passed, yet the port is again reported as taken: the socket still has the
        // address that the first Bind was given.
        socket->Bind(nullptr, true);
        // Reached only if Bind returns normally; without it a missing exception would let the test
        // pass.
        ADD_FAILURE() << "no error thrown";
    } catch (const Error& error) {
        EXPECT_EQ(error.Number(), 10048);
        EXPECT_EQ(error.Description(), socket->LastError());
    }
}

TEST(CSocket, UnusableAddressesAreRefusedBeforeTheSystemSeesThem) {
    auto socket = std::make_shared<CSocket>();
    EXPECT_FALSE(socket->Bind(host(u"255.255.255.255:0"), true));
    EXPECT_EQ(socket->LastErrorCode(), -1);
    EXPECT_TRUE(socket->LastError().starts_with(u"Error in Bind::inet_addr\r\nINNADDR_NONE: "));
    EXPECT_FALSE(socket->Connect(host(u"255.255.255.255:80")));
    EXPECT_TRUE(socket->LastError().starts_with(
        u"Error in Connect::inet_addr=INADDR_NONE\r\nINNADDR_NONE"));
}

TEST(CSocket, StreamWithoutHandleRefusesToSend) {
    auto socket = std::make_shared<CSocket>();
    // The socket's own check of its state turns this down, so LastError has a text while
    // LastErrorCode stays 0.
    EXPECT_FALSE(socket->SendData(Variant(u"x")));
    EXPECT_EQ(socket->LastError(),
              u"Wrong protocol or connection state for the requested transaction or request.");
    EXPECT_EQ(socket->LastErrorCode(), 0);
}

TEST(CSocket, AcceptOfNoHandleAndProtocolWithHandle) {
    auto socket = std::make_shared<CSocket>();
    // Accepting the handle -1 counts as success but changes nothing: the socket stays closed and
    // without a handle.
    EXPECT_TRUE(socket->Accept(-1));
    EXPECT_EQ(socket->State(), StateClosed);
    EXPECT_EQ(socket->SocketID(), -1);

    ASSERT_TRUE(socket->Create(2, 1));
    // The protocol is fixed while a handle exists, and the call is ignored without an error. After
    // CloseSocket has released the handle, the same call takes effect.
    socket->setProtocol(ProtocolUdp);
    EXPECT_EQ(socket->Protocol(), ProtocolTcp);
    socket->CloseSocket();
    EXPECT_FALSE(socket->IsCreated());
    socket->setProtocol(ProtocolUdp);
    EXPECT_EQ(socket->Protocol(), ProtocolUdp);
}

TEST(CSocket, SendsWhileConnectingInOrderAndAsOneWrite) {
    Listener server;
    auto client = std::make_shared<CSocket>();
    Recorder record;
    record.attach(*client);
    client->RemoteHost()->fromString(u"127.0.0.1:" + decimal(server.port));
    ASSERT_TRUE(client->OpenClientTCPConnection(true));
    ASSERT_EQ(client->State(), StateConnecting);
    // Nothing can be written before the connection stands, so both values wait in the socket. They
    // then leave in one write of 6 + 6 bytes, hence the single "progress 12 0".
    EXPECT_TRUE(client->SendData(Variant(u"first|")));
    EXPECT_TRUE(client->SendData(byteArray("second")));

    ASSERT_TRUE(waitFor([&] { return server.accepted.size() == 1; }));
    Recorder far;
    far.attach(*server.accepted[0]);
    ASSERT_TRUE(waitFor([&] { return far.data.size() == 12 && record.has("complete"); }));
    EXPECT_EQ(far.data, "first|second");
    EXPECT_EQ(record.events, (std::vector<std::string>{"connect", "progress 12 0", "complete"}));
    EXPECT_EQ(server.accepted[0]->State(), StateConnected);
    // The client never chose a local port, so this also shows that its LocalHost was filled in
    // with the port the kernel gave it.
    EXPECT_EQ(server.accepted[0]->RemoteHost()->toString(), client->LocalHost()->toString());
}

TEST(CSocket, SendsOfOneLoopTurnGoOutTogetherAndInOrder) {
    ClientToRaw pair;
    std::string expected;
    // The loop does not turn between these sends, so the pieces pile up and go out in one write:
    // 10 of 2 bytes, 90 of 3 and 900 of 4 make 3890, reported as "progress 3890 0".
    for (int i = 0; i < 1000; ++i) {
        const std::string piece = std::to_string(i) + ",";
        expected += piece;
        ASSERT_TRUE(pair.client->SendData(byteArray(piece)));
    }
    EXPECT_EQ(pair.peer.receive(expected.size()), expected);
    ASSERT_TRUE(waitFor([&] { return pair.record.has("complete"); }));
    EXPECT_EQ(pair.record.events,
              (std::vector<std::string>{
                  "connect", "progress " + std::to_string(expected.size()) + " 0", "complete"}));
}

TEST(CSocket, PartialSendReportsProgressThenTheRestThenCompletion) {
    ClientToRaw pair;
    const int small = 4096;
    // A small kernel buffer makes sure that one write cannot take the whole payload of 1048576
    // bytes.
    setsockopt(pair.client->SocketID(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string payload = bytesOf(1 << 20);

    // Beyond the flush threshold the first write happens at once and meets a full buffer.
    ASSERT_TRUE(pair.client->SendData(byteArray(payload)));
    // "connect" and one progress event: the second was recorded inside SendData, as no wait lies
    // between.
    ASSERT_EQ(pair.record.events.size(), 2u);
    const std::string first = pair.record.events[1];
    EXPECT_TRUE(first.starts_with("progress ")) << first;
    // A remainder of 0 would mean that everything left in one write, and the continuation would go
    // untested.
    EXPECT_FALSE(first.ends_with(" 0")) << first;

    const std::string received = pair.peer.receive(payload.size());
    EXPECT_EQ(received.size(), payload.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte each.
    EXPECT_TRUE(received == payload);
    ASSERT_TRUE(waitFor([&] { return pair.record.has("complete"); }));

    long sent = 0;
    long remaining = static_cast<long>(payload.size());
    const auto& events = pair.record.events;
    // Skips "connect" at the front and "complete" at the end. Each remainder must equal the total
    // less all parts so far: after a first part of 100000 it has to be 948576.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        long part = 0;
        long rest = 0;
        ASSERT_EQ(std::sscanf(events[i].c_str(), "progress %ld %ld", &part, &rest), 2) << events[i];
        sent += part;
        remaining -= part;
        EXPECT_EQ(rest, remaining);
    }
    // More than three events means at least two progress reports between "connect" and "complete".
    EXPECT_GT(events.size(), 3u);
    EXPECT_EQ(sent, static_cast<long>(payload.size()));
    EXPECT_EQ(events.back(), "complete");
}

TEST(CSocket, PeerClosingAfterSendingDeliversEverythingBeforeClose) {
    Listener server;
    RawSocket peer = RawSocket::connectedTo(server.port);
    ASSERT_TRUE(waitFor([&] { return server.accepted.size() == 1; }));
    const auto accepted = server.accepted[0];
    Recorder record;
    record.attach(*accepted);

    const std::string payload = bytesOf(300000);
    peer.send(payload);
    // Assigning an empty RawSocket closes the peer, possibly while the accepted socket still has
    // data to read. TCP delivers the end of the stream after the bytes sent before it.
    peer = RawSocket();
    // Waits for "close" alone, so the comparison of the data holds only if every byte was
    // announced before it.
    ASSERT_TRUE(waitFor([&] { return record.has("close"); }));
    EXPECT_EQ(record.data, payload);
    EXPECT_EQ(record.events.back(), "close");
    EXPECT_EQ(std::count(record.events.begin(), record.events.end(), "close"), 1);
    EXPECT_EQ(accepted->State(), StateClosed);
    EXPECT_EQ(accepted->SocketID(), -1);
}

TEST(CSocket, CloseOfAConnectedSocketWaitsForThePeer) {
    ClientToRaw pair;
    // Closing a connected socket ends only the sending direction. The peer sees the end of the
    // stream, while the client can still receive and stays in StateClosing.
    pair.client->CloseSocket();
    EXPECT_EQ(pair.client->State(), StateClosing);
    EXPECT_TRUE(pair.peer.waitForEnd());
    // The peer still sends: what it sends arrives, and no close is reported before it.
    pair.peer.send("still here");
    ASSERT_TRUE(waitFor([&] { return pair.record.has("data"); }));
    EXPECT_FALSE(pair.record.has("close"));

    // Now the other direction ends too, which completes the close: it is reported and the handle
    // is released.
    pair.peer = RawSocket();
    ASSERT_TRUE(waitFor([&] { return pair.record.has("close"); }));
    EXPECT_EQ(pair.client->State(), StateClosed);
    EXPECT_EQ(pair.client->SocketID(), -1);
}

TEST(CSocket, CloseRightAfterSendingStillDeliversTheBytes) {
    ClientToRaw pair;
    ASSERT_TRUE(pair.client->SendData(Variant(u"last words")));
    // The text is still queued, since no loop turn lies between the send and the close, so it has
    // to go out ahead of the end of the stream.
    pair.client->CloseSocket();
    EXPECT_EQ(pair.client->State(), StateClosing);
    // Asks for more than the 10 bytes expected, so surplus or repeated bytes would show as well.
    EXPECT_EQ(pair.peer.receive(100), "last words");
    EXPECT_TRUE(pair.peer.waitForEnd());
}

TEST(CSocket, BytesSentJustBeforeTheHandleIsReleasedStillGoOut) {
    ClientToRaw dropped;
    ASSERT_TRUE(dropped.client->SendData(Variant(u"goodbye")));
    // Drops the test's reference while "goodbye" is still queued; destroying the socket must not
    // discard it.
    dropped.client.reset();
    EXPECT_EQ(dropped.peer.receive(100), "goodbye");

    // A second CloseSocket, while the first still waits for the peer, releases the handle.
    ClientToRaw closedTwice;
    ASSERT_TRUE(closedTwice.client->SendData(Variant(u"see you")));
    closedTwice.client->CloseSocket();
    closedTwice.client->CloseSocket();
    EXPECT_EQ(closedTwice.client->State(), StateClosed);
    EXPECT_EQ(closedTwice.peer.receive(100), "see you");
    EXPECT_TRUE(closedTwice.peer.waitForEnd());
}

TEST(CSocket, PeerResetInTheMiddleOfAConnectionEndsItCleanly) {
    Listener server;
    RawSocket peer = RawSocket::connectedTo(server.port);
    ASSERT_TRUE(waitFor([&] { return server.accepted.size() == 1; }));
    const auto accepted = server.accepted[0];
    Recorder record;
    record.attach(*accepted);
    ASSERT_TRUE(accepted->SendData(Variant(u"unread by the peer")));
    // Once the send is complete the socket has nothing left to write, so the reset below meets an
    // idle connection.
    ASSERT_TRUE(waitFor([&] { return record.has("complete"); }));

    // Lingering switched on with a time of 0 seconds makes close send a reset instead of an
    // orderly end.
    const linger abort{1, 0};
    setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    peer.send("partial");
    peer = RawSocket();
    // Waits for the handle to go rather than for an event, because a reset may surface as an error
    // or as an end of the connection. The next line accepts either state for the same reason.
    ASSERT_TRUE(waitFor([&] { return accepted->SocketID() == -1; }));
    EXPECT_TRUE(accepted->State() == StateError || accepted->State() == StateClosed);
}

// Values travel without a tag or length, lowest byte first: int32 0x01020304 goes as 04 03 02 01,
// and currency 10000 as the 64-bit integer 0x2710. Booleans take two bytes, FF FF or 00 00. Text
// takes one byte per character: the euro sign becomes 0x80, and a character outside that code page
// becomes a question mark.
TEST(CSocket, DataKindsTravelAsTheirBytes) {
    const struct {
        const char* name;
        Variant value;
        std::string bytes;
    } cases[] = {
        {"int16", Variant::int16(-2), std::string("\xFE\xFF", 2)},
        {"int32", Variant::int32(0x01020304), std::string("\x04\x03\x02\x01", 4)},
        {"single", Variant::single(1.0f), std::string("\x00\x00\x80\x3F", 4)},
        {"double", Variant::real(2.0), std::string("\0\0\0\0\0\0\0\x40", 8)},
        {"currency", Variant::currency(10000), std::string("\x10\x27\0\0\0\0\0\0", 8)},
        {"date", Variant::date(0.5), std::string("\0\0\0\0\0\0\xE0\x3F", 8)},
        {"text", Variant(u"Caff\u00E8\u20AC\u4E2D"), std::string("Caff\xE8\x80?")},
        {"true", Variant::boolean(true), std::string("\xFF\xFF")},
        {"false", Variant::boolean(false), std::string("\0\0", 2)},
        {"byte", Variant::byte(0xAB), std::string("\xAB")},
        {"bytes", byteArray(std::string("\0\x01\x02", 3)), std::string("\0\x01\x02", 3)},
        {"no bytes", Variant(), std::string()},
    };
    Listener server;
    auto client = std::make_shared<CSocket>();
    client->RemoteHost()->fromString(u"127.0.0.1:" + decimal(server.port));
    ASSERT_TRUE(client->OpenClientTCPConnection(true));
    ASSERT_TRUE(waitFor([&] { return server.accepted.size() == 1; }));
    const auto receiver = server.accepted[0];

    std::string all;
    // The sends run together into one stream, so on the way back only the length in each row
    // restores the boundaries.
    for (const auto& row : cases) {
        ASSERT_TRUE(client->SendData(row.value)) << row.name;
        all += row.bytes;
    }
    // The rows add up to 49 bytes. The receiver has no OnDataArrival callback, so they stay in its
    // buffer until the loop below takes them.
    ASSERT_TRUE(waitFor([&] { return receiver->unreadData().size() == all.size(); }));
    const auto unread = receiver->unreadData();
    EXPECT_EQ(std::string(unread.begin(), unread.end()), all);

    for (const auto& row : cases) {
        if (row.bytes.empty())
            continue;
        Variant value;
        ASSERT_TRUE(
            receiver->GetData(value, row.value.kind(), static_cast<int32_t>(row.bytes.size())))
            << row.name;
        // Text does not survive the round trip whole: the last character was replaced when it was
        // sent, so the result is compared with the replaced text.
        if (row.value.kind() == VarType::String)
            EXPECT_EQ(*value.get_if<std::u16string>(), u"Caff\u00E8\u20AC?");
        else
            EXPECT_EQ(value, row.value) << row.name;
    }
    EXPECT_FALSE(receiver->IsDataAvailable());
}

TEST(CSocket, GetDataAndPeekData) {
    Listener server;
    RawSocket peer = RawSocket::connectedTo(server.port);
    ASSERT_TRUE(waitFor([&] { return server.accepted.size() == 1; }));
    const auto socket = server.accepted[0];
    peer.send("0123456789");
    ASSERT_TRUE(waitFor([&] { return socket->unreadData().size() == 10; }));
    EXPECT_EQ(socket->BytesReceived(), 10);

    Variant value;
    // Peeking copies from the front of the buffer and takes nothing, so the count stays at 10.
    // Without a kind and a length it returns everything as text.
    socket->PeekData(value, VarType::String, 3);
    EXPECT_EQ(value, Variant(u"012"));
    EXPECT_EQ(socket->BytesReceived(), 10);
    socket->PeekData(value);
    EXPECT_EQ(value, Variant(u"0123456789"));

    EXPECT_TRUE(socket->GetData(value, VarType::String, 3));
    EXPECT_EQ(value, Variant(u"012"));
    EXPECT_EQ(socket->BytesReceived(), 7);

    // An unknown kind leaves the value alone but takes the bytes all the same.
    EXPECT_TRUE(socket->GetData(value, static_cast<VarType>(9999), 1));
    EXPECT_EQ(value, Variant(u"012"));
    socket->dropData(2);
    EXPECT_EQ(socket->BytesReceived(), 4);
    const auto unread = socket->unreadData();
    EXPECT_EQ(std::string(unread.begin(), unread.end()), "6789");

    // A length beyond the buffer is no error: 20 are asked for and the 4 available are returned.
    // Only an empty buffer makes GetData return false, and then the value is left alone.
    EXPECT_TRUE(socket->GetData(value, VarType::String, 20));
    EXPECT_EQ(value, Variant(u"6789"));
    EXPECT_FALSE(socket->IsDataAvailable());
    EXPECT_FALSE(socket->GetData(value));
    EXPECT_EQ(value, Variant(u"6789"));
}

TEST(CSocket, OutgoingSocketLeavesFromThePortOfAListenerOfOurs) {
    Listener own;
    Listener target;
    auto outgoing = std::make_shared<CSocket>();
    Recorder record;
    record.attach(*outgoing);
    // The port already belongs to a listener. The connection can share it because its remote end
    // sets it apart.
    outgoing->LocalHost()->setPort(own.port);
    outgoing->RemoteHost()->fromString(u"127.0.0.1:" + decimal(target.port));
    ASSERT_TRUE(outgoing->OpenClientTCPConnection(false)) << toUtf8(outgoing->LastError());
    ASSERT_TRUE(waitFor([&] { return record.has("connect") && target.accepted.size() == 1; }));
    EXPECT_EQ(target.accepted[0]->RemoteHost()->toString(), u"127.0.0.1:" + decimal(own.port));
    EXPECT_EQ(outgoing->LocalHost()->Port(), own.port);

    // The listener still takes connections.
    RawSocket peer = RawSocket::connectedTo(own.port);
    EXPECT_TRUE(waitFor([&] { return own.accepted.size() == 1; }));
}

// The port is taken again after it was let go: the suite runs in a network namespace of its
// own, where nobody else can take it meanwhile.
TEST(CSocket, ListenerLetGoAndANewOneRightAfterBothWork) {
    int port = 0; // the kernel's choice in the first round, kept for the others
    for (int round = 0; round < 3; ++round) {
        auto listener = std::make_shared<CSocket>();
        listener->LocalHost()->setPort(port);
        ASSERT_TRUE(listener->OpenServerConnection()) << round << toUtf8(listener->LastError());
        port = listener->LocalHost()->Port();
        std::shared_ptr<CSocket> accepted;
        // Captures by reference: a copy of the shared pointer inside the listener's own callback
        // would keep the listener alive after the reset below.
        listener->OnConnectionRequest = [&](int32_t requestID) {
            accepted = listener->AcceptNextConnection(requestID);
        };
        RawSocket peer = RawSocket::connectedTo(port);
        ASSERT_TRUE(waitFor([&] { return accepted != nullptr; })) << round;
        EXPECT_EQ(accepted->State(), StateConnected);
        // The accepted side closes before the peer does, which can leave traces of the connection
        // on the port. The next round has to listen there all the same.
        accepted.reset();
        listener.reset();
        // Nothing is registered any more, so the service counts as stopped.
        EXPECT_FALSE(socket_support::serviceStarted());
    }
}

TEST(CSocket, OwnerMayDropTheSocketInsideItsNotifications) {
    Listener server;
    RawSocket peer = RawSocket::connectedTo(server.port);
    ASSERT_TRUE(waitFor([&] { return server.accepted.size() == 1; }));
    std::shared_ptr<CSocket> held = server.accepted[0];
    // Drops the listener's reference, so that held is the last one the test has.
    server.accepted.clear();
    std::weak_ptr<CSocket> watch = held;
    held->OnDataArrival = [&](int32_t) {
        // The captures live in the callable that is being replaced, and the next statement still
        // uses them, so the socket has to keep the running callback alive until it returns.
        held->OnDataArrival = nullptr; // replaces the running callback
        held.reset();
    };
    peer.send("bye");
    ASSERT_TRUE(waitFor([&] { return watch.expired(); }));

    auto client = std::make_shared<CSocket>();
    client->OnConnect = [&] { client.reset(); };
    client->RemoteHost()->fromString(u"127.0.0.1:" + decimal(server.port));
    ASSERT_TRUE(client->OpenClientTCPConnection(true));
    EXPECT_TRUE(waitFor([&] { return client == nullptr; }));

    // A datagram is written at once, its progress reported from inside SendData. The socket is
    // allocated apart from its counts, so that its memory goes with it and the sanitizer sees
    // any use after the drop.
    std::shared_ptr<CSocket> datagrams(new CSocket);
    datagrams->LocalHost()->setPort(0);
    ASSERT_TRUE(datagrams->OpenClientUDPConnection());
    // The socket sends to its own port, so no second one is needed.
    datagrams->RemoteHost()->fromString(u"127.0.0.1:" + decimal(boundPort(datagrams->SocketID())));
    watch = datagrams;
    datagrams->OnSendProgress = [&](int32_t, int32_t) { datagrams.reset(); };
    // The last reference goes while this call is still running, and it must nevertheless finish
    // and return true.
    EXPECT_TRUE(datagrams->SendData(Variant(u"gone")));
    EXPECT_TRUE(watch.expired());
}

TEST(CSocket, DatagramsKeepTheirBoundariesAndReportTheirSender) {
    auto receiver = std::make_shared<CSocket>();
    receiver->LocalHost()->setPort(0);
    ASSERT_TRUE(receiver->OpenClientUDPConnection());
    const int port = boundPort(receiver->SocketID());
    std::vector<std::string> arrived;
    receiver->OnDataArrival = [&](int32_t) {
        Variant text;
        // Without a length GetData takes one datagram, so the results are "one" and "two" rather
        // than "onetwo".
        receiver->GetData(text);
        arrived.push_back(toUtf8(*text.get_if<std::u16string>()));
    };

    auto sender = std::make_shared<CSocket>();
    Recorder record;
    record.attach(*sender);
    sender->LocalHost()->setPort(0);
    ASSERT_TRUE(sender->OpenClientUDPConnection());
    sender->RemoteHost()->fromString(u"127.0.0.1:" + decimal(port));
    // Each datagram is written by itself and reports its own progress, unlike stream data, but a
    // single "complete" follows the pair.
    EXPECT_TRUE(sender->SendData(Variant(u"one")));
    EXPECT_TRUE(sender->SendData(Variant(u"two")));
    ASSERT_TRUE(waitFor([&] { return arrived.size() == 2 && record.has("complete"); }));
    EXPECT_EQ(arrived, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(receiver->RemoteHost()->Port(), boundPort(sender->SocketID()));
    EXPECT_EQ(record.events,
              (std::vector<std::string>{"progress 3 0", "progress 3 0", "complete"}));
}

int broadcastOption(int fd) {
    // Starts at -1, so a failed query cannot pass for an option that is off (0) or on (1).
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, &length);
    return value;
}

TEST(CSocket, BroadcastFollowsTheLastOctetOfADatagramPeer) {
    auto datagram = std::make_shared<CSocket>();
    datagram->setProtocol(ProtocolUdp);
    // The socket follows changes made inside its address object: a last octet of 255 turns the
    // option on and any other value turns it off. An address put in later with setIP is followed
    // as well.
    datagram->RemoteHost()->IP()->fromString(u"127.0.0.255");
    ASSERT_TRUE(datagram->IsCreated()); // the change made the datagram handle
    EXPECT_EQ(broadcastOption(datagram->SocketID()), 1);
    datagram->RemoteHost()->IP()->fromString(u"127.0.0.1");
    EXPECT_EQ(broadcastOption(datagram->SocketID()), 0);
    auto shared = std::make_shared<CIPAddress>();
    shared->fromString(u"10.0.0.255");
    datagram->RemoteHost()->setIP(shared);
    EXPECT_EQ(broadcastOption(datagram->SocketID()), 1);

    auto stream = std::make_shared<CSocket>();
    ASSERT_TRUE(stream->Create(2, 1));
    stream->RemoteHost()->IP()->fromString(u"127.0.0.255");
    // The same address leaves a stream socket's option off.
    EXPECT_EQ(broadcastOption(stream->SocketID()), 0);
}

TEST(CSocket, HandlerThatThrowsDoesNotStopTheLoop) {
    Listener server;
    RawSocket peer = RawSocket::connectedTo(server.port);
    ASSERT_TRUE(waitFor([&] { return server.accepted.size() == 1; }));
    const auto socket = server.accepted[0];
    int arrivals = 0;
    socket->OnDataArrival = [&](int32_t) {
        ++arrivals;
        // Empties the buffer before throwing, so the next arrival is about the new byte alone.
        socket->dropData(socket->unreadData().size());
        if (arrivals == 1)
            throw Error(5, u"handler", u"refused by the application");
        throw std::runtime_error("not a Tarn error");
    };
    peer.send("a");
    ASSERT_TRUE(waitFor([&] { return arrivals == 1; }));
    peer.send("b");
    ASSERT_TRUE(waitFor([&] { return arrivals == 2; }));
    // The second arrival threw an exception that is not the library's own; a third one shows that
    // the loop survived that too.
    peer.send("c");
    EXPECT_TRUE(waitFor([&] { return arrivals == 3; }));
}

TEST(CSocket, ReportsRethrowHandlerErrorsWithTheirOwnSource) {
    auto socket = std::make_shared<CSocket>();
    socket->OnConnect = [] { throw Error(5, u"handler", u"refused by the application"); };
    try {
        // Called directly and not from the loop, so the exception reaches the caller. Number and
        // description are the handler's, while the source is replaced by the name of the reporting
        // method.
        socket->PostSocketEvent(SocketEventConnect, 0);
        ADD_FAILURE() << "no error thrown";
    } catch (const Error& error) {
        EXPECT_EQ(error.Number(), 5);
        EXPECT_EQ(error.Source(), u"CSocket.PostSocketEvent");
        EXPECT_EQ(error.Description(), u"refused by the application");
    }
}

} // namespace
} // namespace tarn::test
