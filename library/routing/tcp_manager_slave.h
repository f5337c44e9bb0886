#pragma once

#include "routing/envelope_stream_reader.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tarn {

class CEnvelope;
class CSocket;
class CTcpManager;

// One TCP connection of a CTcpManager, opened by the manager (StartConnecting) or accepted on
// its listening socket (AttachAcceptedSocket). It writes each envelope as its wire string and
// CR LF, reads the envelopes that arrive and hands them to its manager, and keeps the text of
// its last failure. When the connection ends (closed, refused or lost) the handler lets its
// socket go, with every buffer, and tells its manager; every later SendTCPMessage returns
// False.
//
// The manager owns its handlers; a handler only observes its manager, and its socket's
// notifications only observe the handler. Create it with std::make_shared.
class CTcpManagerSlave : public std::enable_shared_from_this<CTcpManagerSlave> {
public:
    CTcpManagerSlave() = default;
    // Lets the connection close lingering (CloseConnection), for the default bound.
    ~CTcpManagerSlave();
    CTcpManagerSlave(const CTcpManagerSlave&) = delete;
    CTcpManagerSlave& operator=(const CTcpManagerSlave&) = delete;

    const std::u16string& LastError() const { return lastError_; }
    // Takes over a connection the manager accepted, kept under `address`.
    void AttachAcceptedSocket(std::shared_ptr<CSocket> socket,
                              const std::shared_ptr<CTcpManager>& manager,
                              const std::u16string& address);
    // Starts connecting to the manager address `address`, leaving from the manager's port;
    // False, with the reason in LastError, when the attempt could not be started.
    bool StartConnecting(const std::u16string& address,
                         const std::shared_ptr<CTcpManager>& manager);
    // The socket while the connection is being made or is up; none once it has ended.
    const std::shared_ptr<CSocket>& ConnectionSocket() const { return mSocket; }
    // True for a connection the manager accepted.
    bool Accepted() const { return accepted_; }
    // The connection ended because its byte layer failed (LastError says why).
    bool LayerFailed() const { return layerFailed_; }
    // The bytes handed over that the kernel has not taken: those waiting, or those lost when
    // the connection ended.
    std::size_t UnsentBytes() const;
    // Lets the socket go, to close on its own (CSocket::closeLingering) within `bound`:
    // what was handed over is still written and the peer's end awaited, while the handler no
    // longer hears of it.
    void CloseConnection(std::chrono::milliseconds bound);
    // Ends the sending side once what waits is written, and goes on reading and reporting until
    // the peer ends its side.
    void EndSending();
    // Hands the envelope's wire string and CR LF to the socket; False when the socket refused
    // it (see LastError) or the envelope could not be written.
    bool SendTCPMessage(const CEnvelope& envelope);
    // The unread bytes the connection holds (an envelope not complete yet), as last counted in
    // its manager's total.
    std::size_t HeldUnread() const { return heldUnread_; }
    bool WaitsForBudget() const { return waitsForBudget_; }
    // The connection is up and not held back by its own output: given the turn, it can read on
    // to the end of the envelope it is in.
    bool MayFinish() const { return mSocket && !outputFull_; }
    // Stops or resumes reading for the manager's budget of unread text.
    void setWaitsForBudget(bool waits);

private:
    // Subscribes to the socket's notifications and counts its output in the manager's total.
    void subscribe();
    void mSocket_OnDataArrival();
    // Resumes reading once the answers waiting have drained (outputHolds).
    void mSocket_OnSendProgress(int32_t bytesRemaining);
    void mSocket_OnError(int16_t Number, const std::u16string& Description);
    // The connection has ended: the socket goes, and the manager hears of it.
    void connectionEnded();
    // Stops reading while too much waits to be written, or resumes it.
    void setOutputFull(bool full);
    // Too much waits to be written for reading to go on: more than the connection's limit, or
    // anything while the manager's total passes its budget; with `share` 2, half of each, the
    // mark below which reading resumes.
    static bool outputHolds(const CTcpManager& manager, std::size_t unsent, std::size_t share);
    // Reading stops while the output is full or the manager's budget is spent.
    void updateReading();
    // Tells the manager how many unread bytes the connection holds now, and whether it
    // delivered an envelope since it last told.
    void countUnread(CTcpManager& manager, std::size_t held, bool delivered);
    // The envelope of one whole wire string, whose sender, receiver and message have the
    // lengths `pieces` and end it.
    static std::shared_ptr<CEnvelope> readEnvelope(std::span<const uint8_t> frame,
                                                   const std::array<std::size_t, 3>& pieces);
    void deliver(CTcpManager& manager, const std::shared_ptr<CEnvelope>& envelope);

    std::u16string lastError_;
    std::weak_ptr<CTcpManager> mManager;
    // The one text that the trace route of every envelope arriving here shares; it never changes.
    std::shared_ptr<const std::u16string> mRemoteManagerAddress;
    std::shared_ptr<CSocket> mSocket;
    EnvelopeStreamReader reader_;
    bool accepted_ = false;
    bool layerFailed_ = false;
    // Too much waited to be written (outputHolds): reading stopped until it drains.
    bool outputFull_ = false;
    bool waitsForBudget_ = false;
    std::size_t heldUnread_ = 0;
    std::size_t unsentAtEnd_ = 0;
};

} // namespace tarn
