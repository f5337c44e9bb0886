/*
 * Runs one NATS connection on the thread of a descriptor-watching loop, although the client also
 * calls back from other threads. Callbacks on other threads record the wanted socket state or a
 * notice under mutex_ and write to an eventfd; woken() then has sync() adjust the watch and raises
 * the notices. Incoming bytes go through socketReady() into the client and come out in the direct
 * subscription or the inbox, from where nextMessage() fetches them. The order of use is create(),
 * install(), started(), then subscribing; close() must finish before the bridge goes, because the
 * client holds raw pointers to it.
 */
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

NatsLoopBridge* bridgeOf(void* pointer) {
    return static_cast<NatsLoopBridge*>(pointer);
}

// What the client hands back with each message of a subscription.
struct Tap {
    std::shared_ptr<NatsInbox> inbox;
    std::shared_ptr<const bool> subscribed;
};

// Rounds up, so 0.3 ms left gives 1 rather than a 0 that would make poll spin. A deadline already
// passed gives 0, and the cap of 60000 keeps the count within an int; pump() polls again when the
// cap cut its wait short.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
}

} // namespace

std::string_view NatsMessage::reply() const {
    // The client gives null for a message without a reply subject, and a string_view must not be
    // built from null.
    const char* reply = natsMsg_GetReply(message_);
    return reply == nullptr ? std::string_view() : std::string_view(reply);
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
    // Subtracting cannot wrap, since heldBytes_ stays at or below the limit, while adding the two
    // sizes could overflow. With a limit of 100 and 70 held, 30 bytes still fit and 31 are
    // dropped.
    if (bytes > limitBytes_ - heldBytes_) {
        ++dropped_; // destroyed with `arrival`, after the lock
        return;
    }
    // Only the first arrival has to signal: later ones find the descriptor still readable, because
    // takeAll() resets it under the same lock that empties the queue.
    if (arrivals_.empty()) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = write(eventFd_, &one, sizeof one);
    }
    heldBytes_ += bytes;
    arrivals_.push_back(std::move(arrival));
}

std::deque<NatsInbox::Arrival> NatsInbox::takeAll() {
    // The descriptor is readable exactly while arrivals wait: it is cleared with the taking.
    const std::lock_guard lock(mutex_);
    uint64_t count = 0;
    // One read resets the whole counter. With nothing waiting it fails at once instead of
    // blocking, because the descriptor was opened with EFD_NONBLOCK; nextMessage() relies on this
    // when it asks an empty inbox.
    [[maybe_unused]] const auto read = ::read(eventFd_, &count, sizeof count);
    heldBytes_ = 0;
    return std::exchange(arrivals_, {});
}

// Must run on the loop's thread, because nextMessage() reads the flag there without a lock.
// Clearing it also invalidates arrivals already moved to taken_. The Tap is not freed here: the
// client may still be delivering with it, and completed() deletes it.
NatsSubscription::~NatsSubscription() {
    *subscribed_ = false;
    natsSubscription_Unsubscribe(subscription_);
    natsSubscription_Destroy(subscription_);
}

