#include "tarn/function_result.h"
#include "rpc/message_body.h"
#include "tarn/envelope.h"
#include "tarn/typed_values.h"

namespace tarn {

std::u16string CFunctionResult::toMsgEnvelope() const {
    if (!functionResult_)
        return rpc::resultBody(instanceID_, functionName_, isValid_, nullptr);
    const rpc::SectionText value(*functionResult_);
    return rpc::resultBody(instanceID_, functionName_, isValid_, &value);
}

bool CFunctionResult::fromEnvelope(const CEnvelope& Env) {
    wire::Reader reader(Env.Message());
    const auto idLength = reader.count();
    const auto nameLength = reader.count();
    if (!idLength || !nameLength || !reader.hasField())
        return false;
    const auto instanceID = rpc::takeWhole(reader, *idLength);
    const auto name = instanceID ? rpc::takeWhole(reader, *nameLength) : std::nullopt;
    const auto flag = name ? rpc::takeWhole(reader, 1) : std::nullopt;
    if (!flag)
        return false;
    instanceID_.assign(*instanceID);
    functionName_.assign(*name);
    isValid_ = *flag == u"1";
    if (reader.remaining() == 0)
        return true;
    auto value = rpc::readValueSection(reader);
    if (!value)
        return false;
    functionResult_ = std::move(value);
    return true;
}

} // namespace tarn
