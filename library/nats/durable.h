#pragma once

#include "nats_loop_bridge.h"
#include "tarn/nats_durable.h"

#include <nats/nats.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarn {

class CEnvelope;

// The durable names of one connection: envelopes for them are stored by the server in a
// stream of their own, and members of their pools take them from a pull consumer named after
// the pool, acknowledging each once it has been handled. Every answer of the server (storage
// confirmed or refused, envelopes pulled, acknowledgements confirmed, the state of a stream or
// consumer) arrives on subjects under the manager's own subject through the bridge's inbox and
// is handled on the loop's thread.
class NatsDurable {
public:
    // Hands an envelope's payload to the dispatcher as sent by the manager at `sender`; false
    // when it holds no envelope. Raises what the receiver raised.
    using Deliver = std::function<bool(std::string_view sender, std::string_view payload)>;
    // Tells whether the envelope was stored: `failure` is empty when it was.
    using Report = std::function<void(const std::shared_ptr<CEnvelope>& envelope,
                                      const std::u16string& failure)>;

    NatsDurable(std::shared_ptr<NatsLoopBridge> bridge, std::string ownSubject, Deliver deliver);
    ~NatsDurable();
    NatsDurable(const NatsDurable&) = delete;
    NatsDurable& operator=(const NatsDurable&) = delete;

    // The streams for the name at `subject` and for its dead letters at `deadSubject`, as
    // `limits` say; raises the library error with the server's reason when it refuses them.
    void declare(const std::string& subject, const std::string& deadSubject,
                 const DurableLimits& limits);
    bool isDeclared(const std::string& subject) const { return declared_.contains(subject); }
    // Stores `payload` for the name at `subject`. With no `report` it waits until the server
    // has stored it, at most `limit`, running the loop, and answers whether it was; with one it
    // answers once the envelope is handed over, and `report` tells the outcome later (within
    // `limit`). False with the reason in `failure`.
    bool send(const std::string& subject, std::string payload,
              const std::shared_ptr<CEnvelope>& envelope, std::chrono::milliseconds limit,
              Report report, std::u16string& failure);
    // Takes envelopes of the pool at `subject` from now on; its dead letters go to `deadSubject`.
    void join(const std::string& subject, const std::string& deadSubject,
              const DurablePoolOptions& options);
    DurableState state(const std::string& subject, const std::string& deadSubject);
    // Handles `message` when it is an answer for this object; false when it is none.
    bool take(const NatsMessage& message);
    // The connection is up again, perhaps to a server started again on its store: what was
    // asked and acknowledged before may be lost, and the streams may hold what was taken.
    void reconnected();
    // Sends and acknowledges nothing more.
    void close();

    // The stream that keeps the envelopes for the name at `subject`.
    static std::string streamOf(const std::string& subject);

private:
    using Clock = std::chrono::steady_clock;
    struct Publication;
    struct Acknowledgement;
    struct Sweep;
    struct Pool;

    template <class Call> void callServer(const std::u16string& doing, const Call& call);
    void publish(uint64_t number, Publication& publication);
    void stored(uint64_t number, const NatsMessage& answer);
    void finish(uint64_t number, const std::u16string& failure);
    // The time of the publication `number` is up: `failure`, unless the server said why.
    void expire(uint64_t number, const std::u16string& failure);

    // Asks for envelopes when there is room for enough of them.
    void pull(Pool& pool);
    // Publishes `body` to `subject`, the answer to come on the pool's subject of `kind` and
    // `number`.
    void ask(const Pool& pool, const std::string& subject, char kind, uint64_t number,
             std::string_view body);
    void requestEnded(Pool& pool, uint64_t request, std::string_view status);
    void received(const std::shared_ptr<Pool>& pool, const NatsMessage& message, int deliveries);
    void moveToDeadLetters(const std::shared_ptr<Pool>& pool, const NatsMessage& message);
    // The verdict that has the envelope delivered again after the pool's wait.
    static std::string refusal(const Pool& pool);
    // Sends `verdict` on the delivery acknowledged at `ackSubject` at the end of this turn of
    // the loop; the envelope counts as held here until the server has confirmed it.
    void acknowledge(Pool& pool, std::string_view ackSubject, std::string verdict);
    void sendAcknowledgements();
    void sendAcknowledgements(Pool& pool);
    // The server has confirmed the acknowledgements up to `number`, unless `status` refuses.
    void confirmed(Pool& pool, uint64_t number, std::string_view status);
    void sendUnconfirmedAgain(Pool& pool);
    void startSweep(Pool& pool);
    void lookAtConsumer(Pool& pool);
    void askForSweep(Pool& pool, const std::string& subject, char kind, std::string_view body);
    // The server's answer of `kind` to the sweep's question: the consumer ('c'), the stream
    // ('s'), a removal ('r').
    void swept(Pool& pool, char kind, std::string_view json);
    // What a pool has waiting for its time: confirmations, the end of a pull request, a sweep.
    void tend(Pool& pool, Clock::time_point now, bool connected);
    void tick();
    void armTicks();
    // Has the tick come at `when` at the latest.
    void wakeAt(Clock::time_point when);

    std::shared_ptr<NatsLoopBridge> bridge_;
    jsCtx* js_ = nullptr;
    const std::string ownSubject_;
    const std::string root_; // the subjects of the server's answers begin with it
    Deliver deliver_;
    std::unordered_map<std::string, DurableLimits> declared_;
    std::unique_ptr<NatsSubscription> answers_;
    uint64_t nextPublication_ = 1;
    std::map<uint64_t, Publication> publications_;
    std::string idPrefix_; // random for each connection, with a count after it
    std::vector<std::shared_ptr<Pool>> pools_;
    // Set while publications wait for the server or pools may wait for pull requests.
    loop::Timer ticks_{[this] { tick(); }};
    // Set while acknowledgements wait for the end of the turn.
    loop::Timer acknowledgements_{[this] { sendAcknowledgements(); }};
    Clock::time_point nextTick_;
    bool closed_ = false;
};

} // namespace tarn
