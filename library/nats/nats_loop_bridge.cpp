#include "nats_loop_bridge.h"

#include "tarn/text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

namespace tarn {

namespace {

// What the client hands back with each message of a subscription.
struct Tap {
    std::shared_ptr<NatsInbox> inbox;
    std::shared_ptr<const bool> subscribed;
};

void signalDescriptor(int descriptor) noexcept {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(descriptor, &one, sizeof one);
}

// Rounds up, so 0.3 ms left gives 1 rather than a 0 that would make poll spin. A deadline already
// passed gives 0, and the cap of 60000 keeps the count within an int; pump() polls again when the
// cap cut its wait short.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
}

} // namespace

// What the client's threads tell the loop's thread, from every connection of the bridge.
struct NatsLoopBridge::Mailbox {
    Mailbox() : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (wakeFd < 0)
            throw std::system_error(errno, std::generic_category(), "NATS bridge");
    }
    ~Mailbox() { ::close(wakeFd); }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    void notify(Notice notice) noexcept {
        try {
            const std::lock_guard lock(mutex);
            notices.push_back(std::move(notice));
        } catch (...) {
            return; // only without memory: the notice is lost, the connection is not
        }
        signalDescriptor(wakeFd);
    }

    const int wakeFd;
    std::mutex mutex;
    std::deque<Notice> notices;
    // Numbers the sockets attached and detached over all connections, so that the loop tells
    // every change apart.
    std::atomic<uint64_t> socketChanges = 0;
};

// What the client's callbacks for one connection touch, and the reference by which the client
// keeps it: taken once the connection is made, let go with the client's last call, which is
// its report of the end or, when a socket was still attached then, the detaching of that
// socket.
struct NatsLoopBridge::ClientSide {
    explicit ClientSide(std::shared_ptr<Mailbox> mailbox) : mailbox(std::move(mailbox)) {}
    ~ClientSide() {
        if (freshSocket >= 0)
            ::close(freshSocket);
    }
    ClientSide(const ClientSide&) = delete;
    ClientSide& operator=(const ClientSide&) = delete;

    static ClientSide& of(void* pointer) { return *static_cast<ClientSide*>(pointer); }

    // Records a change of the socket's state; applied at once on the loop's thread.
    template <class Change> void changeSocket(const Change& change) noexcept {
        std::shared_ptr<ClientSide> last; // outlives the lock
        {
            const std::lock_guard lock(mutex);
            change(socket);
            if (!socket.attached && closedReported)
                last = std::move(heldByClient);
        }
        if (std::this_thread::get_id() != owner)
            signalDescriptor(mailbox->wakeFd);
        else if (bridge != nullptr)
            bridge->sync();
    }

    void notify(Notice notice) noexcept { mailbox->notify(std::move(notice)); }

    // Tells that the connection is lost, once for each loss.
    void tellLoss() noexcept {
        {
            const std::lock_guard lock(mailbox->mutex);
            if (std::exchange(lossTold, true))
                return;
            backTold = false;
        }
        notify(NatsConnectionEvent::Reconnecting);
    }

    // The servers the connection knows, those the servers told of among them.
    void learnServers(natsConnection* connection) noexcept {
        char** servers = nullptr;
        int count = 0;
        if (natsConnection_GetServers(connection, &servers, &count) != NATS_OK)
            return;
        try {
            const std::lock_guard lock(mutex);
            knownServers.assign(servers, servers + count);
        } catch (...) {
            // Only without memory: the servers known before stay.
        }
        for (int i = 0; i < count; ++i)
            free(servers[i]);
        free(servers);
    }

    const std::thread::id owner = std::this_thread::get_id();
    const std::shared_ptr<Mailbox> mailbox;
    // The loop's thread only: the bridge while it lives and uses this connection.
    NatsLoopBridge* bridge = nullptr;

