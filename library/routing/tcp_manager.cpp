#include "routing/tcp_manager_impl.h"

#include "core/required.h"
#include "net/socket.h"
#include "routing/delivery.h"
#include "routing/envelope_stream_reader.h"
#include "routing/tcp_manager_slave.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/utilities.h"

#include <algorithm>
#include <cstring>

namespace tarn {

using namespace std::string_view_literals;

namespace {

constexpr int32_t kDefaultPort = 5230;

TcpConnectionStatus statusOf(const CTcpManagerSlave& slave) {
    const auto& socket = slave.ConnectionSocket();
    if (!socket) {
        return TcpConnectionStatus::Failed;
    }
    switch (socket->State()) {
    case StateConnecting:
        return TcpConnectionStatus::Pending;
    case StateConnected:
        return socket->handshaking() ? TcpConnectionStatus::Pending
                                     : TcpConnectionStatus::Established;
    default:
        return TcpConnectionStatus::Failed;
    }
}

} // namespace

CTcpManager::Impl::Impl(CTcpManager& owner)
    : owner(owner), host(std::make_shared<CRemoteHost>()),
      unreadTextLimit(EnvelopeStreamReader::kDefaultLimit),
      outputTally(std::make_shared<OutputTally>()) {
    host->setPort(kDefaultPort);
    address = std::make_shared<const std::u16string>(host->toString());
}

CTcpManager::CTcpManager() : impl_(std::make_unique<Impl>(*this)) {}

bool CTcpManager::Impl::SameAddress::operator()(std::u16string_view a,
                                                std::u16string_view b) const {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

CTcpManager::~CTcpManager() {
    Destroy();
}

const std::u16string& CTcpManager::LastError() const {
    return impl_->lastError;
}

std::shared_ptr<IDispatcher> CTcpManager::Dispatcher() const {
    return impl_->dispatcher;
}

void CTcpManager::setDispatcher(const std::shared_ptr<IDispatcher>& dispatcher) {
    impl_->dispatcher = dispatcher;
}

CRemoteHost& CTcpManager::Impl::ownHost() const {
    if (!host) {
        TarnUtilities::RaiseTarnException(MsgManagerNotFoundException, u"CTcpManager",
                                          u"The manager has been destroyed");
    }
    return *host;
}

const std::u16string& CTcpManager::Impl::ownAddress() const {
    ownHost();
    return *address;
}

void CTcpManager::Impl::addressChanged() {
    address = std::make_shared<const std::u16string>(host->toString());
    onAddressChange.raise();
}

std::u16string CTcpManager::getAddress() const {
    return impl_->ownAddress();
}

int32_t CTcpManager::getPort() const {
    return impl_->ownHost().Port();
}

Variant CTcpManager::setPort(int32_t newValue) {
    impl_->ownHost().setPort(newValue);
    impl_->addressChanged();
    return {};
}

std::u16string CTcpManager::getLocalIpAddress() const {
    return impl_->ownHost().IP()->toString();
}

Variant CTcpManager::setLocalIpAddress(const std::u16string& newValue) {
    impl_->ownHost().IP()->fromString(newValue);
    impl_->addressChanged();
    return {};
}

bool CTcpManager::MayAnswerFor(const std::u16string& From, const std::u16string& To) const {
    return Impl::SameAddress()(From, To.empty() ? impl_->ownAddress() : To);
}

bool CTcpManager::Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) {
    // Views of known length: the texts are not measured on every Send.
    required(Env, u"CTcpManager.Send"sv, u"envelope to send"sv);
    const std::u16string& own = impl_->ownAddress();
    // Where the envelope goes is settled before the trace route is stamped: a receiver that
    // answers by hand passes the very text the stamp overwrites (the route's
    // RemoteMsgManagerAddress).
    const bool local = MngAddress.empty() || Impl::SameAddress()(MngAddress, own);
    const auto slave = local ? nullptr : impl_->connectionTo(MngAddress);
    CEnvelopeTrace& trace = Env->stampedTraceRoute();
    trace.setRemoteMsgManagerAddress(impl_->address);
    if (local) {
        return deliverLocally(shared_from_this(), impl_->dispatcher, Env);
    }
    return slave && slave->SendTCPMessage(*Env);
}

int32_t CTcpManager::getKnownManagerNumber() const {
    return static_cast<int32_t>(impl_->slaves.size());
}

bool CTcpManager::StartListenForMessages() {
    CRemoteHost& own = impl_->ownHost();
    own.PortToNetworkSpecs(); // raises 6 "Overflow" for a port outside 0..65535
    // Listening afresh: the old socket goes first, so that the new one can take its port.
    StopListenForMessages();
    auto socket = std::make_shared<CSocket>();
    socket->LocalHost()->setPort(own.Port());
    socket->LocalHost()->IP()->fromString(own.IP()->toString());
    const std::weak_ptr<CTcpManager> manager = weak_from_this();
    socket->OnConnectionRequest = [manager](int32_t requestID) {
        if (const auto self = manager.lock()) {
            self->impl_->connectionRequested(requestID);
        }
    };
    socket->OnError = [manager](int16_t, const std::u16string& Description, int32_t,
                                const std::u16string&, const std::u16string&, int32_t, bool&) {
        if (const auto self = manager.lock()) {
            self->impl_->listenError = Description;
            self->impl_->onListenError.raise();
        }
    };
    impl_->serverSocket = socket;
    if (!socket->OpenServerConnection()) {
        impl_->listenError = socket->LastError();
        return false;
    }
    if (own.Port() == 0) {
        // The kernel chose the port: from now on it is the manager's.
        setPort(socket->LocalHost()->Port());
    }
    return true;
}

void CTcpManager::StopListenForMessages() {
    if (impl_->serverSocket) {
        impl_->serverSocket->CloseSocket();
        impl_->serverSocket.reset();
    }
}

const std::u16string& CTcpManager::ListenError() const {
    return impl_->listenError;
}

void CTcpManager::Destroy() {
    Impl& impl = *impl_;
    try {
        StopListenForMessages();
    } catch (...) {
        impl.serverSocket.reset();
    }
    // The handlers end here, with their sockets; one that is reading a batch keeps itself
    // until it returns.
    auto slaves = std::move(impl.slaves);
    impl.slaves.clear();
    impl.slaveIndex.clear();
    for (const auto& slave : slaves) {
        try {
            slave->CloseConnection(impl.closeLinger);
        } catch (...) {
        }
    }
    slaves.clear();
    impl.unreadTotal = 0;
    impl.waitingForBudget = false;
    impl.finishing.reset();
    impl.dispatcher.reset();
    impl.host.reset();
    impl.address.reset();
}

std::chrono::milliseconds CTcpManager::CloseLinger() const {
    return impl_->closeLinger;
}

void CTcpManager::setCloseLinger(std::chrono::milliseconds value) {
    impl_->closeLinger = value;
}

Subscription CTcpManager::OnAddressChange(std::function<void()> handler) {
    return impl_->onAddressChange.subscribe(std::move(handler));
}

Subscription CTcpManager::OnListenError(std::function<void()> handler) {
    return impl_->onListenError.subscribe(std::move(handler));
}

const std::u16string& CTcpManager::EndedConnection() const {
    return impl_->endedConnection;
}

Subscription CTcpManager::OnConnectionEnded(std::function<void()> handler) {
    return impl_->onConnectionEnded.subscribe(std::move(handler));
}

TcpConnectionStatus CTcpManager::ConnectionStatus(const std::u16string& MngAddress) const {
    const auto slave = impl_->findSlave(MngAddress);
    return slave ? statusOf(*slave) : TcpConnectionStatus::None;
}

const PeerIdentity* CTcpManager::PeerIdentityOf(const std::u16string& MngAddress) const {
    const auto slave = impl_->findSlave(MngAddress);
    const auto* socket = slave ? slave->ConnectionSocket().get() : nullptr;
    const ByteLayer* layer = socket ? socket->byteLayer() : nullptr;
    return layer && layer->state() == ByteLayerState::Established ? layer->peerIdentity() : nullptr;
}

std::size_t CTcpManager::UnsentBytes(const std::u16string& MngAddress) const {
    const auto slave = impl_->findSlave(MngAddress);
    return slave ? slave->UnsentBytes() : 0;
}

std::size_t CTcpManager::UnsentBytes() const {
    return impl_->outputTally->bytes;
}

bool CTcpManager::WaitUntilWritten(const std::u16string& MngAddress,
                                   std::chrono::milliseconds timeout) {
    impl_->ownHost();
    return impl_->waitUntilWritten([&] { return std::vector{impl_->findSlave(MngAddress)}; },
                                   timeout);
}

bool CTcpManager::WaitUntilWritten(std::chrono::milliseconds timeout) {
    impl_->ownHost();
    return impl_->waitUntilWritten(
        [this] { return std::vector(impl_->slaves.begin(), impl_->slaves.end()); }, timeout);
}

void CTcpManager::CloseConnection(const std::u16string& MngAddress) {
    if (const auto slave = impl_->findSlave(MngAddress)) {
        slave->EndSending();
    }
}

bool CTcpManager::RetryFailedConnections() const {
    return impl_->retryFailedConnections;
}

void CTcpManager::setRetryFailedConnections(bool value) {
    impl_->retryFailedConnections = value;
}

void CTcpManager::setByteLayers(std::shared_ptr<ByteLayerFactory> layers) {
    impl_->byteLayers = std::move(layers);
}

void CTcpManager::setAcceptedIdentities(std::optional<std::unordered_set<std::string>> identities) {
    impl_->acceptedIdentities = std::move(identities);
}

std::uint64_t CTcpManager::DroppedEnvelopes() const {
    return impl_->droppedEnvelopes;
}

const std::u16string& CTcpManager::DroppedEnvelopeSource() const {
    return impl_->droppedEnvelopeSource;
}

Subscription CTcpManager::OnEnvelopeDropped(std::function<void()> handler) {
    return impl_->onEnvelopeDropped.subscribe(std::move(handler));
}

std::size_t CTcpManager::UnreadTextLimit() const {
    return impl_->unreadTextLimit;
}

void CTcpManager::setUnreadTextLimit(std::size_t value) {
    impl_->unreadTextLimit = std::min(value, EnvelopeStreamReader::kMaxLimit);
}

std::size_t CTcpManager::UnreadTextBudget() const {
    return impl_->unreadTextBudget;
}

void CTcpManager::setUnreadTextBudget(std::size_t value) {
    impl_->unreadTextBudget = value;
}

std::size_t CTcpManager::OutputLimit() const {
    return impl_->outputLimit;
}

void CTcpManager::setOutputLimit(std::size_t value) {
    impl_->outputLimit = value;
}

std::size_t CTcpManager::OutputBudget() const {
    return impl_->outputBudget;
}

void CTcpManager::setOutputBudget(std::size_t value) {
    impl_->outputBudget = value;
}

bool CTcpManager::Impl::waitUntilWritten(
    const std::function<std::vector<std::shared_ptr<CTcpManagerSlave>>()>& connections,
    std::chrono::milliseconds timeout) {
    // A receiver may destroy the manager while the loop runs.
    const auto self = owner.shared_from_this();
    const auto written = [](const std::shared_ptr<CTcpManagerSlave>& slave) {
        return !slave ||
               (statusOf(*slave) != TcpConnectionStatus::Pending && slave->UnsentBytes() == 0);
    };
    // Only a connection that is being made or is up may still write what waits.
    const auto settled = [&written](const std::shared_ptr<CTcpManagerSlave>& slave) {
        return written(slave) || statusOf(*slave) == TcpConnectionStatus::Failed;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto waiting = connections();
        if (std::all_of(waiting.begin(), waiting.end(), settled)) {
            return std::all_of(waiting.begin(), waiting.end(), written);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            return false;
        }
        loop::yield(left);
    }
}

void CTcpManager::Impl::envelopeArrived(const std::shared_ptr<CEnvelope>& Env,
                                        const std::shared_ptr<const std::u16string>& key) {
    if (acceptedIdentities) {
        const PeerIdentity* who = owner.PeerIdentityOf(*key);
        if (!who || !who->anyName([this](const std::string& name) {
                return acceptedIdentities->contains(name);
            })) {
            ++droppedEnvelopes;
            droppedEnvelopeSource = *key;
            onEnvelopeDropped.raise();
            return;
        }
    }
    deliverArrived(owner.shared_from_this(), dispatcher, Env, key);
}

void CTcpManager::Impl::unreadChanged(CTcpManagerSlave& slave, std::size_t before,
                                      std::size_t after, bool delivered) {
    // A connection that outlived Destroy counts its bytes off a total set to 0 there.
    unreadTotal -= std::min(before, unreadTotal);
    unreadTotal += after;
    bool keepsTurn = finishing.lock().get() == &slave;
    if (keepsTurn && (delivered || after == 0 || !slave.MayFinish())) {
        finishing.reset(); // its envelope is through, or it cannot go on: the turn passes
        keepsTurn = false;
    }
    if (unreadTotal > unreadTextBudget) {
        // The connection that grew past the budget waits, so the total passes it by no more
        // than one receive per connection; connections that hold nothing are still read.
        if (after > 0 && !keepsTurn) {
            slave.setWaitsForBudget(true);
            waitingForBudget = true;
        }
    } else if (waitingForBudget && unreadTotal < unreadTextBudget / 2) {
        waitingForBudget = false;
        finishing.reset();
        for (const auto& waiting : slaves) {
            waiting->setWaitsForBudget(false);
        }
        return;
    }
    // The waiting connections hold what keeps the total up: one of them at a time finishes its
    // envelope, until the total falls low enough for all to be read.
    if (waitingForBudget && finishing.expired()) {
        passTheTurn();
    }
}

void CTcpManager::Impl::passTheTurn() {
    // The one that holds the most is likely the nearest to the end of its envelope; the one
    // whose turn just ended holds only the start of its next, so the turn goes round.
    CTcpManagerSlave* next = nullptr;
    for (const auto& slave : slaves) {
        if (slave->WaitsForBudget() && slave->HeldUnread() > 0 && slave->MayFinish() &&
            (!next || slave->HeldUnread() > next->HeldUnread())) {
            next = slave.get();
        }
    }
    if (next) {
        finishing = next->weak_from_this();
        next->setWaitsForBudget(false);
    }
}

void CTcpManager::Impl::connectionRequested(int32_t requestID) {
    if (requestID == -1) {
        return; // the platform could not accept the connection: there is nothing to keep
    }
    auto socket = std::make_shared<CSocket>();
    socket->Accept(requestID);
    const std::u16string key = socket->RemoteHost()->toString();
    auto slave = std::make_shared<CTcpManagerSlave>();
    slave->AttachAcceptedSocket(std::move(socket), owner.shared_from_this(), key);
    const auto kept = findSlave(key);
    if (kept && live(*kept)) {
        // One connection per key: the one kept stays, the new one is closed with its handler.
        slave->CloseConnection(closeLinger);
        return;
    }
    // A connection that has ended leaves its key to the newcomer: a peer that comes back from
    // its own port is served again.
    keepSlave(key, std::move(slave));
}

void CTcpManager::Impl::connectionEnded(const CTcpManagerSlave& slave, const std::u16string& key) {
    const auto found = slaveIndex.find(key);
    if (found == slaveIndex.end() || found->second->get() != &slave) {
        return; // a newcomer closed in favour of the connection kept under its key
    }
    endedConnection = key;
    // Nothing is kept of an accepted connection that has closed; its handler ends once the
    // report that told it returns. A connection the manager opened stays, so that Send to it
    // returns False.
    const bool accepted = slave.Accepted();
    const std::u16string refusal = slave.LayerFailed() ? slave.LastError() : std::u16string();
    if (accepted) {
        slaves.erase(found->second);
        slaveIndex.erase(found);
    }
    if (!refusal.empty() && accepted) {
        listenError = refusal;
        onListenError.raise();
    } else if (!refusal.empty()) {
        lastError = u"Error in Send:\r\n" + refusal;
    }
    onConnectionEnded.raise();
}

std::shared_ptr<CTcpManagerSlave>
CTcpManager::Impl::connectionTo(const std::u16string& MngAddress) {
    auto slave = findSlave(MngAddress);
    if (slave && (live(*slave) || !retryFailedConnections)) {
        return slave;
    }
    auto fresh = std::make_shared<CTcpManagerSlave>();
    if (!fresh->StartConnecting(MngAddress, owner.shared_from_this())) {
        lastError = u"Error in Send:\r\n" + fresh->LastError();
        return nullptr;
    }
    keepSlave(MngAddress, fresh);
    return fresh;
}

std::shared_ptr<CTcpManagerSlave> CTcpManager::Impl::findSlave(const std::u16string& key) const {
    const auto found = slaveIndex.find(key);
    return found == slaveIndex.end() ? nullptr : *found->second;
}

bool CTcpManager::Impl::live(const CTcpManagerSlave& slave) {
    return statusOf(slave) != TcpConnectionStatus::Failed;
}

void CTcpManager::Impl::keepSlave(const std::u16string& key,
                                  std::shared_ptr<CTcpManagerSlave> slave) {
    const auto found = slaveIndex.find(key);
    if (found == slaveIndex.end()) {
        slaveIndex.emplace(key, slaves.insert(slaves.end(), std::move(slave)));
    } else {
        *found->second = std::move(slave); // the failed handler ends here
    }
}

} // namespace tarn
