#include "tarn/nats_manager.h"

#include "core/empty_sender.h"
#include "nats_loop_bridge.h"
#include "tarn/envelope.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <unordered_map>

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

// The wire string of an envelope is "LS:LR:LM:" and its sender, receiver and message, sent in
// UTF-8; the three lengths count UTF-16 units.

// Reads the three lengths at the front of `rest`, each 1 to 10 digits and a colon, and moves
// `rest` past them.
std::optional<std::array<size_t, 3>> readHeader(std::string_view& rest) {
    std::array<size_t, 3> lengths{};
    for (size_t& length : lengths) {
        const size_t colon = rest.find(':');
        if (colon == 0 || colon > 10)
            return std::nullopt;
        for (const char digit : rest.substr(0, colon)) {
            if (digit < '0' || digit > '9')
                return std::nullopt;
            length = length * 10 + static_cast<size_t>(digit - '0');
        }
        rest.remove_prefix(colon + 1);
    }
    return lengths;
}

// The UTF-16 of text in ASCII, widened four bytes at a time (a byte's place in the word is its
// unit's place in the wider word, whatever the byte order); nothing when a byte is beyond ASCII.
std::optional<std::u16string> widenAscii(std::string_view ascii) {
    std::u16string text(ascii.size(), u'\0');
    size_t i = 0;
    for (; i + 4 <= ascii.size(); i += 4) {
        uint32_t four;
        std::memcpy(&four, ascii.data() + i, sizeof four);
        if ((four & 0x80808080u) != 0)
            return std::nullopt;
        const uint64_t units = (four & 0xFFu) | (uint64_t{four & 0xFF00u} << 8) |
                               (uint64_t{four & 0xFF0000u} << 16) |
                               (uint64_t{four & 0xFF000000u} << 24);
        std::memcpy(text.data() + i, &units, sizeof units);
    }
    for (; i < ascii.size(); ++i) {
        if (static_cast<unsigned char>(ascii[i]) >= 0x80)
            return std::nullopt;
        text[i] = static_cast<char16_t>(ascii[i]);
    }
    return text;
}

// The bytes that hold the first `units` UTF-16 units of `utf8`, told by the lead bytes alone;
// nothing when the text is shorter or the last character would be split between two pieces.
std::optional<size_t> bytesOfUnits(std::string_view utf8, size_t units) {
    size_t bytes = 0;
    while (units > 0 && bytes < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[bytes]);
        const size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const size_t taken = width == 4 ? 2 : 1; // a surrogate pair
        if (taken > units)
            return std::nullopt;
        units -= taken;
        bytes += width;
    }
    if (units > 0 || bytes > utf8.size())
        return std::nullopt;
    return bytes;
}

// Converts the piece of `units` units at the front of `rest` and moves `rest` past it. A piece
// in ASCII, the usual one, takes a byte for each unit; any other is found by its lead bytes
// and converted, and gives nothing when it converts to another count (bytes that are no UTF-8).
std::optional<std::u16string> takePiece(std::string_view& rest, size_t units) {
    if (units <= rest.size()) {
        if (auto text = widenAscii(rest.substr(0, units))) {
            rest.remove_prefix(units);
            return text;
        }
    }
    const auto bytes = bytesOfUnits(rest, units);
    if (!bytes)
        return std::nullopt;
    std::u16string text = fromUtf8(rest.substr(0, *bytes));
    if (text.size() != units)
        return std::nullopt;
    rest.remove_prefix(*bytes);
    return text;
}

// The envelope of a payload that is exactly one wire string, its pieces converted straight
// into the strings the envelope keeps; none for anything else.
std::shared_ptr<CEnvelope> readEnvelope(std::string_view payload) {
    const auto lengths = readHeader(payload);
    if (!lengths)
        return nullptr;
    auto sender = takePiece(payload, (*lengths)[0]);
    auto receiver = sender ? takePiece(payload, (*lengths)[1]) : std::nullopt;
    auto message = receiver ? takePiece(payload, (*lengths)[2]) : std::nullopt;
    if (!message || !payload.empty())
        return nullptr;
    return TarnUtilities::CreateStrEnvelope(std::make_shared<CEmptySender>(std::move(*sender)),
                                            std::move(*receiver), std::move(*message));
}

