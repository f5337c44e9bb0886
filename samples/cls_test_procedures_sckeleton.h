#pragma once

#include "cls_test_procedures.h"

#include "tarn/call_context.h"
#include "tarn/interfaces.h"

#include <memory>
#include <string>

namespace workbench {

// The hand-written server half of the sample operations. Every call addressed to
// "ClsTestProcedures_Sckeleton" is forwarded to ClasseReale (the servant, or any stub or proxy)
// and answered back along the call's trace route; a failure is answered as an invalid result
// with its description. Each call is served as the current one (tarn::currentCall), and one that
// the authoriser refuses is answered with a refusal instead. Create it with std::make_shared.
class ClsTestProcedures_Sckeleton
    : public tarn::IReceiver,
      public tarn::ISender,
      public std::enable_shared_from_this<ClsTestProcedures_Sckeleton> {
public:
    // The object the calls are forwarded to.
    const std::shared_ptr<IClsTestProcedures>& ClasseReale() const { return classeReale_; }
    void setClasseReale(std::shared_ptr<IClsTestProcedures> value) {
        classeReale_ = std::move(value);
    }
    // Decides which calls run (tarn::MethodPolicy, say); none, the default, runs every one.
    void setAuthoriser(tarn::Authoriser value) { authoriser_ = std::move(value); }

    // "ClsTestProcedures_Sckeleton", as receiver and as sender.
    std::u16string getObjectID() const override;
    // Serves one call; a message that is no call is dropped without an answer.
    void msgArrived(const std::shared_ptr<tarn::CEnvelope>& Env) override;

private:
    std::shared_ptr<IClsTestProcedures> classeReale_;
    tarn::Authoriser authoriser_;
};

} // namespace workbench
