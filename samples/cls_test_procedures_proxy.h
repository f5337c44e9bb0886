#pragma once

#include "cls_test_procedures.h"

#include <memory>
#include <string>
#include <vector>

namespace tarn {
class CDynamicStub;
}

namespace workbench {

// The sample operations over the generic stub, which the proxy creates and owns. Its creator
// configures the stub (dispatcher, addresses, identifiers) and registers it on the dispatcher.
class ClsTestProcedures_Proxy : public IClsTestProcedures {
public:
    ClsTestProcedures_Proxy();

    // The generic stub every operation calls through.
    const std::shared_ptr<tarn::CDynamicStub>& DynamicStub() const { return dynamicStub_; }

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

private:
    tarn::Variant call(const std::u16string& name, bool waitForResult,
                       const std::vector<tarn::Variant>& arguments);

    std::shared_ptr<tarn::CDynamicStub> dynamicStub_;
};

} // namespace workbench
