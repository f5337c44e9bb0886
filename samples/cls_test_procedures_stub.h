#pragma once

#include "cls_test_procedures.h"

#include "tarn/interfaces.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarn {
class CFunctionResult;
class CValue;
} // namespace tarn

namespace workbench {

// The hand-written client half of the sample operations. It sends each call to the skeleton
// "ClsTestProcedures_Sckeleton" behind MsgManagerAddress and, for the five operations with a
// result, waits for the answer, yielding to the event loop, for at most WaitTime (30 seconds).
// Create it with std::make_shared and register it on its dispatcher before the first call.
// It only observes its dispatcher, which owns it as a receiver.
class ClsTestProcedures_Stub : public IClsTestProcedures,
                               public tarn::IReceiver,
                               public tarn::ISender,
                               public std::enable_shared_from_this<ClsTestProcedures_Stub> {
public:
    // The dispatcher calls go through; none when unset or gone.
    std::shared_ptr<tarn::IDispatcher> Dispatcher() const { return dispatcher_.lock(); }
    void setDispatcher(const std::shared_ptr<tarn::IDispatcher>& value) { dispatcher_ = value; }
    // Where the skeleton's manager is; empty for in-process delivery.
    const std::u16string& MsgManagerAddress() const { return msgManagerAddress_; }
    void setMsgManagerAddress(std::u16string value) { msgManagerAddress_ = std::move(value); }
    // How long an operation waits for its answer.
    std::chrono::milliseconds WaitTime() const { return waitTime_; }
    void setWaitTime(std::chrono::milliseconds value) { waitTime_ = value; }

    void hello() override;
    int32_t Divide(int32_t Arg1, int32_t Arg2) override;
    void ComputeSum(int32_t Addendo1, int32_t Addendo2) override;
    int32_t ComputeDiff(int32_t Sottraendo, int32_t Sottraente) override;
    int32_t GetSum(int32_t Addendo1, int32_t Addendo2) override;
    std::u16string Concatena(const std::u16string& Str1, const std::u16string& Str2,
                             const std::u16string& Str3) override;
    tarn::Variant BigConcatena(const std::u16string& a, const std::u16string& b,
                               const std::u16string& c, const std::u16string& d,
                               const std::u16string& e, const std::u16string& f,
                               const std::u16string& g, const std::u16string& h,
                               const std::u16string& i, const std::u16string& l,
                               const std::u16string& m, const std::u16string& n) override;

    // "ClsTestProcedures_Stub", as receiver and as sender.
    std::u16string getObjectID() const override;
    // Stores an arriving answer under its InstanceID; drops anything else.
    void msgArrived(const std::shared_ptr<tarn::CEnvelope>& Env) override;

private:
    using Arguments = std::vector<std::shared_ptr<tarn::CValue>>;

    // Sends the call and returns its InstanceID; a call that cannot be sent is not noticed
    // here, it only ends in the wait's time-out.
    std::u16string send(const std::u16string& name, const Arguments& arguments);
    // Sends the call and waits for its answer: the value of a valid answer, else an error.
    std::shared_ptr<tarn::CValue> call(const std::u16string& name, const Arguments& arguments);
    void StoreResult(std::shared_ptr<tarn::CFunctionResult> result);
    std::shared_ptr<tarn::CFunctionResult> TakeResult(const std::u16string& id);

    std::weak_ptr<tarn::IDispatcher> dispatcher_;
    std::u16string msgManagerAddress_;
    std::chrono::milliseconds waitTime_ = std::chrono::seconds(30);
    std::map<std::u16string, std::shared_ptr<tarn::CFunctionResult>> results_;
};

} // namespace workbench