    std::mutex mutex;
    SocketState socket;
    int freshSocket = -1; // the duplicate of an attached socket, until the loop takes it
    std::vector<std::string> knownServers;
    std::string lastRefusal; // the server's words for the last refusal told
    bool closedReported = false;
    std::condition_variable closedChanged;
    std::shared_ptr<ClientSide> heldByClient;
    int callsWaiting = 0;  // the calls of awaitServer under way on threads of their own
    bool lossTold = false; // under the mailbox's lock
    // Under the mailbox's lock: the client's own reconnection has been told since the last
    // loss, so that a replacement made meanwhile tells nothing more.
    bool backTold = false;
    // Set before the connection is closed for good, so that the client's report of its end is
    // told apart without asking the connection, whose lock a reconnection may hold for long.
    std::atomic<bool> closing = false;
    // Set once another connection took this one's place: its events are no longer the
    // manager's.
    std::atomic<bool> replaced = false;
    // Set when the client reports the connection lost, until the loop has answered it.
    std::atomic<bool> lost = false;
    std::atomic<bool> reasonTold = false; // the loss has been told with its reason
};

std::string_view NatsMessage::reply() const {
    // The client gives null for a message without a reply subject, and a string_view must not be
    // built from null.
    const char* reply = natsMsg_GetReply(message_);
    return reply == nullptr ? std::string_view() : std::string_view(reply);
}

std::string_view NatsMessage::header(const char* key) const {
    const char* value = nullptr;
    if (natsMsgHeader_Get(message_, key, &value) != NATS_OK || value == nullptr)
        return {};
    return value;
}

std::string_view NatsMessage::data() const {
    // The view points into the client's message, so it is valid only while that message lives. The
    // length is passed because a payload may contain zero bytes.
    return {natsMsg_GetData(message_), static_cast<size_t>(natsMsg_GetDataLength(message_))};
}

NatsInbox::NatsInbox(size_t limitBytes)
    : limitBytes_(limitBytes), eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (eventFd_ < 0)
        throw std::system_error(errno, std::generic_category(), "NATS inbox");
}

NatsInbox::~NatsInbox() {
    ::close(eventFd_);
}

void NatsInbox::put(Arrival arrival) {
    const size_t bytes = arrival.message.data().size();
    const std::lock_guard lock(mutex_);
    if (bytes > limitBytes_ - heldBytes_) {
        ++dropped_; // destroyed with `arrival`, after the lock
        return;
    }
    arrivals_.push_back(std::move(arrival));
    heldBytes_ += bytes;
    if (arrivals_.size() == 1)
        signalDescriptor(eventFd_);
}

std::deque<NatsInbox::Arrival> NatsInbox::takeAll() {
    // The descriptor is readable exactly while arrivals wait: it is cleared with the taking.
    const std::lock_guard lock(mutex_);
    uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(eventFd_, &count, sizeof count);
    return std::exchange(arrivals_, {});
}

NatsSubscription::~NatsSubscription() {
    *entry_->subscribed = false;
    if (entry_->subscription == nullptr)
        return;
    natsSubscription_Unsubscribe(entry_->subscription);
    natsSubscription_Destroy(std::exchange(entry_->subscription, nullptr));
}

std::shared_ptr<NatsLoopBridge> NatsLoopBridge::create(Handlers handlers, size_t inboxLimitBytes) {
    std::shared_ptr<NatsLoopBridge> bridge(
        new NatsLoopBridge(std::move(handlers), inboxLimitBytes));
    const std::weak_ptr<NatsLoopBridge> observed = bridge;
    bridge->wakeWatch_ =
        loop::DescriptorWatch(bridge->mailbox_->wakeFd, loop::Readable, [observed](unsigned) {
            if (const auto self = observed.lock())
                self->woken();
        });
    bridge->inboxWatch_ =
        loop::DescriptorWatch(bridge->inbox_->descriptor(), loop::Readable, [observed](unsigned) {
            if (const auto self = observed.lock())
                self->raiseMessagesArrived();
        });
    return bridge;
}

NatsLoopBridge::NatsLoopBridge(Handlers handlers, size_t inboxLimitBytes)
    : handlers_(std::move(handlers)), mailbox_(std::make_shared<Mailbox>()),
      inbox_(std::make_shared<NatsInbox>(inboxLimitBytes)) {}

NatsLoopBridge::~NatsLoopBridge() {
    close();
    if (client_)
        client_->bridge = nullptr;
    inboxWatch_ = {};
    wakeWatch_ = {};
}

