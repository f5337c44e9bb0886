#pragma once

#include "tarn/tcp_manager.h"

#include <list>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarn {

class CSocket;
struct OutputTally;

// What a CTcpManager keeps: its connections, its address and listening socket, the limits of
// its connections and their running totals. Its connections reach it through their manager.
struct CTcpManager::Impl {
    explicit Impl(CTcpManager& owner);

    // Called by a connection with each envelope it read, and the address it is kept under.
    void envelopeArrived(const std::shared_ptr<CEnvelope>& Env,
                         const std::shared_ptr<const std::u16string>& key);
    // Called by a connection kept under `key` once it has ended.
    void connectionEnded(const CTcpManagerSlave& slave, const std::u16string& key);
    // Called by a connection whose unread bytes went from `before` to `after`, and which
    // `delivered` an envelope since it last called: keeps the total within the budget.
    void unreadChanged(CTcpManagerSlave& slave, std::size_t before, std::size_t after,
                       bool delivered);
    // Gives the turn to finish its envelope to a connection that waits for the budget.
    void passTheTurn();
    void connectionRequested(int32_t requestID);

    CRemoteHost& ownHost() const;
    // The address text, made again whenever the port or the IP changes: every Send stamps it.
    const std::u16string& ownAddress() const;
    void addressChanged();
    std::shared_ptr<CTcpManagerSlave> findSlave(const std::u16string& key) const;
    // The connection kept under `MngAddress`, opened first when there is none (or only a failed
    // one that may be replaced); none, with the reason in LastError, when it cannot be opened.
    std::shared_ptr<CTcpManagerSlave> connectionTo(const std::u16string& MngAddress);
    // Being made or up: the connection keeps its key.
    static bool live(const CTcpManagerSlave& slave);
    bool waitUntilWritten(
        const std::function<std::vector<std::shared_ptr<CTcpManagerSlave>>()>& connections,
        std::chrono::milliseconds timeout);
    // Keeps `slave` under `key`, in place of a connection kept there before.
    void keepSlave(const std::u16string& key, std::shared_ptr<CTcpManagerSlave> slave);

    // Addresses compared as bytes: the standard comparison of char16_t texts goes unit by
    // unit, and every Send compares the address it is given with its own and with a key.
    struct SameAddress {
        bool operator()(std::u16string_view a, std::u16string_view b) const;
    };

    // The manager that keeps this: trace routes name it.
    CTcpManager& owner;
    std::shared_ptr<IDispatcher> dispatcher;
    // The connections in the order they were added, and where each key stands among them.
    std::list<std::shared_ptr<CTcpManagerSlave>> slaves;
    std::unordered_map<std::u16string, std::list<std::shared_ptr<CTcpManagerSlave>>::iterator,
                       std::hash<std::u16string>, SameAddress>
        slaveIndex;
    std::shared_ptr<CRemoteHost> host;
    // The one text that the trace route of every envelope the manager sends shares; a new text
    // replaces it when the address changes.
    std::shared_ptr<const std::u16string> address;
    std::u16string lastError;
    std::u16string listenError;
    std::u16string endedConnection;
    std::shared_ptr<CSocket> serverSocket;
    ChangeNotification onAddressChange;
    ChangeNotification onListenError;
    ChangeNotification onConnectionEnded;
    bool retryFailedConnections = false;
    std::size_t unreadTextLimit;
    std::size_t unreadTextBudget = std::size_t{256} << 20;
    // The unread bytes of all connections, and whether one of them waits for the total to fall.
    std::size_t unreadTotal = 0;
    bool waitingForBudget = false;
    // The waiting connection whose turn it is to finish its envelope past the budget.
    std::weak_ptr<CTcpManagerSlave> finishing;
    std::size_t outputLimit = std::size_t{4} << 20;
    std::size_t outputBudget = std::size_t{256} << 20;
    // The bytes waiting in the sockets of all connections, shared with each of them.
    std::shared_ptr<OutputTally> outputTally;
    // What protects the connections made from now on; none keeps them plain.
    std::shared_ptr<ByteLayerFactory> byteLayers;
    std::optional<std::unordered_set<std::string>> acceptedIdentities;
    std::uint64_t droppedEnvelopes = 0;
    std::u16string droppedEnvelopeSource;
    ChangeNotification onEnvelopeDropped;
    std::chrono::milliseconds closeLinger = kDefaultCloseLinger;
};

} // namespace tarn
