#include "net/lingering.h"

#include "core/per_thread.h"
#include "loop/timers.h"
#include "net/socket.h"
#include "tarn/event_loop.h"

#include <algorithm>
#include <vector>

namespace tarn::lingering {

namespace {

using Clock = std::chrono::steady_clock;

// The kept connections, and a timer of the loop that ends those whose time is up.
class Lingering {
public:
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

    // The timer rings at the first deadline. Without the loop's timers the connections close
    // only when their peers close.
    void arm() {
        if (kept_.empty()) {
            timer_.cancel();
            return;
        }
        timer_.setAt(std::min_element(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) {
                         return a.deadline < b.deadline;
                     })->deadline);
    }

    std::vector<Kept> kept_;
    loop::Timer timer_{[this] { expire(); }};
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
