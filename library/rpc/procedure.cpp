#include "tarn/procedure.h"
#include "core/required.h"
#include "core/time_text.h"
#include "rpc/message_body.h"
#include "tarn/envelope.h"
#include "tarn/function_result.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

namespace tarn {

const std::u16string& CProcedure::InstanceID() const {
    // The ID is made on first use and then kept, so repeated bodies and the response all carry the
    // same one. Code here must call InstanceID() instead of reading the field, which may still be
    // empty.
    if (!instanceID_)
        instanceID_ = timetext::uniqueName(u"CProcedure|");
    return *instanceID_;
}

// Rejecting null here is what lets toString and body dereference each element without a check.
void CProcedure::AddParam(std::shared_ptr<CValue> newParam) {
    // A parameter of none could be neither written into a body nor shown.
    required(newParam, u"Tarn.CProcedure", u"parameter to add");
    params_.AddElement(std::move(newParam));
}

std::u16string CProcedure::toString() const {
    std::u16string text = name_;
    text.push_back(u'(');
    for (int32_t i = 1; i <= params_.Size(); ++i) {
        if (i > 1)
            text.push_back(u',');
        text += params_.Element(i)->getActualValueToString();
    }
    text.push_back(u')');
    return text;
}

std::u16string CProcedure::body() const {
    // The values are held by the parameters, so a reference to each outlives its handle.
    return rpc::callBody(InstanceID(), name_, static_cast<size_t>(params_.Size()),
                         [&](size_t i) -> const CValue& {
                             return *params_.Element(static_cast<int32_t>(i) + 1);
                         })
        .release();
}

std::shared_ptr<CEnvelope> CProcedure::toEnvelope(std::shared_ptr<ISender> Sender,
                                                  const std::u16string& ReceiverObjID) const {
    return TarnUtilities::CreateStrEnvelope(std::move(Sender), ReceiverObjID, body());
}

void CProcedure::keepHeader(std::u16string_view instanceID, std::u16string_view name) {
    instanceID_.emplace(instanceID);
    name_.assign(name);
}

std::optional<int32_t> CProcedure::fromEnvelopeHeader(const CEnvelope& Env) {
    wire::Reader reader(Env.Message());
    const auto header = rpc::readCallHeader(reader);
    if (!header)
        return std::nullopt;
    keepHeader(header->instanceID, header->name);
    return static_cast<int32_t>(header->count); // no count is above wire::maxCount
}

bool CProcedure::fromEnvelope(const CEnvelope& Env) {
    wire::Reader reader(Env.Message());
    const auto header = rpc::readCallHeader(reader);
    if (!header)
        return false;
    keepHeader(header->instanceID, header->name);
    // The count comes from the peer: reading stops at the first section that is not there.
    for (size_t i = 0; i < header->count; ++i) {
        auto value = rpc::readValueSection(reader);
        if (!value)
            return false;
        AddParam(std::move(value));
    }
    return true;
}

std::shared_ptr<CFunctionResult>
CProcedure::getResponseMessage(bool IsValid, std::shared_ptr<CValue> ResultValue) const {
    auto result = std::make_shared<CFunctionResult>();
    result->setFunctionName(name_);
    result->setInstanceID(InstanceID());
    result->setIsValid(IsValid);
    result->setFunctionResult(std::move(ResultValue));
    return result;
}

} // namespace tarn
