#include "rpc/turns.h"

#include "net/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tarn::rpc {

namespace {

// Set once the turns of this thread have been destroyed at thread exit, so that alarms that
// outlive them find none instead of a destroyed one.
thread_local bool turnsGone = false;

// Writes one byte to the loop's end of the pair when the earliest alarm is due. It only waits
// and writes: every alarm is run by the loop thread.
class Waker {
public:
    explicit Waker(int descriptor) : descriptor_(descriptor) {}
    ~Waker() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void wakeAt(Alarm::Time due) {
        {
            const std::lock_guard lock(mutex_);
            due_ = due;
        }
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        changed_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (!due_) {
                changed_.wait(lock);
            } else if (std::chrono::steady_clock::now() < *due_) {
                changed_.wait_until(lock, *due_);
            } else {
                due_.reset();
                const char byte = 0;
                ::send(descriptor_, &byte, 1, MSG_NOSIGNAL);
            }
        }
    }

    const int descriptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Alarm::Time> due_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace

class Turns {
public:
    static Turns* current() {
        if (turnsGone)
            return nullptr;
        thread_local Turns turns;
        return &turns;
    }

    Turns() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::system_error(errno, std::generic_category(), "turns of the event loop");
        writeEnd_ = pair[1];
        waker_ = std::make_unique<Waker>(writeEnd_);
        reader_ = std::make_shared<CSocket>();
        reader_->OnDataArrival = [this](int32_t) {
            reader_->dropData(reader_->unreadData().size());
            runTurn();
        };
        reader_->OpenFromReqID(pair[0]);
    }
    ~Turns() {
        turnsGone = true;
        waker_.reset();
        reader_.reset();
        ::close(writeEnd_);
    }
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    void post(std::function<void()> task) {
        tasks_.push_back(std::move(task));
        if (!woken_) {
            woken_ = true;
            const char byte = 0;
            ::send(writeEnd_, &byte, 1, MSG_NOSIGNAL);
        }
    }

    void add(Alarm& alarm, Alarm::Time when) {
        alarm.position_ = alarms_.emplace(when, &alarm);
        alarm.set_ = true;
        updateWaker();
    }

    void remove(Alarm& alarm) {
        alarms_.erase(alarm.position_);
        alarm.set_ = false;
        updateWaker();
    }

private:
    // One turn's share: the alarms that are due, then the work posted before it began. Whatever
    // a task raises is dropped, as the loop drops what escapes a report, and the others run.
    void runTurn() {
        woken_ = false;
        const auto now = std::chrono::steady_clock::now();
        // An alarm's task may cancel or destroy other alarms: take the earliest afresh each time.
        while (!alarms_.empty() && alarms_.begin()->first <= now) {
            Alarm& alarm = *alarms_.begin()->second;
            alarms_.erase(alarms_.begin());
            alarm.set_ = false;
            const auto task = alarm.onTime_; // the alarm may be destroyed by its task
            runGuarded(task);
        }
        auto tasks = std::move(tasks_);
        tasks_.clear();
        for (const auto& task : tasks)
            runGuarded(task);
        updateWaker();
    }

    static void runGuarded(const std::function<void()>& task) {
        try {
            task();
        } catch (...) {
        }
    }

    // Tells the helper thread of an earliest alarm that comes before the time it wakes at; a
    // wake for an alarm that has gone since only makes a turn that finds nothing due, after
    // which the next is set. Waking the thread for every change would cost a switch of
    // threads per call that ends.
    void updateWaker() {
        if (alarms_.empty())
            return;
        const Alarm::Time due = alarms_.begin()->first;
        if (wakerDue_ && *wakerDue_ <= due && std::chrono::steady_clock::now() < *wakerDue_)
            return;
        wakerDue_ = due;
        waker_->wakeAt(due);
    }

    int writeEnd_ = -1;
    std::unique_ptr<Waker> waker_;
    std::shared_ptr<CSocket> reader_;
    std::vector<std::function<void()>> tasks_;
    bool woken_ = false; // a byte for the posted work is on its way
    std::multimap<Alarm::Time, Alarm*> alarms_;
    std::optional<Alarm::Time> wakerDue_;
};

void post(std::function<void()> task) {
    if (Turns* turns = Turns::current())
        turns->post(std::move(task));
}

void Alarm::setAt(Time when) {
    cancel();
    if (Turns* turns = Turns::current())
        turns->add(*this, when);
}

void Alarm::cancel() {
    if (!set_)
        return;
    if (Turns* turns = Turns::current())
        turns->remove(*this);
    set_ = false;
}

} // namespace tarn::rpc
