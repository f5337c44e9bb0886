#pragma once

#include "tarn/export.h"
#include "tarn/vector.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// One call of a remote procedure. Its message body is
//     length of InstanceID ":" length of Name ":" parameter count ":" InstanceID Name sections
// with one section per parameter, in order: type name ":" length of the value text ":" text.
// Every variable part is delimited by its length, so any of them may hold ":".

namespace tarn {

class CEnvelope;
class CFunctionResult;
class CValue;
class ISender;

/// A method name, its typed arguments and the identifier of this one call.
class TARN_EXPORT CProcedure {
public:
    /// A call without name or parameters. Its InstanceID, "CProcedure|" followed by a unique
    /// identifier, is drawn when first needed.
    CProcedure() = default;

    /// Appends a parameter; the procedure shares the caller's object. Raises
    /// UnKnownTarnException for none.
    void AddParam(std::shared_ptr<CValue> newParam);
    /// The parameter at `Index`, counted from 1; none outside 1 to GetParamsCount().
    std::shared_ptr<CValue> GetParam(int32_t Index) const { return params_.Element(Index); }
    /// The number of parameters.
    int32_t GetParamsCount() const { return params_.Size(); }
    /// Sets the method name.
    void setName(std::u16string value) { name_ = std::move(value); }
    /// The method name.
    const std::u16string& Name() const { return name_; }
    /// The identifier of this call.
    const std::u16string& InstanceID() const;

    /// "Name(v1,v2,...)" with the value texts as they are, for error texts.
    std::u16string toString() const;
    /// A new envelope from `Sender` to `ReceiverObjID` whose message is the call body.
    std::shared_ptr<CEnvelope> toEnvelope(std::shared_ptr<ISender> Sender,
                                          const std::u16string& ReceiverObjID) const;
    /// Reads the call body in `Env`'s message, appending its parameters; False for a malformed
    /// body, keeping what was read before the fault.
    bool fromEnvelope(const CEnvelope& Env);
    /// Reads only the header of the call body in `Env`'s message, the InstanceID and the Name,
    /// and gives the number of parameters it announces, so that a server can refuse a call with
    /// more than it serves before reading them; none for a malformed header.
    std::optional<int32_t> fromEnvelopeHeader(const CEnvelope& Env);
    /// The result that answers this call: same Name and InstanceID, this flag and this value.
    std::shared_ptr<CFunctionResult> getResponseMessage(bool IsValid,
                                                        std::shared_ptr<CValue> ResultValue) const;

private:
    std::u16string body() const;
    // Keeps the InstanceID and the Name of a header that was read.
    void keepHeader(std::u16string_view instanceID, std::u16string_view name);

    std::u16string name_;
    // Drawn when first asked for, so that a procedure that is only read into, as on the
    // serving side, never spends a unique identifier.
    mutable std::optional<std::u16string> instanceID_;
    CVector<CValue> params_;
};

} // namespace tarn
