#pragma once

#include "tarn/export.h"
#include "tarn/interfaces.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarn {

/// Filled in by the routing layer on the way, so that a receiver can answer; never travels.
/// It holds its dispatcher and manager strongly, so that a kept envelope can still be answered.
class TARN_EXPORT CEnvelopeTrace {
public:
    /// The dispatcher that delivered the envelope.
    const std::shared_ptr<IDispatcher>& LocalDispatcher() const { return localDispatcher_; }
    /// Replaces the delivering dispatcher.
    void setLocalDispatcher(std::shared_ptr<IDispatcher> value) {
        localDispatcher_ = std::move(value);
    }
    /// The manager that handed the envelope to its dispatcher, through which a reply leaves.
    const std::shared_ptr<IMsgManager>& LocalMsgManager() const { return localMsgManager_; }
    /// Replaces the delivering manager.
    void setLocalMsgManager(std::shared_ptr<IMsgManager> value) {
        localMsgManager_ = std::move(value);
    }
    /// The address of the manager the envelope came from, to which a reply is sent.
    const std::u16string& RemoteMsgManagerAddress() const {
        return sharedAddress_ ? *sharedAddress_ : remoteMsgManagerAddress_;
    }
    /// Replaces the address the envelope came from.
    void setRemoteMsgManagerAddress(std::u16string value) {
        remoteMsgManagerAddress_ = std::move(value);
        sharedAddress_.reset();
    }
    /// Replaces the address with a shared text that never changes: a manager's own address,
    /// which it stamps on every envelope it sends.
    void setRemoteMsgManagerAddress(std::shared_ptr<const std::u16string> value) {
        sharedAddress_ = std::move(value);
        remoteMsgManagerAddress_.clear();
    }
    /// The address when it was set as a shared text, else none.
    const std::shared_ptr<const std::u16string>& SharedRemoteMsgManagerAddress() const {
        return sharedAddress_;
    }

private:
    // The address is one or the other: a text of its own, or a shared one when set so.
    std::u16string remoteMsgManagerAddress_;
    std::shared_ptr<const std::u16string> sharedAddress_;
    std::shared_ptr<IDispatcher> localDispatcher_;
    std::shared_ptr<IMsgManager> localMsgManager_;
};

/// A message in transit: sender, receiver, text and the trace route. Sender, receiver and
/// trace route are shared with whoever else holds them.
class TARN_EXPORT CEnvelope {
public:
    // User-provided, so that std::make_shared, which value-initialises, sets each member just
    // once.
    CEnvelope() noexcept {}
    CEnvelope(const CEnvelope&) = default;
    CEnvelope(CEnvelope&&) = default;
    CEnvelope& operator=(const CEnvelope&) = default;
    CEnvelope& operator=(CEnvelope&&) = default;
    /// Gives the capacity of the message text back for the next texts of this thread.
    ~CEnvelope();

    /// The sender, or none.
    const std::shared_ptr<ISender>& Sender() const { return sender_; }
    /// Replaces the sender.
    void setSender(std::shared_ptr<ISender> value) { sender_ = std::move(value); }
    /// The trace route, or none until a manager or dispatcher handles the envelope.
    const std::shared_ptr<CEnvelopeTrace>& TraceRoute() const { return traceRoute_; }
    /// Replaces the trace route.
    void setTraceRoute(std::shared_ptr<CEnvelopeTrace> value) { traceRoute_ = std::move(value); }
    /// The receiver or the placeholder of its identifier, or none.
    const std::shared_ptr<IReceiver>& Receiver() const { return receiver_; }
    /// Replaces the receiver.
    void setReceiver(std::shared_ptr<IReceiver> value) { receiver_ = std::move(value); }
    /// Addresses the envelope to a placeholder that holds only `ObjID`.
    void SetReceiverByObjectID(std::u16string ObjID);
    /// The message text.
    const std::u16string& Message() const { return message_; }
    /// Replaces the message text.
    void setMessage(std::u16string value) { message_ = std::move(value); }

    /// The wire string "LS:LR:LM:" + S + R + M. Raises an error without sender or receiver.
    std::u16string toString() const;
    /// Reads a wire string, cutting pieces at the end of the text; False, and the envelope
    /// unchanged, when the header is malformed. The trace route is not touched.
    bool fromString(std::u16string_view StrEnvelope);
    /// Answers the sender through the trace route's manager, from `MsgSender` or else from
    /// this envelope's receiver identifier; raises an error without a route or its manager.
    bool Replay(std::u16string Message, std::shared_ptr<ISender> MsgSender = nullptr);

    /// The trace route, created first when the envelope has none; for those who stamp it.
    CEnvelopeTrace& stampedTraceRoute();
    /// The sender's object identifier; raises an error when the envelope has no sender.
    std::u16string senderObjectID() const;
    /// The receiver's object identifier; raises an error when the envelope has no receiver.
    std::u16string receiverObjectID() const;

private:
    friend struct ReceivedEnvelope;

    std::shared_ptr<ISender> sender_;
    std::shared_ptr<IReceiver> receiver_;
    std::u16string message_;
    // This very envelope when it was rebuilt from received bytes and is held by its receiver
    // alone, so that the message is the receiver's to take (core/received_envelope.h); a copy
    // is not.
    const CEnvelope* messageForReceiver_ = nullptr;
    std::shared_ptr<CEnvelopeTrace> traceRoute_;
};

} // namespace tarn