natsStatus NatsLoopBridge::connect(NatsOptionsPtr options) {
    options_ = std::move(options);
    // One delivery thread of the client's for all subscriptions, in place of one each.
    natsOptions_UseGlobalMessageDelivery(options_.get(), true);
    natsStatus status = NATS_OK;
    auto client = std::make_shared<ClientSide>(mailbox_);
    // The connecting attaches the socket on this thread, which applies it at once.
    client_ = client;
    client->bridge = this;
    connection_ = open(client, status);
    if (connection_ != nullptr) {
        sync();
    } else {
        client->bridge = nullptr;
        client_ = nullptr;
    }
    return status;
}

natsConnection* NatsLoopBridge::open(const std::shared_ptr<ClientSide>& client,
                                     natsStatus& status) {
    natsOptions* options = options_.get();
    void* closure = client.get();
    natsOptions_SetEventLoop(options, closure, &attached, &readChanged, &writeChanged, &detached);
    natsOptions_SetDisconnectedCB(options, &disconnected, closure);
    natsOptions_SetReconnectedCB(options, &reconnected, closure);
    natsOptions_SetClosedCB(options, &closed, closure);
    natsOptions_SetDiscoveredServersCB(options, &serversChanged, closure);
    natsOptions_SetErrorHandler(options, &failed, closure);
    natsConnection* connection = nullptr;
    status = natsConnection_Connect(&connection, options);
    if (status != NATS_OK)
        return nullptr;
    {
        // Until now the client called only inside the connecting.
        const std::lock_guard lock(client->mutex);
        if (!client->closedReported || client->socket.attached)
            client->heldByClient = client;
    }
    client->learnServers(connection);
    return connection;
}

natsStatus NatsLoopBridge::attached(void** userData, void* loop, natsConnection*,
                                    natsSock socket) noexcept {
    *userData = loop;
    // Duplicated now, while the number surely names this socket: once the client closes it on
    // another thread, the number may name another one.
    const int duplicate = fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return NATS_SYS_ERROR;
    ClientSide& client = ClientSide::of(loop);
    client.changeSocket([&](SocketState& state) {
        state = SocketState{true, true, false, ++client.mailbox->socketChanges};
        if (client.freshSocket >= 0)
            ::close(client.freshSocket);
        client.freshSocket = duplicate;
    });
    return NATS_OK;
}

natsStatus NatsLoopBridge::readChanged(void* userData, bool add) noexcept {
    ClientSide::of(userData).changeSocket([add](SocketState& state) { state.read = add; });
    return NATS_OK;
}

natsStatus NatsLoopBridge::writeChanged(void* userData, bool add) noexcept {
    ClientSide::of(userData).changeSocket([add](SocketState& state) { state.write = add; });
    return NATS_OK;
}

natsStatus NatsLoopBridge::detached(void* userData) noexcept {
    ClientSide& client = ClientSide::of(userData);
    client.changeSocket([&](SocketState& state) {
        state = SocketState{false, false, false, ++client.mailbox->socketChanges};
        if (client.freshSocket >= 0)
            ::close(std::exchange(client.freshSocket, -1));
    });
    return NATS_OK;
}

void NatsLoopBridge::disconnected(natsConnection* connection, void* closure) noexcept {
    // The client also reports the end of a connection that is being closed for good, by
    // Destroy or by the client itself when it gives up (a server that refuses the credentials
    // twice while it reconnects); the closed report follows then.
    ClientSide& client = ClientSide::of(closure);
    // A connection replaced has told the loss that made it go, and tells nothing after.
    if (client.closing || (client.replaced && client.reasonTold))
        return;
    client.reasonTold = true;
    client.tellLoss();
    // A server that cuts a client off for reading too slowly tells the client nothing, and
    // ends the connection as one that goes away does: both are told, with the client's reason.
    const char* reason = nullptr;
    natsConnection_GetLastError(connection, &reason);
    try {
        client.notify(
            u"The connection to the server was lost (" +
            fromUtf8(reason != nullptr && *reason != '\0' ? reason : "the server closed it") +
            u"), as when the server stops or cuts off a client that does not read "
            u"what it is sent in time (a slow consumer); reconnecting");
    } catch (...) {
        // Only without memory: the error is not told, the event was.
    }
    client.lost = true;
    signalDescriptor(client.mailbox->wakeFd);
}

void NatsLoopBridge::reconnected(natsConnection* connection, void* closure) noexcept {
    ClientSide& client = ClientSide::of(closure);
    if (client.closing)
        return;
    client.learnServers(connection);
    {
        const std::lock_guard lock(client.mailbox->mutex);
        if (client.replaced)
            return;
        client.lossTold = false;
        client.backTold = true;
    }
    client.notify(NatsConnectionEvent::Reconnected);
}

