#pragma once

#include "tarn/export.h"
#include "tarn/interfaces.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarn {

/// Filled in by the routing layer on the way, so that a receiver can answer; never travels.
class TARN_EXPORT CEnvelopeTrace {
public:
    const std::shared_ptr<IDispatcher>& LocalDispatcher() const { return localDispatcher_; }
    void setLocalDispatcher(std::shared_ptr<IDispatcher> value) {
        localDispatcher_ = std::move(value);
    }
    const std::shared_ptr<IMsgManager>& LocalMsgManager() const { return localMsgManager_; }
    void setLocalMsgManager(std::shared_ptr<IMsgManager> value) {
        localMsgManager_ = std::move(value);
    }
    const std::u16string& RemoteMsgManagerAddress() const { return remoteMsgManagerAddress_; }
    void setRemoteMsgManagerAddress(std::u16string value) {
        remoteMsgManagerAddress_ = std::move(value);
    }

private:
    std::u16string remoteMsgManagerAddress_;
    std::shared_ptr<IDispatcher> localDispatcher_;
    std::shared_ptr<IMsgManager> localMsgManager_;
};

/// A message in transit: sender, receiver, text and the trace route. Sender, receiver and
/// trace route are shared with whoever else holds them.
class TARN_EXPORT CEnvelope {
public:
    const std::shared_ptr<ISender>& Sender() const { return sender_; }
    void setSender(std::shared_ptr<ISender> value) { sender_ = std::move(value); }
    const std::shared_ptr<CEnvelopeTrace>& TraceRoute() const { return traceRoute_; }
    void setTraceRoute(std::shared_ptr<CEnvelopeTrace> value) { traceRoute_ = std::move(value); }
    const std::shared_ptr<IReceiver>& Receiver() const { return receiver_; }
    void setReceiver(std::shared_ptr<IReceiver> value) { receiver_ = std::move(value); }
    /// Addresses the envelope to a placeholder that holds only `ObjID`.
    void SetReceiverByObjectID(const std::u16string& ObjID);
    const std::u16string& Message() const { return message_; }
    void setMessage(std::u16string value) { message_ = std::move(value); }

    /// The wire string "LS:LR:LM:" + S + R + M. Raises an error without sender or receiver.
    std::u16string toString() const;
    /// Reads a wire string; False (and the envelope unchanged) when the text is malformed.
    bool fromString(std::u16string_view StrEnvelope);
    /// Answers the sender back along the trace route; raises an error without one.
    bool Replay(const std::u16string& Message, std::shared_ptr<ISender> MsgSender = nullptr);

    /// The trace route, created first when the envelope has none; for those who stamp it.
    CEnvelopeTrace& stampedTraceRoute();
    /// The sender's object identifier; raises an error when the envelope has no sender.
    std::u16string senderObjectID() const;
    /// The receiver's object identifier; raises an error when the envelope has no receiver.
    std::u16string receiverObjectID() const;

private:
    std::shared_ptr<ISender> sender_;
    std::shared_ptr<IReceiver> receiver_;
    std::u16string message_;
    std::shared_ptr<CEnvelopeTrace> traceRoute_;
};

} // namespace tarn
