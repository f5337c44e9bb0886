#include "nats_manager_impl.h"

#include "core/empty_sender.h"
#include "core/envelope_codec.h"
#include "durable.h"
#include "nats_loop_bridge.h"
#include "routing/delivery.h"
#include "tarn/envelope.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>

namespace tarn {

namespace {

constexpr std::u16string_view kSource = u"CNatsManager";
constexpr size_t kMaxNameLength = 200;
// The random part of a pool member's private name.
constexpr std::u16string_view kUniqueDigits = u"0123456789abcdef";
constexpr size_t kUniqueLength = 32;
// A batch of delivered messages given back to the client together: at most so many, and at
// most so many bytes of payload, kept while a receiver inside a delivery waits.
constexpr size_t kBatchMessages = 64;
constexpr size_t kBatchBytes = 256 * 1024;
// A name outside a pool is served by one manager alone. Before a manager takes a subject it
// asks there with a probe, which every manager that serves the subject answers with the kind
// it serves ("name" or "pool"); the server answers for nobody at once.
constexpr const char* kProbeHeader = "Tarn-Probe";
constexpr const char* kServesHeader = "Tarn-Serves";
constexpr std::chrono::seconds kProbeLimit{2};
// How long the server may take to confirm a subscription or its end.
constexpr std::chrono::seconds kConfirmLimit{10};
// Marks an answer: what a receiver sent back through the trace route of an envelope.
constexpr const char* kAnswerHeader = "Tarn-Answer";

bool isNameCharacter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'-' || c == u'_';
}

// True for the random part of a private name, as UniqueName makes it.
bool isUniquePart(std::u16string_view part) {
    return part.size() == kUniqueLength &&
           part.find_first_not_of(kUniqueDigits) == std::u16string_view::npos;
}

[[noreturn]] void raise(const std::u16string& description) {
    TarnUtilities::RaiseTarnException(UnKnownTarnException, std::u16string(kSource), description);
}

std::u16string quoted(std::u16string_view text) {
    return u"\"" + std::u16string(text) + u"\"";
}

// The client's explanation of its last failure, which is more precise than the status alone.
std::u16string clientError(natsStatus status) {
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    return fromUtf8(text != nullptr && *text != '\0' ? text : natsStatus_GetText(status));
}

void check(natsStatus status, const std::u16string& doing) {
    if (status != NATS_OK)
        raise(doing + u": " + clientError(status));
}

// The envelope of a payload that is exactly one wire string in UTF-8, its pieces converted
// straight into the strings the envelope keeps; none for anything else.
std::shared_ptr<CEnvelope> readEnvelope(std::string_view payload) {
    auto texts = wire::readUtf8Envelope(payload);
    if (!texts)
        return nullptr;
    return TarnUtilities::CreateStrEnvelope(
        std::make_shared<CEmptySender>(std::move(texts->sender)), std::move(texts->receiver),
        std::move(texts->message));
}

// The wire string of `envelope` in UTF-8.
std::string writeEnvelope(const CEnvelope& envelope) {
    const std::u16string sender = envelope.senderObjectID();
    const std::u16string receiver = envelope.receiverObjectID();
    return wire::writeUtf8Envelope(sender, receiver, envelope.Message());
}

// Publishes `payload` on `subject` marked as an answer, with `reply` as its reply subject.
natsStatus publishAnswer(natsConnection* connection, const std::string& subject,
                         const std::string& reply, const std::string& payload) {
    natsMsg* raw = nullptr;
    natsStatus status = natsMsg_Create(&raw, subject.c_str(), reply.c_str(), payload.data(),
                                       static_cast<int>(payload.size()));
    if (status != NATS_OK)
        return status;
    const NatsMessage answer(raw);
    status = natsMsgHeader_Set(raw, kAnswerHeader, "1");
    return status == NATS_OK ? natsConnection_PublishMsg(connection, raw) : status;
}

NatsConnectionState stateAfter(NatsConnectionEvent event) {
    switch (event) {
    case NatsConnectionEvent::Connected:
    case NatsConnectionEvent::Reconnected:
        return NatsConnectionState::Connected;
    case NatsConnectionEvent::Reconnecting:
        return NatsConnectionState::Reconnecting;
    case NatsConnectionEvent::Closed:
        break;
    }
    return NatsConnectionState::Closed;
}

void applySecurity(natsOptions* options, const NatsSecurity& security) {
    if (!security.user.empty() || !security.password.empty())
        check(natsOptions_SetUserInfo(options, security.user.c_str(), security.password.c_str()),
              u"User and password");
    if (!security.token.empty())
        check(natsOptions_SetToken(options, security.token.c_str()), u"Token");
    if (!security.credentialsFile.empty())
        check(natsOptions_SetUserCredentialsFromFiles(options, security.credentialsFile.c_str(),
                                                      nullptr),
              u"Credentials file " + quoted(fromUtf8(security.credentialsFile)));
    if (!security.caFile.empty()) {
        check(natsOptions_SetSecure(options, true), u"TLS");
        check(natsOptions_LoadCATrustedCertificates(options, security.caFile.c_str()),
              u"CA file " + quoted(fromUtf8(security.caFile)));
    }
    if (!security.certificateFile.empty() || !security.keyFile.empty())
        check(natsOptions_LoadCertificatesChain(options, security.certificateFile.c_str(),
                                                security.keyFile.c_str()),
              u"Client certificate " + quoted(fromUtf8(security.certificateFile)));
}

// Why no server accepted the connection. A server that hangs up in the handshake leaves the
// client with an empty answer where it expected one, which tells nobody what happened: it is
// said plainly, with what the client knows of the reason.
std::u16string connectError(natsStatus status, const NatsSecurity& security) {
    const std::u16string text = clientError(status);
    if (!text.ends_with(u"got ''"))
        return text;
    std::u16string plain = u"the server closed the connection during the handshake";
    if (!security.caFile.empty())
        plain += security.certificateFile.empty()
                     ? u" (a server that requires a client certificate closes it when none is "
                       u"given)"
                     : u" (a server closes it when it rejects the client certificate)";
    return plain + u" [" + text + u"]";
}

std::u16string serverList(const std::vector<std::string>& servers) {
    std::u16string list;
    for (const auto& server : servers)
        list += (list.empty() ? u"" : u", ") + fromUtf8(server);
    return list;
}

} // namespace

