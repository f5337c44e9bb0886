#include "tarn/dynamic_stub.h"
#include "core/block_pool.h"
#include "core/empty_sender.h"
#include "core/required.h"
#include "core/same_text.h"
#include "core/text_pool.h"
#include "core/time_text.h"
#include "loop/timers.h"
#include "rpc/message_body.h"
#include "tarn/call_context.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/function_result.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tarn {

namespace {

const std::u16string source = u"Tarn.CDynamicStub";
// A view of known length: it is not counted out on every call.
constexpr std::u16string_view instanceIDPrefix = u"CProcedure|";

using Time = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// InstanceIDs compared by their bytes in one go.
struct SameInstanceID {
    bool operator()(std::u16string_view a, std::u16string_view b) const { return sameText(a, b); }
};

// Entries under an InstanceID in the order they came, each with the time it came. Once they
// are older than a time or more than a number, the oldest go first.
template <class V> class AgedStore {
public:
    size_t size() const { return order_.size(); }
    bool contains(std::u16string_view key) const { return index_.contains(key); }
    // Adds `value` unless `key` is there already (then the first stays); False then.
    bool put(std::u16string key, Time at, V value) {
        if (contains(key))
            return false;
        order_.push_back({std::move(key), at, std::move(value)});
        index_.emplace(order_.back().key, std::prev(order_.end()));
        return true;
    }
    // Takes the entry of `key` out; none when it is not there.
    std::optional<V> take(std::u16string_view key) {
        const auto found = index_.find(key);
        if (found == index_.end())
            return std::nullopt;
        const auto entry = found->second;
        index_.erase(found);
        V value = std::move(entry->value);
        order_.erase(entry);
        return value;
    }
    // The entry of `key`, left in place; none when it is not there.
    const V* find(std::u16string_view key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->value;
    }
    // The time `key` came; none when it is not there.
    std::optional<Time> arrival(std::u16string_view key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? std::nullopt : std::optional(found->second->at);
    }
    void prune(Time now, milliseconds maxAge, size_t maxCount) {
        while (!order_.empty() && (order_.size() > maxCount || now - order_.front().at > maxAge))
            dropOldest();
    }

private:
    struct Entry {
        std::u16string key;
        Time at;
        V value;
    };
    void dropOldest() {
        index_.erase(order_.front().key);
        order_.pop_front();
    }
    std::list<Entry> order_;
    // Keyed by a view of the entry's own key, which does not move while the entry is stored.
    std::unordered_map<std::u16string_view, typename std::list<Entry>::iterator,
                       std::hash<std::u16string_view>, SameInstanceID>
        index_;
};

struct Nothing {};

// A call whose result goes to the store when it comes, and whether that result is late: it is
// for a call whose wait has ended by its time-out (and that a HoldResult does not wait for).
struct Expected {
    bool late;
    std::u16string to; // the manager address the call went to
};

// True when `envelope`, a result for a call sent to the manager address `to`, comes from there
// or, as the manager that delivered it tells, from one that may answer for it: anyone who sees
// a call could answer it first from an address of its own. A result handed to the stub without
// a manager's trace route is taken as it is.
bool answersCallTo(const CEnvelope& envelope, const std::u16string& to) {
    const CEnvelopeTrace* route = envelope.TraceRoute().get();
    if (!route)
        return true;
    const std::u16string& from = route->RemoteMsgManagerAddress();
    if (sameText(from, to))
        return true;
    const auto& manager = route->LocalMsgManager();
    return manager && manager->MayAnswerFor(from, to);
}

// Raises the error of a result that is not valid: with the text of its value when it has one.
[[noreturn]] void raiseRemoteFailure(const std::u16string* text) {
    if (!text)
        TarnUtilities::RaiseTarnException(UnKnownRemoteException, source);
    if (text->starts_with(callRefusalText(u"")))
        TarnUtilities::RaiseTarnException(CallRefusedException, source, *text);
    TarnUtilities::RaiseTarnException(RemoteException, source,
                                      u"RemoteException description:\r\n" + *text);
}

// The value a result gives its caller, or the error HoldResult raises for it.
Variant valueOf(const CFunctionResult& result) {
    if (result.IsValid())
        return result.FunctionResult()->toVariant();
    if (!result.FunctionResult())
        raiseRemoteFailure(nullptr);
    const std::u16string text = result.FunctionResult()->getActualValueToString();
    raiseRemoteFailure(&text);
}

// A result as its caller takes it: valid with its value, or not valid with the value, if any,
// whose text describes the failure.
struct Answer {
    bool valid;
    Variant value;
};

Variant valueOf(Answer& answer) {
    if (answer.valid)
        return std::move(answer.value);
    if (answer.value.isEmpty())
        raiseRemoteFailure(nullptr);
    const std::u16string text = answer.value.toText();
    raiseRemoteFailure(&text);
}

// The outcome of a call whose result (none after its time-out) is known, as the caller sees it.
CallResult outcomeOf(const std::u16string& instanceID, const CFunctionResult* result) {
    try {
        if (!result)
            TarnUtilities::RaiseTarnException(TimeOutExpiredException, source,
                                              u"Not found Result for Request:" + instanceID);
        return CallResult(valueOf(*result));
    } catch (const Error& error) {
        return CallResult(error);
    }
}

CallResult stubGone(const std::u16string& instanceID) {
    try {
        TarnUtilities::RaiseTarnException(UnKnownTarnException, source,
                                          u"The stub of request " + instanceID +
                                              u" was destroyed before its result came");
    } catch (const Error& error) {
        return CallResult(error);
    }
}

// Calls the handler of a call that has ended, in a later turn of the loop, unless the call is
// cancelled by then.
void complete(std::shared_ptr<detail::PendingState> state, CallResult outcome) {
    loop::post([state = std::move(state), outcome = std::move(outcome)] {
        if (const auto handler = std::exchange(state->handler, {}))
            handler(outcome);
    });
}

} // namespace

