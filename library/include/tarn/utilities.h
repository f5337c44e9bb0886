#pragma once

#include "tarn/export.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarn {

class CEnvelope;
class CValue;
class IReceiver;
class ISender;
class Variant;

/// The library's error codes. An error raised through TarnUtilities::RaiseTarnException carries
/// the number TarnErrorNumberBase + code; 10600 to 10603 belong to routing, 10700 to 10707 to
/// remote invocation.
enum TarnExceptionsCodes : int32_t {
    UnKnownTarnException = 10600,           ///< "Unknown Exception!"
    ReceiverNotFoundException = 10601,      ///< "Receiver not Found!"
    DispatcherNotFoundException = 10602,    ///< "Dispatcher is not set!"
    MsgManagerNotFoundException = 10603,    ///< "Manager could'nt be found!"
    TimeOutExpiredException = 10700,        ///< "TimeOut for Remote Invocation has expired!"
    MethodNotFoundException = 10701,        ///< "Method not Found in Servant!"
    VarTypeUnKnownException = 10702,        ///< "Unknown Exception!"
    InvalidTraceRouteDataException = 10703, ///< "TraceRoute data are not available or ..."
    TooManyArgumentsForCallByName = 10704,  ///< "CDynamicSkeleton can handle functions ..."
    RemoteException = 10705,                ///< "Remote Object generated Exception!"
    UnKnownRemoteException = 10706,         ///< "Remote Object generated Exception without ..."
    CallRefusedException = 10707,           ///< "The caller may not call this method!"
};

/// Added to a TarnExceptionsCodes code to make the Number of the error that carries it.
inline constexpr int32_t TarnErrorNumberBase = static_cast<int32_t>(0x80040000u);

/// The stateless services the whole system shares; call them without an object.
class TARN_EXPORT TarnUtilities {
public:
    TarnUtilities() = delete;

    /// "YYYYMMDD_HHNNSS_" of the local date and time, then the seconds since local midnight.
    static std::u16string getTimeStamp();
    /// The time stamp, "_", the seconds since midnight again, "_", the next random number.
    static std::u16string getUniqueIdentifier();
    /// A new envelope with this sender, receiver and message, and no trace route.
    static std::shared_ptr<CEnvelope> CreateEnvelope(std::shared_ptr<ISender> Sender,
                                                     std::shared_ptr<IReceiver> Receiver,
                                                     std::u16string Message);
    /// A new envelope addressed to a placeholder that holds only the receiver identifier.
    static std::shared_ptr<CEnvelope> CreateStrEnvelope(std::shared_ptr<ISender> Sender,
                                                        std::u16string Receiver,
                                                        std::u16string Message);
    /// The standard text of a code; "Unknown Exception!" for every code without one.
    static std::u16string GetStandardTarnExceptionDescription(TarnExceptionsCodes Error);
    /// The typed value for a tagged value: a value for Int32 and String, none for the kinds
    /// without a typed form, and VarTypeUnKnownException for the refused kinds.
    static std::shared_ptr<CValue> CreateCValue(const Variant& Value);
    /// Raises the library error for `Error`: number TarnErrorNumberBase + Error, and the
    /// standard description, preceded by `MsgErrore` and CR LF when `MsgErrore` is not empty.
    [[noreturn]] static void RaiseTarnException(TarnExceptionsCodes Error,
                                                std::u16string Source = u"Tarn.UnknownSource!",
                                                const std::u16string& MsgErrore = {},
                                                std::u16string HelpFile = {},
                                                int32_t HelpContext = 0);
};

} // namespace tarn