// The manager named by the trace route of an arriving envelope: it is the manager in all but
// its sends, which it makes answers, marked so, or refuses when they would answer an answer.
// It observes the manager, which owns it; `impl` lives as long as the manager does.
class CNatsManager::Impl::AnswerRoute : public IMsgManager {
public:
    AnswerRoute(std::weak_ptr<CNatsManager> manager, Impl& impl, SendKind kind)
        : manager_(std::move(manager)), impl_(impl), kind_(kind) {}

    std::shared_ptr<IDispatcher> Dispatcher() const override {
        const auto manager = manager_.lock();
        return manager ? manager->Dispatcher() : nullptr;
    }
    void setDispatcher(const std::shared_ptr<IDispatcher>& dispatcher) override {
        if (const auto manager = manager_.lock())
            manager->setDispatcher(dispatcher);
    }
    std::u16string getAddress() const override {
        const auto manager = manager_.lock();
        return manager ? manager->getAddress() : std::u16string();
    }
    bool Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) override {
        const auto manager = manager_.lock();
        return manager && impl_.send(Env, MngAddress, kind_);
    }
    bool MayAnswerFor(const std::u16string& From, const std::u16string& To) const override {
        const auto manager = manager_.lock();
        return manager && manager->MayAnswerFor(From, To);
    }

private:
    const std::weak_ptr<CNatsManager> manager_;
    Impl& impl_;
    const SendKind kind_;
};

CNatsManager::CNatsManager() : impl_(std::make_unique<Impl>(*this)) {}

CNatsManager::~CNatsManager() {
    Destroy(std::chrono::milliseconds(0));
}

CNatsManager::Impl::Impl(CNatsManager& owner) : owner_(owner) {}

CNatsManager::Impl::~Impl() = default;

std::u16string CNatsManager::UniqueName(const std::u16string& base) {
    std::random_device entropy;
    std::u16string name = base + u".";
    while (name.size() < base.size() + 1 + kUniqueLength) {
        for (uint32_t bits = entropy(), n = 0; n < 4; ++n, bits >>= 8) {
            name += kUniqueDigits[bits & 0xF];
            name += kUniqueDigits[(bits >> 4) & 0xF];
        }
    }
    return name;
}

bool CNatsManager::Impl::mayAnswerFor(const std::u16string& From, const std::u16string& To) const {
    const std::u16string_view called = To.empty() ? std::u16string_view(name_) : To;
    if (From == called)
        return true;
    const std::u16string_view from = From;
    return from.size() == called.size() + 1 + kUniqueLength && from.starts_with(called) &&
           from[called.size()] == u'.' && isUniquePart(from.substr(called.size() + 1));
}

