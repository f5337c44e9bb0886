#pragma once

#include "loop/watches.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>

// The readiness part of a thread's loop: epoll (level triggered) over the watched descriptors,
// the queues of posted reports, posted work and deferred writes, and an eventfd that makes the
// epoll descriptor readable whenever work waits outside a turn.
//
// A turn waits for readiness (not at all while work is queued), hands out the reports that are
// ready, then the work and the reports posted so far, and last the deferred write reports: the
// bytes a connection is handed during the turn go out together, before the loop waits again.
// Work queued outside a turn, and work still queued when a turn ends or hands control to another
// event loop (the yield hook), is signalled on the eventfd. Inside a turn no signal is needed,
// as the turn does the work itself: an answer written during a turn costs no system call beyond
// its own write.

namespace tarn::loop {

class Reactor {
public:
    // Raises std::system_error when the kernel refuses the descriptors.
    Reactor();
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    int descriptor() const { return epollFd_; }

    // Watches of descriptors for reports (see watches.h).
    bool watchReports(int descriptor, ReportTarget target);
    void watchAs(int descriptor, WatchAs what);
    void wantWrite(int descriptor);
    void pauseReading(int descriptor, bool paused);
    void post(int descriptor, int32_t report, int error = 0);
    void deferWrite(int descriptor);

    // Watches of readiness (DescriptorWatch): `onReady` is called in every turn while the
    // descriptor is ready for what `readiness` names. Returns the watch's generation; raises
    // std::system_error when epoll refuses the descriptor or one watches it already.
    uint32_t watchReadiness(int descriptor, unsigned readiness,
                            std::function<void(unsigned)> onReady);
    // 0, or the errno of epoll's refusal.
    int setReadiness(int descriptor, uint32_t generation, unsigned readiness);

    // Ends a watch of either kind, with the reports queued for it; false for none. With a
    // generation, only the watch of that generation.
    bool unwatch(int descriptor);
    bool unwatch(int descriptor, uint32_t generation);

    // Runs `task` in a turn after the running report, or the next turn.
    void post(std::function<void()> task);

    bool runOnce(std::chrono::milliseconds timeout);
    bool writeOutsideTurns(bool nothingWaits);
    // Another event loop runs in place of this one (see OutsideTurns).
    int leaveTurns();
    void reenterTurns(int turns) { turns_ = turns; }

private:
    enum class Mode { Idle, Readiness, Accept, Connect, Connected, Datagram, Closed };

    struct Entry {
        uint32_t generation = 0;
        Mode mode = Mode::Idle;
        ReportTarget target;
        std::shared_ptr<void> kept; // what the loop keeps for the watch: a readiness callback
        unsigned readiness = 0;     // Mode::Readiness: what the watch asks for
        bool wantWrite = false;
        bool readPaused = false;
        uint32_t interest = 0; // the events epoll watches; 0 while the descriptor is not in epoll
    };

    struct QueuedReport {
        int descriptor;
        uint32_t generation;
        int32_t report;
        int error;
        uint64_t sequence;
    };

    struct QueuedTask {
        std::function<void()> task;
        uint64_t sequence;
    };

    uint32_t nextGeneration();
    Entry* find(int descriptor);
    Entry* find(int descriptor, uint32_t generation);
    static uint32_t interestOf(const Entry& entry);
    int updateInterest(int descriptor, Entry& entry);
    void updateConnectionInterest(int descriptor, Entry& entry);
    bool dispatch(int descriptor, uint32_t generation, int32_t report, int error);
    bool onReadiness(uint64_t tag, uint32_t events);
    bool onReadWrite(int descriptor, uint32_t generation, uint32_t events);
    bool hasWork() const;
    void queue(std::deque<QueuedReport>& reports, int descriptor, int32_t report, int error);
    void signal();
    bool runQueued(std::deque<QueuedReport>& reports);
    bool runTasks();
    void closeDescriptors();

    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::unordered_map<int, Entry> watches_;
    std::deque<QueuedReport> posted_;
    std::deque<QueuedTask> tasks_;
    // Write reports delivered last in a turn, so that what a connection is handed goes out in
    // one write.
    std::deque<QueuedReport> deferredWrites_;
    uint64_t sequence_ = 0;
    uint32_t generation_ = 0;
    int turns_ = 0; // turns of the loop running on this thread, nested ones included
    bool wakePending_ = false;
    // The writes outside the turns since the last turn began, and those of the last stretch
    // between two turns that had any, counted up to two. A thread that writes once per stretch
    // waits for an answer each time, and its write is best made at once; one that wrote more
    // pipelines them, and making its first at once would only split the write that carries
    // them all.
    int writesOutsideTurns_ = 0;
    int writesInLastStretch_ = 0;
};

} // namespace tarn::loop
