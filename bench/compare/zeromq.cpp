/*
 * Runs the same two patterns over ZeroMQ, which keeps message boundaries itself, so no line ends
 * are added. The serving sides bind, announce the port and then loop until a call fails or the
 * process is ended. Each side owns a Socket with its own context, and failed calls inside the
 * loops surface as exceptions through check.
 */
#include "zeromq.h"

#include "other_side.h"

#include <stdexcept>
#include <string>
#include <zmq.h>

namespace compare::zeromq {

namespace {

void check(int result, const char* what) {
    if (result < 0) {
        throw std::runtime_error(std::string(what) + ": " + zmq_strerror(zmq_errno()));
    }
}

std::string endpoint(uint16_t port) {
    return "tcp://127.0.0.1:" + std::to_string(port);
}

// Binds a port of the kernel's choice and announces it.
void bindAndAnnounce(const Socket& socket) {
    check(zmq_bind(socket.get(), "tcp://127.0.0.1:*"), "zmq_bind");
    char bound[256];
    size_t size = sizeof bound;
    check(zmq_getsockopt(socket.get(), ZMQ_LAST_ENDPOINT, bound, &size), "zmq_getsockopt");
    std::string text(bound);
    announce("ready " + text.substr(text.rfind(':') + 1));
}

} // namespace

Socket::Socket(int type) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, type)) {
    if (!socket_) {
        // The destructor does not run when a constructor throws, so the context has to be ended
        // here.
        zmq_ctx_term(context_);
        throw std::runtime_error("zmq_socket failed");
    }
    // With no linger, closing drops messages still unsent; otherwise ending the context could wait
    // for a peer that has gone.
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
}

Socket::~Socket() {
    // The socket must close first, because zmq_ctx_term blocks while the context has an open
    // socket.
    zmq_close(socket_);
    zmq_ctx_term(context_);
}

int servePull(size_t messagesPerRound) {
    Socket socket(ZMQ_PULL);
    bindAndAnnounce(socket);
    char buffer[256];
    for (size_t received = 0;;) {
        // A message longer than the buffer is cut short but still counts as one, since only the
        // number of messages matters.
        check(zmq_recv(socket.get(), buffer, sizeof buffer, 0), "zmq_recv");
        if (++received == messagesPerRound) {
            announce("done");
            received = 0;
        }
    }
}

int serveReply() {
    Socket socket(ZMQ_REP);
    bindAndAnnounce(socket);
    char buffer[256];
    for (;;) {
        int size = zmq_recv(socket.get(), buffer, sizeof buffer, 0);
        check(size, "zmq_recv");
        // A REP socket must answer each request before it can receive the next.
        check(zmq_send(socket.get(), buffer, static_cast<size_t>(size), 0), "zmq_send");
    }
}

Pusher::Pusher(uint16_t port) : socket_(ZMQ_PUSH) {
    check(zmq_connect(socket_.get(), endpoint(port).c_str()), "zmq_connect");
}

void Pusher::send(size_t count, size_t size) {
    std::string message(size, 'x');
    for (size_t i = 0; i < count; ++i) {
        // zmq_send copies the bytes, so one string serves all messages; it blocks while the queue
        // is full.
        check(zmq_send(socket_.get(), message.data(), message.size(), 0), "zmq_send");
    }
}

Requester::Requester(uint16_t port, size_t size)
    : socket_(ZMQ_REQ), message_(size, 'x'), reply_(size, '\0') {
    check(zmq_connect(socket_.get(), endpoint(port).c_str()), "zmq_connect");
}

void Requester::roundTrip() {
    // REQ allows only strict turns of send and receive, so a round trip must finish before the
    // next starts.
    check(zmq_send(socket_.get(), message_.data(), message_.size(), 0), "zmq_send");
    check(zmq_recv(socket_.get(), reply_.data(), reply_.size(), 0), "zmq_recv");
}

} // namespace compare::zeromq
