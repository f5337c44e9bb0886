#include "cls_test_procedures_proxy.h"

#include "tarn/dynamic_stub.h"

namespace workbench {

ClsTestProcedures_Proxy::ClsTestProcedures_Proxy()
    : dynamicStub_(std::make_shared<tarn::CDynamicStub>()) {}

tarn::Variant ClsTestProcedures_Proxy::call(const std::u16string& name, bool waitForResult,
                                            const std::vector<tarn::Variant>& arguments) {
    // The stub stays alive through its wait even when the proxy is dropped inside it.
    const auto stub = dynamicStub_;
    return stub->CallRemoteFunction(name, waitForResult, arguments);
}

void ClsTestProcedures_Proxy::hello() {
    call(u"hello", false, {});
}

int32_t ClsTestProcedures_Proxy::Divide(int32_t Arg1, int32_t Arg2) {
    return call(u"Divide", true, {Arg1, Arg2}).toInt32();
}

void ClsTestProcedures_Proxy::ComputeSum(int32_t Addendo1, int32_t Addendo2) {
    call(u"ComputeSum", false, {Addendo1, Addendo2});
}

int32_t ClsTestProcedures_Proxy::ComputeDiff(int32_t Sottraendo, int32_t Sottraente) {
    return call(u"ComputeDiff", true, {Sottraendo, Sottraente}).toInt32();
}

int32_t ClsTestProcedures_Proxy::GetSum(int32_t Addendo1, int32_t Addendo2) {
    return call(u"GetSum", true, {Addendo1, Addendo2}).toInt32();
}

std::u16string ClsTestProcedures_Proxy::Concatena(const std::u16string& Str1,
                                                  const std::u16string& Str2,
                                                  const std::u16string& Str3) {
    return call(u"Concatena", true, {Str1, Str2, Str3}).toText();
}

tarn::Variant ClsTestProcedures_Proxy::BigConcatena(
    const std::u16string& a, const std::u16string& b, const std::u16string& c,
    const std::u16string& d, const std::u16string& e, const std::u16string& f,
    const std::u16string& g, const std::u16string& h, const std::u16string& i,
    const std::u16string& l, const std::u16string& m, const std::u16string& n) {
    return call(u"BigConcatena", true, {a, b, c, d, e, f, g, h, i, l, m, n});
}

} // namespace workbench
