/*
 * Runs two loads over TCP and returns what was counted, leaving the verdict to the caller.
 * runStreams starts peer processes that send to one Sink, which writes its counts straight into
 * the figures that runStreams polls. runSoak plays both ends in this process, with a stub calling
 * an Echoer through a skeleton and the answers compared with precomputed ones. Both build on
 * Endpoint, which must be listening before its port or address is handed to the other end.
 */
#include "load_scenarios.h"

#include "hardening_support.h"

#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/error.h"
#include "tarn/servant.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <deque>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace tarn::hardening {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Checks the numbered envelopes of every sender as they arrive, and answers each end mark
// with the number of envelopes that came before it.
class Sink : public IReceiver {
public:
    // Keeps a reference to `figures`, which must therefore outlive the sink.
    Sink(StreamFigures& figures, int count) : figures_(figures), count_(count) {}

    std::u16string getObjectID() const override { return u"Sink"; }

    // Judges an envelope by its sender's own count, so senders may interleave freely. With a count
    // of 3, "0", "1", "2", "end" brings `next` to 3 and is answered "done:3".
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override {
        lastArrival = Clock::now();
        Sender& sender = senders_[Env->Sender()->getObjectID()];
        const std::u16string& from = Env->TraceRoute()->RemoteMsgManagerAddress();
        // An empty `from` marks a sender's first envelope. The address is never replaced later, so
        // further arrivals from a different one count again, end marks included.
        if (sender.from.empty())
            sender.from = from;
        else if (sender.from != from)
            ++figures_.wrongConnection;

        if (Env->Message() == u"end") {
            // Compares the number of arrivals, not their order: "0", "0", "2" also reaches 3, and
            // only outOfOrder shows the repeat.
            if (sender.next == count_)
                ++figures_.finished;
            Env->Replay(u"done:" + decimal(sender.next));
            return;
        }
        ++figures_.delivered;
        if (Env->Message() != decimal(sender.next))
            ++figures_.outOfOrder;
        // Advances after a mismatch too, so `next` stays the number of arrivals. One gap therefore
        // shifts what follows: after "0", both "2" and "3" count as out of order.
        ++sender.next;
    }

    // Starts at construction, before the peers' start, so with no arrivals the measured seconds
    // are not positive and perSecond() gives 0.
    Clock::time_point lastArrival = Clock::now();

private:
    struct Sender {
        std::u16string from;
        long long next = 0; // the number the next envelope must carry
    };

    StreamFigures& figures_;
    const long long count_;
    std::unordered_map<std::u16string, Sender> senders_;
};

// The servant of the soak: its answer names the call it answers.
class Echoer : public IServant {
public:
    // Shared by the servant and runSoak, so the expected answer is built by the same rule as the
    // real one.
    static std::u16string answer(int32_t number, const std::u16string& text) {
        return text + u"#" + decimal(number);
    }
    Variant InvokeMethod(std::u16string_view Name, std::span<const Variant> Arguments) override {
        static const MethodTable<Echoer> methods{{u"Echo", &Echoer::Echo}};
        return methods.invoke(*this, Name, Arguments);
    }

private:
    std::u16string Echo(int32_t number, const std::u16string& text) { return answer(number, text); }
};

// A TCP manager on a port the kernel chooses, with a dispatcher that holds `receiver`.
struct Endpoint {
    explicit Endpoint(const std::shared_ptr<IReceiver>& receiver)
        : manager(std::make_shared<CTcpManager>()),
          dispatcher(std::make_shared<CSinchronusAndSequentialDispatcher>()) {
        manager->setPort(0);
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
        dispatcher->Register(receiver);
    }
    ~Endpoint() { manager->Destroy(); }
    // A copy would share the manager and call Destroy on it a second time.
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    std::shared_ptr<CTcpManager> manager;
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher;
};

} // namespace

