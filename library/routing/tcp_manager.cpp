#include "tarn/tcp_manager.h"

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

CTcpManager::CTcpManager()
    : host_(std::make_shared<CRemoteHost>()), unreadTextLimit_(EnvelopeStreamReader::kDefaultLimit),
      outputTally_(std::make_shared<OutputTally>()) {
    host_->setPort(kDefaultPort);
    address_ = std::make_shared<const std::u16string>(host_->toString());
}

bool CTcpManager::SameAddress::operator()(std::u16string_view a, std::u16string_view b) const {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

CTcpManager::~CTcpManager() {
    Destroy();
}

void CTcpManager::setDispatcher(const std::shared_ptr<IDispatcher>& dispatcher) {
    dispatcher_ = dispatcher;
}

CRemoteHost& CTcpManager::host() const {
    if (!host_) {
        TarnUtilities::RaiseTarnException(MsgManagerNotFoundException, u"CTcpManager",
                                          u"The manager has been destroyed");
    }
    return *host_;
}

const std::u16string& CTcpManager::address() const {
    host();
    return *address_;
}

void CTcpManager::addressChanged() {
    address_ = std::make_shared<const std::u16string>(host_->toString());
    onAddressChange_.raise();
}

std::u16string CTcpManager::getAddress() const {
    return address();
}

int32_t CTcpManager::getPort() const {
    return host().Port();
}

Variant CTcpManager::setPort(int32_t newValue) {
    host().setPort(newValue);
    addressChanged();
    return {};
}

std::u16string CTcpManager::getLocalIpAddress() const {
    return host().IP()->toString();
}

Variant CTcpManager::setLocalIpAddress(const std::u16string& newValue) {
    host().IP()->fromString(newValue);
    addressChanged();
    return {};
}

bool CTcpManager::MayAnswerFor(const std::u16string& From, const std::u16string& To) const {
    return SameAddress()(From, To.empty() ? address() : To);
}

bool CTcpManager::Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) {
    // Views of known length: the texts are not measured on every Send.
    required(Env, u"CTcpManager.Send"sv, u"envelope to send"sv);
    const std::u16string& own = address();
    // Where the envelope goes is settled before the trace route is stamped: a receiver that
    // answers by hand passes the very text the stamp overwrites (the route's
    // RemoteMsgManagerAddress).
    const bool local = MngAddress.empty() || SameAddress()(MngAddress, own);
    const auto slave = local ? nullptr : connectionTo(MngAddress);
    CEnvelopeTrace& trace = Env->stampedTraceRoute();
    trace.setRemoteMsgManagerAddress(address_);
    if (local) {
        return deliverLocally(shared_from_this(), dispatcher_, Env);
    }
    return slave && slave->SendTCPMessage(*Env);
}

bool CTcpManager::StartListenForMessages() {
    CRemoteHost& own = host();
    own.PortToNetworkSpecs(); // raises 6 "Overflow" for a port outside 0..65535
    // Listening afresh: the old socket goes first, so that the new one can take its port.
    StopListenForMessages();
    auto socket = std::make_shared<CSocket>();
    socket->LocalHost()->setPort(own.Port());
    socket->LocalHost()->IP()->fromString(own.IP()->toString());
    const std::weak_ptr<CTcpManager> manager = weak_from_this();
    socket->OnConnectionRequest = [manager](int32_t requestID) {
        if (const auto self = manager.lock()) {
            self->mServerSocket_OnConnectionRequest(requestID);
        }
    };
    socket->OnError = [manager](int16_t, const std::u16string& Description, int32_t,
                                const std::u16string&, const std::u16string&, int32_t, bool&) {
        if (const auto self = manager.lock()) {
            self->listenError_ = Description;
            self->onListenError_.raise();
        }
    };
    serverSocket_ = socket;
    if (!socket->OpenServerConnection()) {
        listenError_ = socket->LastError();
        return false;
    }
    if (own.Port() == 0) {
        // The kernel chose the port: from now on it is the manager's.
        setPort(socket->LocalHost()->Port());
    }
    return true;
}

void CTcpManager::StopListenForMessages() {
    if (serverSocket_) {
        serverSocket_->CloseSocket();
        serverSocket_.reset();
    }
}

