#include "loop/reactor.h"

#include "tarn/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

namespace tarn::loop {

namespace {

// epoll carries the descriptor and its generation; the eventfd has a tag no watch can have.
constexpr uint64_t kWakeTag = ~uint64_t{0};
constexpr uint32_t kLastGeneration = ~uint32_t{0} - 1;
constexpr int kBatch = 256;

uint64_t tagOf(int descriptor, uint32_t generation) {
    return uint64_t{generation} << 32 | static_cast<uint32_t>(descriptor);
}

int pendingError(int descriptor) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    return error;
}

} // namespace

Reactor::Reactor() {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Edge-triggered: the epoll_wait that reports a signal also takes it, so the eventfd is
    // never read (its counter cannot run full in the life of a process).
    epoll_event wake{};
    wake.events = EPOLLIN | EPOLLET;
    wake.data.u64 = kWakeTag;
    if (epollFd_ < 0 || wakeFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
        const int error = errno;
        closeDescriptors();
        throw std::system_error(error, std::generic_category(), "event loop");
    }
}

Reactor::~Reactor() {
    closeDescriptors();
}

bool Reactor::watchReports(int descriptor, ReportTarget target) {
    if (watches_.contains(descriptor))
        return false;
    Entry entry;
    entry.generation = nextGeneration();
    entry.target = std::move(target);
    watches_.emplace(descriptor, std::move(entry));
    return true;
}

void Reactor::watchAs(int descriptor, WatchAs what) {
    Entry* entry = find(descriptor);
    if (entry == nullptr || entry->mode == Mode::Readiness)
        return;
    switch (what) {
    case WatchAs::Accept:
        entry->mode = Mode::Accept;
        break;
    case WatchAs::Connect:
        entry->mode = Mode::Connect;
        break;
    case WatchAs::Connected:
        entry->mode = Mode::Connected;
        post(descriptor, ReportWrite);
        break;
    case WatchAs::Datagram:
        entry->mode = Mode::Datagram;
        break;
    }
    updateConnectionInterest(descriptor, *entry);
}

void Reactor::wantWrite(int descriptor) {
    if (Entry* entry = find(descriptor); entry != nullptr && entry->mode != Mode::Readiness) {
        entry->wantWrite = true;
        updateConnectionInterest(descriptor, *entry);
    }
}

void Reactor::pauseReading(int descriptor, bool paused) {
    if (Entry* entry = find(descriptor); entry != nullptr && entry->mode != Mode::Readiness) {
        entry->readPaused = paused;
        updateConnectionInterest(descriptor, *entry);
    }
}

void Reactor::post(int descriptor, int32_t report, int error) {
    queue(posted_, descriptor, report, error);
}

void Reactor::deferWrite(int descriptor) {
    queue(deferredWrites_, descriptor, ReportWrite, 0);
}

uint32_t Reactor::watchReadiness(int descriptor, unsigned readiness,
                                 std::function<void(unsigned)> onReady) {
    if (watches_.contains(descriptor))
        throw std::system_error(EEXIST, std::generic_category(), "watching a descriptor");
    auto callback = std::make_shared<std::function<void(unsigned)>>(std::move(onReady));
    Entry entry;
    entry.generation = nextGeneration();
    entry.mode = Mode::Readiness;
    entry.target = {callback, [](void* owner, int32_t ready, int) {
                        (*static_cast<std::function<void(unsigned)>*>(owner))(
                            static_cast<unsigned>(ready));
                    }};
    entry.kept = std::move(callback);
    const uint32_t generation = entry.generation;
    watches_.emplace(descriptor, std::move(entry));
    if (const int error = setReadiness(descriptor, generation, readiness); error != 0) {
        watches_.erase(descriptor);
        throw std::system_error(error, std::generic_category(), "watching a descriptor");
    }
    return generation;
}

int Reactor::setReadiness(int descriptor, uint32_t generation, unsigned readiness) {
    Entry* entry = find(descriptor, generation);
    if (entry == nullptr)
        return 0;
    entry->readiness = readiness;
    return updateInterest(descriptor, *entry);
}

bool Reactor::unwatch(int descriptor) {
    const auto found = watches_.find(descriptor);
    if (found == watches_.end())
        return false;
    if (found->second.interest != 0)
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, descriptor, nullptr);
    // Reports still queued for this watch are dropped when their turn comes.
    watches_.erase(found);
    return true;
}

bool Reactor::unwatch(int descriptor, uint32_t generation) {
    return find(descriptor, generation) != nullptr && unwatch(descriptor);
}

void Reactor::post(std::function<void()> task) {
    tasks_.push_back({std::move(task), sequence_++});
    if (turns_ == 0)
        signal();
}

bool Reactor::writeOutsideTurns(bool nothingWaits) {
    if (turns_ != 0)
        return false;
    const bool first = writesOutsideTurns_ == 0;
    writesOutsideTurns_ = std::min(writesOutsideTurns_ + 1, 2);
    return first && nothingWaits && writesInLastStretch_ <= 1 && !hasWork();
}

bool Reactor::runOnce(std::chrono::milliseconds timeout) {
    if (writesOutsideTurns_ != 0)
        writesInLastStretch_ = std::exchange(writesOutsideTurns_, 0);
    const int wait = hasWork() ? 0
                               : static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                                     timeout.count(), 0, INT_MAX));
    ++turns_;
    epoll_event events[kBatch];
    const int ready = epoll_wait(epollFd_, events, kBatch, wait);
    bool handled = false;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.u64 == kWakeTag)
            wakePending_ = false;
        else
            handled |= onReadiness(events[i].data.u64, events[i].events);
    }
    handled |= runTasks();
    handled |= runQueued(posted_);
    handled |= runQueued(deferredWrites_);
    --turns_;
    signal();
    return handled;
}

int Reactor::leaveTurns() {
    signal();
    return std::exchange(turns_, 0);
}

uint32_t Reactor::nextGeneration() {
    generation_ = generation_ == kLastGeneration ? 1 : generation_ + 1;
    return generation_;
}

Reactor::Entry* Reactor::find(int descriptor) {
    const auto found = watches_.find(descriptor);
    return found == watches_.end() ? nullptr : &found->second;
}

Reactor::Entry* Reactor::find(int descriptor, uint32_t generation) {
    Entry* entry = find(descriptor);
    return entry != nullptr && entry->generation == generation ? entry : nullptr;
}

uint32_t Reactor::interestOf(const Entry& entry) {
    const uint32_t write = entry.wantWrite ? uint32_t{EPOLLOUT} : 0;
    switch (entry.mode) {
    case Mode::Readiness:
        return (entry.readiness & Readable ? uint32_t{EPOLLIN} : 0) |
               (entry.readiness & Writable ? uint32_t{EPOLLOUT} : 0);
    case Mode::Accept:
        return EPOLLIN;
    case Mode::Connect:
        return EPOLLOUT;
    case Mode::Connected:
        return (entry.readPaused ? 0 : uint32_t{EPOLLIN}) | EPOLLRDHUP | write;
    case Mode::Datagram:
        return EPOLLIN | write;
    case Mode::Closed:
        return write;
    case Mode::Idle:
        break;
    }
    return 0;
}

int Reactor::updateInterest(int descriptor, Entry& entry) {
    const uint32_t interest = interestOf(entry);
    if (interest == entry.interest)
        return 0;
    epoll_event event{};
    event.events = interest;
    event.data.u64 = tagOf(descriptor, entry.generation);
    const int op = interest == 0         ? EPOLL_CTL_DEL
                   : entry.interest == 0 ? EPOLL_CTL_ADD
                                         : EPOLL_CTL_MOD;
    if (epoll_ctl(epollFd_, op, descriptor, &event) != 0)
        return errno;
    entry.interest = interest;
    return 0;
}

// A refusal of epoll arrives as the report the owner waits for in the watch's present mode.
void Reactor::updateConnectionInterest(int descriptor, Entry& entry) {
    const int error = updateInterest(descriptor, entry);
    if (error == 0)
        return;
    switch (entry.mode) {
    case Mode::Accept:
        post(descriptor, ReportAccept, error);
        break;
    case Mode::Connect:
        post(descriptor, ReportConnect, error);
        break;
    case Mode::Connected:
        post(descriptor, ReportClose, error);
        break;
    default:
        post(descriptor, ReportRead, error);
        break;
    }
}

// Hands one report to the owner of a watch that still exists. The owner is locked for the
// report, so it lives through whatever happens in it, the end of its own watch included.
bool Reactor::dispatch(int descriptor, uint32_t generation, int32_t report, int error) {
    const Entry* entry = find(descriptor, generation);
    if (entry == nullptr)
        return false;
    const std::shared_ptr<void> owner = entry->target.owner.lock();
    if (!owner)
        return false;
    try {
        entry->target.take(owner.get(), report, error);
    } catch (...) {
    }
    return true;
}

bool Reactor::onReadiness(uint64_t tag, uint32_t events) {
    const auto descriptor = static_cast<int>(static_cast<uint32_t>(tag));
    const auto generation = static_cast<uint32_t>(tag >> 32);
    Entry* entry = find(descriptor, generation);
    if (entry == nullptr)
        return false;
    // Only what the descriptor is watched for now counts: a nested turn of the loop may have
    // handled this readiness already and moved the watch on.
    const bool failed = events & (EPOLLERR | EPOLLHUP);
    events &= entry->interest | EPOLLERR | EPOLLHUP;
    switch (entry->mode) {
    case Mode::Readiness: {
        // An error or a hang-up counts as ready for what is watched, so that the owner's next
        // read or write meets it.
        unsigned ready = 0;
        if ((entry->interest & EPOLLIN) && (failed || (events & (EPOLLIN | EPOLLRDHUP))))
            ready |= Readable;
        if ((entry->interest & EPOLLOUT) && (failed || (events & EPOLLOUT)))
            ready |= Writable;
        return ready != 0 && dispatch(descriptor, generation, static_cast<int32_t>(ready), 0);
    }
    case Mode::Accept:
        if (events & EPOLLERR)
            return dispatch(descriptor, generation, ReportAccept, pendingError(descriptor));
        return (events & EPOLLIN) && dispatch(descriptor, generation, ReportAccept, 0);
    case Mode::Connect: {
        if (events == 0)
            return false;
        const int error = pendingError(descriptor);
        entry->mode = error == 0 ? Mode::Connected : Mode::Closed;
        entry->wantWrite = false;
        updateConnectionInterest(descriptor, *entry);
        if (error == 0)
            post(descriptor, ReportWrite);
        return dispatch(descriptor, generation, ReportConnect, error);
    }
    case Mode::Connected:
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            const int error = events & EPOLLERR ? pendingError(descriptor) : 0;
            entry->mode = Mode::Closed;
            updateConnectionInterest(descriptor, *entry);
            return dispatch(descriptor, generation, ReportClose, error);
        }
        return onReadWrite(descriptor, generation, events);
    case Mode::Datagram:
        // A datagram error is the receive's to find and record.
        return onReadWrite(descriptor, generation, events & EPOLLERR ? events | EPOLLIN : events);
    case Mode::Closed:
        // A connection that is gone fails the write it asked for, which the owner sees.
        return onReadWrite(descriptor, generation,
                           events & (EPOLLERR | EPOLLHUP) ? events | EPOLLOUT : events);
    case Mode::Idle:
        break;
    }
    return false;
}

bool Reactor::onReadWrite(int descriptor, uint32_t generation, uint32_t events) {
    bool handled = (events & EPOLLIN) && dispatch(descriptor, generation, ReportRead, 0);
    Entry* entry = find(descriptor, generation);
    if ((events & EPOLLOUT) && entry != nullptr && entry->wantWrite) {
        entry->wantWrite = false;
        updateConnectionInterest(descriptor, *entry);
        handled |= dispatch(descriptor, generation, ReportWrite, 0);
    }
    return handled;
}

bool Reactor::hasWork() const {
    return !posted_.empty() || !deferredWrites_.empty() || !tasks_.empty();
}

void Reactor::queue(std::deque<QueuedReport>& reports, int descriptor, int32_t report, int error) {
    if (const Entry* entry = find(descriptor)) {
        reports.push_back({descriptor, entry->generation, report, error, sequence_++});
        if (turns_ == 0)
            signal();
    }
}

// Makes the descriptor readable while work waits, once until epoll_wait reports it.
void Reactor::signal() {
    if (wakePending_ || !hasWork())
        return;
    const uint64_t one = 1;
    wakePending_ = write(wakeFd_, &one, sizeof one) == sizeof one;
}

// Runs the reports of `reports` queued so far; those queued meanwhile wait for the next turn,
// so an owner that queues a report from every report cannot hold the loop.
bool Reactor::runQueued(std::deque<QueuedReport>& reports) {
    const uint64_t end = sequence_;
    bool handled = false;
    // A nested turn may take reports from the front meanwhile: test the queue afresh.
    while (!reports.empty() && reports.front().sequence < end) {
        const QueuedReport report = reports.front();
        reports.pop_front();
        handled |= dispatch(report.descriptor, report.generation, report.report, report.error);
    }
    return handled;
}

// As runQueued, for the posted work. Whatever a task raises is dropped, as what escapes a
// report is, and the others run.
bool Reactor::runTasks() {
    const uint64_t end = sequence_;
    bool handled = false;
    while (!tasks_.empty() && tasks_.front().sequence < end) {
        const auto task = std::move(tasks_.front().task);
        tasks_.pop_front();
        try {
            task();
        } catch (...) {
        }
        handled = true;
    }
    return handled;
}

void Reactor::closeDescriptors() {
    if (epollFd_ >= 0)
        close(epollFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
    epollFd_ = wakeFd_ = -1;
}

} // namespace tarn::loop
