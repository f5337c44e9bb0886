#pragma once

#include "tarn/dynamic_stub.h"
#include "tarn/remote_call.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// A remote call for a Qt program: sends like CDynamicStub::CallRemoteFunctionAsync and emits
// finished() once, from Qt's event loop on the thread of the stub, when the call has ended;
// result() then holds its value or its error. Nothing waits nested in the caller. Destroying
// the object (or its parent) before then cancels the call, and so does the stub going away.
// Needs a QtLoopBridge, so that Qt's loop runs the turns of Tarn's.
//
//     auto* call = new tarn::QtRemoteCall(stub, u"GetSum", {45, 15}, this);
//     connect(call, &tarn::QtRemoteCall::finished, this, [this, call] {
//         show(call->result()->value()); // raises the call's error, if it failed
//         call->deleteLater();
//     });
class QtRemoteCall : public QObject {
    Q_OBJECT

public:
    // Raises at once what CallRemoteFunction raises before its call has gone out.
    QtRemoteCall(CDynamicStub& stub, const std::u16string& method,
                 const std::vector<Variant>& arguments, QObject* parent = nullptr);
    ~QtRemoteCall() override;

    // The outcome once finished() has been emitted; none before.
    const CallResult* result() const { return result_ ? &*result_ : nullptr; }
    // The call as the stub knows it.
    const PendingCall& call() const { return call_; }

signals:
    void finished();

private:
    std::optional<CallResult> result_;
    PendingCall call_;
};

} // namespace tarn