struct CDynamicStub::Calls {
    explicit Calls(CDynamicStub& stub) : alarm([&stub] { stub.expireCalls(); }) {}

    struct Pending {
        std::shared_ptr<detail::PendingState> state;
        Time start;
        milliseconds timeOut;
        std::u16string to;
        std::multimap<Time, std::u16string>::iterator deadline;
    };

    // Results that have arrived and have not been taken (the store).
    AgedStore<std::shared_ptr<CFunctionResult>> results;
    // Calls sent by CallRemoteFunction whose result has not come: it goes to the store. Those
    // sent without waiting come here when sent, those that waited once their wait has timed
    // out, so that their late result is kept too.
    AgedStore<Expected> expected;
    // Calls sent by CallRemoteFunctionAsync that have ended: a result for one is dropped.
    AgedStore<Nothing> ended;
    // InstanceIDs that a HoldResult waits for now, with the number of waits (they may nest).
    std::unordered_map<std::u16string, int> awaited;
    // The waits of CallRemoteFunction for their own calls, innermost last (they may nest, and
    // are few).
    std::vector<OwnWait*> ownWaits;
    // Calls sent by CallRemoteFunctionAsync that have not ended, and their deadlines in order.
    std::unordered_map<std::u16string, Pending> pending;
    std::multimap<Time, std::u16string> deadlines;
    // Rings at the earliest deadline.
    loop::Timer alarm;
    // Results that arrived and were not kept.
    size_t dropped = 0;
    // The placeholder that addresses the remote skeleton, shared by the calls while its
    // identifier stays the stub's RemoteSkeletonID: each call would copy the identifier, which
    // is mostly too long to be copied without the heap.
    std::shared_ptr<CEmptySender> skeletonPlaceholder;

    // True when the stub keeps no result and no call it expects a result for, nor any that
    // waits for its time-out.
    bool idle() const {
        return results.size() == 0 && expected.size() == 0 && ended.size() == 0 &&
               deadlines.empty();
    }

