#include "cls_test_procedures_stub.h"

#include "tarn/call_context.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/event_loop.h"
#include "tarn/function_result.h"
#include "tarn/procedure.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

namespace workbench {

namespace {

constexpr int32_t kInvalidAnswerError = 6000;

std::shared_ptr<tarn::CValue> integer(int32_t value) {
    auto typed = std::make_shared<tarn::CInt32Value>();
    typed->setValue(value);
    return typed;
}

std::shared_ptr<tarn::CValue> text(const std::u16string& value) {
    return tarn::TarnUtilities::CreateCValue(tarn::Variant(value));
}

// The value of an answer as the type the operation returns; another kind is a type mismatch.
template <class Typed> auto valueAs(const std::shared_ptr<tarn::CValue>& value) {
    const auto* typed = dynamic_cast<const Typed*>(value.get());
    if (!typed)
        tarn::raisePlatformError(tarn::TypeMismatchError);
    return typed->getValue();
}

} // namespace

std::u16string ClsTestProcedures_Stub::getObjectID() const {
    return u"ClsTestProcedures_Stub";
}

void ClsTestProcedures_Stub::msgArrived(const std::shared_ptr<tarn::CEnvelope>& Env) {
    auto result = std::make_shared<tarn::CFunctionResult>();
    if (result->fromEnvelope(*Env))
        StoreResult(std::move(result));
}

void ClsTestProcedures_Stub::StoreResult(std::shared_ptr<tarn::CFunctionResult> result) {
    // A second answer under an InstanceID that is still stored is dropped.
    const std::u16string id = result->InstanceID();
    results_.emplace(id, std::move(result));
}

std::shared_ptr<tarn::CFunctionResult>
ClsTestProcedures_Stub::TakeResult(const std::u16string& id) {
    const auto stored = results_.find(id);
    if (stored == results_.end())
        return nullptr;
    auto result = std::move(stored->second);
    results_.erase(stored);
    return result;
}

std::u16string ClsTestProcedures_Stub::send(const std::u16string& name,
                                            const Arguments& arguments) {
    tarn::CProcedure procedure;
    procedure.setName(name);
    for (const auto& argument : arguments)
        procedure.AddParam(argument);
    const auto envelope = procedure.toEnvelope(shared_from_this(), u"ClsTestProcedures_Sckeleton");
    if (const auto dispatcher = dispatcher_.lock())
        dispatcher->Send(envelope, msgManagerAddress_);
    return procedure.InstanceID();
}

std::shared_ptr<tarn::CValue> ClsTestProcedures_Stub::call(const std::u16string& name,
                                                           const Arguments& arguments) {
    using namespace std::chrono;
    // Anything may run during the wait, a tear-down that drops this stub included.
    const auto self = shared_from_this();
    const std::u16string id = send(name, arguments);

    // The wait yields before every attempt to take the answer. It blocks in the yield only
    // while no answer is stored, and never past the end of the wait.
    const auto deadline = steady_clock::now() + waitTime_;
    std::shared_ptr<tarn::CFunctionResult> result;
    for (auto left = waitTime_; !result && left > milliseconds::zero();
         left = ceil<milliseconds>(deadline - steady_clock::now())) {
        tarn::loop::yield(results_.contains(id) ? milliseconds::zero() : left);
        result = TakeResult(id);
    }

    if (!result)
        tarn::TarnUtilities::RaiseTarnException(tarn::TimeOutExpiredException,
                                                u"ClsTestProcedure_Stub");
    if (result->IsValid())
        return result->FunctionResult();
    if (!result->FunctionResult())
        throw tarn::Error(kInvalidAnswerError, {}, u"Errore non specificato in " + name);
    const std::u16string text = result->FunctionResult()->getActualValueToString();
    if (text.starts_with(tarn::callRefusalText(u"")))
        tarn::TarnUtilities::RaiseTarnException(tarn::CallRefusedException,
                                                u"ClsTestProcedure_Stub", text);
    throw tarn::Error(kInvalidAnswerError, {}, u"Errore in " + name + u"\r\n" + text);
}

void ClsTestProcedures_Stub::hello() {
    send(u"hello", {});
}

int32_t ClsTestProcedures_Stub::Divide(int32_t Arg1, int32_t Arg2) {
    return valueAs<tarn::CInt32Value>(call(u"Divide", {integer(Arg1), integer(Arg2)}));
}

void ClsTestProcedures_Stub::ComputeSum(int32_t Addendo1, int32_t Addendo2) {
    send(u"ComputeSum", {integer(Addendo1), integer(Addendo2)});
}

int32_t ClsTestProcedures_Stub::ComputeDiff(int32_t Sottraendo, int32_t Sottraente) {
    return valueAs<tarn::CInt32Value>(
        call(u"ComputeDiff", {integer(Sottraendo), integer(Sottraente)}));
}

int32_t ClsTestProcedures_Stub::GetSum(int32_t Addendo1, int32_t Addendo2) {
    return valueAs<tarn::CInt32Value>(call(u"GetSum", {integer(Addendo1), integer(Addendo2)}));
}

std::u16string ClsTestProcedures_Stub::Concatena(const std::u16string& Str1,
                                                 const std::u16string& Str2,
                                                 const std::u16string& Str3) {
    return valueAs<tarn::CStringValue>(call(u"Concatena", {text(Str1), text(Str2), text(Str3)}));
}

tarn::Variant ClsTestProcedures_Stub::BigConcatena(const std::u16string& a, const std::u16string& b,
                                                   const std::u16string& c, const std::u16string& d,
                                                   const std::u16string& e, const std::u16string& f,
                                                   const std::u16string& g, const std::u16string& h,
                                                   const std::u16string& i, const std::u16string& l,
                                                   const std::u16string& m,
                                                   const std::u16string& n) {
    return valueAs<tarn::CStringValue>(
        call(u"BigConcatena", {text(a), text(b), text(c), text(d), text(e), text(f), text(g),
                               text(h), text(i), text(l), text(m), text(n)}));
}

} // namespace workbench