void NatsLoopBridge::closed(natsConnection*, void* closure) noexcept {
    ClientSide& client = ClientSide::of(closure);
    if (!client.closing && !client.replaced)
        client.notify(NatsConnectionEvent::Closed);
    std::shared_ptr<ClientSide> last; // outlives the lock
    const std::lock_guard lock(client.mutex);
    client.closedReported = true;
    client.closedChanged.notify_all();
    // A socket still attached is detached after this report.
    if (!client.socket.attached)
        last = std::move(client.heldByClient);
}

void NatsLoopBridge::serversChanged(natsConnection* connection, void* closure) noexcept {
    ClientSide::of(closure).learnServers(connection);
}

void NatsLoopBridge::failed(natsConnection* connection, natsSubscription*, natsStatus status,
                            void* closure) noexcept {
    // The connection keeps the server's own words for the last error, if it had any.
    const char* text = nullptr;
    if (natsConnection_GetLastError(connection, &text) != status || text == nullptr ||
        *text == '\0')
        text = natsStatus_GetText(status);
    ClientSide& client = ClientSide::of(closure);
    try {
        client.notify(fromUtf8(text));
        if (status == NATS_NOT_PERMITTED) {
            const std::lock_guard lock(client.mutex);
            client.lastRefusal = text;
        }
    } catch (...) {
        // Only without memory: the error is not told.
    }
}

natsStatus NatsLoopBridge::subscribeDirectly(const std::string& subject) {
    directSubject_ = subject;
    return natsConnection_SubscribeSync(&direct_, connection_, subject.c_str());
}

natsStatus NatsLoopBridge::subscribe(const std::string& subject, const std::string& queue,
                                     std::unique_ptr<NatsSubscription>& subscription) {
    auto entry = std::make_shared<NatsSubscription::Entry>();
    entry->subject = subject;
    entry->queue = queue;
    const natsStatus status = subscribeEntry(*entry);
    if (status != NATS_OK)
        return status;
    // The entries of subscriptions ended are let go now and then, never one by one.
    if (subscriptions_.size() == subscriptions_.capacity())
        std::erase_if(subscriptions_, [](const auto& kept) { return kept.expired(); });
    subscriptions_.push_back(entry);
    subscription = std::make_unique<NatsSubscription>(std::move(entry));
    return NATS_OK;
}

natsStatus NatsLoopBridge::subscribeEntry(NatsSubscription::Entry& entry) {
    // Kept by the client until it reports the subscription complete.
    auto* closure = new Tap{inbox_, entry.subscribed};
    natsSubscription* raw = nullptr;
    const natsStatus status =
        entry.queue.empty()
            ? natsConnection_Subscribe(&raw, connection_, entry.subject.c_str(), &delivered,
                                       closure)
            : natsConnection_QueueSubscribe(&raw, connection_, entry.subject.c_str(),
                                            entry.queue.c_str(), &delivered, closure);
    if (status != NATS_OK) {
        delete closure;
        return status;
    }
    // Refused only for a subscription closed already, with the connection: messages are read
    // on this thread, so none was delivered to it, and none will be.
    if (natsSubscription_SetOnCompleteCB(raw, &completed, closure) != NATS_OK)
        delete closure;
    entry.subscription = raw;
    return NATS_OK;
}

void NatsLoopBridge::delivered(natsConnection*, natsSubscription*, natsMsg* message,
                               void* closure) noexcept {
    const Tap* tap = static_cast<const Tap*>(closure);
    try {
        tap->inbox->put({NatsMessage(message), tap->subscribed});
    } catch (...) {
        // Only without memory: the message is lost, as one beyond the inbox's limit is.
    }
}

void NatsLoopBridge::completed(void* closure) noexcept {
    delete static_cast<Tap*>(closure);
}