// The wire string of `envelope` in UTF-8, written piece by piece into one buffer.
std::string writeEnvelope(const CEnvelope& envelope) {
    const std::u16string sender = envelope.senderObjectID();
    const std::u16string receiver = envelope.receiverObjectID();
    const std::u16string& message = envelope.Message();
    std::string text;
    text.reserve(30 + sender.size() + receiver.size() + message.size()); // all of it in ASCII
    for (const size_t length : {sender.size(), receiver.size(), message.size()}) {
        char digits[20];
        text.append(digits, std::to_chars(std::begin(digits), std::end(digits), length).ptr);
        text += ':';
    }
    appendUtf8(text, sender);
    appendUtf8(text, receiver);
    appendUtf8(text, message);
    return text;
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

void requireName(std::u16string_view name) {
    if (!CNatsManager::IsValidName(name))
        raise(quoted(name) +
              u" is no valid name: a name is one or more parts of ASCII letters, digits, '-' "
              u"and '_', joined by single dots, at most 200 characters");
}

std::u16string serverList(const std::vector<std::string>& servers) {
    std::u16string list;
    for (const auto& server : servers)
        list += (list.empty() ? u"" : u", ") + fromUtf8(server);
    return list;
}

} // namespace

// What a CNatsManager keeps: its name and subjects, the bridge to the NATS client, the pools it
// serves, and what its notifications tell.
struct CNatsManager::Impl {
    explicit Impl(CNatsManager& owner) : owner(owner) {}

    void connect(const NatsConnectOptions& options);
    void joinPool(const std::u16string& name);
    void leavePool(const std::u16string& name);
    bool send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress);
    bool destroy(std::chrono::milliseconds drainLimit);

    void requireUnconnected() const;
    std::string subjectOf(std::u16string_view name) const;
    // Delivers the envelopes among the messages that arrived, oldest first.
    void deliverArrived();
    void deliver(std::string_view reply, std::string_view payload);
    void connectionChanged(NatsConnectionEvent event);
    void errorReported(const std::u16string& text);
    void confirmSubscription(const std::string& subject);
    // Raises when another manager serves `name` (a pool that is not joined, or a name outside
    // a pool), or a subscriber that does not answer as a manager holds its subject.
    void requireUnserved(const std::u16string& name, bool joiningPool);
    void answerProbe(const NatsMessage& probe);

    // The manager that keeps this: trace routes name it, and the client's news observe it.
    CNatsManager& owner;
    std::shared_ptr<IDispatcher> dispatcher;
    std::u16string ownName;
    std::u16string prefix = u"tarn.";
    std::string prefixBytes = "tarn.";
    std::string ownSubject;
    // The name last sent to and the subject of the last sender, each with its counterpart (an
    // empty name for a subject that names no manager): a stream of envelopes to or from one
    // peer checks and converts the name once.
    struct NameAndSubject {
        std::u16string name;
        std::string subject;
    };
    NameAndSubject destination;
    NameAndSubject sender;
    std::shared_ptr<NatsLoopBridge> bridge;
    // The pools joined; the bridge keeps the subscription under the own name.
    std::unordered_map<std::u16string, std::unique_ptr<NatsSubscription>> pools;
    NatsConnectionState state = NatsConnectionState::NotConnected;
    std::u16string lastError;
    uint64_t droppedPayloads = 0;
    // What the notification being raised tells its subscribers; shared with their handlers,
    // which a subscriber's handler may outlive by ending the manager inside the notification.
    struct Told {
        NatsConnectionEvent event = NatsConnectionEvent::Closed;
        std::u16string error;
    };
    std::shared_ptr<Told> told = std::make_shared<Told>();
    ChangeNotification onConnectionEvent;
    ChangeNotification onError;
};

CNatsManager::CNatsManager() : impl_(std::make_unique<Impl>(*this)) {}

CNatsManager::~CNatsManager() {
    Destroy(std::chrono::milliseconds(0));
}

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

