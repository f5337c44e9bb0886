#pragma once

#include "tarn/address.h"
#include "tarn/export.h"
#include "tarn/interfaces.h"
#include "tarn/nats_durable.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

/// How a CNatsManager proves who it is and checks the server. Empty fields are not used; the
/// texts are handed to the NATS client as they are and never kept by the manager.
struct NatsSecurity {
    std::string user;            ///< with `password`: user and password
    std::string password;        ///<
    std::string token;           ///< an authentication token
    std::string credentialsFile; ///< a credentials file (user JWT and seed)
    std::string caFile;          ///< TLS: the servers must prove themselves to this CA
    std::string certificateFile; ///< TLS: the client's own certificate chain, with `keyFile`
    std::string keyFile;         ///<
};

/// Where and how a CNatsManager connects.
struct NatsConnectOptions {
    /// The servers of the cluster, as "nats://host:port" (or "tls://host:port").
    std::vector<std::string> servers;
    /// The name the servers show for this connection.
    std::string connectionName;
    NatsSecurity security;
    /// What Send may hold while the connection is being made again; beyond it Send returns
    /// False.
    std::size_t reconnectBufferBytes = 8 * 1024 * 1024;
    /// The pause between two rounds of attempts over the list of servers.
    std::chrono::milliseconds reconnectWait{500};
    /// How long one server may take to answer a connection attempt. When a server ends the
    /// connection, the manager opens a fresh one in a turn of the Tarn loop, which waits so long
    /// at most for each server that takes the socket and does not answer.
    std::chrono::milliseconds connectTimeout{2000};
    /// What the messages for the pools may hold while they wait for the manager's thread to
    /// take them (it takes none while Flush waits for the server); beyond it they are dropped,
    /// counted (DroppedForFullInbox) and told through OnError.
    std::size_t inboxLimitBytes = 64 * 1024 * 1024;
};

/// The state of a CNatsManager's connection.
enum class NatsConnectionState {
    NotConnected, ///< Connect has not succeeded yet, or the manager is destroyed.
    Connected,    ///< A server of the cluster carries the envelopes.
    Reconnecting, ///< The server in use went away; another one is being tried, Send buffers.
    Closed,       ///< The connection has ended for good.
};

/// What the manager raises when its connection changes.
enum class NatsConnectionEvent { Connected, Reconnecting, Reconnected, Closed };

