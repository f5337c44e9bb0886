#include "cls_test_procedures.h"

#include "tarn/error.h"
#include "tarn/text.h"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace workbench {

namespace {

int32_t checkedInt32(int64_t value) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        tarn::raisePlatformError(tarn::OverflowError);
    return static_cast<int32_t>(value);
}

// "Name(first,second,...)", the form in which most operations announce themselves.
std::u16string callText(std::u16string_view name, std::initializer_list<std::u16string_view> args) {
    // Made at its final size: a big call's text is not copied on the way by the string's growth.
    size_t size = name.size() + 1 + args.size();
    for (const std::u16string_view arg : args)
        size += arg.size();
    std::u16string text;
    text.reserve(size);
    text += name;
    text += u'(';
    for (const std::u16string_view& arg : args) {
        if (&arg != args.begin())
            text += u',';
        text += arg;
    }
    text += u')';
    return text;
}

} // namespace

void ClsTestProcedures::announce(const std::u16string& Msg) const {
    if (onComputeRequest_)
        onComputeRequest_(Msg);
}

void ClsTestProcedures::hello() {
    announce(u"hello()");
}

int32_t ClsTestProcedures::Divide(int32_t Arg1, int32_t Arg2) {
    announce(callText(u"Divide", {tarn::decimal(Arg1), tarn::decimal(Arg2)}));
    if (Arg2 == 0)
        tarn::raisePlatformError(tarn::DivisionByZeroError);
    // nearbyint rounds in the default mode, to the nearest with halves to the even neighbour.
    return checkedInt32(static_cast<int64_t>(
        std::nearbyint(static_cast<double>(Arg1) / static_cast<double>(Arg2))));
}

void ClsTestProcedures::ComputeSum(int32_t Addendo1, int32_t Addendo2) {
    const int32_t sum = checkedInt32(int64_t{Addendo1} + Addendo2);
    announce(u"ComputeSum:" + tarn::decimal(Addendo1) + u"+" + tarn::decimal(Addendo2) + u"=" +
             tarn::decimal(sum));
}

int32_t ClsTestProcedures::ComputeDiff(int32_t Sottraendo, int32_t Sottraente) {
    announce(callText(u"ComputeDiff", {tarn::decimal(Sottraendo), tarn::decimal(Sottraente)}));
    return checkedInt32(int64_t{Sottraendo} - Sottraente);
}

int32_t ClsTestProcedures::GetSum(int32_t Addendo1, int32_t Addendo2) {
    announce(callText(u"GetSum", {tarn::decimal(Addendo1), tarn::decimal(Addendo2)}));
    return checkedInt32(int64_t{Addendo1} + Addendo2);
}

std::u16string ClsTestProcedures::Concatena(const std::u16string& Str1, const std::u16string& Str2,
                                            const std::u16string& Str3) {
    announce(callText(u"Concatena", {Str1, Str2, Str3}));
    std::u16string joined;
    joined.reserve(Str1.size() + Str2.size() + Str3.size());
    joined.append(Str1).append(Str2).append(Str3);
    return joined;
}

tarn::Variant ClsTestProcedures::BigConcatena(const std::u16string& a, const std::u16string& b,
                                              const std::u16string& c, const std::u16string& d,
                                              const std::u16string& e, const std::u16string& f,
                                              const std::u16string& g, const std::u16string& h,
                                              const std::u16string& i, const std::u16string& l,
                                              const std::u16string& m, const std::u16string& n) {
    announce(callText(u"BigConcatena", {a, b, c, d, e, f, g, h, i, l, m, n}));
    return a + b + c + d + e + f + g + h + i + l + m + n;
}

tarn::Variant ClsTestProcedures::InvokeMethod(std::u16string_view Name,
                                              std::span<const tarn::Variant> Arguments) {
    static const tarn::MethodTable<ClsTestProcedures> operations{
        {u"hello", &ClsTestProcedures::hello},
        {u"Divide", &ClsTestProcedures::Divide},
        {u"ComputeSum", &ClsTestProcedures::ComputeSum},
        {u"ComputeDiff", &ClsTestProcedures::ComputeDiff},
        {u"GetSum", &ClsTestProcedures::GetSum},
        {u"Concatena", &ClsTestProcedures::Concatena},
    };
    return operations.invoke(*this, Name, Arguments);
}

} // namespace workbench