bool CNatsManager::IsValidName(std::u16string_view name) {
    // A pool member's private name is the pool's name with its random part after it.
    constexpr size_t kPrivatePart = 1 + kUniqueLength;
    const bool privateName = name.size() > kPrivatePart &&
                             name[name.size() - kPrivatePart] == u'.' &&
                             isUniquePart(name.substr(name.size() - kUniqueLength));
    const size_t limit = kMaxNameLength + (privateName ? kPrivatePart : 0);
    if (name.empty() || name.size() > limit || name.front() == u'.' || name.back() == u'.' ||
        name.find(u"..") != std::u16string_view::npos)
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char16_t c) { return c == u'.' || isNameCharacter(c); });
}

std::shared_ptr<IDispatcher> CNatsManager::Dispatcher() const {
    return impl_->dispatcher_;
}

void CNatsManager::setDispatcher(const std::shared_ptr<IDispatcher>& dispatcher) {
    impl_->dispatcher_ = dispatcher;
}

std::u16string CNatsManager::getAddress() const {
    return impl_->name_;
}

void CNatsManager::setName(const std::u16string& name) {
    impl_->setName(name);
}

const std::u16string& CNatsManager::SubjectPrefix() const {
    return impl_->prefix_;
}

void CNatsManager::setSubjectPrefix(const std::u16string& prefix) {
    impl_->setSubjectPrefix(prefix);
}

void CNatsManager::Connect(const NatsConnectOptions& options) {
    impl_->connect(options);
}

NatsConnectionState CNatsManager::State() const {
    return impl_->state_;
}

void CNatsManager::JoinPool(const std::u16string& name) {
    impl_->joinPool(name);
}

void CNatsManager::LeavePool(const std::u16string& name) {
    impl_->leavePool(name);
}

bool CNatsManager::Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) {
    return impl_->send(Env, MngAddress, Impl::SendKind::Plain);
}

bool CNatsManager::MayAnswerFor(const std::u16string& From, const std::u16string& To) const {
    return impl_->mayAnswerFor(From, To);
}

const std::u16string& CNatsManager::LastError() const {
    return impl_->lastError_;
}

uint64_t CNatsManager::DroppedPayloads() const {
    return impl_->droppedPayloads_;
}

uint64_t CNatsManager::DroppedForFullInbox() const {
    return impl_->droppedForFullInbox();
}

int64_t CNatsManager::MaxPayload() const {
    return impl_->maxPayload();
}

bool CNatsManager::Flush(std::chrono::milliseconds limit) {
    return impl_->flush(limit);
}

bool CNatsManager::Destroy(std::chrono::milliseconds drainLimit) {
    return impl_->destroy(drainLimit);
}

Subscription
CNatsManager::OnConnectionEvent(std::function<void(NatsConnectionEvent event)> handler) {
    return impl_->onConnectionEvent(std::move(handler));
}

Subscription CNatsManager::OnError(std::function<void(const std::u16string& description)> handler) {
    return impl_->onError(std::move(handler));
}

void CNatsManager::Impl::requireName(std::u16string_view name) const {
    if (!IsValidName(name))
        raise(quoted(name) +
              u" is no valid name: a name is one or more parts of ASCII letters, digits, '-' "
              u"and '_', joined by single dots, at most 200 characters");
}

void CNatsManager::Impl::requireUnconnected() const {
    if (bridge_)
        raise(u"The manager is connected already");
}

void CNatsManager::Impl::setName(const std::u16string& name) {
    requireUnconnected();
    requireName(name);
    name_ = name;
}

void CNatsManager::Impl::setSubjectPrefix(const std::u16string& prefix) {
    requireUnconnected();
    if (!prefix.empty() &&
        (prefix.back() != u'.' || !IsValidName(prefix.substr(0, prefix.size() - 1))))
        raise(quoted(prefix) + u" is no valid subject prefix: it is empty, or a name and a dot");
    prefix_ = prefix;
    prefixBytes_ = toUtf8(prefix);
    destination_ = {};
    sender_ = {};
}

std::string CNatsManager::Impl::subjectOf(std::u16string_view name) const {
    return prefixBytes_ + toUtf8(name);
}

