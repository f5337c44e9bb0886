#include "net/lingering.h"

#include "core/per_thread.h"
#include "net/socket.h"
#include "tarn/event_loop.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace tarn::lingering {

namespace {

using Clock = std::chrono::steady_clock;

// The kept connections, and a timer on the loop that ends the first whose time is up.
class Lingering {
public:
    Lingering() = default;
    ~Lingering() {
        watch_ = loop::DescriptorWatch();
        if (timer_ >= 0)
            ::close(timer_);
    }
    Lingering(const Lingering&) = delete;
    Lingering& operator=(const Lingering&) = delete;

    void keep(std::shared_ptr<CSocket> socket, Clock::time_point deadline) {
        kept_.push_back({std::move(socket), deadline});
        arm();
    }

    void release(const CSocket& socket) {
        const auto found = std::find_if(kept_.begin(), kept_.end(), [&socket](const Kept& kept) {
            return kept.socket.get() == &socket;
        });
        if (found == kept_.end())
            return;
        // The socket is inside one of its own operations, holding itself: it does not end here.
        *found = std::move(kept_.back());
        kept_.pop_back();
        arm();
    }

    std::size_t count() const { return kept_.size(); }

private:
    struct Kept {
        std::shared_ptr<CSocket> socket;
        Clock::time_point deadline;
    };

    void expire() {
        uint64_t expirations = 0;
        if (::read(timer_, &expirations, sizeof expirations) < 0) {
            // Nothing to take: a re-arm in between reset the timer. The deadlines decide.
        }
        const auto now = Clock::now();
        std::vector<std::shared_ptr<CSocket>> ended;
        for (std::size_t i = 0; i < kept_.size();) {
            if (kept_[i].deadline <= now) {
                ended.push_back(std::move(kept_[i].socket));
                kept_[i] = std::move(kept_.back());
                kept_.pop_back();
            } else {
                ++i;
            }
        }
        arm();
        // Out of the list first: a socket that ends tells release, which then finds nothing.
        for (const auto& socket : ended)
            socket->abandonClose();
    }

    // The timer fires at the first deadline; without connections it is not watched.
    void arm() {
        if (kept_.empty()) {
            watch_ = loop::DescriptorWatch();
            return;
        }
        if (timer_ < 0) {
            timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            if (timer_ < 0)
                return; // the connections then close only when their peers close
        }
        const auto first =
            std::min_element(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) {
                return a.deadline < b.deadline;
            })->deadline;
        // At least a nanosecond: a zero value would disarm the timer.
        const auto left =
            std::max(std::chrono::nanoseconds(1),
                     std::chrono::ceil<std::chrono::nanoseconds>(first - Clock::now()));
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        ::timerfd_settime(timer_, 0, &spec, nullptr);
        if (watch_.active())
            return;
        try {
            watch_ = loop::DescriptorWatch(timer_, loop::Readable, [this](unsigned) { expire(); });
        } catch (const std::system_error&) {
            // Without the loop's watch the connections close only when their peers close.
        }
    }

    std::vector<Kept> kept_;
    int timer_ = -1;
    loop::DescriptorWatch watch_;
};

} // namespace

void keep(std::shared_ptr<CSocket> socket, Clock::time_point deadline) {
    if (Lingering* current = PerThread<Lingering>::get())
        current->keep(std::move(socket), deadline);
}

void release(const CSocket& socket) {
    if (Lingering* current = PerThread<Lingering>::get())
        current->release(socket);
}

std::size_t count() {
    const Lingering* current = PerThread<Lingering>::get();
    return current != nullptr ? current->count() : 0;
}

} // namespace tarn::lingering

namespace tarn::loop {

std::size_t closingConnections() {
    return lingering::count();
}

bool finishClosing(std::chrono::milliseconds timeout) {
    return runUntil([] { return lingering::count() == 0; }, timeout);
}

} // namespace tarn::loop