std::optional<NatsMessage> NatsLoopBridge::nextMessage() {
    if (!early_.empty()) {
        NatsMessage message = std::move(early_.front());
        early_.pop_front();
        return message;
    }
    natsMsg* message = nullptr;
    if (direct_ != nullptr && natsSubscription_NextMsg(&message, direct_, 0) == NATS_OK)
        return NatsMessage(message);
    if (taken_.empty()) {
        taken_ = inbox_->takeAll();
        if (const uint64_t dropped = inbox_->dropped(); dropped != droppedReported_) {
            mailbox_->notify(
                decimal(static_cast<long long>(dropped - droppedReported_)) +
                u" messages for the pools were dropped: they came beyond the inbox limit "
                u"while the manager's thread took none");
            droppedReported_ = dropped;
        }
    }
    while (!taken_.empty()) {
        NatsInbox::Arrival arrival = std::move(taken_.front());
        taken_.pop_front();
        inbox_->release(arrival.message.data().size());
        if (*arrival.subscribed)
            return std::move(arrival.message);
    }
    return std::nullopt;
}

void NatsLoopBridge::raiseMessagesArrived() {
    // The copy keeps the running function alive even if it calls silence() or close(), which empty
    // handlers_.
    if (const auto messagesArrived = handlers_.messagesArrived) // may end this bridge's owner
        messagesArrived();
}

void NatsLoopBridge::sync() {
    SocketState wanted;
    int fresh = -1;
    if (client_) {
        const std::lock_guard lock(client_->mutex);
        wanted = client_->socket;
        fresh = std::exchange(client_->freshSocket, -1);
    }
    if (wanted.epoch != applied_.epoch) {
        socketWatch_ = {};
        if (socketFd_ >= 0)
            ::close(socketFd_);
        socketFd_ = fresh;
        paused_ = false;
        if (socketFd_ >= 0) {
            const std::weak_ptr<NatsLoopBridge> observed = weak_from_this();
            socketWatch_ = loop::DescriptorWatch(socketFd_, 0, [observed](unsigned ready) {
                if (const auto self = observed.lock())
                    self->socketReady(ready);
            });
        }
    }
    applied_ = wanted;

    socketWatch_.setInterest(socketInterest());
}

unsigned NatsLoopBridge::socketInterest() const {
    if (paused_)
        return 0;
    return (applied_.read ? loop::Readable : 0u) | (applied_.write ? loop::Writable : 0u);
}

void NatsLoopBridge::socketReady(unsigned ready) {

    natsConnection* connection = connection_;
    if (connection == nullptr)
        return;
    if (ready & loop::Writable)
        writeBuffered();
    if (ready & loop::Readable)
        natsConnection_ProcessReadEvent(connection);
    checkConnection();
    if (ready & loop::Readable)
        raiseMessagesArrived();
}

void NatsLoopBridge::checkConnection() {
    if (connection_ == nullptr)
        return;
    if (natsConnection_Status(connection_) == NATS_CONN_STATUS_RECONNECTING)
        replaceLostConnection();
    if (natsConnection_Status(connection_) != NATS_CONN_STATUS_CONNECTED) {
        // The client has given this socket up; it attaches the next one when it reconnects.
        paused_ = true;
        socketWatch_.setInterest(0);
    }
}

void NatsLoopBridge::replaceLostConnection() {
    // One attempt for each socket lost: when no server takes a connection now, the client's
    // own reconnection goes on, and Send buffers meanwhile.
    if (closing_ || replacedSocket_ == applied_.epoch)
        return;
    replacedSocket_ = applied_.epoch;
    const std::shared_ptr<ClientSide> lost = client_;
    std::vector<std::string> servers;
    {
        const std::lock_guard lock(lost->mutex);
        servers = lost->knownServers;
    }
    std::vector<const char*> list;
    for (const auto& server : servers)
        list.push_back(server.c_str());
    if (!list.empty())
        natsOptions_SetServers(options_.get(), list.data(), static_cast<int>(list.size()));
    auto client = std::make_shared<ClientSide>(mailbox_);
    natsStatus status = NATS_OK;
    natsConnection* fresh = open(client, status);
    if (fresh == nullptr)
        return;

    bool backTold = false;
    {
        const std::lock_guard lock(mailbox_->mutex);
        lost->replaced = true;
        backTold = lost->backTold;
    }
    lost->bridge = nullptr;
    if (!backTold)
        lost->tellLoss();
    std::vector<natsSubscription*> abandoned;
    if (direct_ != nullptr) {
        // What was read before the loss is delivered still.
        natsMsg* message = nullptr;
        while (natsSubscription_NextMsg(&message, direct_, 0) == NATS_OK)
            early_.emplace_back(message);
        abandoned.push_back(std::exchange(direct_, nullptr));
    }
    natsConnection* replaced = std::exchange(connection_, fresh);
    client_ = client;
    client->bridge = this;
    sync();
    std::erase_if(subscriptions_, [](const auto& kept) { return kept.expired(); });
    const auto failed = [this](const std::string& subject, natsStatus why) {
        mailbox_->notify(u"Subscribing again to \"" + fromUtf8(subject) +
                         u"\" on a new connection failed: " + fromUtf8(natsStatus_GetText(why)));
    };
    if (!directSubject_.empty()) {
        if (const natsStatus why =
                natsConnection_SubscribeSync(&direct_, connection_, directSubject_.c_str());
            why != NATS_OK)
            failed(directSubject_, why);
    }
    for (const auto& kept : subscriptions_) {
        const auto entry = kept.lock();
        abandoned.push_back(std::exchange(entry->subscription, nullptr));
        if (const natsStatus why = subscribeEntry(*entry); why != NATS_OK)
            failed(entry->subject, why);
    }
    flushSoon();
    if (!backTold)
        mailbox_->notify(NatsConnectionEvent::Reconnected);
    retire(lost, replaced, std::move(abandoned));
}

