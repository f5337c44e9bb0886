#include "tarn/dynamic_stub.h"
#include "core/required.h"
#include "core/same_text.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/function_result.h"
#include "tarn/procedure.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

namespace tarn {

namespace {

const std::u16string source = u"Tarn.CDynamicStub";

} // namespace

bool CDynamicStub::SameInstanceID::operator()(std::u16string_view a, std::u16string_view b) const {
    return sameText(a, b);
}

bool CDynamicStub::IsResultArrived(const std::u16string& ProcedureInstanceID) const {
    return results_.contains(ProcedureInstanceID);
}

std::shared_ptr<CFunctionResult>
CDynamicStub::GetResult(const std::u16string& ProcedureInstanceID) {
    const auto found = results_.find(ProcedureInstanceID);
    if (found == results_.end())
        return nullptr;
    auto result = std::move(found->second);
    results_.erase(found);
    return result;
}

Variant CDynamicStub::CallRemoteFunction(const std::u16string& MethodName, bool HoldOnForResult,
                                         const std::vector<Variant>& Arguments) {
    // A click handled inside the send or the wait may drop the stub; it lives until we return.
    const auto self = shared_from_this();
    CProcedure call;
    call.setName(MethodName);
    for (size_t i = 0; i < Arguments.size(); ++i) {
        auto value = TarnUtilities::CreateCValue(Arguments[i]);
        // A missing parameter would shift every later one, so such a call is not sent.
        if (!value)
            TarnUtilities::RaiseTarnException(
                VarTypeUnKnownException, source,
                u"Vb Data type " + Arguments[i].kindName() + u" of argument " +
                    decimal(static_cast<long long>(i + 1)) +
                    u" not allowed in function Tarn.CDynamicStub.CallRemoteFunction()");
        call.AddParam(std::move(value));
    }
    const auto dispatcher = Dispatcher();
    if (!dispatcher)
        TarnUtilities::RaiseTarnException(DispatcherNotFoundException, source);
    if (!dispatcher->Send(call.toEnvelope(self, remoteSkeletonID_), remoteMsgManagerAddress_))
        TarnUtilities::RaiseTarnException(UnKnownTarnException, source,
                                          u"Dispatcher couldn't Send message");
    if (!HoldOnForResult)
        return Variant(call.InstanceID());
    return HoldResult(call.InstanceID(), timeOutMilliSeconds_);
}

Variant CDynamicStub::HoldResult(const std::u16string& ProcedureInstanceID, int32_t TimeOutS) {
    // Anything may run inside the wait, the dropping of this stub included.
    const auto self = weak_from_this().lock();
    // A result that is stored already, as that of an in-process call is, is taken at once;
    // only a wait needs the clock.
    auto result = GetResult(ProcedureInstanceID);
    if (!result)
        result = waitForResult(ProcedureInstanceID, TimeOutS);
    if (!result)
        TarnUtilities::RaiseTarnException(TimeOutExpiredException, source,
                                          u"Not found Result for Request:" + ProcedureInstanceID);
    if (result->IsValid())
        return result->FunctionResult()->toVariant();
    if (!result->FunctionResult())
        TarnUtilities::RaiseTarnException(UnKnownRemoteException, source);
    TarnUtilities::RaiseTarnException(RemoteException, source,
                                      u"RemoteException description:\r\n" +
                                          result->FunctionResult()->getActualValueToString());
}

std::shared_ptr<CFunctionResult>
CDynamicStub::waitForResult(const std::u16string& ProcedureInstanceID, int32_t TimeOutS) {
    using std::chrono::milliseconds;
    const Clock clock = clock_; // the wait keeps the clock it started with
    const auto start = clock();
    const auto timeOut = milliseconds(TimeOutS);
    // Each pass tests the store by taking the result out of it: nothing runs between the test
    // and the taking, so one lookup serves both.
    for (;;) {
        const auto elapsed = clock() - start;
        if (std::chrono::round<milliseconds>(elapsed) > timeOut)
            return nullptr;
        // Blocks at most until the rounded elapsed time could pass the time-out.
        const auto untilTimeOut = timeOut + std::chrono::microseconds(500) - elapsed;
        loop::yield(std::max(milliseconds(0), std::chrono::ceil<milliseconds>(untilTimeOut)));
        if (auto result = GetResult(ProcedureInstanceID))
            return result;
    }
}

void CDynamicStub::msgArrived(const std::shared_ptr<CEnvelope>& Env) {
    const CEnvelope& envelope = required(Env, source, u"envelope to read");
    auto result = std::make_shared<CFunctionResult>();
    if (result->fromEnvelope(envelope)) {
        const std::u16string_view key = result->InstanceID();
        results_.try_emplace(key, std::move(result));
    }
}

} // namespace tarn
