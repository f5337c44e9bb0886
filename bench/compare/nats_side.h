#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The NATS measurements: CNatsManager envelopes and calls next to the NATS client's own
// publish/subscribe and request/reply, through nats-server processes started here. A serving
// side learns the server to use, and how many names to serve, from the environment that its
// measuring side sets before starting it.

namespace compare::nats_side {

// A nats-server on loopback that picks its own client port (and route port, as a node of the
// cluster `cluster`); stopped with the object.
class Server {
public:
    struct JetStream {};

    explicit Server(const std::string& cluster = {}, const std::vector<std::string>& routes = {});
    // A single server that stores streams, in a folder of its own.
    explicit Server(JetStream);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& url() const { return url_; }
    const std::string& routeUrl() const { return routeUrl_; }

private:
    void start(std::vector<std::string> argv, const std::string& cluster,
               const std::vector<std::string>& routes);

    pid_t pid_ = -1;
    std::string store_; // the folder of the streams, for a server with JetStream
    std::string log_;
    std::string url_;
    std::string routeUrl_;
};

// True when nats-server can be started here.
bool serverAvailable();
// What the next serving sides connect to, and how many names a Tarn sink serves.
void useServer(const std::string& url, size_t names = 1);

// Serving sides: connect, announce "ready 0", and serve until they are ended.
int serveClientSink(size_t messagesPerRound);
int serveClientEcho();
int serveTarnSink(size_t messagesPerRound);
int serveTarnSkeleton();
// A durable pull consumer of the client's own, and a member of the pool of a Tarn durable name;
// the stream of each is declared by its sink.
int serveClientDurableSink(size_t messagesPerRound);
int serveTarnDurableSink(size_t messagesPerRound);

// The NATS client's own publisher of `size`-byte messages to the client sink.
class ClientPublisher {
public:
    explicit ClientPublisher(const std::string& url);
    ~ClientPublisher();
    void send(size_t count, size_t size);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The NATS client's own request with `size` bytes against its asynchronous responder.
class ClientRequester {
public:
    ClientRequester(const std::string& url, size_t size);
    ~ClientRequester();
    void roundTrip();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The NATS client's own asynchronous JetStream publisher to the stream of the client's durable
// sink; a round ends when the server has stored everything. When `identified`, each message
// carries an identifier for the server's deduplication, as a Tarn envelope does.
class ClientDurablePublisher {
public:
    ClientDurablePublisher(const std::string& url, bool identified);
    ~ClientDurablePublisher();
    void send(size_t count, size_t size);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// A CNatsManager sending envelopes to the durable name of the Tarn durable sink, many in flight,
// each storage reported through OnDurableSent.
class TarnDurableSender {
public:
    explicit TarnDurableSender(const std::string& url);
    ~TarnDurableSender();
    void send(size_t count, size_t size);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// A CNatsManager sending envelopes to the Tarn sink.
class TarnSender {
public:
    explicit TarnSender(const std::string& url);
    ~TarnSender();
    void send(size_t count, size_t size);
    // Runs the Tarn loop, so that the envelopes go out, until `descriptor` is readable.
    static void wait(int descriptor);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// A CDynamicStub calling GetSum through a CNatsManager on the Tarn skeleton.
class TarnCaller {
public:
    explicit TarnCaller(const std::string& url);
    ~TarnCaller();
    void roundTrip();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The size of the envelope that carries a GetSum call, for the client's request of the same
// bytes.
size_t callEnvelopeSize();

} // namespace compare::nats_side