void NatsLoopBridge::retire(std::shared_ptr<ClientSide> client, natsConnection* connection,
                            std::vector<natsSubscription*> subscriptions) {
    // The close waits for the client's reconnecting thread, which may be trying a server.
    auto close = [client = std::move(client), connection,
                  subscriptions = std::move(subscriptions)] {
        natsConnection_Close(connection);
        {
            // A call that waits for the server still uses the connection until the close has
            // made it return.
            std::unique_lock lock(client->mutex);
            client->closedChanged.wait(
                lock, [&] { return client->closedReported && client->callsWaiting == 0; });
        }
        for (natsSubscription* subscription : subscriptions)
            natsSubscription_Destroy(subscription);
        natsConnection_Destroy(connection);
    };
    std::erase_if(retiring_, [](const std::future<void>& closing) {
        return closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    try {
        retiring_.push_back(std::async(std::launch::async, close));
    } catch (const std::system_error&) {
        close(); // without a thread to spare, here
    }
}

void NatsLoopBridge::writeBuffered() {
    // The client takes a write of nothing for a connection the server closed, and drops it:
    // the socket was written out already when both it and a flush came due in one turn.
    if (connection_ != nullptr && natsConnection_Buffered(connection_) > 0)
        natsConnection_ProcessWriteEvent(connection_);
}

void NatsLoopBridge::flushSoon() {
    if (!std::exchange(flushDue_, true))
        signalDescriptor(mailbox_->wakeFd);
}

void NatsLoopBridge::woken() {
    uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(mailbox_->wakeFd, &count, sizeof count);
    sync();
    // A loss the client noticed on a thread of its own (a server that stopped answering pings).
    if (client_ && client_->lost.exchange(false))
        replaceLostConnection();
    if (std::exchange(flushDue_, false)) {
        writeBuffered();
        checkConnection();
    }
    // Messages read outside the loop (by a round trip) wait in the direct subscription.
    if (connection_ != nullptr)
        raiseMessagesArrived();
    // Each notice is taken on its own: a handler may close this bridge.
    const auto self = shared_from_this();
    for (;;) {
        Notice notice;
        {
            const std::lock_guard lock(mailbox_->mutex);
            if (mailbox_->notices.empty())
                return;
            notice = std::move(mailbox_->notices.front());
            mailbox_->notices.pop_front();
        }
        if (const auto* event = std::get_if<NatsConnectionEvent>(&notice)) {
            if (const auto handler = handlers_.connectionChanged)
                handler(*event);
        } else if (const auto handler = handlers_.errorReported) {
            handler(std::get<std::u16string>(notice));
        }
    }
}

void NatsLoopBridge::pump(const std::function<bool()>& done,
                          std::chrono::steady_clock::time_point deadline) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        sync();
        pollfd descriptors[2] = {{mailbox_->wakeFd, POLLIN, 0}, {socketFd_, 0, 0}};
        const unsigned interest = socketInterest();
        descriptors[1].events = static_cast<short>((interest & loop::Readable ? POLLIN : 0) |
                                                   (interest & loop::Writable ? POLLOUT : 0));
        const nfds_t count = socketFd_ >= 0 && interest != 0 ? 2 : 1;
        if (poll(descriptors, count, millisecondsUntil(deadline)) <= 0)
            continue;
        if (descriptors[0].revents != 0) {
            uint64_t signals = 0;
            [[maybe_unused]] const auto read = ::read(mailbox_->wakeFd, &signals, sizeof signals);
        }
        const short found = count == 2 ? descriptors[1].revents : 0;
        const bool failed = found & (POLLERR | POLLHUP);
        unsigned ready = 0;
        if ((interest & loop::Readable) && (failed || (found & POLLIN)))
            ready |= loop::Readable;
        if ((interest & loop::Writable) && (failed || (found & POLLOUT)))
            ready |= loop::Writable;
        if (ready != 0) {
            const Handlers kept = std::exchange(handlers_, {});
            socketReady(ready);
            handlers_ = kept;
        }
    }
    // What was read here is delivered, and what was noticed raised, by the loop's next turn.
    signalDescriptor(mailbox_->wakeFd);
}

