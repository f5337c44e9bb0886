#include "tarn/procedure.h"
#include "core/required.h"
#include "core/time_text.h"
#include "rpc/message_body.h"
#include "tarn/envelope.h"
#include "tarn/function_result.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <initializer_list>

namespace tarn {

const std::u16string& CProcedure::InstanceID() const {
    if (!instanceID_)
        instanceID_ = timetext::uniqueName(u"CProcedure|");
    return *instanceID_;
}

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
    const std::u16string& instanceID = InstanceID();
    const int32_t count = params_.Size();
    size_t capacity = 3 * (wire::maxCountDigits + 1) + instanceID.size() + name_.size();
    for (int32_t i = 1; i <= count; ++i)
        capacity += rpc::valueSectionCapacity(*params_.Element(i));
    std::u16string body;
    body.reserve(capacity);
    for (const size_t number : {instanceID.size(), name_.size(), static_cast<size_t>(count)}) {
        wire::appendCount(body, number);
        body += u':';
    }
    body += instanceID;
    body += name_;
    for (int32_t i = 1; i <= count; ++i)
        rpc::appendValueSection(body, *params_.Element(i));
    return body;
}

std::shared_ptr<CEnvelope> CProcedure::toEnvelope(std::shared_ptr<ISender> Sender,
                                                  const std::u16string& ReceiverObjID) const {
    return TarnUtilities::CreateStrEnvelope(std::move(Sender), ReceiverObjID, body());
}

bool CProcedure::fromEnvelope(const CEnvelope& Env) {
    wire::Reader reader(Env.Message());
    const auto idLength = reader.count();
    const auto nameLength = reader.count();
    const auto count = reader.count();
    if (!idLength || !nameLength || !count || !reader.hasField())
        return false;
    const auto instanceID = rpc::takeWhole(reader, *idLength);
    const auto name = instanceID ? rpc::takeWhole(reader, *nameLength) : std::nullopt;
    if (!name)
        return false;
    instanceID_.emplace(*instanceID);
    name_.assign(*name);
    for (size_t i = 0; i < *count; ++i) {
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