    // True when `id` is the InstanceID of a call or a result the stub keeps.
    bool knows(const std::u16string& id) const {
        return pending.contains(id) || ended.contains(id) || expected.contains(id) ||
               awaited.contains(id) || results.contains(id) || ownWaitFor(id);
    }
    OwnWait* ownWaitFor(std::u16string_view id) const;
};

// While it lives, a HoldResult waits for the result of `id`, which goes to the store as expected.
class CDynamicStub::Awaiting {
public:
    Awaiting(Calls& calls, const std::u16string& id) : calls_(calls), id_(id) {
        ++calls_.awaited[id_];
    }
    ~Awaiting() {
        if (--calls_.awaited[id_] == 0)
            calls_.awaited.erase(id_);
    }
    Awaiting(const Awaiting&) = delete;
    Awaiting& operator=(const Awaiting&) = delete;

private:
    Calls& calls_;
    std::u16string id_;
};

// While it lives, CallRemoteFunction waits for the result of its own call. Nobody else knows
// that call's InstanceID, so its result comes to the wait directly rather than through the
// store: the common in-process call then costs no entry in any store.
class CDynamicStub::OwnWait {
public:
    OwnWait(Calls& calls, const std::u16string& id, const std::u16string& to)
        : calls_(calls), id_(id), to_(to) {
        calls_.ownWaits.push_back(this);
    }
    ~OwnWait() { std::erase(calls_.ownWaits, this); }
    OwnWait(const OwnWait&) = delete;
    OwnWait& operator=(const OwnWait&) = delete;

    const std::u16string& id() const { return id_; }
    const std::u16string& to() const { return to_; }
    // The result once it has come; taken out by the wait.
    std::optional<Answer> answer;

private:
    Calls& calls_;
    const std::u16string& id_;
    const std::u16string& to_;
};

CDynamicStub::OwnWait* CDynamicStub::Calls::ownWaitFor(std::u16string_view id) const {
    for (OwnWait* wait : ownWaits) {
        if (sameText(wait->id(), id))
            return wait;
    }
    return nullptr;
}

CDynamicStub::CDynamicStub() : calls_(std::make_unique<Calls>(*this)) {}

CDynamicStub::~CDynamicStub() {
    for (auto& [id, pending] : calls_->pending) {
        if (pending.state->completeWhenStubGoes && pending.state->handler)
            complete(std::move(pending.state), stubGone(id));
    }
}

std::u16string CDynamicStub::getObjectID() const {
    return pool::SpareText::copied(stubID_);
}

bool CDynamicStub::IsResultArrived(const std::u16string& ProcedureInstanceID) const {
    const auto arrival = calls_->results.arrival(ProcedureInstanceID);
    return arrival && clock_() - *arrival <= resultStoreMaxAge_;
}

std::shared_ptr<CFunctionResult>
CDynamicStub::GetResult(const std::u16string& ProcedureInstanceID) {
    calls_->results.prune(clock_(), resultStoreMaxAge_, resultStoreMaxCount_);
    return calls_->results.take(ProcedureInstanceID).value_or(nullptr);
}

size_t CDynamicStub::StoredResultCount() const {
    return calls_->results.size();
}

size_t CDynamicStub::DroppedResultCount() const {
    return calls_->dropped;
}

// The call of `MethodName` with `Arguments`; raises for an argument without a typed form. Its
// InstanceID is drawn into a spare text of the thread, given back when the call ends.
class CDynamicStub::Call {
public:
    Call(Calls& calls, const std::u16string& MethodName, const std::vector<Variant>& Arguments,
         const std::u16string& to);

    const std::u16string& instanceID() const { return *instanceID_; }
    // The manager address the call goes to, whatever the stub's is set to meanwhile.
    const std::u16string& to() const { return *to_; }
    // The body, taken once by the send.
    pool::SpareText body;

private:
    pool::SpareText instanceID_;
    pool::SpareText to_;
};