void CTcpManager::Destroy() {
    try {
        StopListenForMessages();
    } catch (...) {
        serverSocket_.reset();
    }
    // The handlers end here, with their sockets; one that is reading a batch keeps itself
    // until it returns.
    auto slaves = std::move(slaves_);
    slaves_.clear();
    slaveIndex_.clear();
    for (const auto& slave : slaves) {
        try {
            slave->CloseConnection(closeLinger_);
        } catch (...) {
        }
    }
    slaves.clear();
    unreadTotal_ = 0;
    waitingForBudget_ = false;
    finishing_.reset();
    dispatcher_.reset();
    host_.reset();
    address_.reset();
}

Subscription CTcpManager::OnAddressChange(std::function<void()> handler) {
    return onAddressChange_.subscribe(std::move(handler));
}

Subscription CTcpManager::OnListenError(std::function<void()> handler) {
    return onListenError_.subscribe(std::move(handler));
}

Subscription CTcpManager::OnConnectionEnded(std::function<void()> handler) {
    return onConnectionEnded_.subscribe(std::move(handler));
}

TcpConnectionStatus CTcpManager::ConnectionStatus(const std::u16string& MngAddress) const {
    const auto slave = findSlave(MngAddress);
    return slave ? statusOf(*slave) : TcpConnectionStatus::None;
}

const PeerIdentity* CTcpManager::PeerIdentityOf(const std::u16string& MngAddress) const {
    const auto slave = findSlave(MngAddress);
    const auto* socket = slave ? slave->ConnectionSocket().get() : nullptr;
    const ByteLayer* layer = socket ? socket->byteLayer() : nullptr;
    return layer && layer->state() == ByteLayerState::Established ? layer->peerIdentity() : nullptr;
}

std::size_t CTcpManager::UnsentBytes(const std::u16string& MngAddress) const {
    const auto slave = findSlave(MngAddress);
    return slave ? slave->UnsentBytes() : 0;
}

std::size_t CTcpManager::UnsentBytes() const {
    return outputTally_->bytes;
}

bool CTcpManager::WaitUntilWritten(const std::u16string& MngAddress,
                                   std::chrono::milliseconds timeout) {
    host();
    return waitUntilWritten([&] { return std::vector{findSlave(MngAddress)}; }, timeout);
}

bool CTcpManager::WaitUntilWritten(std::chrono::milliseconds timeout) {
    host();
    return waitUntilWritten([this] { return std::vector(slaves_.begin(), slaves_.end()); },
                            timeout);
}

void CTcpManager::CloseConnection(const std::u16string& MngAddress) {
    if (const auto slave = findSlave(MngAddress)) {
        slave->EndSending();
    }
}

