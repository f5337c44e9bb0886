#pragma once

#include "tarn/nats_manager.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarn {

class NatsDurable;
class NatsLoopBridge;
class NatsMessage;
class NatsSubscription;

// What a CNatsManager keeps and does: its name and subject, the bridge to the NATS client's
// connection, the pools it joined and its durable names. The client's news reach it through
// handlers that hold the manager weakly, so none runs once the manager has gone.
class CNatsManager::Impl {
public:
    // What a send is: one of the application's, an answer to one, or an answer to an answer.
    enum class SendKind { Plain, Answer, AnswerToAnswer };

    explicit Impl(CNatsManager& owner);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void setName(const std::u16string& name);
    void setSubjectPrefix(const std::u16string& prefix);
    void connect(const NatsConnectOptions& options);
    void joinPool(const std::u16string& name);
    void leavePool(const std::u16string& name);
    bool send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress,
              SendKind kind);
    bool mayAnswerFor(const std::u16string& From, const std::u16string& To) const;
    bool flush(std::chrono::milliseconds limit);
    bool destroy(std::chrono::milliseconds drainLimit);
    uint64_t droppedForFullInbox() const;
    int64_t maxPayload() const;
    Subscription onConnectionEvent(std::function<void(NatsConnectionEvent event)> handler);
    Subscription onError(std::function<void(const std::u16string& description)> handler);

    // The durable names of the connection; raises when not connected.
    NatsDurable& durable();
    std::string subjectOf(std::u16string_view name) const;
    void requireName(std::u16string_view name) const;

private:
    // The manager's accessors read and set what this keeps.
    friend class CNatsManager;

    class AnswerRoute;

    void requireUnconnected() const;
    // Delivers the envelopes among the messages that arrived, oldest first.
    void deliverArrived();
    // False when the payload holds no envelope, or the sender no name. An answer's envelope
    // (marked by its sender) is never answered in turn.
    bool deliver(std::string_view reply, std::string_view payload, bool isAnswer);
    bool sendDurable(const std::shared_ptr<CEnvelope>& Env, std::string payload);
    void connectionChanged(NatsConnectionEvent event);
    void errorReported(const std::u16string& text);
    void confirmSubscription(const std::string& subject);
    // Raises when another manager serves `name` (a pool that is not joined, or a name outside
    // a pool), or a subscriber that does not answer as a manager holds its subject.
    void requireUnserved(const std::u16string& name, bool joiningPool);
    void answerProbe(const NatsMessage& probe);

    // The manager that keeps this: trace routes and the client's handlers name it.
    CNatsManager& owner_;
    std::shared_ptr<IDispatcher> dispatcher_;
    std::u16string name_;
    std::u16string prefix_ = u"tarn.";
    std::string prefixBytes_ = "tarn.";
    std::string ownSubject_;
    // The name last sent to and the subject of the last sender, each with its counterpart (an
    // empty name for a subject that names no manager): a stream of envelopes to or from one
    // peer checks and converts the name once.
    struct NameAndSubject {
        std::u16string name;
        std::string subject;
    };
    NameAndSubject destination_;
    NameAndSubject sender_;
    std::shared_ptr<NatsLoopBridge> bridge_;
    // The trace routes' managers of arriving envelopes that are no answer, and of answers.
    std::shared_ptr<AnswerRoute> routeOfPlain_;
    std::shared_ptr<AnswerRoute> routeOfAnswers_;
    // The pools joined; the bridge keeps the subscription under the own name.
    std::unordered_map<std::u16string, std::unique_ptr<NatsSubscription>> pools_;
    NatsConnectionState state_ = NatsConnectionState::NotConnected;
    std::u16string lastError_;
    uint64_t droppedPayloads_ = 0;
    uint64_t errorsReported_ = 0;
    // The durable names of the connection, made when the first is used; shared with a delivery
    // of theirs that runs while the manager is destroyed.
    std::shared_ptr<NatsDurable> durable_;
    std::chrono::milliseconds durableSendLimit_{5000};
    // What the notification being raised tells its subscribers; shared with their handlers,
    // which a subscriber's handler may outlive by ending the manager inside the notification.
    struct Told {
        NatsConnectionEvent event = NatsConnectionEvent::Closed;
        std::u16string error;
    };
    std::shared_ptr<Told> told_ = std::make_shared<Told>();
    ChangeNotification onConnectionEvent_;
    ChangeNotification onError_;
};

} // namespace tarn