CDynamicStub::Call::Call(Calls& calls, const std::u16string& MethodName,
                         const std::vector<Variant>& Arguments, const std::u16string& to)
    : instanceID_(pool::SpareText::take()), to_(pool::SpareText::copyOf(to)) {
    for (size_t i = 0; i < Arguments.size(); ++i) {
        const Variant& argument = Arguments[i];
        if (argument.get_if<int32_t>() || argument.get_if<std::u16string>())
            continue;
        // CreateCValue raises for a refused kind. A kind without a typed form would leave a
        // missing parameter, which would shift every later one, so such a call is not sent.
        if (!TarnUtilities::CreateCValue(argument))
            TarnUtilities::RaiseTarnException(
                VarTypeUnKnownException, source,
                u"Vb Data type " + argument.kindName() + u" of argument " +
                    decimal(static_cast<long long>(i + 1)) +
                    u" not allowed in function Tarn.CDynamicStub.CallRemoteFunction()");
    }
    // Unique identifiers drawn within the same hundredth of a second may coincide, and a call
    // under an InstanceID the stub still knows would take another call's result: draw again.
    do
        timetext::drawUniqueName(*instanceID_, instanceIDPrefix);
    while (calls.knows(*instanceID_));
    // The body is written straight from the arguments, without a typed value for each.
    body = rpc::callBody(*instanceID_, MethodName, Arguments.size(),
                         [&](size_t i) -> const Variant& { return Arguments[i]; });
}

void CDynamicStub::send(const std::shared_ptr<CDynamicStub>& self, Call& call) {
    const auto dispatcher = Dispatcher();
    if (!dispatcher)
        TarnUtilities::RaiseTarnException(DispatcherNotFoundException, source);
    auto& placeholder = calls_->skeletonPlaceholder;
    if (!placeholder || !sameText(placeholder->ObjectID(), remoteSkeletonID_))
        placeholder = pool::makeShared<CEmptySender>(std::u16string(remoteSkeletonID_));
    if (!dispatcher->Send(TarnUtilities::CreateEnvelope(self, placeholder, call.body.release()),
                          call.to()))
        TarnUtilities::RaiseTarnException(UnKnownTarnException, source,
                                          u"Dispatcher couldn't Send message");
}

template <class Take>
std::invoke_result_t<const Take&> CDynamicStub::waitFor(const Take& take, int32_t TimeOutS) {
    const Clock clock = clock_; // the wait keeps the clock it started with
    const auto start = clock();
    const auto timeOut = milliseconds(TimeOutS);
    // Each pass tests for the result by taking it: nothing runs between the test and the
    // taking, so one lookup serves both.
    for (;;) {
        const auto elapsed = clock() - start;
        if (std::chrono::round<milliseconds>(elapsed) > timeOut)
            return {};
        // Blocks at most until the rounded elapsed time could pass the time-out.
        const auto untilTimeOut = timeOut + std::chrono::microseconds(500) - elapsed;
        loop::yield(std::max(milliseconds(0), std::chrono::ceil<milliseconds>(untilTimeOut)));
        if (auto result = take())
            return result;
    }
}

Variant CDynamicStub::CallRemoteFunction(const std::u16string& MethodName, bool HoldOnForResult,
                                         const std::vector<Variant>& Arguments) {
    // A click handled inside the send or the wait may drop the stub; it lives until we return.
    const auto self = shared_from_this();
    Call call(*calls_, MethodName, Arguments, remoteMsgManagerAddress_);
    const std::u16string& id = call.instanceID();
    if (!HoldOnForResult) {
        // An answer may come inside the send, as an in-process one does.
        calls_->expected.put(id, clock_(), {false, call.to()});
        try {
            send(self, call);
        } catch (...) {
            calls_->expected.take(id);
            throw;
        }
        return Variant(id);
    }
    std::optional<Answer> answer;
    {
        OwnWait wait(*calls_, id, call.to());
        send(self, call);
        // An in-process answer has come inside the send: it is taken without a wait.
        if (!wait.answer)
            waitFor([&] { return wait.answer.has_value(); }, timeOutMilliSeconds_);
        answer = std::move(wait.answer);
    }
    if (!answer) {
        // A result that comes after the time-out is still kept, as late.
        calls_->expected.put(id, clock_(), {true, call.to()});
        TarnUtilities::RaiseTarnException(TimeOutExpiredException, source,
                                          u"Not found Result for Request:" + id);
    }
    return valueOf(*answer);
}

