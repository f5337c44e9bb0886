#pragma once

#include "tarn/event_loop.h"
#include "tarn/nats_manager.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tarn {

// A message the client delivered, destroyed with its holder.
class NatsMessage {
public:
    explicit NatsMessage(natsMsg* message) : message_(message) {}
    ~NatsMessage() { natsMsg_Destroy(message_); }
    NatsMessage(NatsMessage&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    NatsMessage& operator=(NatsMessage&&) = delete;
    NatsMessage(const NatsMessage&) = delete;
    NatsMessage& operator=(const NatsMessage&) = delete;

    std::string_view subject() const { return natsMsg_GetSubject(message_); }
    std::string_view reply() const;
    std::string_view data() const;
    // The value of the header `key`; empty when the message has none.
    std::string_view header(const char* key) const;
    natsMsg* get() const { return message_; }

private:
    natsMsg* message_;
};

// The messages of a connection's subscriptions, in the order the client delivered them, until
// the loop's thread takes them. The client's delivery thread adds to it and signals an eventfd
// when it was empty, so a turn of the loop costs the messages that came, however many
// subscriptions there are. The subscriptions share it with the bridge: the client may deliver
// until it reports a subscription complete, which can be after the bridge is gone.
class NatsInbox {
public:
    struct Arrival {
        NatsMessage message;
        // Turns false on the loop's thread when the subscription ends: what it had delivered
        // but was not taken yet is dropped then.
        std::shared_ptr<const bool> subscribed;
    };

    // What waits holds at most `limitBytes` of payload: the loop's thread takes nothing while
    // it waits for a server's answer, and a flood for the pools meanwhile is dropped beyond it.
    explicit NatsInbox(size_t limitBytes);
    ~NatsInbox();
    NatsInbox(const NatsInbox&) = delete;
    NatsInbox& operator=(const NatsInbox&) = delete;

    // Readable while arrivals wait.
    int descriptor() const { return eventFd_; }
    // Any thread: adds the arrival, or drops it when it would take the inbox over its limit.
    void put(Arrival arrival);
    // The loop's thread: everything that waits, oldest first. Its payload still counts until
    // it is released.
    std::deque<Arrival> takeAll();
    // The loop's thread: `bytes` of payload taken have been handed on.
    void release(size_t bytes) { heldBytes_ -= bytes; }
    // Any thread: the arrivals dropped so far.
    uint64_t dropped() const { return dropped_; }

private:
    const size_t limitBytes_;
    std::mutex mutex_;
    std::deque<Arrival> arrivals_;
    std::atomic<size_t> heldBytes_ = 0; // waiting or taken, never above limitBytes_
    std::atomic<uint64_t> dropped_ = 0;
    int eventFd_ = -1;
};

// A subscription that delivers into an inbox; ending it unsubscribes and drops what it had
// delivered but was not taken yet. Its bridge makes it again on every connection it opens.
class NatsSubscription {
public:
    struct Entry {
        std::string subject;
        std::string queue;
        natsSubscription* subscription = nullptr; // on the bridge's connection of the moment
        // Turns false when the subscription ends.
        std::shared_ptr<bool> subscribed = std::make_shared<bool>(true);
    };

