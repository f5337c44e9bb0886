#include "tarn/event_loop.h"

#include "loop/loop.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace tarn::loop {

bool runOnce(std::chrono::milliseconds timeout) {
    Loop* loop = Loop::current();
    return loop != nullptr && loop->reactor.runOnce(timeout);
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return done();
        runOnce(std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    return true;
}

int descriptor() {
    Loop* loop = Loop::current();
    return loop != nullptr ? loop->reactor.descriptor() : -1;
}

void processPending() {
    runOnce(std::chrono::milliseconds(0));
}

void setYieldHook(YieldHook hook) {
    if (Loop* loop = Loop::current())
        loop->yieldHook = std::move(hook);
}

void yield(std::chrono::milliseconds maxWait) {
    Loop* loop = Loop::current();
    if (loop != nullptr && loop->yieldHook) {
        // A copy, so that a hook may replace itself while it runs.
        YieldHook hook = loop->yieldHook;
        const OutsideTurns foreignLoop;
        hook(maxWait);
    } else {
        runOnce(maxWait);
    }
}

DescriptorWatch::DescriptorWatch(int descriptor, unsigned interest,
                                 std::function<void(unsigned)> onReady) {
    Loop* loop = Loop::required();
    if (loop == nullptr)
        throw std::system_error(ESHUTDOWN, std::generic_category(), "watching a descriptor");
    generation_ = loop->reactor.watchReadiness(descriptor, interest, std::move(onReady));
    descriptor_ = descriptor;
}

DescriptorWatch::~DescriptorWatch() {
    if (Loop* loop = active() ? Loop::current() : nullptr)
        loop->reactor.unwatch(descriptor_, generation_);
}

DescriptorWatch::DescriptorWatch(DescriptorWatch&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      generation_(std::exchange(other.generation_, 0)) {}

DescriptorWatch& DescriptorWatch::operator=(DescriptorWatch&& other) noexcept {
    if (this != &other) {
        DescriptorWatch ended(std::move(*this));
        descriptor_ = std::exchange(other.descriptor_, -1);
        generation_ = std::exchange(other.generation_, 0);
    }
    return *this;
}

void DescriptorWatch::setInterest(unsigned interest) {
    Loop* loop = active() ? Loop::current() : nullptr;
    if (loop == nullptr)
        return;
    if (const int error = loop->reactor.setReadiness(descriptor_, generation_, interest))
        throw std::system_error(error, std::generic_category(), "watching a descriptor");
}

} // namespace tarn::loop
