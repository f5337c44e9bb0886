#pragma once

#include "tarn/error.h"
#include "tarn/export.h"
#include "tarn/variant.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

// Remote calls that complete later, without a wait nested in the caller (see CDynamicStub in
// tarn/dynamic_stub.h): with a completion handler,
//
//     stub->CallRemoteFunctionAsync(u"GetSum", {45, 15}, [](const tarn::CallResult& result) {
//         show(result.value()); // raises the call's error, if it failed
//     });
//
// or, in a coroutine, with co_await, which resumes on the loop's thread:
//
//     tarn::Task<int32_t> sum(std::shared_ptr<tarn::CDynamicStub> stub) {
//         auto call = stub->AwaitRemoteFunction(u"GetSum", {45, 15});
//         const tarn::Variant sum = co_await call;
//         co_return *sum.get_if<int32_t>();
//     }
//
// (g++ 12 refuses a braced list of arguments inside a co_await expression, "array used as
// initializer"; a call in a statement of its own, awaited after, compiles everywhere.)

namespace tarn {

/// How a remote call ended: its result, or the error HoldResult would have raised for it.
class CallResult {
public:
    explicit CallResult(Variant value) : outcome_(std::move(value)) {}
    explicit CallResult(Error error) : outcome_(std::move(error)) {}

    /// The error of a failed call; none for a call that returned its result.
    const Error* error() const { return std::get_if<Error>(&outcome_); }
    /// The result; raises the error of a failed call.
    const Variant& value() const {
        if (const Error* failure = error())
            throw *failure;
        return std::get<Variant>(outcome_);
    }

private:
    std::variant<Variant, Error> outcome_;
};

/// Called once, in a turn of the event loop, when a call sent by CallRemoteFunctionAsync ends.
using CompletionHandler = std::function<void(const CallResult&)>;

namespace detail {

// A call that has been sent and whose handler has not run. The stub holds it until the call
// ends; an empty handler marks a cancelled call.
struct PendingState {
    CompletionHandler handler;
    // A coroutine must always be resumed: when the stub goes first, its handler still runs,
    // with the error that says so.
    bool completeWhenStubGoes = false;
};

} // namespace detail

/// A call sent by CDynamicStub::CallRemoteFunctionAsync. Copies refer to the same call, and
/// dropping them changes nothing: the handler is still called.
class TARN_EXPORT PendingCall {
public:
    PendingCall() = default;

    /// The InstanceID of the call.
    const std::u16string& InstanceID() const { return instanceID_; }
    /// True until the handler has been called or the call was cancelled or its stub went.
    bool IsPending() const;
    /// The handler will not be called, and the answer is dropped when it comes.
    void Cancel();

private:
    friend class CDynamicStub;
    PendingCall(std::u16string instanceID, const std::shared_ptr<detail::PendingState>& state)
        : instanceID_(std::move(instanceID)), state_(state) {}

    std::u16string instanceID_;
    std::weak_ptr<detail::PendingState> state_;
};

/// What CDynamicStub::AwaitRemoteFunction gives: co_await it for the call's result, which
/// raises the call's error. The coroutine resumes in a turn of the event loop; when the stub
/// goes away first, with an error. A coroutine destroyed while it waits cancels the call.
class RemoteCall {
public:
    RemoteCall(RemoteCall&& other) noexcept
        : slot_(std::move(other.slot_)), call_(std::move(other.call_)) {}
    RemoteCall& operator=(RemoteCall&&) = delete;
    ~RemoteCall() {
        if (slot_) {
            slot_->waiting = {};
            call_.Cancel();
        }
    }

    /// The InstanceID of the call.
    const std::u16string& InstanceID() const { return call_.InstanceID(); }