natsStatus NatsLoopBridge::awaitServer(const std::function<natsStatus(int)>& call,
                                       std::chrono::steady_clock::time_point deadline,
                                       bool inLoop) {
    // The client waits for the server's answer on its own; the answer is read here meanwhile.
    std::atomic<bool> answered = false;
    natsStatus status = NATS_TIMEOUT;
    // The connection's, which another may replace meanwhile.
    const std::shared_ptr<ClientSide> client = client_;
    {
        const std::lock_guard lock(client->mutex);
        ++client->callsWaiting;
    }
    std::thread waiting([&] {
        status = call(std::max(1, millisecondsUntil(deadline)));
        answered = true;
        {
            const std::lock_guard lock(client->mutex);
            --client->callsWaiting;
        }
        client->closedChanged.notify_all();
        signalDescriptor(client->mailbox->wakeFd);
    });
    const auto limit = deadline + std::chrono::seconds(1);
    if (inLoop) {
        const auto self = shared_from_this();
        while (!answered && std::chrono::steady_clock::now() < limit)
            loop::yield(std::chrono::milliseconds(millisecondsUntil(limit)));
    } else {
        pump([&] { return answered.load(); }, limit);
    }
    waiting.join();
    return status;
}

bool NatsLoopBridge::roundTrip(std::chrono::steady_clock::time_point deadline, bool inLoop) {
    natsConnection* connection = connection_;
    return connection != nullptr &&
           awaitServer(
               [connection](int milliseconds) {
                   return natsConnection_FlushTimeout(connection, milliseconds);
               },
               deadline, inLoop) == NATS_OK;
}

namespace {

// The first answer to a request, handed over by the client's delivery thread; kept by the
// client until it reports the subscription complete.
struct AnswerSlot {
    std::mutex mutex;
    natsMsg* answer = nullptr;
    int wakeFd = -1;
    std::shared_ptr<const void> keepsWake; // the descriptor stays open while the client may call
};

void answered(natsConnection*, natsSubscription*, natsMsg* message, void* closure) noexcept {
    auto* slot = static_cast<AnswerSlot*>(closure);
    {
        const std::lock_guard lock(slot->mutex);
        if (slot->answer != nullptr) {
            natsMsg_Destroy(message);
            return;
        }
        slot->answer = message;
    }
    signalDescriptor(slot->wakeFd);
}

void answerSlotComplete(void* closure) noexcept {
    auto* slot = static_cast<AnswerSlot*>(closure);
    natsMsg_Destroy(slot->answer);
    delete slot;
}

} // namespace

