#include "cls_test_procedures_sckeleton.h"

#include "call_guard.h"
#include "error_text.h"

#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/function_result.h"
#include "tarn/procedure.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <string_view>

namespace workbench {

namespace {

using Value = std::shared_ptr<tarn::CValue>;

constexpr int32_t kObjectNotSetError = 91;

// The most parameters an operation takes, those of BigConcatena.
constexpr int32_t kMostParameters = 12;

// Parameter `index` of the call as the type an operation takes; a missing parameter or one of
// another kind is a type mismatch.
template <class Typed> auto parameter(const tarn::CProcedure& call, int32_t index) {
    const auto* typed = dynamic_cast<const Typed*>(call.GetParam(index).get());
    if (!typed)
        tarn::raisePlatformError(tarn::TypeMismatchError);
    return typed->getValue();
}

int32_t integer(const tarn::CProcedure& call, int32_t index) {
    return parameter<tarn::CInt32Value>(call, index);
}

std::u16string text(const tarn::CProcedure& call, int32_t index) {
    return parameter<tarn::CStringValue>(call, index);
}

Value answer(int32_t result) {
    return std::make_shared<tarn::CInt32Value>(result);
}
Value answer(std::u16string result) {
    return std::make_shared<tarn::CStringValue>(std::move(result));
}

// One served operation: forwards the call and gives the value to answer with, or none for the
// operations that are not answered.
struct Operation {
    std::u16string_view name;
    Value (*serve)(IClsTestProcedures& real, const tarn::CProcedure& call);
};

// Matched in this order; the first operation with the call's exact name serves it.
const Operation operations[] = {
    {u"hello",
     [](IClsTestProcedures& real, const tarn::CProcedure&) -> Value {
         real.hello();
         return nullptr;
     }},
    {u"ComputeSum",
     [](IClsTestProcedures& real, const tarn::CProcedure& call) -> Value {
         real.ComputeSum(integer(call, 1), integer(call, 2));
         return nullptr;
     }},
    {u"ComputeDiff",
     [](IClsTestProcedures& real, const tarn::CProcedure& call) {
         return answer(real.ComputeDiff(integer(call, 1), integer(call, 2)));
     }},
    {u"GetSum",
     [](IClsTestProcedures& real, const tarn::CProcedure& call) {
         return answer(real.GetSum(integer(call, 1), integer(call, 2)));
     }},
    {u"Divide",
     [](IClsTestProcedures& real, const tarn::CProcedure& call) {
         return answer(real.Divide(integer(call, 1), integer(call, 2)));
     }},
    {u"Concatena",
     [](IClsTestProcedures& real, const tarn::CProcedure& call) {
         return answer(real.Concatena(text(call, 1), text(call, 2), text(call, 3)));
     }},
    {u"BigConcatena",
     [](IClsTestProcedures& real, const tarn::CProcedure& call) {
         return answer(real.BigConcatena(text(call, 1), text(call, 2), text(call, 3), text(call, 4),
                                         text(call, 5), text(call, 6), text(call, 7), text(call, 8),
                                         text(call, 9), text(call, 10), text(call, 11),
                                         text(call, 12))
                           .toText());
     }},
};

} // namespace

std::u16string ClsTestProcedures_Sckeleton::getObjectID() const {
    return u"ClsTestProcedures_Sckeleton";
}

void ClsTestProcedures_Sckeleton::msgArrived(const std::shared_ptr<tarn::CEnvelope>& Env) {
    tarn::CProcedure call;
    const auto announced = call.fromEnvelopeHeader(*Env);
    if (!announced)
        return;
    // ClasseReale may be a stub that waits, and a tear-down inside the wait may drop this
    // skeleton and its ClasseReale; both stay alive until the call is answered.
    const auto self = shared_from_this();
    const auto real = classeReale_;
    const auto reply = [&](bool valid, Value value) {
        Env->Replay(call.getResponseMessage(valid, std::move(value))->toMsgEnvelope(), self);
    };
    if (*announced > kMostParameters) {
        // Refused before its parameters are read, so that a peer's count costs no value objects.
        try {
            reply(false,
                  answer(u"UnknownError calling " + call.Name() +
                         u" in ClsTestProcedures_Skeleton.\r\n" + call.Name() + u" has " +
                         tarn::decimal(*announced) + u" parameters; no operation takes more than " +
                         tarn::decimal(kMostParameters)));
        } catch (const std::exception&) {
            // As for any failure that cannot be answered: the caller's wait ends in its time-out.
        }
        return;
    }
    if (!call.fromEnvelope(*Env))
        return;
    const CallGuard guard(*Env, call.Name(), authoriser_);
    try {
        if (!guard.allowed()) {
            reply(false, answer(guard.refusal()));
            return;
        }
        for (const Operation& operation : operations) {
            if (operation.name != call.Name())
                continue;
            if (!real)
                throw tarn::Error(kObjectNotSetError, {}, u"ClasseReale is not set");
            if (Value value = operation.serve(*real, call))
                reply(true, std::move(value));
            return;
        }
        reply(false, answer(u"ATTENZIONE: Procedura non conosciuta " + call.Name()));
    } catch (const std::exception& failure) {
        try {
            reply(false, tarn::TarnUtilities::CreateCValue(tarn::Variant(
                             u"UnknownError calling " + call.toString() +
                             u" in ClsTestProcedures_Skeleton.\r\n" + descriptionOf(failure))));
        } catch (const std::exception&) {
            // The failure cannot be answered either; the caller's wait ends in its time-out.
        }
    }
}

} // namespace workbench
