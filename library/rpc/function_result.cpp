#include "tarn/function_result.h"
#include "rpc/message_body.h"
#include "tarn/envelope.h"
#include "tarn/typed_values.h"

namespace tarn {

std::u16string CFunctionResult::toMsgEnvelope() const {
    if (!functionResult_)
        return rpc::resultBody(instanceID_, functionName_, isValid_, nullptr).release();
    const rpc::SectionText value(*functionResult_);
    return rpc::resultBody(instanceID_, functionName_, isValid_, &value).release();
}

bool CFunctionResult::fromEnvelope(const CEnvelope& Env) {
    wire::Reader reader(Env.Message());
    const auto header = rpc::readResultHeader(reader);
    if (!header)
        return false;
    instanceID_.assign(header->instanceID);
    functionName_.assign(header->functionName);
    isValid_ = header->flag;
    // Nothing after the flag means a result without a value, the form toMsgEnvelope writes for a
    // null functionResult_.
    if (reader.remaining() == 0)
        return true;
    auto value = rpc::readValueSection(reader);
    if (!value)
        return false;
    functionResult_ = std::move(value);
    return true;
}

} // namespace tarn