StreamFigures runStreams(const std::string& peerProgram, int processes, int managers, int count,
                         std::chrono::seconds patience) {
    StreamFigures figures;
    // Widened before multiplying, so large runs don't overflow int. Four processes of 64 managers
    // give 256 senders, and 2000 envelopes each give 512000 expected; end marks are not included.
    figures.senders = static_cast<std::size_t>(processes) * static_cast<std::size_t>(managers);
    figures.expected = figures.senders * static_cast<std::size_t>(count);
    const auto sink = std::make_shared<Sink>(figures, count);
    Endpoint server(sink);
    if (!server.manager->StartListenForMessages())
        throw std::runtime_error("the sink cannot listen");

    const auto start = Clock::now();
    std::vector<std::unique_ptr<test::ChildProcess>> peers;
    for (int i = 0; i < processes; ++i)
        peers.push_back(std::make_unique<test::ChildProcess>(
            std::vector<std::string>{peerProgram, std::to_string(server.manager->getPort()),
                                     std::to_string(managers), std::to_string(count)}));
    const auto deadline = start + patience;
    // The result is not needed: after a time-out, `finished` simply stays different from
    // `senders`. The peers' exits below share the same deadline.
    test::waitFor([&] { return figures.finished == figures.senders; }, patience);
    figures.seconds = secondsBetween(start, sink->lastArrival);

    figures.peersSucceeded = true;
    for (const auto& peer : peers) {
        // Rounds up, so a remaining 0.4 ms becomes 1 ms instead of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // The wait stands left of &&, so the remaining peers are still waited for after one has
        // failed.
        figures.peersSucceeded = peer->wait(left) == 0 && figures.peersSucceeded;
    }
    return figures;
}

// Fills the window, then collects the oldest call, once per turn. `window` must be at least 1, or
// front() would meet an empty queue. `warmUp` should not exceed `duration`, or the loop may end
// before the warm-up figures are read.
SoakFigures runSoak(std::chrono::milliseconds warmUp, std::chrono::milliseconds duration,
                    int window) {
    const auto skeleton = std::make_shared<CDynamicSkeleton>();
    skeleton->setSkeletonID(u"Echoer");
    skeleton->setServant(std::make_shared<Echoer>());
    Endpoint server(skeleton);
    if (!server.manager->StartListenForMessages())
        throw std::runtime_error("the skeleton's manager cannot listen");

    const auto stub = std::make_shared<CDynamicStub>();
    Endpoint client(stub);
    stub->setStubID(u"soak stub");
    stub->setRemoteSkeletonID(u"Echoer");
    stub->setRemoteMsgManagerAddress(server.manager->getAddress());
    stub->setDispatcher(client.dispatcher);

    struct Call {
        std::u16string instanceID;
        std::u16string expected;
    };
    std::deque<Call> outstanding;
    SoakFigures figures;
    const auto start = Clock::now();
    int32_t number = 0;
    for (;;) {
        const auto elapsed = Clock::now() - start;
        // Zero stands for "not read yet", which keeps this to a single reading.
        if (figures.residentAfterWarmUp == 0 && elapsed >= warmUp) {
            figures.residentAfterWarmUp = residentBytes();
            figures.heapAfterWarmUp = heapInUse();
        }
        // Once `duration` is over nothing new is sent, but the loop goes on until the outstanding
        // calls have an outcome.
        const bool sending = elapsed < duration;
        if (!sending && outstanding.empty())
            break;
        while (sending && outstanding.size() < static_cast<std::size_t>(window)) {
            // Texts of changing lengths, so that the allocator sees every size class.
            const std::u16string text(static_cast<std::size_t>(number % 97),
                                      static_cast<char16_t>(u'a' + number % 26));
            // Passing false yields an id to collect the result with later. The number keeps
            // answers distinct even when texts match: calls 0 and 97 both send an empty text, but
            // expect "#0" and "#97".
            const Variant id = stub->CallRemoteFunction(u"Echo", false, {number, text});
            outstanding.push_back({id.toText(), Echoer::answer(number, text)});
            ++number;
        }
        const Call call = std::move(outstanding.front());
        outstanding.pop_front();
        try {
            const Variant result =
                stub->HoldResult(call.instanceID, static_cast<int32_t>(test::kPatience.count()));
            // A result that isn't a string gives null here and counts as mismatched.
            const auto* text = result.get_if<std::u16string>();
            if (text && *text == call.expected)
                ++figures.calls;
            else
                ++figures.mismatched;
        } catch (const Error& error) {
            // Only an expired wait counts as lost; any other Error is an answer of the wrong kind.
            if (error.Number() == TarnErrorNumberBase + TimeOutExpiredException)
                ++figures.lost;
            else
                ++figures.mismatched;
        }
    }
    // Read while both endpoints still exist but no call is outstanding.
    figures.residentAtEnd = residentBytes();
    figures.heapAtEnd = heapInUse();
    figures.seconds = secondsBetween(start, Clock::now());
    return figures;
}

} // namespace tarn::hardening