    explicit NatsSubscription(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~NatsSubscription();
    NatsSubscription(const NatsSubscription&) = delete;
    NatsSubscription& operator=(const NatsSubscription&) = delete;

private:
    std::shared_ptr<Entry> entry_;
};

struct NatsOptionsDeleter {
    void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};
using NatsOptionsPtr = std::unique_ptr<natsOptions, NatsOptionsDeleter>;

// Drives one NATS connection from the Tarn loop of the thread that makes it. The client hands
// its socket over (attach, read, write, detach) and the loop calls it when the socket is
// ready, so every message is read on this thread. Those of the direct subscription are taken
// from the client right after the read; the client's delivery thread passes those of the
// others to the inbox, where the loop's thread takes them.
//
// The client also calls from threads of its own: the reconnecting thread attaches the new
// socket, and the connection events and asynchronous errors come from a thread of their own.
// Those calls only record what they bring under a lock and signal an eventfd that the loop
// watches; the loop's thread then applies it and raises the handlers. Calls that come on the
// loop's thread itself are applied at once. What they touch is owned apart from the bridge,
// and the client keeps it until its last call: a client that closes by itself reports
// "closed" before it detaches the socket, and the bridge may be gone in between. No exception
// leaves a callback: the client may hold its lock while it calls.
//
// A connection that the server ends is not left to reconnect by itself: in this mode the
// client keeps its protocol parser from one socket to the next, and a message the end cut in
// half swallows what the next socket brings (or breaks its parsing), so that the connection
// reconnects without ever serving again. The bridge opens a fresh connection with the same
// options instead, subscribes it as the last one was, and closes the last one on a thread of
// its own. Only when no server takes a fresh connection at once is the client's own
// reconnection left to carry on, with what Send buffers meanwhile.
class NatsLoopBridge : public std::enable_shared_from_this<NatsLoopBridge> {
public:
    struct Handlers {
        std::function<void()> messagesArrived;
        std::function<void(NatsConnectionEvent)> connectionChanged;
        std::function<void(const std::u16string&)> errorReported;
    };

    // A bridge that raises `handlers` on the calling thread, whose inbox holds at most
    // `inboxLimitBytes` of payload.
    static std::shared_ptr<NatsLoopBridge> create(Handlers handlers, size_t inboxLimitBytes);
    ~NatsLoopBridge();
    NatsLoopBridge(const NatsLoopBridge&) = delete;
    NatsLoopBridge& operator=(const NatsLoopBridge&) = delete;

    // Connects with `options`, which the bridge keeps for the connections it opens later.
    natsStatus connect(NatsOptionsPtr options);
    // The connection in use; another one after the server ended the last one.
    natsConnection* connection() const { return connection_; }

    // Subscribes to `subject` for the bridge's lifetime, taking its messages straight from the
    // client after each read of the socket: the subject that gets the answers of calls saves
    // the passage through the client's delivery thread, once per call and side. One at most.
    natsStatus subscribeDirectly(const std::string& subject);
    // Subscribes to `subject` through the inbox, as a member of the queue group `queue` unless
    // it is empty.
    natsStatus subscribe(const std::string& subject, const std::string& queue,
                         std::unique_ptr<NatsSubscription>& subscription);
    // The next message that was read: from the direct subscription first, then the oldest in
    // the inbox from a subscription still open. Messages the inbox dropped are reported as an
    // error in the next turn.
    std::optional<NatsMessage> nextMessage();

    // Has what was sent in this turn of the loop written out in the next one, together.
    void flushSoon();
    // Waits until the server has answered everything sent so far, running the connection in
    // the Tarn loop when `inLoop` (other sockets of the thread are served meanwhile, and
    // deliveries may run), else alone. False when the deadline came first, or the connection
    // was closed meanwhile.
    bool roundTrip(std::chrono::steady_clock::time_point deadline, bool inLoop);
    // Sends a message to `subject`, made ready by `prepare`, and waits for its first answer
    // until the deadline in nested turns of the Tarn loop (the managers of this thread may be
    // the ones to answer): NATS_OK with the answer, NATS_NO_RESPONDERS when nobody subscribes to
    // the subject, NATS_TIMEOUT when nobody answered in time, NATS_CONNECTION_CLOSED when the
    // connection was replaced or closed meanwhile.
    natsStatus request(const std::string& subject,
                       const std::function<natsStatus(natsMsg*)>& prepare,
                       std::chrono::steady_clock::time_point deadline,
                       std::optional<NatsMessage>& answer);
    // Runs `call` with the milliseconds left on a thread of its own while the connection's
    // socket runs here, for a call of the client that waits for the server; its status. The
    // socket runs in the Tarn loop when `inLoop`, else alone.
    natsStatus awaitServer(const std::function<natsStatus(int)>& call,
                           std::chrono::steady_clock::time_point deadline, bool inLoop);
    // Waits for a reconnection still under way, then for the server to take what is buffered,
    // running the connection here (the Tarn loop does not run meanwhile). False when the
    // deadline came first, or the connection is closed. A refusal the server sent before it
    // confirmed is raised by the next turn of the loop.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // The messages for the pools that the inbox dropped, being full.
    uint64_t inboxDropped() const { return inbox_->dropped(); }
    // Raises no handler any more.
    void silence() { handlers_ = {}; }
    // Closes and destroys the connection once the client has let go of this bridge.
    void close();

private:
    struct SocketState {
        bool attached = false;
        bool read = false;
        bool write = false;
        uint64_t epoch = 0; // counts the sockets attached and detached
    };
    using Notice = std::variant<NatsConnectionEvent, std::u16string>;
    struct Mailbox;
    struct ClientSide;

