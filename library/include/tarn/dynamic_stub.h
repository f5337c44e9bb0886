#pragma once

#include "tarn/export.h"
#include "tarn/interfaces.h"
#include "tarn/remote_call.h"
#include "tarn/variant.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace tarn {

class CFunctionResult;

/// The generic client side of remote invocation: calls a method of the skeleton
/// RemoteSkeletonID behind RemoteMsgManagerAddress and collects its result by InstanceID.
///
/// Create it with std::make_shared, set its properties and register it on its dispatcher
/// before the first call, so that results reach it. A wait yields to the event loop of the
/// thread (tarn::loop::yield), so anything may run inside it, further calls on this stub
/// included; each call waits for its own InstanceID. CallRemoteFunctionAsync and
/// AwaitRemoteFunction send the same call without waiting and complete it in a later turn of the
/// loop (tarn/remote_call.h).
///
/// The stub keeps only results that a caller may still take: those of its calls sent without
/// waiting, the late ones of calls whose wait timed out, and any that a HoldResult waits for at
/// the moment it comes. Results that nobody takes are kept for
/// ResultStoreMaxAge and at most ResultStoreMaxCount of them (the oldest go first). Every other
/// result is dropped and counted (DroppedResultCount), and so is a result for a call under way
/// that comes from elsewhere than the manager address the call went to, unless the manager that
/// delivers it says that its sender may answer for that address (IMsgManager::MayAnswerFor):
/// whoever sees a call cannot answer it first from an address of its own. The hook set by
/// setOnLateResult sees every result that arrives for a call that has already ended: one that timed
/// out, was cancelled or completed, or was never made here.
class TARN_EXPORT CDynamicStub : public IReceiver,
                                 public ISender,
                                 public std::enable_shared_from_this<CDynamicStub> {
public:
    /// Reads the time the wait measures with.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// Sees a result that arrived for a call that had already ended.
    using LateResultHook = std::function<void(const std::shared_ptr<CFunctionResult>&)>;

    CDynamicStub();
    /// Cancels the calls still pending; a coroutine that awaits one resumes with an error.
    ~CDynamicStub() override;
    CDynamicStub(const CDynamicStub&) = delete;
    CDynamicStub& operator=(const CDynamicStub&) = delete;

    /// The receiver identifier of the skeleton that serves the calls.
    const std::u16string& RemoteSkeletonID() const { return remoteSkeletonID_; }
    /// Sets the skeleton's identifier.
    void setRemoteSkeletonID(std::u16string value) { remoteSkeletonID_ = std::move(value); }
    /// The address of the manager behind which the skeleton lives; empty for this manager.
    const std::u16string& RemoteMsgManagerAddress() const { return remoteMsgManagerAddress_; }
    /// Sets the skeleton's manager address.
    void setRemoteMsgManagerAddress(std::u16string value) {
        remoteMsgManagerAddress_ = std::move(value);
    }
    /// The longest wait of CallRemoteFunction, in milliseconds; 10000 at creation.
    int32_t TimeOutMilliSeconds() const { return timeOutMilliSeconds_; }
    /// Sets the longest wait; not validated.
    void setTimeOutMilliSeconds(int32_t value) { timeOutMilliSeconds_ = value; }
    /// The identifier under which the stub sends calls and receives results.
    const std::u16string& StubID() const { return stubID_; }
    /// Sets the stub's identifier; it must be unique on its dispatcher.
    void setStubID(std::u16string value) { stubID_ = std::move(value); }
    /// True when the result of that call is stored (and not older than ResultStoreMaxAge);
    /// never an error.
    bool IsResultArrived(const std::u16string& ProcedureInstanceID) const;
    /// Takes the stored result of that call out of the store; none when it is not there.
    std::shared_ptr<CFunctionResult> GetResult(const std::u16string& ProcedureInstanceID);
    /// The dispatcher calls go through; none when unset or gone.
    std::shared_ptr<IDispatcher> Dispatcher() const { return dispatcher_.lock(); }
    /// Sets the dispatcher. The stub only observes it: the dispatcher owns its receivers.
    void setDispatcher(const std::shared_ptr<IDispatcher>& value) { dispatcher_ = value; }

    /// Sends a call of `MethodName` with `Arguments` (Int32 and String values). Waits for and
    /// returns its result when `HoldOnForResult` is true, else returns its InstanceID at once.
    /// Raises VarTypeUnKnownException for an argument without a typed form,
    /// DispatcherNotFoundException without a dispatcher, UnKnownTarnException when the send
    /// fails, and whatever HoldResult raises.
    Variant CallRemoteFunction(const std::u16string& MethodName, bool HoldOnForResult,
                               const std::vector<Variant>& Arguments = {});
    /// Waits, yielding to the event loop, until the result of that call is stored or more than
    /// `TimeOutS` milliseconds have passed, and returns its value. Raises
    /// TimeOutExpiredException, or RemoteException / UnKnownRemoteException for a failed call.
    Variant HoldResult(const std::u16string& ProcedureInstanceID, int32_t TimeOutS);

    /// Sends a call of `MethodName` with `Arguments` as CallRemoteFunction does and returns at
    /// once. `Handler` is called exactly once, in a later turn of the event loop, with the result
    /// or with the error HoldResult would raise; the time-out is TimeOutMilliSeconds from now.
    /// It is not called once the call is cancelled or the stub is gone. Raises at once what
    /// CallRemoteFunction raises before its call has gone out.
    PendingCall CallRemoteFunctionAsync(const std::u16string& MethodName,
                                        const std::vector<Variant>& Arguments,
                                        CompletionHandler Handler);
    /// The same call for co_await in a coroutine (tarn/remote_call.h).
    RemoteCall AwaitRemoteFunction(const std::u16string& MethodName,
                                   const std::vector<Variant>& Arguments = {});

    /// How long a result that nobody takes is kept; 5 minutes at creation.
    std::chrono::milliseconds ResultStoreMaxAge() const { return resultStoreMaxAge_; }
    void setResultStoreMaxAge(std::chrono::milliseconds value) { resultStoreMaxAge_ = value; }
    /// How many results that nobody takes are kept at most; 10000 at creation.
    size_t ResultStoreMaxCount() const { return resultStoreMaxCount_; }
    void setResultStoreMaxCount(size_t value) { resultStoreMaxCount_ = value; }
    /// The number of results stored now.
    size_t StoredResultCount() const;
    /// The number of results that arrived and were dropped rather than kept or handed to a
    /// waiting call or a completion handler: results of calls this stub never made or expects
    /// no result for any more (handed out, completed, cancelled, or an asynchronous call that
    /// timed out), a second one under an InstanceID still stored, and one from an address that
    /// may not answer for the call.
    size_t DroppedResultCount() const;
    /// Sets the hook that sees late results; an empty one removes it.
    void setOnLateResult(LateResultHook hook) { onLateResult_ = std::move(hook); }

    /// StubID, as receiver and as sender.
    std::u16string getObjectID() const override;
    /// Stores an arriving result of a call of this stub under its InstanceID; drops what is no
    /// result, and counts a result that is not kept. While a result is stored under an
    /// InstanceID, a second one under it is dropped. Raises UnKnownTarnException for none.
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override;

    /// Replaces the clock of the waits, the time-outs and the ages of stored results (a steady
    /// clock by default), for tests.
    void setClock(Clock clock) { clock_ = std::move(clock); }

private:
    struct Calls;
    class Awaiting;
    class OwnWait;

    // A call under an InstanceID that the stub does not know yet, and its body.
    class Call;
    // Sends a call body signed by `self`, the caller's reference to this stub; raises when
    // there is no dispatcher or the send fails.
    void send(const std::shared_ptr<CDynamicStub>& self, Call& call);
    // Yields to the event loop until `take()` gives a result that tests true, and returns it;
    // a value-initialised one once more than `TimeOutS` milliseconds have passed. The caller
    // keeps the stub alive.
    template <class Take>
    std::invoke_result_t<const Take&> waitFor(const Take& take, int32_t TimeOutS);
    // Ends the pending calls whose time-out has passed, and sets the alarm for the next.
    void expireCalls();
    void armAlarm();

    std::u16string remoteSkeletonID_;
    std::u16string remoteMsgManagerAddress_;
    int32_t timeOutMilliSeconds_ = 10000;
    std::u16string stubID_;
    std::weak_ptr<IDispatcher> dispatcher_;
    std::chrono::milliseconds resultStoreMaxAge_ = std::chrono::minutes(5);
    size_t resultStoreMaxCount_ = 10000;
    LateResultHook onLateResult_;
    Clock clock_ = &std::chrono::steady_clock::now;
    // The result store and the calls under way.
    std::unique_ptr<Calls> calls_;
};

} // namespace tarn
