#pragma once

#include "tarn/call_context.h"
#include "tarn/export.h"
#include "tarn/interfaces.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tarn {

class IServant;

/// The generic server side of remote invocation: serves every call addressed to SkeletonID by
/// invoking the servant's method of that name, and answers the caller back along the route the
/// call came. Keeps no state per call, so calls nested inside a servant's wait are served alike,
/// unless it keeps a window of answered calls (setAnsweredCallsWindow).
class TARN_EXPORT CDynamicSkeleton : public IReceiver,
                                     public ISender,
                                     public std::enable_shared_from_this<CDynamicSkeleton> {
public:
    /// A skeleton without servant, identified "CDynamicSkeleton|" + a unique identifier.
    CDynamicSkeleton();
    CDynamicSkeleton(const CDynamicSkeleton&) = delete;
    CDynamicSkeleton& operator=(const CDynamicSkeleton&) = delete;

    /// The identifier under which the skeleton receives calls and signs its answers.
    const std::u16string& SkeletonID() const { return skeletonID_; }
    /// Sets the identifier, usually to a well-known name that callers use.
    void setSkeletonID(std::u16string value) { skeletonID_ = std::move(value); }
    /// The object whose methods are called; none at creation.
    const std::shared_ptr<IServant>& Servant() const { return servant_; }
    /// Sets the servant; takes effect for the next call.
    void setServant(std::shared_ptr<IServant> value) { servant_ = std::move(value); }

    /// Decides for each call whether the servant runs it (MethodPolicy is a ready one); none,
    /// the default, lets every call run. A refused call is answered with the remote error of
    /// callRefusalText, which the caller raises as CallRefusedException.
    void setAuthoriser(Authoriser value) { authoriser_ = std::move(value); }
    /// Keeps the answers of the last `count` calls, each for at most `age`, and answers a call
    /// whose InstanceID it has served from them instead of running the servant again; a call
    /// that comes again while its servant still runs is not answered twice. Routes that deliver
    /// at least once (durable names) deliver a call again when its member died before it could
    /// acknowledge it. A count of 0, the default, keeps nothing.
    void setAnsweredCallsWindow(std::size_t count, std::chrono::milliseconds age);
    /// SkeletonID, as receiver and as sender.
    std::u16string getObjectID() const override;
    /// Serves one call; drops what is no call, and ignores every failure while answering.
    /// Raises UnKnownTarnException for none.
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override;

    ~CDynamicSkeleton() override;

private:
    struct AnsweredCalls;

    std::u16string skeletonID_;
    std::shared_ptr<IServant> servant_;
    Authoriser authoriser_;
    std::unique_ptr<AnsweredCalls> answered_;
};

} // namespace tarn