    NatsLoopBridge(Handlers handlers, size_t inboxLimitBytes);

    // The client's callbacks, on its threads or this one; they touch only the client side.
    static natsStatus attached(void** userData, void* loop, natsConnection* connection,
                               natsSock socket) noexcept;
    static natsStatus readChanged(void* userData, bool add) noexcept;
    static natsStatus writeChanged(void* userData, bool add) noexcept;
    static natsStatus detached(void* userData) noexcept;
    static void disconnected(natsConnection* connection, void* closure) noexcept;
    static void reconnected(natsConnection* connection, void* closure) noexcept;
    static void closed(natsConnection* connection, void* closure) noexcept;
    static void serversChanged(natsConnection* connection, void* closure) noexcept;
    static void failed(natsConnection* connection, natsSubscription* subscription,
                       natsStatus status, void* closure) noexcept;
    static void delivered(natsConnection* connection, natsSubscription* subscription,
                          natsMsg* message, void* closure) noexcept;
    static void completed(void* closure) noexcept;

    // A connection made with the options under `client`; none, with the status, when no
    // server took it.
    natsConnection* open(const std::shared_ptr<ClientSide>& client, natsStatus& status);
    natsStatus subscribeEntry(NatsSubscription::Entry& entry);
    // On the loop's thread, once the client has read or written: a connection lost is replaced.
    void checkConnection();
    void replaceLostConnection();
    // Closes and destroys a connection replaced, with its subscriptions, off the loop's thread.
    void retire(std::shared_ptr<ClientSide> client, natsConnection* connection,
                std::vector<natsSubscription*> subscriptions);
    // On the loop's thread: watches the socket the client uses now, for what it asks.
    void sync();
    void socketReady(unsigned ready);
    // Writes out what the client holds for the socket, if anything.
    void writeBuffered();
    void woken();
    void raiseMessagesArrived();
    unsigned socketInterest() const;
    // Runs the connection's socket on this thread without the Tarn loop until `done` holds or
    // the deadline passes.
    void pump(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

    Handlers handlers_;
    NatsOptionsPtr options_;
    natsConnection* connection_ = nullptr;
    // Shared with the client, which may call after this bridge is gone: the notices of every
    // connection, and the state of the one in use.
    const std::shared_ptr<Mailbox> mailbox_;
    std::shared_ptr<ClientSide> client_;

    // The loop's thread only.
    loop::DescriptorWatch wakeWatch_;
    std::string directSubject_;
    natsSubscription* direct_ = nullptr;
    // What the direct subscription of a connection replaced still held.
    std::deque<NatsMessage> early_;
    std::vector<std::weak_ptr<NatsSubscription::Entry>> subscriptions_;
    std::vector<std::future<void>> retiring_; // the closing of connections replaced
    uint64_t replacedSocket_ = 0; // the socket whose loss was last answered with a replacement
    bool closing_ = false;
    const std::shared_ptr<NatsInbox> inbox_;
    loop::DescriptorWatch inboxWatch_;
    std::deque<NatsInbox::Arrival> taken_; // from the inbox, not delivered yet
    uint64_t droppedReported_ = 0;         // the inbox's drops told as an error so far
    // A duplicate of the client's socket, made when it was attached, so that the number watched
    // stays this bridge's even when the client closes its own on another thread.
    int socketFd_ = -1;
    loop::DescriptorWatch socketWatch_;
    SocketState applied_;
    bool paused_ = false;   // the socket watched has been given up by the client
    bool flushDue_ = false; // sends wait for the next turn to be written
};

} // namespace tarn
