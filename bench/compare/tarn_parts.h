#pragma once

// The Tarn objects that both Tarn sides of the comparison serve, over TCP and over NATS.

#include "other_side.h"

#include <tarn/envelope.h>
#include <tarn/interfaces.h>
#include <tarn/servant.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

} // namespace compare