void CNatsManager::Impl::connect(const NatsConnectOptions& options) {
    if (name_.empty())
        raise(u"The manager needs a name before it connects");
    requireUnconnected();
    natsOptions* raw = nullptr;
    check(natsOptions_Create(&raw), u"NATS options");
    NatsOptionsPtr settings(raw);
    std::vector<const char*> servers;
    for (const auto& server : options.servers)
        servers.push_back(server.c_str());
    check(natsOptions_SetServers(raw, servers.data(), static_cast<int>(servers.size())),
          u"Servers " + serverList(options.servers));
    if (!options.connectionName.empty())
        check(natsOptions_SetName(raw, options.connectionName.c_str()), u"Connection name");
    applySecurity(raw, options.security);
    check(natsOptions_SetMaxReconnect(raw, -1), u"Reconnection");
    check(natsOptions_SetReconnectWait(raw, options.reconnectWait.count()), u"Reconnection");
    check(natsOptions_SetReconnectBufSize(
              raw, static_cast<int>(std::min<size_t>(options.reconnectBufferBytes, INT32_MAX))),
          u"Reconnection");
    check(natsOptions_SetTimeout(raw, options.connectTimeout.count()), u"Connection time-out");

    // The client's news may come after the manager has gone: each handler holds it weakly.
    const std::weak_ptr<CNatsManager> observed = owner_.weak_from_this();
    routeOfPlain_ = std::make_shared<AnswerRoute>(observed, *this, SendKind::Answer);
    routeOfAnswers_ = std::make_shared<AnswerRoute>(observed, *this, SendKind::AnswerToAnswer);
    NatsLoopBridge::Handlers handlers{
        [observed, this] {
            if (const auto self = observed.lock())
                deliverArrived();
        },
        [observed, this](NatsConnectionEvent event) {
            if (const auto self = observed.lock())
                connectionChanged(event);
        },
        [observed, this](const std::u16string& text) {
            if (const auto self = observed.lock())
                errorReported(text);
        },
    };
    auto bridge = NatsLoopBridge::create(std::move(handlers), options.inboxLimitBytes);
    const natsStatus status = bridge->connect(std::move(settings));
    if (status != NATS_OK)
        raise(u"No NATS server accepted the connection (" + serverList(options.servers) + u"): " +
              connectError(status, options.security));
    bridge_ = std::move(bridge);
    ownSubject_ = subjectOf(name_);
    try {
        requireUnserved(name_, false);
        check(bridge_->subscribeDirectly(ownSubject_),
              u"Subscribing to " + quoted(fromUtf8(ownSubject_)));
        confirmSubscription(ownSubject_);
    } catch (...) {
        destroy(std::chrono::milliseconds(0));
        throw;
    }
    connectionChanged(NatsConnectionEvent::Connected);
}

void CNatsManager::Impl::requireUnserved(const std::u16string& name, bool joiningPool) {
    std::optional<NatsMessage> answer;
    // The loop runs inside: what it delivers may destroy this manager.
    const auto self = owner_.shared_from_this();
    const auto bridge = bridge_;
    const uint64_t errorsBefore = errorsReported_;
    const natsStatus status = bridge->request(
        subjectOf(name), [](natsMsg* probe) { return natsMsgHeader_Set(probe, kProbeHeader, "1"); },
        std::chrono::steady_clock::now() + kProbeLimit, answer);
    if (bridge_ != bridge)
        raise(u"The manager was destroyed while it asked who serves " + quoted(name));
    if (status == NATS_NO_RESPONDERS)
        return;
    // A user that may not publish to the subject or subscribe to the answer's gets no answer;
    // the server's refusal came meanwhile.
    if (status == NATS_TIMEOUT && errorsReported_ != errorsBefore &&
        lastError_.find(u"Permissions Violation") != std::u16string::npos)
        raise(u"Asking who serves " + quoted(name) + u" was refused: " + lastError_ +
              u" (a manager's user must be allowed to publish to the subjects it serves and to "
              u"subscribe to _INBOX.>)");
    const std::string_view serves = answer ? answer->header(kServesHeader) : std::string_view();
    if (status == NATS_OK && joiningPool && serves == "pool")
        return;
    if (status != NATS_OK && status != NATS_TIMEOUT)
        raise(u"Asking who serves " + quoted(name) + u": " + clientError(status));
    raise(quoted(name) +
          (serves == "pool"   ? u" is served by a pool: join it, or choose another name"
           : serves == "name" ? u" is served by another manager already: a name outside a pool "
                                u"has one manager"
                              : u" is taken by a subscriber that does not answer as a manager"));
}

