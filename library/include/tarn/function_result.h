#pragma once

#include "tarn/export.h"

#include <memory>
#include <string>

// The answer to one remote call. Its message body is
//     length of InstanceID ":" length of FunctionName ":" InstanceID FunctionName flag [value]
// where the flag is "1" for a valid result, else "0", and the optional value section is
// type name ":" length of the value text ":" value text.

namespace tarn {

class CEnvelope;
class CValue;

/// The result of one remote call, matched to its call by InstanceID.
class TARN_EXPORT CFunctionResult {
public:
    /// The returned value, or on failure a String value with the failure text; may be none.
    const std::shared_ptr<CValue>& FunctionResult() const { return functionResult_; }
    /// Shares `value` (no copy is made).
    void setFunctionResult(std::shared_ptr<CValue> value) { functionResult_ = std::move(value); }
    /// The InstanceID of the call this result answers.
    const std::u16string& InstanceID() const { return instanceID_; }
    /// Sets the InstanceID.
    void setInstanceID(std::u16string value) { instanceID_ = std::move(value); }
    /// The stored validity flag, and only when a FunctionResult is present.
    bool IsValid() const { return isValid_ && functionResult_ != nullptr; }
    /// Stores the validity flag.
    void setIsValid(bool value) { isValid_ = value; }
    /// Sets the name of the called method.
    void setFunctionName(std::u16string value) { functionName_ = std::move(value); }
    /// The name of the called method.
    const std::u16string& FunctionName() const { return functionName_; }

    /// The function-result message body (a text; no envelope is built).
    std::u16string toMsgEnvelope() const;
    /// Fills this result from the body in `Env`'s message; False for a malformed body, which
    /// leaves FunctionResult untouched.
    bool fromEnvelope(const CEnvelope& Env);

private:
    std::shared_ptr<CValue> functionResult_;
    std::u16string instanceID_;
    std::u16string functionName_;
    bool isValid_ = false;
};

} // namespace tarn