    bool await_ready() const noexcept { return slot_->result.has_value(); }
    void await_suspend(std::coroutine_handle<> waiting) noexcept { slot_->waiting = waiting; }
    Variant await_resume() const { return slot_->result->value(); }

private:
    friend class CDynamicStub;
    struct Slot {
        std::optional<CallResult> result;
        std::coroutine_handle<> waiting;
    };
    explicit RemoteCall(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    // The handler that fills the slot and resumes whoever waits on it.
    static CompletionHandler completion(const std::shared_ptr<Slot>& slot) {
        return [slot](const CallResult& result) {
            slot->result = result;
            if (const auto waiting = std::exchange(slot->waiting, {}))
                waiting.resume();
        };
    }

    std::shared_ptr<Slot> slot_;
    PendingCall call_;
};

/// A coroutine that co_awaits remote calls (or other tasks) and gives a T. It starts when it is
/// awaited, started or detached, and runs on the loop's thread. The task owns the coroutine:
/// destroying it destroys a coroutine that has not ended, which cancels the call it waits for;
/// a coroutine that awaited it is then not resumed. The coroutine is resumed once whatever the
/// order of start, co_await and get: awaiting a started task waits for its end, awaiting an
/// ended one goes on at once. Misuse (a second start, get before the end, a result taken
/// twice, a second awaiter) raises std::logic_error.
template <class T = void> class Task {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : coroutine_(std::exchange(other.coroutine_, {})) {}
    Task& operator=(Task other) noexcept {
        std::swap(coroutine_, other.coroutine_);
        return *this;
    }
    ~Task() {
        if (coroutine_)
            coroutine_.destroy();
    }

    /// Runs the coroutine until it first waits, from a click handler or from main.
    void start() { promise().run(coroutine_); }
    /// True once the coroutine has ended, with its result or an error.
    bool done() const { return coroutine_ && coroutine_.done(); }
    /// The result of a task that is done; raises what the coroutine raised.
    T get() {
        if (!done())
            throw std::logic_error("Task::get before the task has ended");
        return promise().take();
    }
    /// Starts the coroutine and lets it end on its own: it frees itself when done, and an error
    /// that escapes it is dropped, as the loop drops what escapes a receiver.
    void detach() && {
        promise_type& owner = promise();
        if (owner.awaiter)
            throw std::logic_error("Task::detach of an awaited task");
        const Handle coroutine = std::exchange(coroutine_, {});
        if (coroutine.done()) {
            coroutine.destroy();
            return;
        }
        owner.detached = true;
        if (!owner.started)
            owner.run(coroutine);
    }

    // Awaiting a task runs it, unless it runs already, and resumes the awaiting coroutine when
    // it ends; a task that has ended gives its result at once. The awaiter lives in the
    // awaiting coroutine's frame and the task's promise points back at it, so that whichever
    // of the two goes first unlinks itself from the other.
    class Awaiter {
    public:
        explicit Awaiter(promise_type& task) : task_(&task) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        ~Awaiter() {
            if (task_ && task_->awaiter == this) {
                task_->awaiter = nullptr;
                task_->continuation = {};
            }
        }

        bool await_ready() const noexcept { return Handle::from_promise(*task_).done(); }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) {
            promise_type& task = *task_;
            if (task.awaiter)
                throw std::logic_error("Task awaited by two coroutines");
            task.awaiter = this;
            task.continuation = awaiting;
            if (task.started)
                return std::noop_coroutine();
            task.started = true;
            return Handle::from_promise(task);
        }
        T await_resume() { return task_->take(); }

    private:
        friend struct promise_type;
        promise_type* task_;
    };
    Awaiter operator co_await() { return Awaiter(promise()); }

private:
    struct Outcome {
        std::exception_ptr error;
        bool taken = false;
        void unhandled_exception() noexcept { error = std::current_exception(); }
        // Once only: a result moves out, and an error is raised once.
        void claim() {
            if (std::exchange(taken, true))
                throw std::logic_error("Task result taken twice");
            if (error)
                std::rethrow_exception(error);
        }
    };
    struct ValueOutcome : Outcome {
        std::optional<T> value;
        void return_value(T result) { value = std::move(result); }
        T take() {
            this->claim();
            return std::move(*value);
        }
    };
    struct VoidOutcome : Outcome {
        void return_void() noexcept {}
        void take() { this->claim(); }
    };

public:
    struct promise_type : std::conditional_t<std::is_void_v<T>, VoidOutcome, ValueOutcome> {
        std::coroutine_handle<> continuation;
        Awaiter* awaiter = nullptr;
        bool started = false;
        bool detached = false;

        ~promise_type() {
            if (awaiter)
                awaiter->task_ = nullptr; // the awaiting coroutine is not resumed
        }

        Task get_return_object() { return Task(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct FinalAwaiter {
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<> await_suspend(Handle ending) noexcept {
                promise_type& promise = ending.promise();
                if (promise.continuation) {
                    promise.awaiter = nullptr;
                    return std::exchange(promise.continuation, {});
                }
                if (promise.detached)
                    ending.destroy();
                return std::noop_coroutine();
            }
            void await_resume() const noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }

        // The first and only resumption from outside; later ones come from what it awaits.
        void run(Handle coroutine) {
            if (std::exchange(started, true))
                throw std::logic_error("Task started twice");
            coroutine.resume();
        }
    };

private:
    explicit Task(Handle coroutine) : coroutine_(coroutine) {}
    promise_type& promise() const {
        if (!coroutine_)
            throw std::logic_error("Task used after it was moved or detached");
        return coroutine_.promise();
    }
    Handle coroutine_;
};

} // namespace tarn
