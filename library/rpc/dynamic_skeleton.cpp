#include "tarn/dynamic_skeleton.h"
#include "core/required.h"
#include "core/time_text.h"
#include "rpc/message_body.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/procedure.h"
#include "tarn/servant.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <array>
#include <exception>
#include <optional>
#include <span>

namespace tarn {

namespace {

constexpr int32_t maxArguments = 10;

// What a servant call gave: its value, or the description of its failure.
struct Outcome {
    Variant value;
    std::optional<std::u16string> failure;
};

// Calls the servant's method with the call's arguments; every failure becomes a description.
Outcome invoke(IServant* servant, const CProcedure& call) {
    std::array<Variant, maxArguments> arguments;
    const int32_t count = call.GetParamsCount();
    try {
        if (!servant)
            return {{}, u"No servant is set"};
        for (int32_t i = 0; i < count; ++i)
            arguments[i] = call.GetParam(i + 1)->toVariant();
        return {servant->InvokeMethod(call.Name(), std::span(arguments.data(), count)), {}};
    } catch (const Error& error) {
        return {{}, error.Description()};
    } catch (const std::exception& error) {
        return {{}, fromUtf8(error.what())};
    } catch (...) {
        return {{}, u"The servant failed without a description"};
    }
}

} // namespace

CDynamicSkeleton::CDynamicSkeleton() : skeletonID_(timetext::uniqueName(u"CDynamicSkeleton|")) {}

void CDynamicSkeleton::msgArrived(const std::shared_ptr<CEnvelope>& Env) {
    CProcedure call;
    if (!call.fromEnvelope(required(Env, u"Tarn.CDynamicSkeleton", u"envelope to read")))
        return;
    // The servant may yield to the event loop, and a click handled there may drop the skeleton
    // or replace its servant; this call keeps both.
    const auto self = weak_from_this().lock();
    const auto servant = servant_;
    // The answer body is written straight from the call, as getResponseMessage(IsValid, Value)
    // followed by toMsgEnvelope would write it, without building the result object.
    const auto answer = [&](bool isValid, const std::shared_ptr<CValue>& value) {
        Env->Replay(rpc::resultBody(call.InstanceID(), call.Name(), isValid, value.get()), self);
    };
    try {
        if (call.GetParamsCount() > maxArguments) {
            answer(false,
                   TarnUtilities::CreateCValue(call.toString() + u"\r\n" +
                                               TarnUtilities::GetStandardTarnExceptionDescription(
                                                   TooManyArgumentsForCallByName)));
            return;
        }
        Outcome outcome = invoke(servant.get(), call);
        if (outcome.failure)
            answer(false, TarnUtilities::CreateCValue(u"UnknownError calling " + call.toString() +
                                                      u" in Tarn.CDynamicSkeleton.\r\n" +
                                                      *outcome.failure));
        else if (!outcome.value.isEmpty()) // a method without a result is not answered
            answer(true, TarnUtilities::CreateCValue(outcome.value));
    } catch (...) {
        // A failure while answering only means that no answer goes out; the caller times out.
    }
}

} // namespace tarn
