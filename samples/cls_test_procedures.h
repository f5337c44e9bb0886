#pragma once

#include "tarn/servant.h"
#include "tarn/variant.h"

#include <cstdint>
#include <functional>
#include <string>

namespace workbench {

// The seven sample operations. The servant implements them, and so do the stub and the proxy,
// so that the console calls any of the three through one reference.
class IClsTestProcedures {
public:
    virtual ~IClsTestProcedures() = default;
    virtual void hello() = 0;
    virtual int32_t Divide(int32_t Arg1, int32_t Arg2) = 0;
    virtual void ComputeSum(int32_t Addendo1, int32_t Addendo2) = 0;
    virtual int32_t ComputeDiff(int32_t Sottraendo, int32_t Sottraente) = 0;
    virtual int32_t GetSum(int32_t Addendo1, int32_t Addendo2) = 0;
    virtual std::u16string Concatena(const std::u16string& Str1, const std::u16string& Str2,
                                     const std::u16string& Str3) = 0;
    virtual tarn::Variant BigConcatena(const std::u16string& a, const std::u16string& b,
                                       const std::u16string& c, const std::u16string& d,
                                       const std::u16string& e, const std::u16string& f,
                                       const std::u16string& g, const std::u16string& h,
                                       const std::u16string& i, const std::u16string& l,
                                       const std::u16string& m, const std::u16string& n) = 0;
};

// The sample servant: 32-bit arithmetic that fails with the platform's overflow and division
// errors, and text joining. Every operation first announces itself through OnComputeRequest,
// except ComputeSum, whose announcement carries the sum and so cannot be made when the sum
// overflows. It also offers its operations by name to the generic skeleton.
class ClsTestProcedures : public IClsTestProcedures, public tarn::IServant {
public:
    using ComputeRequestHandler = std::function<void(const std::u16string& Msg)>;

    // Subscribes the one handler of OnComputeRequest; an empty handler unsubscribes.
    void setOnComputeRequest(ComputeRequestHandler handler) {
        onComputeRequest_ = std::move(handler);
    }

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

    // The late-bound call of every operation but BigConcatena, whose twelve parameters are
    // more than a call by name carries.
    tarn::Variant InvokeMethod(std::u16string_view Name,
                               std::span<const tarn::Variant> Arguments) override;

private:
    void announce(const std::u16string& Msg) const;

    ComputeRequestHandler onComputeRequest_;
};

} // namespace workbench