bool CTcpManager::waitUntilWritten(
    const std::function<std::vector<std::shared_ptr<CTcpManagerSlave>>()>& connections,
    std::chrono::milliseconds timeout) {
    // A receiver may destroy the manager while the loop runs.
    const auto self = shared_from_this();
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

void CTcpManager::setUnreadTextLimit(std::size_t value) {
    unreadTextLimit_ = std::min(value, EnvelopeStreamReader::kMaxLimit);
}

void CTcpManager::EnvelopeArrived(const std::shared_ptr<CEnvelope>& Env,
                                  const std::shared_ptr<const std::u16string>& key) {
    if (acceptedIdentities_) {
        const PeerIdentity* who = PeerIdentityOf(*key);
        if (!who || !who->anyName([this](const std::string& name) {
                return acceptedIdentities_->contains(name);
            })) {
            ++droppedEnvelopes_;
            droppedEnvelopeSource_ = *key;
            onEnvelopeDropped_.raise();
            return;
        }
    }
    deliverArrived(shared_from_this(), dispatcher_, Env, key);
}

void CTcpManager::unreadChanged(CTcpManagerSlave& slave, std::size_t before, std::size_t after,
                                bool delivered) {
    // A connection that outlived Destroy counts its bytes off a total set to 0 there.
    unreadTotal_ -= std::min(before, unreadTotal_);
    unreadTotal_ += after;
    bool keepsTurn = finishing_.lock().get() == &slave;
    if (keepsTurn && (delivered || after == 0 || !slave.MayFinish())) {
        finishing_.reset(); // its envelope is through, or it cannot go on: the turn passes
        keepsTurn = false;
    }
    if (unreadTotal_ > unreadTextBudget_) {
        // The connection that grew past the budget waits, so the total passes it by no more
        // than one receive per connection; connections that hold nothing are read as before.
        if (after > 0 && !keepsTurn) {
            slave.setWaitsForBudget(true);
            waitingForBudget_ = true;
        }
    } else if (waitingForBudget_ && unreadTotal_ < unreadTextBudget_ / 2) {
        waitingForBudget_ = false;
        finishing_.reset();
        for (const auto& waiting : slaves_) {
            waiting->setWaitsForBudget(false);
        }
        return;
    }
    // The waiting connections hold what keeps the total up: one of them at a time finishes its
    // envelope, until the total falls low enough for all to be read.
    if (waitingForBudget_ && finishing_.expired()) {
        passTheTurn();
    }
}

void CTcpManager::passTheTurn() {
    // The one that holds the most is likely the nearest to the end of its envelope; the one
    // whose turn just ended holds only the start of its next, so the turn goes round.
    CTcpManagerSlave* next = nullptr;
    for (const auto& slave : slaves_) {
        if (slave->WaitsForBudget() && slave->HeldUnread() > 0 && slave->MayFinish() &&
            (!next || slave->HeldUnread() > next->HeldUnread())) {
            next = slave.get();
        }
    }
    if (next) {
        finishing_ = next->weak_from_this();
        next->setWaitsForBudget(false);
    }
}

void CTcpManager::mServerSocket_OnConnectionRequest(int32_t requestID) {
    if (requestID == -1) {
        return; // the platform could not accept the connection: there is nothing to keep
    }
    auto socket = std::make_shared<CSocket>();
    socket->Accept(requestID);
    const std::u16string key = socket->RemoteHost()->toString();
    auto slave = std::make_shared<CTcpManagerSlave>();
    slave->AttachAcceptedSocket(std::move(socket), shared_from_this(), key);
    const auto kept = findSlave(key);
    if (kept && live(*kept)) {
        // One connection per key: the one kept stays, the new one is closed with its handler.
        slave->CloseConnection(closeLinger_);
        return;
    }
    // A connection that has ended leaves its key to the newcomer: a peer that comes back from
    // its own port is served again.
    keepSlave(key, std::move(slave));
}

void CTcpManager::ConnectionEnded(const CTcpManagerSlave& slave, const std::u16string& key) {
    const auto found = slaveIndex_.find(key);
    if (found == slaveIndex_.end() || found->second->get() != &slave) {
        return; // a newcomer closed in favour of the connection kept under its key
    }
    endedConnection_ = key;
    // Nothing is kept of an accepted connection that has closed; its handler ends once the
    // report that told it returns. A connection the manager opened stays, so that Send to it
    // returns False.
    const bool accepted = slave.Accepted();
    const std::u16string refusal = slave.LayerFailed() ? slave.LastError() : std::u16string();
    if (accepted) {
        slaves_.erase(found->second);
        slaveIndex_.erase(found);
    }
    if (!refusal.empty() && accepted) {
        listenError_ = refusal;
        onListenError_.raise();
    } else if (!refusal.empty()) {
        lastError_ = u"Error in Send:\r\n" + refusal;
    }
    onConnectionEnded_.raise();
}

std::shared_ptr<CTcpManagerSlave> CTcpManager::connectionTo(const std::u16string& MngAddress) {
    auto slave = findSlave(MngAddress);
    if (slave && (live(*slave) || !retryFailedConnections_)) {
        return slave;
    }
    auto fresh = std::make_shared<CTcpManagerSlave>();
    if (!fresh->StartConnecting(MngAddress, shared_from_this())) {
        lastError_ = u"Error in Send:\r\n" + fresh->LastError();
        return nullptr;
    }
    keepSlave(MngAddress, fresh);
    return fresh;
}

std::shared_ptr<CTcpManagerSlave> CTcpManager::findSlave(const std::u16string& key) const {
    const auto found = slaveIndex_.find(key);
    return found == slaveIndex_.end() ? nullptr : *found->second;
}

bool CTcpManager::live(const CTcpManagerSlave& slave) {
    return statusOf(slave) != TcpConnectionStatus::Failed;
}

void CTcpManager::keepSlave(const std::u16string& key, std::shared_ptr<CTcpManagerSlave> slave) {
    const auto found = slaveIndex_.find(key);
    if (found == slaveIndex_.end()) {
        slaveIndex_.emplace(key, slaves_.insert(slaves_.end(), std::move(slave)));
    } else {
        *found->second = std::move(slave); // the failed handler ends here
    }
}

} // namespace tarn