void CNatsManager::Impl::answerProbe(const NatsMessage& probe) {
    if (probe.reply().empty())
        return;
    natsMsg* raw = nullptr;
    if (natsMsg_Create(&raw, std::string(probe.reply()).c_str(), nullptr, nullptr, 0) != NATS_OK)
        return;
    const NatsMessage answer(raw);
    const bool own = probe.subject() == ownSubject_;
    if (natsMsgHeader_Set(raw, kServesHeader, own ? "name" : "pool") == NATS_OK &&
        natsConnection_PublishMsg(bridge_->connection(), raw) == NATS_OK)
        bridge_->flushSoon();
}

void CNatsManager::Impl::confirmSubscription(const std::string& subject) {
    // Once the server has answered, it knows the subscription: what is sent to the name from
    // now on, from anywhere, arrives. The loop runs meanwhile, and what it delivers may destroy
    // this manager.
    const auto self = owner_.shared_from_this();
    const auto bridge = bridge_;
    const bool confirmed =
        bridge->roundTrip(std::chrono::steady_clock::now() + kConfirmLimit, true);
    if (bridge_ != bridge)
        raise(u"The manager was destroyed while it subscribed to " + quoted(fromUtf8(subject)));
    if (!confirmed)
        raise(u"The server did not confirm the subscription to " + quoted(fromUtf8(subject)));
}

void CNatsManager::Impl::joinPool(const std::u16string& name) {
    requireName(name);
    if (!bridge_)
        raise(u"The manager is not connected");
    if (pools_.contains(name))
        return;
    requireUnserved(name, true);
    const std::string subject = subjectOf(name);
    std::unique_ptr<NatsSubscription> subscription;
    check(bridge_->subscribe(subject, toUtf8(name), subscription),
          u"Subscribing to " + quoted(fromUtf8(subject)));
    confirmSubscription(subject);
    pools_.insert_or_assign(name, std::move(subscription));
}

void CNatsManager::Impl::leavePool(const std::u16string& name) {
    if (pools_.erase(name) == 0)
        return;
    // Once the server has answered, it sends nothing more for the pool to this member. The
    // loop runs meanwhile, and what it delivers may destroy this manager.
    const auto self = owner_.shared_from_this();
    if (const auto bridge = bridge_)
        bridge->roundTrip(std::chrono::steady_clock::now() + kConfirmLimit, true);
}

uint64_t CNatsManager::Impl::droppedForFullInbox() const {
    return bridge_ ? bridge_->inboxDropped() : 0;
}

int64_t CNatsManager::Impl::maxPayload() const {
    return bridge_ ? natsConnection_GetMaxPayload(bridge_->connection()) : 0;
}

bool CNatsManager::Impl::send(const std::shared_ptr<CEnvelope>& Env,
                              const std::u16string& MngAddress, SendKind kind) {
    if (!Env)
        TarnUtilities::RaiseTarnException(UnKnownTarnException, u"CNatsManager.Send",
                                          u"There is no envelope to send");
    if (name_.empty())
        TarnUtilities::RaiseTarnException(MsgManagerNotFoundException, u"CNatsManager.Send",
                                          u"The manager has no name");
    if (kind == SendKind::AnswerToAnswer) {
        lastError_ = u"An answer is not answered: two receivers that answer whatever arrives "
                     u"would keep answering each other";
        return false;
    }
    // A copy: receivers run inside a local delivery and may destroy this manager.
    const std::u16string own = name_;
    CEnvelopeTrace& trace = Env->stampedTraceRoute();
    trace.setRemoteMsgManagerAddress(own);
    if (MngAddress.empty() || MngAddress == own) {
        std::shared_ptr<IMsgManager> route = owner_.shared_from_this();
        if (kind == SendKind::Answer)
            route = routeOfAnswers_;
        return deliverLocally(std::move(route), dispatcher_, Env);
    }
    if (MngAddress != destination_.name) {
        requireName(MngAddress);
        destination_ = {MngAddress, subjectOf(MngAddress)};
    }
    if (!bridge_) {
        lastError_ = u"The manager is not connected";
        return false;
    }
    natsConnection* connection = bridge_->connection();
    std::string payload = writeEnvelope(*Env);
    if (durable_ && durable_->isDeclared(destination_.subject))
        return sendDurable(Env, std::move(payload));
    const int64_t limit = natsConnection_GetMaxPayload(connection);
    if (static_cast<int64_t>(payload.size()) > limit) {
        lastError_ = u"The envelope takes " + decimal(static_cast<long long>(payload.size())) +
                     u" bytes, more than the " + decimal(limit) + u" that the server accepts";
        return false;
    }
    const natsStatus status =
        kind == SendKind::Answer
            ? publishAnswer(connection, destination_.subject, ownSubject_, payload)
            : natsConnection_PublishRequest(connection, destination_.subject.c_str(),
                                            ownSubject_.c_str(), payload.data(),
                                            static_cast<int>(payload.size()));
    if (status == NATS_OK) {
        // Written in the next turn of the loop with whatever else this turn sends: the
        // client's own gathering of sends would wait a millisecond for more, which every
        // remote call would pay twice.
        bridge_->flushSoon();
        return true;
    }
    lastError_ = status == NATS_INSUFFICIENT_BUFFER
                     ? u"The buffer for the time of reconnecting is full"
                     : u"Publishing failed: " + clientError(status);
    return false;
}