Variant CDynamicStub::HoldResult(const std::u16string& ProcedureInstanceID, int32_t TimeOutS) {
    // Anything may run inside the wait, the dropping of this stub included.
    const auto self = weak_from_this().lock();
    // A result that is stored already is taken at once; only a wait needs the clock.
    auto result = GetResult(ProcedureInstanceID);
    if (!result) {
        const Awaiting awaiting(*calls_, ProcedureInstanceID);
        result = waitFor([&] { return GetResult(ProcedureInstanceID); }, TimeOutS);
    }
    if (!result)
        TarnUtilities::RaiseTarnException(TimeOutExpiredException, source,
                                          u"Not found Result for Request:" + ProcedureInstanceID);
    return valueOf(*result);
}

PendingCall CDynamicStub::CallRemoteFunctionAsync(const std::u16string& MethodName,
                                                  const std::vector<Variant>& Arguments,
                                                  CompletionHandler Handler) {
    const auto self = shared_from_this();
    Call call(*calls_, MethodName, Arguments, remoteMsgManagerAddress_);
    const std::u16string& id = call.instanceID();
    auto state = std::make_shared<detail::PendingState>();
    state->handler = std::move(Handler);
    // An in-process answer comes inside the send: the call must be pending by then.
    const Time start = clock_();
    const milliseconds timeOut(timeOutMilliSeconds_);
    auto& calls = *calls_;
    const auto deadline = calls.deadlines.emplace(start + timeOut, id);
    calls.pending.emplace(id, Calls::Pending{state, start, timeOut, call.to(), deadline});
    try {
        send(self, call);
    } catch (...) {
        if (const auto found = calls.pending.find(id); found != calls.pending.end()) {
            calls.deadlines.erase(found->second.deadline);
            calls.pending.erase(found);
        }
        throw;
    }
    armAlarm();
    return PendingCall(id, state);
}

RemoteCall CDynamicStub::AwaitRemoteFunction(const std::u16string& MethodName,
                                             const std::vector<Variant>& Arguments) {
    auto slot = std::make_shared<RemoteCall::Slot>();
    RemoteCall awaitable(slot);
    awaitable.call_ = CallRemoteFunctionAsync(MethodName, Arguments, RemoteCall::completion(slot));
    if (const auto state = awaitable.call_.state_.lock())
        state->completeWhenStubGoes = true;
    return awaitable;
}

void CDynamicStub::expireCalls() {
    auto& calls = *calls_;
    const Time now = clock_();
    while (!calls.deadlines.empty()) {
        const auto found = calls.pending.find(calls.deadlines.begin()->second);
        Calls::Pending& pending = found->second;
        if (std::chrono::round<milliseconds>(now - pending.start) <= pending.timeOut)
            break;
        calls.deadlines.erase(pending.deadline);
        calls.ended.put(found->first, now, {});
        if (pending.state->handler)
            complete(std::move(pending.state), outcomeOf(found->first, nullptr));
        calls.pending.erase(found);
    }
    armAlarm();
}

void CDynamicStub::armAlarm() {
    auto& calls = *calls_;
    if (calls.deadlines.empty()) {
        calls.alarm.cancel();
        return;
    }
    // The stub's clock may not be the steady clock: the alarm rings when the stub's clock will
    // have passed the earliest deadline, if it runs at the steady clock's pace.
    const auto untilDeadline = calls.deadlines.begin()->first - clock_() + milliseconds(1);
    calls.alarm.setAt(std::chrono::steady_clock::now() + untilDeadline);
}