bool CNatsManager::MayAnswerFor(const std::u16string& From, const std::u16string& To) const {
    const std::u16string_view called = To.empty() ? std::u16string_view(impl_->ownName) : To;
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
    return impl_->dispatcher;
}

void CNatsManager::setDispatcher(const std::shared_ptr<IDispatcher>& dispatcher) {
    impl_->dispatcher = dispatcher;
}

std::u16string CNatsManager::getAddress() const {
    return impl_->ownName;
}

void CNatsManager::Impl::requireUnconnected() const {
    if (bridge)
        raise(u"The manager is connected already");
}

void CNatsManager::setName(const std::u16string& name) {
    impl_->requireUnconnected();
    requireName(name);
    impl_->ownName = name;
}

const std::u16string& CNatsManager::SubjectPrefix() const {
    return impl_->prefix;
}

void CNatsManager::setSubjectPrefix(const std::u16string& prefix) {
    Impl& impl = *impl_;
    impl.requireUnconnected();
    if (!prefix.empty() &&
        (prefix.back() != u'.' || !IsValidName(prefix.substr(0, prefix.size() - 1))))
        raise(quoted(prefix) + u" is no valid subject prefix: it is empty, or a name and a dot");
    impl.prefix = prefix;
    impl.prefixBytes = toUtf8(prefix);
    impl.destination = {};
    impl.sender = {};
}

std::string CNatsManager::Impl::subjectOf(std::u16string_view name) const {
    return prefixBytes + toUtf8(name);
}

void CNatsManager::Impl::connect(const NatsConnectOptions& options) {
    if (ownName.empty())
        raise(u"The manager needs a name before it connects");
    requireUnconnected();
    natsOptions* raw = nullptr;
    check(natsOptions_Create(&raw), u"NATS options");
    const std::unique_ptr<natsOptions, decltype(&natsOptions_Destroy)> settings(
        raw, &natsOptions_Destroy);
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

    const std::weak_ptr<CNatsManager> observed = owner.weak_from_this();
    NatsLoopBridge::Handlers handlers{
        [observed] {
            if (const auto self = observed.lock())
                self->impl_->deliverArrived();
        },
        [observed](NatsConnectionEvent event) {
            if (const auto self = observed.lock())
                self->impl_->connectionChanged(event);
        },
        [observed](const std::u16string& text) {
            if (const auto self = observed.lock())
                self->impl_->errorReported(text);
        },
    };
    auto made = NatsLoopBridge::create(std::move(handlers), options.inboxLimitBytes);
    made->install(raw);
    natsConnection* connection = nullptr;
    const natsStatus status = natsConnection_Connect(&connection, raw);
    if (status != NATS_OK)
        raise(u"No NATS server accepted the connection (" + serverList(options.servers) + u"): " +
              clientError(status));
    made->started(connection);
    bridge = std::move(made);
    ownSubject = subjectOf(ownName);
    try {
        requireUnserved(ownName, false);
        check(bridge->subscribeDirectly(ownSubject),
              u"Subscribing to " + quoted(fromUtf8(ownSubject)));
        confirmSubscription(ownSubject);
    } catch (...) {
        destroy(std::chrono::milliseconds(0));
        throw;
    }
    connectionChanged(NatsConnectionEvent::Connected);
}

void CNatsManager::Impl::requireUnserved(const std::u16string& name, bool joiningPool) {
    const std::string subject = subjectOf(name);
    natsMsg* raw = nullptr;
    check(natsMsg_Create(&raw, subject.c_str(), nullptr, nullptr, 0), u"Probe");
    const NatsMessage probe(raw);
    check(natsMsgHeader_Set(raw, kProbeHeader, "1"), u"Probe");
    std::optional<NatsMessage> answer;
    // The loop runs inside: what it delivers may destroy this manager.
    const auto self = owner.shared_from_this();
    const auto asking = bridge;
    const natsStatus status =
        asking->request(probe, std::chrono::steady_clock::now() + kProbeLimit, answer);
    if (bridge != asking)
        raise(u"The manager was destroyed while it asked who serves " + quoted(name));
    if (status == NATS_NO_RESPONDERS)
        return;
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
    const bool own = probe.subject() == ownSubject;
    if (natsMsgHeader_Set(raw, kServesHeader, own ? "name" : "pool") == NATS_OK &&
        natsConnection_PublishMsg(bridge->connection(), raw) == NATS_OK)
        bridge->flushSoon();
}