natsStatus NatsLoopBridge::request(const std::string& subject,
                                   const std::function<natsStatus(natsMsg*)>& prepare,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::optional<NatsMessage>& answer) {
    natsConnection* connection = connection_;
    if (connection == nullptr)
        return NATS_CONNECTION_CLOSED;
    char* inbox = nullptr;
    natsStatus status = natsInbox_Create(&inbox);
    if (status != NATS_OK)
        return status;
    const std::unique_ptr<char, decltype(&natsInbox_Destroy)> ownedInbox(inbox, &natsInbox_Destroy);
    auto* slot = new AnswerSlot{{}, nullptr, mailbox_->wakeFd, mailbox_};
    natsSubscription* raw = nullptr;
    if ((status = natsConnection_Subscribe(&raw, connection, inbox, &answered, slot)) != NATS_OK) {
        delete slot;
        return status;
    }
    // Refused only for a subscription closed already, with the connection.
    if (natsSubscription_SetOnCompleteCB(raw, &answerSlotComplete, slot) != NATS_OK) {
        natsSubscription_Destroy(raw);
        delete slot;
        return NATS_CONNECTION_CLOSED;
    }
    const std::unique_ptr<natsSubscription, void (*)(natsSubscription*)> answers(
        raw, [](natsSubscription* subscription) {
            natsSubscription_Unsubscribe(subscription);
            natsSubscription_Destroy(subscription);
        });
    natsMsg* message = nullptr;
    if ((status = natsMsg_Create(&message, subject.c_str(), inbox, nullptr, 0)) != NATS_OK)
        return status;
    const NatsMessage asked(message);
    if ((status = prepare(message)) != NATS_OK ||
        (status = natsConnection_PublishMsg(connection, message)) != NATS_OK)
        return status;
    flushSoon();
    // The loop's turns may end this bridge's owner.
    const auto self = shared_from_this();
    for (;;) {
        natsMsg* reply = nullptr;
        {
            // Read on this thread, handed over by the client's delivery thread.
            const std::lock_guard lock(slot->mutex);
            reply = std::exchange(slot->answer, nullptr);
        }
        if (reply != nullptr) {
            if (natsMsg_IsNoResponders(reply)) {
                natsMsg_Destroy(reply);
                return NATS_NO_RESPONDERS;
            }
            answer.emplace(reply);
            return NATS_OK;
        }
        if (connection_ != connection)
            return NATS_CONNECTION_CLOSED;
        const int left = millisecondsUntil(deadline);
        if (left == 0)
            return NATS_TIMEOUT;
        loop::yield(std::chrono::milliseconds(left));
    }
}

bool NatsLoopBridge::drain(std::chrono::steady_clock::time_point deadline) {
    if (connection_ == nullptr)
        return false;
    const auto settled = [this] {
        const natsConnStatus status = natsConnection_Status(connection_);
        return status == NATS_CONN_STATUS_CONNECTED || status == NATS_CONN_STATUS_CLOSED;
    };
    pump(settled, deadline);
    if (natsConnection_Status(connection_) != NATS_CONN_STATUS_CONNECTED ||
        !roundTrip(deadline, false))
        return false;
    // A refusal the server sent before its confirmation was read before it, and the client
    // tells it through a thread of its own: once that has, the next turn of the loop raises it.
    const char* text = nullptr;
    if (natsConnection_GetLastError(connection_, &text) == NATS_NOT_PERMITTED && text != nullptr) {
        const std::string refusal = text;
        const std::shared_ptr<ClientSide> client = client_;
        pump(
            [&] {
                const std::lock_guard lock(client->mutex);
                return client->lastRefusal == refusal;
            },
            deadline);
    }
    return true;
}

void NatsLoopBridge::close() {
    closing_ = true;
    handlers_ = {};
    taken_.clear();
    early_.clear();
    if (direct_ != nullptr) {
        natsSubscription_Unsubscribe(direct_);
        natsSubscription_Destroy(std::exchange(direct_, nullptr));
    }
    if (connection_ != nullptr) {
        client_->closing = true;
        // The client's close waits for its socket to be served, which is this thread's work:
        // it runs on a thread of its own meanwhile, or it would wait out a limit of its own.
        awaitServer(
            [this](int) {
                natsConnection_Close(connection_);
                return NATS_OK;
            },
            std::chrono::steady_clock::now(), false);
        {
            // A call that waits for the server in a nested turn of the loop below this one
            // still uses the connection until the close has made it return.
            std::unique_lock lock(client_->mutex);
            client_->closedChanged.wait(
                lock, [this] { return client_->closedReported && client_->callsWaiting == 0; });
        }
        natsConnection_Destroy(connection_);
        connection_ = nullptr;
    }
    socketWatch_ = {};
    if (socketFd_ >= 0)
        ::close(socketFd_);
    socketFd_ = -1;
    for (auto& closing : std::exchange(retiring_, {}))
        closing.wait();
}

} // namespace tarn