void CDynamicStub::msgArrived(const std::shared_ptr<CEnvelope>& Env) {
    const CEnvelope& envelope = required(Env, source, u"envelope to read");
    auto& calls = *calls_;
    // Keeps the stores within their bounds and ends the calls whose time-out has passed: an
    // arrival tells the time as well as the alarm does.
    const auto tidy = [&](Time now) {
        calls.results.prune(now, resultStoreMaxAge_, resultStoreMaxCount_);
        calls.expected.prune(now, resultStoreMaxAge_, resultStoreMaxCount_);
        calls.ended.prune(now, resultStoreMaxAge_, resultStoreMaxCount_);
        expireCalls();
    };
    // The result of a call that waits for it is decoded from the body in place, straight into
    // the value its caller takes, without a result object.
    wire::Reader reader(envelope.Message());
    const auto header = rpc::readResultHeader(reader);
    if (!header)
        return;
    if (OwnWait* wait = calls.ownWaitFor(header->instanceID); wait && !wait->answer) {
        if (!answersCallTo(envelope, wait->to())) {
            ++calls.dropped;
            return;
        }
        Answer answer{header->flag, {}};
        if (reader.remaining() > 0) {
            const auto section = rpc::readSection(reader);
            if (!section)
                return;
            answer.value = section->isString ? Variant(std::u16string(section->text))
                                             : Variant::int32(section->number);
        }
        answer.valid = answer.valid && !answer.value.isEmpty();
        wait->answer = std::move(answer);
        // With nothing kept and nothing pending there is nothing to tidy, and the clock is not
        // read: the common in-process call.
        if (!calls.idle())
            tidy(clock_());
        return;
    }
    auto result = std::make_shared<CFunctionResult>();
    if (!result->fromEnvelope(envelope))
        return;
    // The hook may drop the stub.
    const auto self = weak_from_this().lock();
    const std::u16string& id = result->InstanceID();
    const Time now = clock_();
    // A result for a call under way counts only from where that call went.
    const auto pendingCall = calls.pending.find(id);
    const Expected* expectedCall = calls.expected.find(id);
    const std::u16string* to = pendingCall != calls.pending.end() ? &pendingCall->second.to
                               : expectedCall                     ? &expectedCall->to
                               : calls.awaited.contains(id)       ? &remoteMsgManagerAddress_
                                                                  : nullptr;
    if (to && !answersCallTo(envelope, *to)) {
        ++calls.dropped;
        tidy(now);
        return;
    }
    bool late = false;
    bool stored = false;
    bool delivered = false;
    if (const auto found = pendingCall; found != calls.pending.end()) {
        // Its own result first: one that came at its deadline is still taken.
        auto state = std::move(found->second.state);
        calls.deadlines.erase(found->second.deadline);
        calls.pending.erase(found);
        calls.ended.put(id, now, {});
        late = !state->handler; // cancelled
        delivered = !late;
        if (delivered)
            complete(std::move(state), outcomeOf(id, result.get()));
    } else if (calls.ended.contains(id)) {
        late = true;
    } else if (calls.ownWaitFor(id)) {
        // A second result for a call that waits, which has taken its first.
    } else if (const auto expected = calls.expected.take(id)) {
        late = expected->late && !calls.awaited.contains(id);
        stored = calls.results.put(id, now, result);
    } else if (calls.awaited.contains(id)) {
        stored = calls.results.put(id, now, result);
    } else {
        // A result of a call this stub never made, or whose result it has handed out already.
        late = true;
    }
    if (!stored && !delivered)
        ++calls.dropped;
    tidy(now);
    if (late && onLateResult_) {
        try {
            const LateResultHook hook = onLateResult_;
            hook(result);
        } catch (...) {
            // The hook only observes; its failure changes nothing for the call.
        }
    }
}

bool PendingCall::IsPending() const {
    const auto state = state_.lock();
    return state && state->handler;
}

void PendingCall::Cancel() {
    if (const auto state = state_.lock())
        state->handler = {};
}

} // namespace tarn