void CNatsManager::Impl::confirmSubscription(const std::string& subject) {
    // Once the server has answered, it knows the subscription: what is sent to the name from
    // now on, from anywhere, arrives.
    if (!bridge->roundTrip(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
        raise(u"The server did not confirm the subscription to " + quoted(fromUtf8(subject)));
}

void CNatsManager::Impl::joinPool(const std::u16string& name) {
    requireName(name);
    if (!bridge)
        raise(u"The manager is not connected");
    if (pools.contains(name))
        return;
    requireUnserved(name, true);
    const std::string subject = subjectOf(name);
    std::unique_ptr<NatsSubscription> subscription;
    check(bridge->subscribe(subject, toUtf8(name), subscription),
          u"Subscribing to " + quoted(fromUtf8(subject)));
    confirmSubscription(subject);
    pools.emplace(name, std::move(subscription));
}

void CNatsManager::Impl::leavePool(const std::u16string& name) {
    if (pools.erase(name) == 0)
        return;
    // Once the server has answered, it sends nothing more for the pool to this member.
    bridge->roundTrip(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

void CNatsManager::Connect(const NatsConnectOptions& options) {
    impl_->connect(options);
}

NatsConnectionState CNatsManager::State() const {
    return impl_->state;
}

void CNatsManager::JoinPool(const std::u16string& name) {
    impl_->joinPool(name);
}

void CNatsManager::LeavePool(const std::u16string& name) {
    impl_->leavePool(name);
}

bool CNatsManager::Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) {
    return impl_->send(Env, MngAddress);
}

const std::u16string& CNatsManager::LastError() const {
    return impl_->lastError;
}

uint64_t CNatsManager::DroppedPayloads() const {
    return impl_->droppedPayloads;
}

uint64_t CNatsManager::DroppedForFullInbox() const {
    return impl_->bridge ? impl_->bridge->inboxDropped() : 0;
}

int64_t CNatsManager::MaxPayload() const {
    return impl_->bridge ? natsConnection_GetMaxPayload(impl_->bridge->connection()) : 0;
}

bool CNatsManager::Flush(std::chrono::milliseconds limit) {
    return impl_->bridge && impl_->bridge->drain(std::chrono::steady_clock::now() + limit);
}

bool CNatsManager::Destroy(std::chrono::milliseconds drainLimit) {
    return impl_->destroy(drainLimit);
}

Subscription
CNatsManager::OnConnectionEvent(std::function<void(NatsConnectionEvent event)> handler) {
    return impl_->onConnectionEvent.subscribe(
        [told = impl_->told, handler = std::move(handler)] { handler(told->event); });
}

Subscription CNatsManager::OnError(std::function<void(const std::u16string& description)> handler) {
    return impl_->onError.subscribe(
        [told = impl_->told, handler = std::move(handler)] { handler(told->error); });
}

bool CNatsManager::Impl::send(const std::shared_ptr<CEnvelope>& Env,
                              const std::u16string& MngAddress) {
    if (!Env)
        TarnUtilities::RaiseTarnException(UnKnownTarnException, u"CNatsManager.Send",
                                          u"There is no envelope to send");
    if (ownName.empty())
        TarnUtilities::RaiseTarnException(MsgManagerNotFoundException, u"CNatsManager.Send",
                                          u"The manager has no name");
    // A copy: receivers run inside a local delivery and may destroy this manager.
    const std::u16string own = ownName;
    CEnvelopeTrace& trace = Env->stampedTraceRoute();
    trace.setRemoteMsgManagerAddress(own);
    if (MngAddress.empty() || MngAddress == own) {
        const auto receiving = dispatcher;
        if (!receiving)
            return false;
        trace.setLocalMsgManager(owner.shared_from_this());
        return receiving->msgArrived(Env);
    }
    if (MngAddress != destination.name) {
        requireName(MngAddress);
        destination = {MngAddress, subjectOf(MngAddress)};
    }
    if (!bridge) {
        lastError = u"The manager is not connected";
        return false;
    }
    natsConnection* connection = bridge->connection();
    const std::string payload = writeEnvelope(*Env);
    const int64_t limit = natsConnection_GetMaxPayload(connection);
    if (static_cast<int64_t>(payload.size()) > limit) {
        lastError = u"The envelope takes " + decimal(static_cast<long long>(payload.size())) +
                    u" bytes, more than the " + decimal(limit) + u" that the server accepts";
        return false;
    }
    const natsStatus status =
        natsConnection_PublishRequest(connection, destination.subject.c_str(), ownSubject.c_str(),
                                      payload.data(), static_cast<int>(payload.size()));
    if (status == NATS_OK) {
        // Written in the next turn of the loop with whatever else this turn sends: the
        // client's own gathering of sends would wait a millisecond for more, which every
        // remote call would pay twice.
        bridge->flushSoon();
        return true;
    }
    lastError = status == NATS_INSUFFICIENT_BUFFER
                    ? u"The buffer for the time of reconnecting is full"
                    : u"Publishing failed: " + clientError(status);
    return false;
}

void CNatsManager::Impl::deliverArrived() {
    // Receivers may leave a pool, or destroy this manager, inside a delivery; one that waits
    // for a call runs the loop, which takes the next messages, in order, from the same place.
    const auto self = owner.shared_from_this();
    // The client frees a message on a thread of its own, which it wakes when that thread
    // waits: the messages delivered are given back in batches, waking it once for each.
    std::vector<NatsMessage> delivered;
    delivered.reserve(kBatchMessages);
    size_t deliveredBytes = 0;
    while (bridge) {
        auto message = bridge->nextMessage();
        if (!message)
            break;
        if (!message->header(kProbeHeader).empty())
            answerProbe(*message);
        else
            deliver(message->reply(), message->data());
        deliveredBytes += message->data().size();
        delivered.push_back(std::move(*message));
        if (delivered.size() == kBatchMessages || deliveredBytes >= kBatchBytes) {
            delivered.clear();
            deliveredBytes = 0;
        }
    }
}

void CNatsManager::Impl::deliver(std::string_view reply, std::string_view payload) {
    if (reply != sender.subject) {
        const std::u16string name = reply.starts_with(prefixBytes)
                                        ? fromUtf8(reply.substr(prefixBytes.size()))
                                        : std::u16string();
        sender = {IsValidName(name) ? name : std::u16string(), std::string(reply)};
    }
    const auto envelope = sender.name.empty() ? nullptr : readEnvelope(payload);
    if (!envelope) {
        ++droppedPayloads;
        return;
    }
    const auto receiving = dispatcher;
    if (!receiving)
        return;
    CEnvelopeTrace& trace = envelope->stampedTraceRoute();
    trace.setLocalMsgManager(owner.shared_from_this());
    // Copied before the delivery, inside which another sender may come.
    trace.setRemoteMsgManagerAddress(sender.name);
    receiving->msgArrived(envelope);
}

void CNatsManager::Impl::connectionChanged(NatsConnectionEvent change) {
    state = stateAfter(change);
    told->event = change;
    onConnectionEvent.raise();
}

void CNatsManager::Impl::errorReported(const std::u16string& text) {
    lastError = text;
    told->error = text;
    onError.raise();
}

bool CNatsManager::Impl::destroy(std::chrono::milliseconds drainLimit) {
    pools.clear();
    bool drained = true;
    if (const auto ending = std::exchange(bridge, nullptr)) {
        ending->silence();
        drained = ending->drain(std::chrono::steady_clock::now() + drainLimit);
        if (!drained)
            lastError = u"What was sent was not all taken by a server within the drain limit";
        ending->close();
    }
    dispatcher.reset();
    ownName.clear();
    ownSubject.clear();
    state = NatsConnectionState::NotConnected;
    return drained;
}

} // namespace tarn