std::shared_ptr<NatsLoopBridge> NatsLoopBridge::create(Handlers handlers, size_t inboxLimitBytes) {
    std::shared_ptr<NatsLoopBridge> bridge(
        new NatsLoopBridge(std::move(handlers), inboxLimitBytes));
    // The watches are stored in the bridge, so a strong reference in their callbacks would be a
    // cycle that keeps it alive for ever. Locking the weak one also holds the bridge through a
    // callback in which a handler drops the last outside reference.
    const std::weak_ptr<NatsLoopBridge> observed = bridge;
    bridge->wakeWatch_ =
        loop::DescriptorWatch(bridge->wakeFd_, loop::Readable, [observed](unsigned) {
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
    : handlers_(std::move(handlers)), inbox_(std::make_shared<NatsInbox>(inboxLimitBytes)) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        throw std::system_error(errno, std::generic_category(), "NATS bridge");
}

NatsLoopBridge::~NatsLoopBridge() {
    // Comes first because client threads may still write to wakeFd_ until the connection has
    // reported its end. Both watches then go before their descriptors can be closed.
    close();
    inboxWatch_ = {};
    wakeWatch_ = {};
    ::close(wakeFd_);
}

void NatsLoopBridge::install(natsOptions* options) {
    // One delivery thread of the client's for all subscriptions, in place of one each.
    natsOptions_UseGlobalMessageDelivery(options, true);
    natsOptions_SetEventLoop(options, this, &attached, &readChanged, &writeChanged, &detached);
    natsOptions_SetDisconnectedCB(options, &disconnected, this);
    natsOptions_SetReconnectedCB(options, &reconnected, this);
    natsOptions_SetClosedCB(options, &closed, this);
    natsOptions_SetErrorHandler(options, &failed, this);
}

void NatsLoopBridge::started(natsConnection* connection) {
    connection_ = connection;
    // Applies whatever other threads recorded while the connection was being made, without waiting
    // for the wake-up.
    sync();
}

natsStatus NatsLoopBridge::attached(void** userData, void* loop, natsConnection*, natsSock socket) {
    *userData = loop;
    bridgeOf(loop)->changeSocket([socket](SocketState& state) {
        // The epoch tells sockets apart where their numbers cannot: if socket 9 is closed and its
        // successor is also 9, the detach and attach have still raised the epoch by 2, so sync()
        // replaces its duplicate.
        state.socket = socket;
        state.read = true;
        state.write = false;
        ++state.epoch;
    });
    return NATS_OK;
}

natsStatus NatsLoopBridge::readChanged(void* userData, bool add) {
    bridgeOf(userData)->changeSocket([add](SocketState& state) { state.read = add; });
    return NATS_OK;
}

natsStatus NatsLoopBridge::writeChanged(void* userData, bool add) {
    bridgeOf(userData)->changeSocket([add](SocketState& state) { state.write = add; });
    return NATS_OK;
}

natsStatus NatsLoopBridge::detached(void* userData) {
    bridgeOf(userData)->changeSocket([](SocketState& state) {
        state = SocketState{-1, false, false, state.epoch + 1};
    });
    return NATS_OK;
}

void NatsLoopBridge::disconnected(natsConnection*, void* closure) {
    // The client also reports the end of a connection that is being closed for good; the
    // closed report follows then. It never gives up reconnecting by itself.
    NatsLoopBridge* bridge = bridgeOf(closure);
    if (!bridge->closing_)
        bridge->notify(NatsConnectionEvent::Reconnecting);
}

void NatsLoopBridge::reconnected(natsConnection*, void* closure) {
    bridgeOf(closure)->notify(NatsConnectionEvent::Reconnected);
}

void NatsLoopBridge::closed(natsConnection*, void* closure) {
    NatsLoopBridge* bridge = bridgeOf(closure);
    // Queued before closed_ is set, because close() may return as soon as it sees the flag and the
    // bridge may then be destroyed.
    bridge->notify(NatsConnectionEvent::Closed);
    // The client calls nothing of this bridge after this report.
    const std::lock_guard lock(bridge->mutex_);
    bridge->closed_ = true;
    // Notifying under the lock keeps the waiter in close() from going on, and the condition
    // variable from being destroyed, before this call is done with it.
    bridge->closedChanged_.notify_all();
}

void NatsLoopBridge::failed(natsConnection* connection, natsSubscription*, natsStatus status,
                            void* closure) {
    // The connection keeps the server's own words for the last error, if it had any.
    const char* text = nullptr;
    // The last error's text is used only when its status is the one being reported; otherwise it
    // would describe some other error, and the general text for the status is taken.
    if (natsConnection_GetLastError(connection, &text) != status || text == nullptr ||
        *text == '\0')
        text = natsStatus_GetText(status);
    bridgeOf(closure)->notify(fromUtf8(text));
}

natsStatus NatsLoopBridge::subscribeDirectly(const std::string& subject) {
    return natsConnection_SubscribeSync(&direct_, connection_, subject.c_str());
}

natsStatus NatsLoopBridge::subscribe(const std::string& subject, const std::string& queue,
                                     std::unique_ptr<NatsSubscription>& subscription) {
    auto subscribed = std::make_shared<bool>(true);
    // Kept by the client until it reports the subscription complete.
    auto* closure = new Tap{inbox_, subscribed};
    natsSubscription* raw = nullptr;
    const natsStatus status =
        queue.empty()
            ? natsConnection_Subscribe(&raw, connection_, subject.c_str(), &delivered, closure)
            : natsConnection_QueueSubscribe(&raw, connection_, subject.c_str(), queue.c_str(),
                                            &delivered, closure);
    // Without a subscription no completion report will come, so the closure is freed here. The
    // caller's `subscription` is left as it was.
    if (status != NATS_OK) {
        delete closure;
        return status;
    }
    // Refused only for a subscription closed already, with the connection: messages are read
    // on this thread, so none was delivered to it, and none will be.
    if (natsSubscription_SetOnCompleteCB(raw, &completed, closure) != NATS_OK)
        delete closure;
    subscription = std::make_unique<NatsSubscription>(raw, std::move(subscribed));
    return NATS_OK;
}

void NatsLoopBridge::delivered(natsConnection*, natsSubscription*, natsMsg* message,
                               void* closure) {
    const Tap* tap = static_cast<const Tap*>(closure);
    // Takes ownership of the message, which is destroyed with the arrival if the inbox drops it.
    // The flag is passed on unread, since it belongs to the loop's thread.
    tap->inbox->put({NatsMessage(message), tap->subscribed});
}

void NatsLoopBridge::completed(void* closure) {
    delete static_cast<Tap*>(closure);
}

std::optional<NatsMessage> NatsLoopBridge::nextMessage() {
    natsMsg* message = nullptr;
    if (direct_ != nullptr && natsSubscription_NextMsg(&message, direct_, 0) == NATS_OK)
        return NatsMessage(message);
    // Refilling only when the last batch is used up keeps the arrival order and takes the inbox's
    // lock once per batch instead of once per message.
    if (taken_.empty()) {
        taken_ = inbox_->takeAll();
        // Only the increase is told: with 5 reported and 12 dropped in all, the text says 7 and
        // the mark moves to 12.
        if (const uint64_t dropped = inbox_->dropped(); dropped != droppedReported_) {
            notify(decimal(static_cast<long long>(dropped - droppedReported_)) +
                   u" messages for the pools were dropped: they came beyond the inbox limit "
                   u"while the manager's thread took none");
            droppedReported_ = dropped;
        }
    }
    while (!taken_.empty()) {
        NatsInbox::Arrival arrival = std::move(taken_.front());
        taken_.pop_front();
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

void NatsLoopBridge::changeSocket(const std::function<void(SocketState&)>& change) {
    {
        const std::lock_guard lock(mutex_);
        change(shared_);
    }
    // The lock is released by now, as it must be: sync() takes the same mutex, which is not
    // recursive.
    if (std::this_thread::get_id() == owner_)
        sync();
    else
        signal();
}

void NatsLoopBridge::notify(Notice notice) {
    {
        const std::lock_guard lock(mutex_);
        notices_.push_back(std::move(notice));
    }
    // Signals even on the loop's own thread, so a handler is raised from woken() and not in the
    // middle of a client callback or of nextMessage().
    signal();
}

void NatsLoopBridge::signal() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wakeFd_, &one, sizeof one);
}

void NatsLoopBridge::sync() {
    SocketState wanted;
    {
        const std::lock_guard lock(mutex_);
        wanted = shared_;
    }
    if (wanted.epoch != applied_.epoch) {
        // The watch ends before its descriptor is closed, so the loop does not keep watching a
        // number that another file may be given.
        socketWatch_ = {};
        if (socketFd_ >= 0)
            ::close(socketFd_);
        socketFd_ = wanted.socket < 0 ? -1 : fcntl(wanted.socket, F_DUPFD_CLOEXEC, 0);
        paused_ = false;
        if (socketFd_ >= 0) {
            const std::weak_ptr<NatsLoopBridge> observed = weak_from_this();
            // Starts with no interest; the setInterest call at the end sets it, both for a new
            // socket and when only the read or write wish changed.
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
        natsConnection_ProcessWriteEvent(connection);
    if (ready & loop::Readable)
        natsConnection_ProcessReadEvent(connection);
    if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) {
        // The client has given this socket up; it attaches the next one when it reconnects.
        paused_ = true;
        // A socket whose peer has gone stays readable, so watching on would wake the loop without
        // end. The pause lasts until sync() meets a new epoch.
        socketWatch_.setInterest(0);
    }
    if (ready & loop::Readable)
        raiseMessagesArrived();
}

void NatsLoopBridge::flushSoon() {
    // Three sends in one turn cause one signal and one write: the first sets the flag, the others
    // find it set, and woken() clears it.
    if (!std::exchange(flushDue_, true))
        signal();
}

void NatsLoopBridge::woken() {
    uint64_t count = 0;
    // The counter is reset before the shared state is looked at, so a change recorded later
    // signals anew and is not missed.
    [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
    sync();
    if (std::exchange(flushDue_, false) && connection_ != nullptr)
        natsConnection_ProcessWriteEvent(connection_);
    // Messages read outside the loop (by a round trip) wait in the direct subscription.
    if (connection_ != nullptr)
        raiseMessagesArrived();
    // Each notice is taken on its own: a handler may close this bridge.
    const auto self = shared_from_this();
    for (;;) {
        Notice notice;
        {
            // The lock covers only the taking, because a handler may call close(), which needs the
            // mutex. Once handlers_ is empty the remaining notices are taken without being raised.
            const std::lock_guard lock(mutex_);
            if (notices_.empty())
                return;
            notice = std::move(notices_.front());
            notices_.pop_front();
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
        // Repeated each round, since a reconnection may have replaced the socket during the last
        // poll; the client's signal on wakeFd_ ends that poll early.
        sync();
        pollfd descriptors[2] = {{wakeFd_, POLLIN, 0}, {socketFd_, 0, 0}};
        const unsigned interest = socketInterest();
        descriptors[1].events = static_cast<short>((interest & loop::Readable ? POLLIN : 0) |
                                                   (interest & loop::Writable ? POLLOUT : 0));
        // A socket without interest is left out altogether: poll reports errors and hang-ups even
        // when no events are asked for, and would return at once each time.
        const nfds_t count = socketFd_ >= 0 && interest != 0 ? 2 : 1;
        if (poll(descriptors, count, millisecondsUntil(deadline)) <= 0)
            continue;
        if (descriptors[0].revents != 0) {
            uint64_t signals = 0;
            [[maybe_unused]] const auto read = ::read(wakeFd_, &signals, sizeof signals);
        }
        const short found = count == 2 ? descriptors[1].revents : 0;
        // An error or hang-up counts as ready for whatever was asked, so that the client meets the
        // failure in its own read or write. With only reading wanted, POLLHUP becomes Readable.
        const bool failed = found & (POLLERR | POLLHUP);
        unsigned ready = 0;
        if ((interest & loop::Readable) && (failed || (found & POLLIN)))
            ready |= loop::Readable;
        if ((interest & loop::Writable) && (failed || (found & POLLOUT)))
            ready |= loop::Writable;
        if (ready != 0) {
            // Handlers are set aside so that no message is delivered from inside a blocking call
            // such as roundTrip().
            const Handlers kept = std::exchange(handlers_, {});
            socketReady(ready);
            handlers_ = kept;
        }
    }
    // What was read here is delivered, and what was noticed raised, by the loop's next turn.
    signal();
}

bool NatsLoopBridge::roundTrip(std::chrono::steady_clock::time_point deadline) {
    // The client waits for the server's answer on its own; the answer is read here meanwhile.
    std::atomic<bool> answered = false;
    natsStatus status = NATS_TIMEOUT;
    std::thread waiting([&] {
        // The time-out is at least 1 ms, even when the deadline has passed. The status is written
        // before `answered` and read after the join, so it needs no atomic of its own.
        status = natsConnection_FlushTimeout(connection_, std::max(1, millisecondsUntil(deadline)));
        answered = true;
        signal();
    });
    // The extra second lets the client's own time-out end the wait first: with 2000 ms left,
    // pumping may go on to 3000 ms. Stopping together could leave the join waiting while nobody
    // serves the socket.
    pump([&] { return answered.load(); }, deadline + std::chrono::seconds(1));
    waiting.join();
    return status == NATS_OK;
}

bool NatsLoopBridge::drain(std::chrono::steady_clock::time_point deadline) {
    if (connection_ == nullptr)
        return false;
    const auto settled = [this] {
        const natsConnStatus status = natsConnection_Status(connection_);
        return status == NATS_CONN_STATUS_CONNECTED || status == NATS_CONN_STATUS_CLOSED;
    };
    // Both stages share one deadline: of 2000 ms, a reconnection that takes 1500 leaves about 500
    // for the round trip. A closed connection also ends the wait, and then the result is False at
    // once.
    pump(settled, deadline);
    return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED && roundTrip(deadline);
}

void NatsLoopBridge::close() {
    handlers_ = {};
    taken_.clear();
    if (direct_ != nullptr) {
        natsSubscription_Unsubscribe(direct_);
        natsSubscription_Destroy(std::exchange(direct_, nullptr));
    }
    if (connection_ != nullptr) {
        // Set before closing so that disconnected() does not announce a reconnection for an end
        // that is wanted.
        closing_ = true;
        natsConnection_Close(connection_);
        {
            std::unique_lock lock(mutex_);
            // The wait releases the mutex, which closed() needs to set the flag; the predicate
            // also covers a report that came before the wait began.
            closedChanged_.wait(lock, [this] { return closed_; });
        }
        natsConnection_Destroy(connection_);
        connection_ = nullptr;
    }
    socketWatch_ = {};
    if (socketFd_ >= 0)
        ::close(socketFd_);
    // Everything released is also reset, so a second call, such as the destructor's after an
    // explicit close(), finds nothing left to do.
    socketFd_ = -1;
}

} // namespace tarn
