#pragma once

#include "tarn/address.h"
#include "tarn/byte_layer.h"
#include "tarn/export.h"
#include "tarn/interfaces.h"
#include "tarn/variant.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace tarn {

class CTcpManagerSlave;

/// The state of the connection that a CTcpManager keeps under an address.
enum class TcpConnectionStatus {
    None,        ///< No connection is kept under that address.
    Pending,     ///< The connection is still being made.
    Established, ///< The connection is up.
    Failed,      ///< The connection was refused, lost or closed; Send to it returns False.
};

/// Routes envelopes between processes over TCP. Its own address is "IP:port" (127.0.0.1:5230
/// until changed); an envelope for that address or the empty one goes to its own dispatcher,
/// any other address names the manager to reach, over one connection per address that is
/// opened on first use and kept. Connections it accepts are kept under the peer's address, so
/// a reply to the address in an arriving envelope's trace route leaves over the connection it
/// came on.
///
/// When a connection ends, its socket and buffers go. One the manager accepted is forgotten
/// altogether; one it opened stays as a record (Failed), so that later Sends to it return
/// False. A connection accepted from the address of a kept one that has ended takes its place;
/// while the kept one is live, the newcomer is closed. A peer that ends its sending side still
/// gets the answers to what it sent: the connection closes once they are written.
///
/// A manager on port 0 that has not listened has no port of its own yet: each connection it
/// opens leaves from a port the kernel chooses, and the peer keeps and answers it under that
/// port as for any other manager, but cannot reach it by a connection of its own. Its address
/// reads "IP:0" until it listens.
///
/// Create it with std::make_shared and use it on one thread, whose event loop carries its
/// sockets' reports. It owns its dispatcher, its listening socket and its connections; the
/// connections and the dispatcher only observe it, so dropping the last reference ends it
/// (Destroy runs then). Receivers may send, or destroy the manager, from inside a delivery.
class TARN_EXPORT CTcpManager : public IMsgManager,
                                public std::enable_shared_from_this<CTcpManager> {
public:
    /// A manager at 127.0.0.1:5230, not listening, without connections or dispatcher.
    CTcpManager();
    /// Runs Destroy.
    ~CTcpManager() override;
    CTcpManager(const CTcpManager&) = delete;
    CTcpManager& operator=(const CTcpManager&) = delete;

    /// Why the last Send that had to open a connection could not; never cleared.
    const std::u16string& LastError() const;
    /// The dispatcher that arriving envelopes go to, or none.
    std::shared_ptr<IDispatcher> Dispatcher() const override;
    /// Sets (and owns) the dispatcher; the dispatcher's manager is set apart.
    void setDispatcher(const std::shared_ptr<IDispatcher>& dispatcher) override;
    /// The manager address "IP:port".
    std::u16string getAddress() const override;
    /// The manager's own port.
    int32_t getPort() const;
    /// Sets the port (not range-checked; a listening socket stays where it is until the next
    /// StartListenForMessages) and raises OnAddressChange. Returns an empty value.
    Variant setPort(int32_t newValue);
    /// The manager's own IP as dotted text.
    std::u16string getLocalIpAddress() const;
    /// Sets the IP from dotted text and raises OnAddressChange; a text that is no IP raises
    /// error -2147221403 and changes nothing. Returns an empty value.
    Variant setLocalIpAddress(const std::u16string& newValue);
    /// Delivers locally for its own or the empty address (False without a dispatcher);
    /// otherwise hands the envelope to the connection kept under exactly that address, opened
    /// first when there is none. True once the socket took the text, which it writes when
    /// the connection is ready; False when the connection could not be opened (see LastError)
    /// or has failed. Raises an error when `Env` is none.
    bool Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) override;
    /// True when `From` names the manager `To` (this one when empty).
    bool MayAnswerFor(const std::u16string& From, const std::u16string& To) const override;
    /// The number of connections kept: the live ones and the records of those it opened that
    /// ended.
    int32_t getKnownManagerNumber() const;
    /// Listens on its address (afresh when already listening): True on success, False with
    /// the reason in the listening socket's LastError. Raises 6 "Overflow" for a port outside
    /// 0..65535. On port 0 the kernel chooses a free port, which then becomes the manager's
    /// port (getPort, getAddress) and raises OnAddressChange once.
    bool StartListenForMessages();
    /// Stops listening; the connections already accepted stay.
    void StopListenForMessages();
    /// Why the last StartListenForMessages returned False, or why the listening socket last
    /// could not accept a connection, whichever came last; empty until then. While
    /// descriptors run out, waiting connections are closed at once, and OnListenError is raised
    /// once, and again only after a connection was accepted in between.
    const std::u16string& ListenError() const;
    /// Subscribes to OnListenError.
    [[nodiscard]] Subscription OnListenError(std::function<void()> handler);
    /// Closes the listening socket and every connection, lets the dispatcher go and leaves
    /// the manager without an address: afterwards every operation that needs the address
    /// raises an error, and Destroy does nothing. It returns at once; the connections close
    /// with manners in the turns of the loop that follow, without keeping the manager: each
    /// still writes what was handed to it, ends its sending side, and reads and drops what
    /// arrives until the peer closes or CloseLinger has passed. A program that ends right
    /// after calls loop::finishClosing first, or its peers may not get all it sent.
    void Destroy();
    /// The longest a connection goes on closing after Destroy (10 s by default).
    std::chrono::milliseconds CloseLinger() const;
    /// Sets the bound of the closes that Destroy leaves to the loop.
    void setCloseLinger(std::chrono::milliseconds value);
    /// The bound of a close that no manager set.
    static constexpr std::chrono::milliseconds kDefaultCloseLinger{10'000};

    /// Subscribes to OnAddressChange, raised after setPort, a successful setLocalIpAddress and
    /// a listen on port 0.
    [[nodiscard]] Subscription OnAddressChange(std::function<void()> handler);

    /// The address under which the connection that ended last was kept; empty until one ends.
    const std::u16string& EndedConnection() const;
    /// Subscribes to OnConnectionEnded, raised when a connection kept under an address (see
    /// EndedConnection) has ended: closed, refused or lost, after the last envelope it read was
    /// delivered. A connection later kept under the same address is another one. A newcomer
    /// closed in favour of the live connection kept under its address raises nothing.
    [[nodiscard]] Subscription OnConnectionEnded(std::function<void()> handler);

    /// The state of the connection kept under exactly the address `MngAddress`.
    TcpConnectionStatus ConnectionStatus(const std::u16string& MngAddress) const;
    /// The bytes handed to that connection that the kernel has not taken yet: they wait for
    /// the connection to be up, or for a peer that reads slowly; for a connection that has
    /// failed, the bytes it lost. 0 without a connection. A program that ends once this is 0
    /// has handed over everything it sent there.
    std::size_t UnsentBytes(const std::u16string& MngAddress) const;
    /// The bytes waiting to be written across all connections, those still closing after
    /// Destroy included.
    std::size_t UnsentBytes() const;
    /// Runs the event loop (through its yield) until the kernel has taken every byte handed to
    /// the connection kept under `MngAddress`, at most `timeout`. True once nothing waits there
    /// (also without a connection); False when the time ran out first, or when the connection
    /// failed before it was all written (UnsentBytes then says how much was lost).
    bool WaitUntilWritten(const std::u16string& MngAddress, std::chrono::milliseconds timeout);
    /// The same for every connection kept.
    bool WaitUntilWritten(std::chrono::milliseconds timeout);
    /// Ends the sending side of the connection kept under `MngAddress` once what waits there
    /// is written, and goes on reading from it: the connection ends (OnConnectionEnded) when
    /// the peer closes its side. A program that then lets it go has read everything the peer
    /// sent, so closing loses nothing the peer had not yet read. Nothing happens without a
    /// connection there.
    void CloseConnection(const std::u16string& MngAddress);

    /// Off (the default): a connection that failed stays under its address, and every later
    /// Send to that address returns False, until a connection accepted from that address takes
    /// its place. On: the next Send to that address replaces it with a fresh connection
    /// attempt too, so that a peer that restarts is reached again.
    bool RetryFailedConnections() const;
    /// Switches the replacing of failed connections on or off.
    void setRetryFailedConnections(bool value);

    /// Protects the connections made from now on, accepted and opened, each with a layer that
    /// `layers` makes (tarn::makeTlsLayers of libtarn-tls for TLS); none, the default, keeps them
    /// plain. A protected connection counts as Pending until its handshake is over, and nothing
    /// is read from it before. A handshake that fails or runs out of time ends the connection
    /// with the layer's reason: in LastError for one the manager opened, in ListenError (and
    /// OnListenError) for one it accepted.
    void setByteLayers(std::shared_ptr<ByteLayerFactory> layers);
    /// Who the peer of the connection kept under `MngAddress` proved to be with a verified
    /// certificate; none without such a connection, on a plain one, or before its handshake is
    /// over. Valid until the connection ends.
    const PeerIdentity* PeerIdentityOf(const std::u16string& MngAddress) const;
    /// Accepts envelopes only from peers that proved with a verified certificate to be one of
    /// `identities` (a common name, DNS name or URI): an envelope from any other peer, a plain
    /// connection's included, is dropped before the dispatcher sees it, counted and reported
    /// (OnEnvelopeDropped). None, the default, accepts every envelope.
    void setAcceptedIdentities(std::optional<std::unordered_set<std::string>> identities);
    /// The envelopes dropped so far for coming from a peer whose identity is not accepted.
    std::uint64_t DroppedEnvelopes() const;
    /// The address of the connection the envelope dropped last came from; empty until one is.
    const std::u16string& DroppedEnvelopeSource() const;
    /// Subscribes to OnEnvelopeDropped, raised after each envelope dropped that way.
    [[nodiscard]] Subscription OnEnvelopeDropped(std::function<void()> handler);

    /// The most unread bytes one connection holds while an envelope is incomplete (64 MiB by
    /// default): an envelope longer than this is passed over by its announced length as it
    /// arrives, without being held, and reading goes on right after it.
    std::size_t UnreadTextLimit() const;
    /// Sets the limit of unread bytes for every connection, the ones kept included.
    void setUnreadTextLimit(std::size_t value);

    /// The most unread bytes the manager holds across all its connections (256 MiB by
    /// default). Past it, a connection that holds some and grows stops being read, rather than
    /// the process growing; connections that hold none are read as before. So that the bound
    /// never stops progress, one of the waiting connections at a time (the one that holds the
    /// most) reads on to the end of the envelope it is in, and the turn then passes to the
    /// next: every complete envelope is delivered, whatever the budget. Reading resumes on all
    /// of them once less than half of the budget is held.
    std::size_t UnreadTextBudget() const;
    /// Sets the budget; it counts from the next arrival on.
    void setUnreadTextBudget(std::size_t value);

    /// The most bytes waiting to be written to one connection before the manager stops reading
    /// from it (4 MiB by default): a peer that sends without reading its answers slows only
    /// itself. Reading resumes once less than half of it waits.
    std::size_t OutputLimit() const;
    /// Sets the output limit for every connection, the ones kept included.
    void setOutputLimit(std::size_t value);
    /// The most bytes waiting to be written across all connections (256 MiB by default). Past
    /// it, every connection whose answers wait stops being read until its peer has read them
    /// all (or, once less than half of the budget waits, down to half its own limit), so that
    /// many peers that never read cannot grow the process without bound; connections with
    /// nothing waiting are read as before.
    std::size_t OutputBudget() const;
    /// Sets the budget; it counts from the next arrival on.
    void setOutputBudget(std::size_t value);

private:
    // Its connections tell it what they read and when they end, through the implementation.
    friend class CTcpManagerSlave;

    // The connections, the address and the limits, kept out of this header so that they can
    // change without changing the layout of the class.
    struct TARN_HIDDEN Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarn
