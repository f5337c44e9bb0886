#include "net/socket_support.h"

#include "core/per_thread.h"
#include "net/socket.h"
#include "tarn/event_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <functional>
#include <system_error>
#include <unordered_map>
#include <utility>

// The readiness loop of a thread. Kernel readiness of the registered handles (epoll, level
// triggered) becomes the five reports with the semantics the socket object expects:
//   accept   while a listening handle has a connection waiting;
//   connect  once, when a connection attempt ends, with its error;
//   write    once after the connection is made, and again only after a send met a full buffer;
//   read     while data waits;
//   close    once, when the peer closes or the connection is lost; from then on the handle is
//            watched only for the write reports that bytes still waiting ask for.
//
// A turn of the loop waits for readiness (not at all while work is queued), hands out the
// reports that are ready, then the posted reports queued so far, and last the deferred write
// reports: the bytes a socket is handed during the turn go out together, before the loop waits
// again. Work queued outside a turn, and work still queued when a turn ends or hands control to
// another event loop (the yield hook), is signalled on an eventfd, so the epoll descriptor is
// readable whenever anything waits. Inside a turn no signal is needed, as the turn does the work
// itself: an answer written during a turn costs no system call beyond its own write.

namespace tarn::socket_support {

namespace {

enum class Mode { Idle, Accept, Connect, Connected, Datagram, Closed };

struct Entry {
    std::weak_ptr<CSocket> owner;
    uint32_t generation = 0;
    Mode mode = Mode::Idle;
    bool wantWrite = false;
    bool readPaused = false;
    uint32_t interest = 0; // the events epoll watches; 0 while the handle is not in epoll
};

// A descriptor that is no Tarn socket, watched for a loop::DescriptorWatch.
struct ForeignWatch {
    int descriptor;
    uint32_t interest; // the events epoll watches; 0 while the descriptor is not in epoll
    std::shared_ptr<std::function<void(unsigned)>> onReady;
};

struct QueuedReport {
    int32_t handle;
    uint32_t generation;
    int32_t event;
    int32_t error;
    uint64_t sequence;
};

// epoll carries the handle and its generation; the eventfd has a tag no registration can have.
constexpr uint64_t kWakeTag = ~uint64_t{0};
constexpr uint32_t kLastGeneration = ~uint32_t{0} - 1;
constexpr int kBatch = 256;
constexpr int32_t kMaxDatagramSize = 65507; // the largest UDP payload over IPv4

uint64_t tagOf(int32_t handle, uint32_t generation) {
    return uint64_t{generation} << 32 | static_cast<uint32_t>(handle);
}

struct Service {
    bool started = false;
    int32_t maxDatagramSize = 0;
};
thread_local Service service;

class Loop {
public:
    Loop() {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // Edge-triggered: the epoll_wait that reports a signal also takes it, so the eventfd is
        // never read (its counter cannot run full in the life of a process).
        epoll_event wake{};
        wake.events = EPOLLIN | EPOLLET;
        wake.data.u64 = kWakeTag;
        if (epollFd_ < 0 || wakeFd_ < 0 ||
            epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
            const int error = errno;
            closeDescriptors();
            throw std::system_error(error, std::generic_category(), "socket event loop");
        }
    }
    ~Loop() { closeDescriptors(); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    int descriptor() const { return epollFd_; }
    bool registryEmpty() const { return registry_.empty(); }

    bool add(int32_t handle, const std::weak_ptr<CSocket>& owner) {
        if (registry_.contains(handle)) {
            setLastSocketError(10022);
            return false;
        }
        registry_.emplace(handle, Entry{owner, nextGeneration()});
        return true;
    }

    // Foreign descriptors share the generations of the sockets, so that an epoll tag names
    // either one registration or one watch.
    uint32_t watchForeign(int descriptor, unsigned interest,
                          std::function<void(unsigned)> onReady) {
        const uint32_t generation = nextGeneration();
        foreign_.emplace(generation, ForeignWatch{descriptor, 0,
                                                  std::make_shared<std::function<void(unsigned)>>(
                                                      std::move(onReady))});
        if (!setForeignInterest(generation, interest)) {
            const int error = errno;
            foreign_.erase(generation);
            throw std::system_error(error, std::generic_category(), "watching a descriptor");
        }
        return generation;
    }

    bool setForeignInterest(uint32_t generation, unsigned readiness) {
        const auto found = foreign_.find(generation);
        if (found == foreign_.end())
            return true;
        ForeignWatch& watch = found->second;
        const uint32_t interest = (readiness & loop::Readable ? uint32_t{EPOLLIN} : 0) |
                                  (readiness & loop::Writable ? uint32_t{EPOLLOUT} : 0);
        if (interest == watch.interest)
            return true;
        epoll_event event{};
        event.events = interest;
        event.data.u64 = tagOf(watch.descriptor, generation);
        const int op = interest == 0         ? EPOLL_CTL_DEL
                       : watch.interest == 0 ? EPOLL_CTL_ADD
                                             : EPOLL_CTL_MOD;
        if (epoll_ctl(epollFd_, op, watch.descriptor, &event) != 0)
            return false;
        watch.interest = interest;
        return true;
    }

    void unwatchForeign(uint32_t generation) {
        const auto found = foreign_.find(generation);
        if (found == foreign_.end())
            return;
        if (found->second.interest != 0)
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, found->second.descriptor, nullptr);
        foreign_.erase(found);
    }

    bool remove(int32_t handle) {
        const auto found = registry_.find(handle);
        if (found == registry_.end())
            return false;
        if (found->second.interest != 0)
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, handle, nullptr);
        // Reports still queued for this registration are dropped when their turn comes.
        registry_.erase(found);
        return true;
    }

    void watch(int32_t handle, SocketWatch what) {
        Entry* entry = find(handle);
        if (entry == nullptr)
            return;
        switch (what) {
        case SocketWatch::Accept:
            entry->mode = Mode::Accept;
            break;
        case SocketWatch::Connect:
            entry->mode = Mode::Connect;
            break;
        case SocketWatch::Connected:
            entry->mode = Mode::Connected;
            post(handle, SocketEventWrite, 0);
            break;
        case SocketWatch::Datagram:
            entry->mode = Mode::Datagram;
            break;
        }
        updateInterest(handle, *entry);
    }

    void wantWrite(int32_t handle) {
        if (Entry* entry = find(handle)) {
            entry->wantWrite = true;
            updateInterest(handle, *entry);
        }
    }

    void pauseReading(int32_t handle, bool paused) {
        if (Entry* entry = find(handle)) {
            entry->readPaused = paused;
            updateInterest(handle, *entry);
        }
    }

    void post(int32_t handle, int32_t event, int32_t error) {
        queue(posted_, handle, event, error);
    }

    void deferWrite(int32_t handle) { queue(deferredWrites_, handle, SocketEventWrite, 0); }

    bool writeOutsideTurns(bool nothingWaits) {
        if (turns_ != 0)
            return false;
        const bool first = sendsOutsideTurns_ == 0;
        sendsOutsideTurns_ = std::min(sendsOutsideTurns_ + 1, 2);
        return first && nothingWaits && sendsInLastStretch_ <= 1 && !hasWork();
    }

    bool runOnce(std::chrono::milliseconds timeout) {
        if (sendsOutsideTurns_ != 0)
            sendsInLastStretch_ = std::exchange(sendsOutsideTurns_, 0);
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
        handled |= runQueued(posted_);
        handled |= runQueued(deferredWrites_);
        --turns_;
        signal();
        return handled;
    }

    // Another event loop runs in place of this one: it learns of work from the descriptor only,
    // so what waits now, and what is queued meanwhile, is signalled.
    int leaveTurns() {
        signal();
        return std::exchange(turns_, 0);
    }
    void reenterTurns(int turns) { turns_ = turns; }

private:
    uint32_t nextGeneration() {
        generation_ = generation_ == kLastGeneration ? 1 : generation_ + 1;
        return generation_;
    }

    Entry* find(int32_t handle) {
        const auto found = registry_.find(handle);
        return found == registry_.end() ? nullptr : &found->second;
    }

    Entry* find(int32_t handle, uint32_t generation) {
        Entry* entry = find(handle);
        return entry != nullptr && entry->generation == generation ? entry : nullptr;
    }

    static uint32_t interestOf(const Entry& entry) {
        const uint32_t write = entry.wantWrite ? uint32_t{EPOLLOUT} : 0;
        switch (entry.mode) {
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

    // The report that tells the socket epoll refused to watch it in its present mode.
    static int32_t failureEvent(Mode mode) {
        switch (mode) {
        case Mode::Accept:
            return SocketEventAccept;
        case Mode::Connect:
            return SocketEventConnect;
        case Mode::Connected:
            return SocketEventClose;
        default:
            return SocketEventRead;
        }
    }

    void updateInterest(int32_t handle, Entry& entry) {
        const uint32_t interest = interestOf(entry);
        if (interest == entry.interest)
            return;
        epoll_event event{};
        event.events = interest;
        event.data.u64 = tagOf(handle, entry.generation);
        const int op = interest == 0         ? EPOLL_CTL_DEL
                       : entry.interest == 0 ? EPOLL_CTL_ADD
                                             : EPOLL_CTL_MOD;
        if (epoll_ctl(epollFd_, op, handle, &event) == 0) {
            entry.interest = interest;
        } else {
            post(handle, failureEvent(entry.mode), recordErrno());
        }
    }

    static int32_t pendingError(int32_t handle) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        return error == 0 ? 0 : errorFromErrno(error);
    }

    // Hands one report to the socket of a registration that still exists. The socket is locked
    // for the report, so it lives through whatever its owner does in the notifications; every
    // error that escapes is dropped here, as nobody could take it.
    bool dispatch(int32_t handle, uint32_t generation, int32_t event, int32_t error) {
        const Entry* entry = find(handle, generation);
        if (entry == nullptr)
            return false;
        const std::shared_ptr<CSocket> socket = entry->owner.lock();
        if (!socket)
            return false;
        try {
            socket->PostSocketEvent(event, error);
        } catch (...) {
        }
        return true;
    }

    bool onReadiness(uint64_t tag, uint32_t events) {
        const auto handle = static_cast<int32_t>(static_cast<uint32_t>(tag));
        const auto generation = static_cast<uint32_t>(tag >> 32);
        Entry* entry = find(handle, generation);
        if (entry == nullptr)
            return onForeignReadiness(generation, events);
        // Only what the handle is watched for now counts: a nested turn of the loop may have
        // handled this readiness already and moved the handle on.
        events &= entry->interest | EPOLLERR | EPOLLHUP;
        switch (entry->mode) {
        case Mode::Accept:
            if (events & EPOLLERR)
                return dispatch(handle, generation, SocketEventAccept, pendingError(handle));
            return (events & EPOLLIN) && dispatch(handle, generation, SocketEventAccept, 0);
        case Mode::Connect: {
            if (events == 0)
                return false;
            const int32_t error = pendingError(handle);
            entry->mode = error == 0 ? Mode::Connected : Mode::Closed;
            entry->wantWrite = false;
            updateInterest(handle, *entry);
            if (error == 0)
                post(handle, SocketEventWrite, 0);
            return dispatch(handle, generation, SocketEventConnect, error);
        }
        case Mode::Connected:
            if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                const int32_t error = events & EPOLLERR ? pendingError(handle) : 0;
                entry->mode = Mode::Closed;
                updateInterest(handle, *entry);
                return dispatch(handle, generation, SocketEventClose, error);
            }
            return onReadWrite(handle, generation, events);
        case Mode::Datagram:
            // A datagram error is the receive's to find and record.
            return onReadWrite(handle, generation, events & EPOLLERR ? events | EPOLLIN : events);
        case Mode::Closed:
            // A connection that is gone fails the write it asked for, which the socket sees.
            return onReadWrite(handle, generation,
                               events & (EPOLLERR | EPOLLHUP) ? events | EPOLLOUT : events);
        case Mode::Idle:
            break;
        }
        return false;
    }

    bool onForeignReadiness(uint32_t generation, uint32_t events) {
        const auto found = foreign_.find(generation);
        if (found == foreign_.end())
            return false;
        // As for the sockets, only what the descriptor is watched for now counts.
        const uint32_t interest = found->second.interest;
        const bool failed = events & (EPOLLERR | EPOLLHUP);
        unsigned ready = 0;
        if ((interest & EPOLLIN) && (failed || (events & (EPOLLIN | EPOLLRDHUP))))
            ready |= loop::Readable;
        if ((interest & EPOLLOUT) && (failed || (events & EPOLLOUT)))
            ready |= loop::Writable;
        if (ready == 0)
            return false;
        // A copy, so that the callback may end its own watch.
        const auto onReady = found->second.onReady;
        try {
            (*onReady)(ready);
        } catch (...) {
        }
        return true;
    }

    bool onReadWrite(int32_t handle, uint32_t generation, uint32_t events) {
        bool handled = (events & EPOLLIN) && dispatch(handle, generation, SocketEventRead, 0);
        Entry* entry = find(handle, generation);
        if ((events & EPOLLOUT) && entry != nullptr && entry->wantWrite) {
            entry->wantWrite = false;
            updateInterest(handle, *entry);
            handled |= dispatch(handle, generation, SocketEventWrite, 0);
        }
        return handled;
    }

    bool hasWork() const { return !posted_.empty() || !deferredWrites_.empty(); }

    void queue(std::deque<QueuedReport>& reports, int32_t handle, int32_t event, int32_t error) {
        if (const Entry* entry = find(handle)) {
            reports.push_back({handle, entry->generation, event, error, sequence_++});
            if (turns_ == 0)
                signal();
        }
    }

    // Makes the descriptor readable while work waits, once until epoll_wait reports it.
    void signal() {
        if (wakePending_ || !hasWork())
            return;
        const uint64_t one = 1;
        wakePending_ = write(wakeFd_, &one, sizeof one) == sizeof one;
    }

    // Runs the reports of `reports` queued so far; those queued meanwhile wait for the next
    // turn, so a socket that queues a report from every report cannot hold the loop.
    bool runQueued(std::deque<QueuedReport>& reports) {
        const uint64_t end = sequence_;
        bool handled = false;
        // A nested turn may take reports from the front meanwhile: test the queue afresh.
        while (!reports.empty() && reports.front().sequence < end) {
            const QueuedReport report = reports.front();
            reports.pop_front();
            handled |= dispatch(report.handle, report.generation, report.event, report.error);
        }
        return handled;
    }

    void closeDescriptors() {
        if (epollFd_ >= 0)
            close(epollFd_);
        if (wakeFd_ >= 0)
            close(wakeFd_);
        epollFd_ = wakeFd_ = -1;
    }

    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::unordered_map<int32_t, Entry> registry_;
    std::unordered_map<uint32_t, ForeignWatch> foreign_; // by generation
    std::deque<QueuedReport> posted_;
    // Write reports delivered last in a turn, so that what a socket is handed goes out in one
    // write.
    std::deque<QueuedReport> deferredWrites_;
    uint64_t sequence_ = 0;
    uint32_t generation_ = 0;
    int turns_ = 0; // turns of the loop running on this thread, nested ones included
    bool wakePending_ = false;
    // The sends outside the turns since the last turn began, and those of the last stretch
    // between two turns that had any, counted up to two. A thread that sends once per stretch
    // waits for an answer each time, and its send is best written at once; one that sent more
    // pipelines them, and writing its first at once would only split the write that carries
    // them all.
    int sendsOutsideTurns_ = 0;
    int sendsInLastStretch_ = 0;
};

// The loop of the calling thread, made on first use; none once the thread is ending, and none
// while the kernel refuses the loop its descriptors (the reason is the last socket error, and
// the next call tries again). Callers include destructors, so this never throws.
Loop* currentLoop() {
    try {
        return PerThread<Loop>::get();
    } catch (const std::system_error& failure) {
        setLastSocketError(errorFromErrno(failure.code().value()));
        return nullptr;
    }
}

} // namespace

int32_t InitWinsockService() {
    if (!service.started) {
        service.started = true;
        service.maxDatagramSize = kMaxDatagramSize;
    }
    return service.maxDatagramSize;
}

bool RegisterSocket(int32_t handle, const std::weak_ptr<CSocket>& owner) {
    if (handle < 0) {
        setLastSocketError(WSAENOTSOCK);
        return false;
    }
    Loop* current = currentLoop();
    if (current == nullptr)
        return false;
    const int flags = fcntl(handle, F_GETFL);
    if (flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) {
        recordErrno();
        return false;
    }
    return current->add(handle, owner);
}

bool UnregisterSocket(int32_t handle) {
    Loop* current = currentLoop();
    if (handle == -1 || current == nullptr || current->registryEmpty())
        return false;
    return current->remove(handle);
}

void CleanupWinsockService() {
    if (service.started && !registryExists())
        service.started = false;
}

void watchSocket(int32_t handle, SocketWatch what) {
    if (Loop* current = currentLoop())
        current->watch(handle, what);
}

void watchWrite(int32_t handle) {
    if (Loop* current = currentLoop())
        current->wantWrite(handle);
}

void pauseReading(int32_t handle, bool paused) {
    if (Loop* current = currentLoop())
        current->pauseReading(handle, paused);
}

void postWriteEvent(int32_t handle) {
    if (Loop* current = currentLoop())
        current->post(handle, SocketEventWrite, 0);
}

void deferWriteEvent(int32_t handle) {
    if (Loop* current = currentLoop())
        current->deferWrite(handle);
}

bool writeOutsideTurns(bool nothingWaits) {
    Loop* current = currentLoop();
    return current != nullptr && current->writeOutsideTurns(nothingWaits);
}

OutsideTurns::OutsideTurns() {
    if (Loop* current = currentLoop())
        turns_ = current->leaveTurns();
}

OutsideTurns::~OutsideTurns() {
    if (Loop* current = currentLoop())
        current->reenterTurns(turns_);
}

bool serviceStarted() {
    return service.started;
}

bool registryExists() {
    Loop* current = currentLoop();
    return current != nullptr && !current->registryEmpty();
}

} // namespace tarn::socket_support

namespace tarn::loop {

bool runOnce(std::chrono::milliseconds timeout) {
    auto* current = socket_support::currentLoop();
    return current != nullptr && current->runOnce(timeout);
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
    auto* current = socket_support::currentLoop();
    return current != nullptr ? current->descriptor() : -1;
}

void processPending() {
    runOnce(std::chrono::milliseconds(0));
}

DescriptorWatch::DescriptorWatch(int descriptor, unsigned interest,
                                 std::function<void(unsigned)> onReady) {
    auto* current = socket_support::currentLoop();
    if (current == nullptr)
        throw std::system_error(ESHUTDOWN, std::generic_category(), "watching a descriptor");
    generation_ = current->watchForeign(descriptor, interest, std::move(onReady));
}

DescriptorWatch::~DescriptorWatch() {
    if (auto* current = active() ? socket_support::currentLoop() : nullptr)
        current->unwatchForeign(generation_);
}

DescriptorWatch::DescriptorWatch(DescriptorWatch&& other) noexcept
    : generation_(std::exchange(other.generation_, 0)) {}

DescriptorWatch& DescriptorWatch::operator=(DescriptorWatch&& other) noexcept {
    if (this != &other) {
        DescriptorWatch ended(std::move(*this));
        generation_ = std::exchange(other.generation_, 0);
    }
    return *this;
}

void DescriptorWatch::setInterest(unsigned interest) {
    auto* current = active() ? socket_support::currentLoop() : nullptr;
    if (current != nullptr && !current->setForeignInterest(generation_, interest))
        throw std::system_error(errno, std::generic_category(), "watching a descriptor");
}

} // namespace tarn::loop
