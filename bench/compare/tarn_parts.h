#pragma once

// The Tarn objects that both Tarn sides of the comparison serve, over TCP and over NATS.

#include "other_side.h"

#include <tarn/envelope.h>
#include <tarn/event_loop.h>
#include <tarn/interfaces.h>
#include <tarn/servant.h>
#include <tarn/utilities.h>

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace compare {

inline constexpr char16_t sinkID[] = u"sink";
inline constexpr char16_t skeletonID[] = u"Adder";

// The receiver of a one-way round: it says "done" when the round's last envelope has come.
class Counter : public tarn::IReceiver {
public:
    explicit Counter(size_t perRound) : perRound_(perRound) {}
    std::u16string getObjectID() const override { return sinkID; }
    void msgArrived(const std::shared_ptr<tarn::CEnvelope>&) override {
        if (++received_ == perRound_) {
            announce("done");
            received_ = 0;
        }
    }

private:
    size_t perRound_;
    size_t received_ = 0;
};

// The servant of the round trips.
class Adder : public tarn::IServant {
public:
    int32_t GetSum(int32_t a, int32_t b) { return a + b; }
    tarn::Variant InvokeMethod(std::u16string_view name,
                               std::span<const tarn::Variant> arguments) override {
        static const tarn::MethodTable<Adder> methods{{u"GetSum", &Adder::GetSum}};
        return methods.invoke(*this, name, arguments);
    }
};

// The sender of the one-way envelopes.
class Named : public tarn::ISender {
public:
    std::u16string getObjectID() const override { return u"bench"; }
};

// The sender lets the loop write what it handed over each time this much has gathered.
inline constexpr size_t pumpBytes = 256 * 1024;

// Sends `count` envelopes of `size` units to the sink, the i-th through `send(i, envelope)`.
template <class Send> void sendToSink(size_t count, size_t size, Send send) {
    const std::u16string message(size, u'x');
    const auto sender = std::make_shared<Named>();
    size_t gathered = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!send(i, tarn::TarnUtilities::CreateStrEnvelope(sender, sinkID, message)))
            throw std::runtime_error("a Tarn send was refused");
        if ((gathered += size) >= pumpBytes) {
            tarn::loop::processPending();
            gathered = 0;
        }
    }
}

// Serves the loop until `descriptor` has something to read, for at most a second.
inline void serveUntilReadable(int descriptor) {
    pollfd watched[] = {{descriptor, POLLIN, 0}, {tarn::loop::descriptor(), POLLIN, 0}};
    poll(watched, 2, 1000);
    tarn::loop::processPending();
}

} // namespace compare