void CNatsManager::Impl::deliverArrived() {
    // Receivers may leave a pool, or destroy this manager, inside a delivery; one that waits
    // for a call runs the loop, which takes the next messages, in order, from the same place.
    const auto self = owner_.shared_from_this();
    // The client frees a message on a thread of its own, which it wakes when that thread
    // waits: the messages delivered are given back in batches, waking it once for each.
    std::vector<NatsMessage> delivered;
    delivered.reserve(kBatchMessages);
    size_t deliveredBytes = 0;
    while (bridge_) {
        auto message = bridge_->nextMessage();
        if (!message)
            break;
        if (const auto durable = durable_; !durable || !durable->take(*message)) {
            if (!message->header(kProbeHeader).empty())
                answerProbe(*message);
            else
                deliver(message->reply(), message->data(), !message->header(kAnswerHeader).empty());
        }
        deliveredBytes += message->data().size();
        delivered.push_back(std::move(*message));
        if (delivered.size() == kBatchMessages || deliveredBytes >= kBatchBytes) {
            delivered.clear();
            deliveredBytes = 0;
        }
    }
}

bool CNatsManager::Impl::deliver(std::string_view reply, std::string_view payload, bool isAnswer) {
    if (reply != sender_.subject) {
        const std::u16string name = reply.starts_with(prefixBytes_)
                                        ? fromUtf8(reply.substr(prefixBytes_.size()))
                                        : std::u16string();
        sender_ = {IsValidName(name) ? name : std::u16string(), std::string(reply)};
    }
    const auto envelope = sender_.name.empty() ? nullptr : readEnvelope(payload);
    if (!envelope) {
        ++droppedPayloads_;
        return false;
    }
    // The name is copied before the delivery, inside which another sender may come.
    tarn::deliverArrived(isAnswer ? routeOfAnswers_ : routeOfPlain_, dispatcher_, envelope,
                         sender_.name);
    return true;
}

void CNatsManager::Impl::connectionChanged(NatsConnectionEvent event) {
    state_ = stateAfter(event);
    if (durable_ && event == NatsConnectionEvent::Reconnected)
        durable_->reconnected();
    told_->event = event;
    onConnectionEvent_.raise();
}

void CNatsManager::Impl::errorReported(const std::u16string& text) {
    lastError_ = text;
    ++errorsReported_;
    told_->error = text;
    onError_.raise();
}

Subscription
CNatsManager::Impl::onConnectionEvent(std::function<void(NatsConnectionEvent event)> handler) {
    return onConnectionEvent_.subscribe(
        [told = told_, handler = std::move(handler)] { handler(told->event); });
}

Subscription
CNatsManager::Impl::onError(std::function<void(const std::u16string& description)> handler) {
    return onError_.subscribe(
        [told = told_, handler = std::move(handler)] { handler(told->error); });
}

bool CNatsManager::Impl::flush(std::chrono::milliseconds limit) {
    return bridge_ && bridge_->drain(std::chrono::steady_clock::now() + limit);
}

bool CNatsManager::Impl::destroy(std::chrono::milliseconds drainLimit) {
    pools_.clear();
    if (const auto durable = std::exchange(durable_, nullptr))
        durable->close();
    bool drained = true;
    if (const auto bridge = std::exchange(bridge_, nullptr)) {
        bridge->silence();
        drained = bridge->drain(std::chrono::steady_clock::now() + drainLimit);
        if (!drained)
            lastError_ = u"What was sent was not all taken by a server within the drain limit";
        bridge->close();
    }
    dispatcher_.reset();
    name_.clear();
    ownSubject_.clear();
    state_ = NatsConnectionState::NotConnected;
    return drained;
}

} // namespace tarn
