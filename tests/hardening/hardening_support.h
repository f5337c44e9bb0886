#pragma once

// Helpers of the fault and load tests: reserved ports, resident memory, a receiver that
// records what reaches it, a TCP manager wired to a dispatcher, and a raw peer that writes the
// bytes no manager would. Every wait runs the event loop of this thread, with a bound.

#include "tarn/dispatcher.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/tcp_manager.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TARN_HARDENING_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_HARDENING_SANITIZED 1
#endif
#endif

namespace tarn::hardening {

using namespace std::chrono_literals;

// Under the sanitizers every step costs several times more; load tests then use smaller counts
// and check the same properties.
#ifdef TARN_HARDENING_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The resident memory of this process, in bytes.
std::size_t residentBytes();

// A port of 127.0.0.1 held by a bound socket with address and port reuse for the life of the
// object, so that no other socket takes it while a manager of this process binds beside it.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int port() const { return port_; }
    // The manager address "127.0.0.1:port".
    std::u16string address() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// What a receiver saw of one envelope. Only texts are kept: the envelope's trace route holds
// the dispatcher, which holds the receiver.
struct Arrival {
    std::u16string sender;
    std::u16string message;
    std::u16string from; // the trace route's RemoteMsgManagerAddress
};

class Collector : public IReceiver {
public:
    explicit Collector(std::u16string id) : id_(std::move(id)) {}
    std::u16string getObjectID() const override { return id_; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override;

    std::vector<Arrival> arrivals;
    // Runs after the arrival was recorded, for instance to answer.
    std::function<void(CEnvelope&)> onArrival;

private:
    std::u16string id_;
};

class Named : public ISender {
public:
    explicit Named(std::u16string id) : id_(std::move(id)) {}
    std::u16string getObjectID() const override { return id_; }

private:
    std::u16string id_;
};

// A TCP manager on a reserved port of 127.0.0.1, with a dispatcher and one collector.
struct Node {
    explicit Node(std::u16string receiverId = u"R");
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    std::u16string address() const { return port.address(); }
    // Sends `message` from `sender` to `to` behind the manager at `address`.
    bool send(const std::u16string& address, const std::u16string& to, std::u16string message,
              const std::u16string& sender = u"S");

    ReservedPort port;
    std::shared_ptr<CTcpManager> manager;
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher;
    std::shared_ptr<Collector> collector;
};

// Runs the event loop until `done` holds or `timeout` has passed; returns `done()`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// A TCP peer that speaks raw bytes to a manager of this process. Its socket never blocks:
// while the kernel cannot take or give bytes it runs the event loop, so the manager keeps
// serving meanwhile.
class RawPeer {
public:
    // Connects to 127.0.0.1:port.
    explicit RawPeer(int port);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // The address under which the manager keeps this connection.
    std::u16string address() const;
    // Writes all of `bytes`; False when the connection failed or the time ran out.
    bool write(std::string_view bytes, std::chrono::milliseconds timeout = 30s);
    // Reads until `count` bytes have come, the peer closed or the time ran out.
    std::string read(std::size_t count, std::chrono::milliseconds timeout = 10s);
    // Ends the connection with a reset: unsent and unread bytes are dropped.
    void reset();

private:
    int fd_ = -1;
    int localPort_ = 0;
};

// The wire form of an envelope as a peer writes it: "LS:LR:LM:" S R M, then CR LF.
std::string frame(std::string_view sender, std::string_view receiver, std::string_view message);

} // namespace tarn::hardening