/// Routes envelopes between processes through a NATS cluster. Its address is a name chosen by
/// the application: one or more parts of ASCII letters, digits, '-' and '_', joined by single
/// dots ("billing", "console.7"), at most 200 characters besides the random part of a pool
/// member's private name (see UniqueName). An envelope for a name travels on the
/// subject SubjectPrefix() + name ("tarn.billing"), UTF-8 encoded (an unpaired surrogate
/// arrives as U+FFFD), with the sender's own subject as its reply subject, so that the trace
/// route of an arriving envelope names the sender and replies, Replay and remote-call results
/// find their way back.
///
/// What a receiver sends back through the trace route of an arriving envelope (Replay, the
/// results of calls) is an answer and travels with a mark; an answer is itself never answered
/// (such a Replay returns False), so that one envelope whose reply subject names another
/// manager cannot start an exchange between two receivers that answer whatever arrives.
///
/// Several managers serve one name together by joining its pool: each envelope for the name
/// then reaches exactly one member. A pool member keeps a name of its own (see UniqueName) for
/// its answers, so every sender stays reachable on its own.
///
/// Every delivery happens on the thread that made the manager, inside a turn of its Tarn event
/// loop; the NATS client's own threads only hand their news to that loop. Create it with
/// std::make_shared and use it on that one thread. It owns its dispatcher; dropping the last
/// reference ends it (Destroy runs then). Receivers may send, or destroy the manager, from
/// inside a delivery.
class TARN_EXPORT CNatsManager : public IMsgManager,
                                 public std::enable_shared_from_this<CNatsManager> {
public:
    /// A manager without a name, prefix "tarn.", not connected.
    CNatsManager();
    /// Runs Destroy.
    ~CNatsManager() override;
    CNatsManager(const CNatsManager&) = delete;
    CNatsManager& operator=(const CNatsManager&) = delete;

    /// `base` followed by a dot and a random part: a private name for a pool member.
    static std::u16string UniqueName(const std::u16string& base);
    /// True for a text that may serve as a name.
    static bool IsValidName(std::u16string_view name);

    std::shared_ptr<IDispatcher> Dispatcher() const override;
    /// Sets (and owns) the dispatcher; the dispatcher's manager is set apart.
    void setDispatcher(const std::shared_ptr<IDispatcher>& dispatcher) override;
    /// The manager's name; empty until one is set.
    std::u16string getAddress() const override;
    /// Sets the name; raises the library error for an invalid name, or once connected.
    void setName(const std::u16string& name);
    /// The text that comes before a name in its subject.
    const std::u16string& SubjectPrefix() const;
    /// Sets the prefix: empty, or a valid name followed by a dot. Raises the library error for
    /// any other text, or once connected.
    void setSubjectPrefix(const std::u16string& prefix);

    /// Connects to the first server of the cluster that answers and starts receiving under the
    /// manager's name. Raises the library error with the client's explanation when the name is
    /// unset, when already connected, when no server accepts the connection (none answers,
    /// TLS or the credentials are refused), or when the name is served already: a name outside
    /// a pool has one manager, as a TCP port has one listener. (Two managers that take a free
    /// name at the same moment may both succeed.)
    void Connect(const NatsConnectOptions& options);
    /// The state of the connection, as the events so far have told it.
    NatsConnectionState State() const;

    /// Serves `name` as one member of its pool, besides the manager's own name. Raises the
    /// library error when a manager serves `name` outside a pool, or when the server does not
    /// confirm the subscription within 10 s. Like Connect and LeavePool, it waits for the
    /// server in a nested turn of the Tarn loop: the thread's other sockets are served
    /// meanwhile, and receivers may run (one that destroys the manager makes it raise).
    void JoinPool(const std::u16string& name);
    /// Stops serving the pool `name`: once it returns, envelopes for the pool go to the other
    /// members. Those that had reached this member but were not delivered yet are dropped, so
    /// the calls they carry end in their stubs' time-out.
    void LeavePool(const std::u16string& name);

    /// Delivers locally for its own or the empty address (False without a dispatcher);
    /// otherwise publishes the envelope for the name `MngAddress`. True once the client took
    /// it, which holds also when no manager serves that name (nobody receives it then), and
    /// while reconnecting until the reconnect buffer is full. False, with the reason in
    /// LastError, when not connected, when the buffer is full, or when the envelope is larger
    /// than the server's maximum payload. Raises the library error when `Env` is none or
    /// `MngAddress` is no valid name. Refusals that the server reports later (a name this user
    /// may not publish to) arrive through OnError.
    bool Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) override;

    /// True when `From` is the name `To` (this manager's own when empty) or the private name of
    /// a member of the pool `To` (see UniqueName): the members of a pool answer its calls.
    bool MayAnswerFor(const std::u16string& From, const std::u16string& To) const override;

    /// Why the last Send failed, or the last error the server or the client reported.
    const std::u16string& LastError() const;
    /// How many payloads arrived that were no envelope from a Tarn manager, and were dropped.
    uint64_t DroppedPayloads() const;
    /// How many messages for the pools were dropped because they came beyond
    /// `inboxLimitBytes` while the manager's thread took none; 0 when not connected.
    uint64_t DroppedForFullInbox() const;
    /// The largest payload the server in use accepts, in bytes; 0 when not connected.
    int64_t MaxPayload() const;

    /// Waits at most `limit` until the server has taken everything sent so far, also what
    /// waits for a reconnection to go out. The Tarn loop does not run meanwhile, so the
    /// thread's other sockets wait at most `limit` with it. True once the server confirmed it;
    /// False when not connected or the limit came first.
    bool Flush(std::chrono::milliseconds limit);

    /// Stops receiving, sends what is still buffered (waiting at most `drainLimit` for a
    /// server to take it, also through a reconnection under way), closes the connection and
    /// lets the dispatcher go. Afterwards the manager has no name and no connection; Destroy
    /// again does nothing. True once a server confirmed everything sent; False, with the
    /// reason in LastError, when the limit came first or the connection was lost for good,
    /// so that what was still buffered may be lost. It waits without running the Tarn loop,
    /// since it also runs in the destructor: the thread's other sockets wait at most
    /// `drainLimit` with it.
    bool Destroy(std::chrono::milliseconds drainLimit = std::chrono::seconds(2));

    /// Declares `name` durable: envelopes sent to it are stored by the server, within `limits`,
    /// until a member of its pool (JoinDurablePool) has taken them, and so are its dead letters
    /// (DeadLetterName). Idempotent; raises the library error with the server's reason when not
    /// connected, without JetStream, or when another process declared it with other limits.
    void DeclareDurable(const std::u16string& name, const DurableLimits& limits = {});
    /// Takes the envelopes stored for the durable `name` as one member of its pool: each is
    /// delivered, in the order of storage, to one member at a time, and acknowledged once
    /// the receiver's msgArrived has returned without raising; one that raised, or whose member
    /// died, is delivered again after `options.redeliveryWait`, and after
    /// `options.maxDeliveries` it goes to the dead letters. One the server delivers again because
    /// it lost the acknowledgement (killed, and started again on its store) is not handled twice
    /// by this member (`options.handledWindow`), though another member may handle it again.
    /// Raises the library error with the server's reason when the name is not durable there, or
    /// its pool takes them otherwise.
    void JoinDurablePool(const std::u16string& name, const DurablePoolOptions& options = {});
    /// What the server holds for the durable `name`; raises the library error when it holds
    /// nothing for it.
    DurableState DurableStateOf(const std::u16string& name);
    /// The durable name where the envelopes of `name` go that no member could handle.
    static std::u16string DeadLetterName(const std::u16string& name);
    /// How long Send to a durable name waits for the server to store the envelope (or, with
    /// OnDurableSent set, for room among the envelopes in flight, and for the report).
    std::chrono::milliseconds DurableSendLimit() const;
    void setDurableSendLimit(std::chrono::milliseconds limit);
    /// When set, Send to a durable name returns True once the envelope is handed over, and this
    /// tells later, on the manager's thread, whether the server stored it: `failure` is empty
    /// then, or the reason. Unset, Send returns True only once the envelope is stored.
    std::function<void(const std::shared_ptr<CEnvelope>& envelope, const std::u16string& failure)>
        OnDurableSent;

    /// Subscribes to OnConnectionEvent, raised on the manager's thread with each change of the
    /// connection; State() already tells the new state.
    [[nodiscard]] Subscription
    OnConnectionEvent(std::function<void(NatsConnectionEvent event)> handler);
    /// Subscribes to OnError, raised on the manager's thread with the text of an error that the
    /// server or the client reported on its own (a permissions violation, a slow consumer); it
    /// is LastError() then.
    [[nodiscard]] Subscription
    OnError(std::function<void(const std::u16string& description)> handler);

private:
    class TARN_HIDDEN Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarn
