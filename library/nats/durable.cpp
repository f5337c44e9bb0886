#include "durable.h"

#include "tarn/event_loop.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <random>
#include <system_error>

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::u16string_view kSource = u"CNatsManager";
// The header that carries the sending manager's subject: a stored envelope's reply subject is
// the server's, so the answers to it find their way back by this one.
constexpr const char* kSenderHeader = "Tarn-Sender";
constexpr const char* kMessageIdHeader = "Nats-Msg-Id";
// The token after a durable name's subject under which its stream keeps the envelopes; no
// name has it as a part, so no manager's own subject is ever stored.
constexpr std::string_view kStoredToken = ".~stored";
// A publication the server has not confirmed is sent again, with the same identifier, after
// so long: the server stores it once.
constexpr auto kRetryInterval = std::chrono::seconds(1);
// What one sender keeps in flight at most, payloads kept for the retries; Send waits for room
// beyond it. Deep enough that the server's confirmations, not the sender, set the pace.
constexpr size_t kMaxInFlight = 4096;
// How long a pull request waits at the server for envelopes before it ends; another follows.
constexpr auto kPullExpiry = std::chrono::seconds(5);
constexpr auto kServerCallLimit = std::chrono::seconds(5);

[[noreturn]] void raise(const std::u16string& description) {
    TarnUtilities::RaiseTarnException(UnKnownTarnException, std::u16string(kSource), description);
}

std::u16string quoted(const std::string& text) {
    return u"\"" + fromUtf8(text) + u"\"";
}

int64_t nanoseconds(std::chrono::milliseconds duration) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

std::string decimalBytes(uint64_t value) {
    char digits[24];
    return {digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr};
}

std::optional<uint64_t> readDecimal(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The text of the string member `key` of a JSON object, its escapes undone as far as the
// server writes them; nothing when it has none.
std::optional<std::string> jsonString(std::string_view json, std::string_view key) {
    const std::string quotedKey = "\"" + std::string(key) + "\"";
    size_t at = json.find(quotedKey);
    if (at == std::string_view::npos)
        return std::nullopt;
    at = json.find('"', json.find(':', at + quotedKey.size()));
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string text;
    for (size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\' && i + 1 < json.size())
            ++i;
        text += json[i];
    }
    return text;
}

// What the acknowledgement subject of a pulled envelope tells:
// "$JS.ACK.<stream>.<consumer>.<deliveries>.<...>", with a domain and an account before the
// stream in the longer form.
struct Delivery {
    std::string_view stream;
    int deliveries = 1;
};

std::optional<Delivery> deliveryOf(std::string_view ackSubject) {
    if (!ackSubject.starts_with("$JS.ACK."))
        return std::nullopt;
    std::vector<std::string_view> tokens;
    for (size_t start = 0; start <= ackSubject.size();) {
        const size_t dot = std::min(ackSubject.find('.', start), ackSubject.size());
        tokens.push_back(ackSubject.substr(start, dot - start));
        start = dot + 1;
    }
    if (tokens.size() < 9)
        return std::nullopt;
    const size_t stream = tokens.size() >= 11 ? 4 : 2;
    const auto count = readDecimal(tokens[stream + 2]);
    return Delivery{tokens[stream],
                    count ? static_cast<int>(std::min<uint64_t>(*count, INT32_MAX)) : 1};
}

std::u16string clientErrorHere(natsStatus status) {
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    return fromUtf8(text != nullptr && *text != '\0' ? text : natsStatus_GetText(status));
}

} // namespace

struct NatsDurable::Publication {
    std::string subject;
    std::string payload;
    std::string id;
    std::string sender; // the manager that sent it first
    Clock::time_point deadline;
    Clock::time_point retryAt;
    std::function<void(const std::u16string& failure)> done;
    std::u16string refusal; // why the server did not take it the last time, if it said
};

struct NatsDurable::Pool {
    std::string stream;
    std::string consumer;
    std::string deadSubject;
    std::string pullSubject; // with the number of each request after it
    DurablePoolOptions options;
    uint64_t request = 0;   // the request under way
    int outstanding = 0;    // what it may still bring
    int unacknowledged = 0; // delivered here and not acknowledged yet
    Clock::time_point requestEnds;
};

std::string NatsDurable::streamOf(const std::string& subject) {
    // Subjects of names hold no '~', and stream names no '.': the mapping is one to one.
    std::string stream = subject;
    std::replace(stream.begin(), stream.end(), '.', '~');
    return stream;
}

NatsDurable::NatsDurable(std::shared_ptr<NatsLoopBridge> bridge, std::string ownSubject,
                         Deliver deliver)
    : bridge_(std::move(bridge)), ownSubject_(std::move(ownSubject)), root_(ownSubject_ + ".~."),
      deliver_(std::move(deliver)) {
    std::random_device entropy;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i)
        for (uint32_t bits = entropy(), n = 0; n < 8; ++n, bits >>= 4)
            idPrefix_ += kHex[bits & 0xF];
    idPrefix_ += '-';
    if (natsConnection_JetStream(&js_, bridge_->connection(), nullptr) != NATS_OK)
        raise(u"JetStream: " + clientErrorHere(NATS_ERR));
    const natsStatus status = bridge_->subscribe(root_ + ">", "", answers_);
    if (status != NATS_OK) {
        jsCtx_Destroy(js_);
        raise(u"Subscribing to " + quoted(root_ + ">") + u": " + clientErrorHere(status));
    }
}

NatsDurable::~NatsDurable() {
    close();
    ticks_.cancel();
    jsCtx_Destroy(js_);
}

void NatsDurable::close() {
    if (std::exchange(closed_, true))
        return;
    answers_.reset();
    pools_.clear();
    // What waited for the server is told that it may not have been stored.
    while (!publications_.empty())
        finish(publications_.begin()->first, u"The manager was destroyed before the server "
                                             u"confirmed the storage");
}

template <class Call> void NatsDurable::callServer(const std::u16string& doing, const Call& call) {
    std::u16string error;
    const natsStatus status = bridge_->awaitServer(
        [&](int milliseconds) {
            jsOptions options;
            jsOptions_Init(&options);
            options.Wait = milliseconds;
            jsErrCode code{};
            const natsStatus outcome = call(&options, &code);
            if (outcome != NATS_OK)
                error = clientErrorHere(outcome); // the client keeps it for this thread
            return outcome;
        },
        Clock::now() + kServerCallLimit, false);
    if (status != NATS_OK)
        raise(doing + u": " + (error.empty() ? fromUtf8(natsStatus_GetText(status)) : error));
}

void NatsDurable::declare(const std::string& subject, const std::string& deadSubject,
                          const DurableLimits& limits) {
    for (const std::string* name : {&subject, &deadSubject}) {
        const std::string stream = streamOf(*name);
        const std::string stored = *name + std::string(kStoredToken);
        const char* subjects[] = {stored.c_str()};
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = stream.c_str();
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        // Kept until a member has taken them; a full stream refuses, rather than forgets.
        config.Retention = js_WorkQueuePolicy;
        config.Discard = js_DiscardNew;
        config.Storage = js_FileStorage;
        config.MaxAge = nanoseconds(limits.maxAge);
        config.MaxBytes = limits.maxBytes;
        config.MaxMsgs = limits.maxEnvelopes;
        config.Replicas = limits.replicas;
        callServer(u"Declaring " + quoted(*name) + u" durable",
                   [&](jsOptions* options, jsErrCode* code) {
                       jsStreamInfo* info = nullptr;
                       const natsStatus status = js_AddStream(&info, js_, &config, options, code);
                       jsStreamInfo_Destroy(info);
                       return status;
                   });
    }
    declared_[subject] = limits;
}

bool NatsDurable::send(const std::string& subject, std::string payload,
                       const std::shared_ptr<CEnvelope>& envelope, std::chrono::milliseconds limit,
                       Report report, std::u16string& failure) {
    const auto deadline = Clock::now() + limit;
    while (!closed_ && publications_.size() >= kMaxInFlight && Clock::now() < deadline)
        loop::yield(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (closed_ || publications_.size() >= kMaxInFlight) {
        failure = closed_ ? u"The manager was destroyed"
                          : u"Too many envelopes wait for the server to store them";
        return false;
    }
    auto outcome = std::make_shared<std::optional<std::u16string>>();
    const uint64_t number = nextPublication_++;
    Publication& publication = publications_[number];
    publication = {subject + std::string(kStoredToken),
                   std::move(payload),
                   idPrefix_ + decimalBytes(number),
                   ownSubject_,
                   deadline,
                   {},
                   nullptr,
                   {}};
    if (report)
        publication.done = [report, envelope](const std::u16string& why) { report(envelope, why); };
    else
        publication.done = [outcome](const std::u16string& why) { *outcome = why; };
    publish(number, publication);
    armTicks();
    if (report)
        return true;
    // The loop runs meanwhile: what it delivers may destroy the manager, which closes this.
    while (!outcome->has_value() && !closed_ && Clock::now() < deadline)
        loop::yield(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) +
                    std::chrono::milliseconds(1));
    if (!outcome->has_value())
        expire(number, u"The server did not confirm the storage within " +
                           decimal(static_cast<long long>(limit.count())) + u" ms");
    failure = outcome->value_or(u"");
    return failure.empty();
}

void NatsDurable::publish(uint64_t number, Publication& publication) {
    publication.retryAt = Clock::now() + kRetryInterval;
    const std::string reply = root_ + "a." + decimalBytes(number);
    natsMsg* raw = nullptr;
    natsStatus status =
        natsMsg_Create(&raw, publication.subject.c_str(), reply.c_str(), publication.payload.data(),
                       static_cast<int>(publication.payload.size()));
    if (status != NATS_OK)
        return; // sent again at the next retry
    const NatsMessage message(raw);
    status = natsMsgHeader_Set(raw, kMessageIdHeader, publication.id.c_str());
    if (status == NATS_OK)
        status = natsMsgHeader_Set(raw, kSenderHeader, publication.sender.c_str());
    if (status == NATS_OK && natsConnection_PublishMsg(bridge_->connection(), raw) == NATS_OK)
        bridge_->flushSoon();
}

void NatsDurable::stored(uint64_t number, const NatsMessage& answer) {
    if (!publications_.contains(number))
        return; // the answer to a retry, or to one given up
    if (answer.header("Status") == "503") {
        // Also while the servers of a cluster choose the stream's new leader: sent again until
        // the time is up.
        Publication& publication = publications_.at(number);
        publication.refusal = u"No server stores " + quoted(publication.subject) +
                              u": JetStream is not enabled, the name was not declared durable, " +
                              u"or its servers are choosing a leader";
        return;
    }
    const std::string_view json = answer.data();
    if (json.find("\"error\"") != std::string_view::npos) {
        finish(number, u"The server refused to store the envelope: " +
                           fromUtf8(jsonString(json, "description").value_or(std::string(json))));
        return;
    }
    finish(number, u"");
}

void NatsDurable::finish(uint64_t number, const std::u16string& failure) {
    const auto found = publications_.find(number);
    if (found == publications_.end())
        return;
    const auto done = std::move(found->second.done);
    publications_.erase(found);
    armTicks();
    if (done)
        done(failure);
}

void NatsDurable::expire(uint64_t number, const std::u16string& failure) {
    const auto found = publications_.find(number);
    if (found == publications_.end())
        return;
    // A copy: finishing destroys the publication before it reports.
    const std::u16string reason = found->second.refusal.empty() ? failure : found->second.refusal;
    finish(number, reason);
}

void NatsDurable::join(const std::string& subject, const std::string& deadSubject,
                       const DurablePoolOptions& options) {
    auto pool = std::make_shared<Pool>();
    pool->stream = streamOf(subject);
    pool->consumer = pool->stream;
    pool->deadSubject = deadSubject + std::string(kStoredToken);
    pool->pullSubject = root_ + "p." + decimalBytes(pools_.size()) + ".";
    pool->options = options;
    const std::string filter = subject + std::string(kStoredToken);
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = pool->consumer.c_str();
    config.AckPolicy = js_AckExplicit;
    config.AckWait = nanoseconds(options.redeliveryWait);
    // Dead letters are moved by the members, which also catches envelopes whose member died
    // at each delivery: the server itself never stops delivering.
    config.MaxDeliver = -1;
    config.FilterSubject = filter.c_str();
    callServer(u"Joining the durable pool " + quoted(subject),
               [&](jsOptions* jsOpts, jsErrCode* code) {
                   jsConsumerInfo* info = nullptr;
                   const natsStatus status =
                       js_AddConsumer(&info, js_, pool->stream.c_str(), &config, jsOpts, code);
                   jsConsumerInfo_Destroy(info);
                   return status;
               });
    pools_.push_back(pool);
    pull(*pool);
    armTicks();
}

DurableState NatsDurable::state(const std::string& subject, const std::string& deadSubject) {
    DurableState state;
    const std::string stream = streamOf(subject);
    const std::string deadStream = streamOf(deadSubject);
    callServer(u"Reading the durable name " + quoted(subject),
               [&](jsOptions* options, jsErrCode* code) {
                   jsStreamInfo* info = nullptr;
                   natsStatus status = js_GetStreamInfo(&info, js_, stream.c_str(), options, code);
                   if (status != NATS_OK)
                       return status;
                   state.stored = info->State.Msgs;
                   state.pending = info->State.Msgs;
                   jsStreamInfo_Destroy(info);
                   jsConsumerInfo* consumer = nullptr;
                   // A name that no member has joined yet has no consumer.
                   if (js_GetConsumerInfo(&consumer, js_, stream.c_str(), stream.c_str(), options,
                                          code) == NATS_OK) {
                       state.pending = consumer->NumPending;
                       state.unacknowledged = static_cast<uint64_t>(consumer->NumAckPending);
                       state.redelivered = static_cast<uint64_t>(consumer->NumRedelivered);
                       jsConsumerInfo_Destroy(consumer);
                   }
                   info = nullptr;
                   status = js_GetStreamInfo(&info, js_, deadStream.c_str(), options, code);
                   if (status == NATS_OK)
                       state.dead = info->State.Msgs;
                   jsStreamInfo_Destroy(info);
                   return status;
               });
    return state;
}

void NatsDurable::pull(Pool& pool) {
    const int room = pool.options.maxUnacknowledged - pool.unacknowledged;
    if (closed_ || pool.outstanding > 0 || room <= 0)
        return;
    ++pool.request;
    pool.outstanding = room;
    pool.requestEnds = Clock::now() + kPullExpiry + std::chrono::seconds(1);
    const std::string subject = "$JS.API.CONSUMER.MSG.NEXT." + pool.stream + "." + pool.consumer;
    const std::string reply = pool.pullSubject + decimalBytes(pool.request);
    const std::string request =
        "{\"batch\":" + decimalBytes(static_cast<uint64_t>(room)) +
        ",\"expires\":" + decimalBytes(static_cast<uint64_t>(nanoseconds(kPullExpiry))) + "}";
    if (natsConnection_PublishRequest(bridge_->connection(), subject.c_str(), reply.c_str(),
                                      request.data(), static_cast<int>(request.size())) == NATS_OK)
        bridge_->flushSoon();
}

bool NatsDurable::take(const NatsMessage& message) {
    // Pulled envelopes keep the subject they were stored under; the server's other answers
    // come on subjects of this object's own.
    const std::string_view subject = message.subject();
    const auto delivery = deliveryOf(message.reply());
    if (!subject.starts_with(root_) && !(delivery && subject.ends_with(kStoredToken)))
        return false;
    if (closed_)
        return true;
    if (delivery) {
        for (const auto& pool : pools_) {
            if (pool->stream == delivery->stream) {
                received(pool, message, delivery->deliveries);
                break;
            }
        }
        return true;
    }
    std::string_view rest = subject.substr(root_.size());
    if (rest.starts_with("a.")) {
        if (const auto number = readDecimal(rest.substr(2)))
            stored(*number, message);
    } else if (rest.starts_with("p.")) {
        rest.remove_prefix(2);
        const size_t dot = rest.find('.');
        const auto index = readDecimal(rest.substr(0, dot));
        const auto request =
            dot == std::string_view::npos ? std::nullopt : readDecimal(rest.substr(dot + 1));
        if (index && request && *index < pools_.size())
            requestEnded(*pools_[*index], *request, message.header("Status"));
    }
    return true;
}

void NatsDurable::requestEnded(Pool& pool, uint64_t request, std::string_view status) {
    // The request has ended (expired, or refused for now); after a refusal the next one waits
    // for the tick, so that a refusing server is not asked in a tight loop.
    if (request == pool.request && !status.empty() && status != "100") {
        if (status == "409")
            pool.requestEnds = Clock::now() + std::chrono::milliseconds(500);
        else
            pool.outstanding = 0;
    }
    pull(pool);
}

void NatsDurable::received(const std::shared_ptr<Pool>& pool, const NatsMessage& message,
                           int deliveries) {
    // Counted against the request under way: one that ended with envelopes still on their way
    // lets this member hold a few more than its bound for a moment.
    if (pool->outstanding > 0)
        --pool->outstanding;
    ++pool->unacknowledged;
    if (deliveries > pool->options.maxDeliveries) {
        // Its members died at every delivery before they could refuse it.
        moveToDeadLetters(*pool, message);
    } else {
        bool handled = false;
        bool raised = false;
        try {
            handled = deliver_(message.header(kSenderHeader), message.data());
        } catch (...) {
            raised = true;
        }
        if (closed_)
            return; // the member is gone: it acknowledges nothing
        if (!raised)
            acknowledge(message.reply(), handled ? "+ACK" : "+TERM");
        else if (deliveries >= pool->options.maxDeliveries)
            moveToDeadLetters(*pool, message);
        else
            acknowledge(message.reply(), "-NAK {\"delay\":" +
                                             decimalBytes(static_cast<uint64_t>(
                                                 nanoseconds(pool->options.redeliveryWait))) +
                                             "}");
    }
    --pool->unacknowledged;
    pull(*pool);
}

void NatsDurable::moveToDeadLetters(Pool& pool, const NatsMessage& message) {
    const uint64_t number = nextPublication_++;
    Publication& publication = publications_[number];
    // The original's identifier: moved twice (a member that died in between), it is kept once.
    const std::string_view id = message.header(kMessageIdHeader);
    const std::string ackSubject(message.reply());
    const auto wait = pool.options.redeliveryWait;
    publication = {pool.deadSubject,
                   std::string(message.data()),
                   id.empty() ? idPrefix_ + decimalBytes(number) : std::string(id),
                   // Its reader answers the sender, not the member that gave up on it.
                   std::string(message.header(kSenderHeader)),
                   Clock::now() + wait,
                   {},
                   [this, ackSubject, wait](const std::u16string& failure) {
                       if (closed_)
                           return;
                       acknowledge(
                           ackSubject,
                           failure.empty()
                               ? std::string("+ACK")
                               : "-NAK {\"delay\":" +
                                     decimalBytes(static_cast<uint64_t>(nanoseconds(wait))) + "}");
                   },
                   {}};
    publish(number, publication);
    armTicks();
}

void NatsDurable::acknowledge(std::string_view ackSubject, std::string_view verdict) {
    if (ackSubject.empty())
        return;
    if (natsConnection_Publish(bridge_->connection(), std::string(ackSubject).c_str(),
                               verdict.data(), static_cast<int>(verdict.size())) == NATS_OK)
        bridge_->flushSoon();
}

void NatsDurable::reconnected() {
    for (const auto& pool : pools_) {
        pool->outstanding = 0;
        pull(*pool);
    }
}

void NatsDurable::tick() {
    const auto now = Clock::now();
    const bool connected =
        natsConnection_Status(bridge_->connection()) == NATS_CONN_STATUS_CONNECTED;
    std::vector<uint64_t> expired;
    for (auto& [number, publication] : publications_) {
        if (publication.deadline <= now)
            expired.push_back(number);
        else if (connected && publication.retryAt <= now)
            publish(number, publication);
    }
    for (const uint64_t number : expired)
        expire(number, u"The server did not confirm the storage in time");
    if (connected) {
        for (const auto& pool : pools_) {
            if (pool->requestEnds <= now) {
                pool->outstanding = 0;
                pull(*pool);
            }
        }
    }
    armTicks();
}

void NatsDurable::armTicks() {
    // Often while publications wait for the server, seldom while only pull requests may end
    // unheard, never while there is neither. A shorter period than the one set takes over.
    const auto period = !publications_.empty() ? std::chrono::milliseconds(100)
                        : !pools_.empty()      ? std::chrono::milliseconds(1000)
                                               : std::chrono::milliseconds(0);
    if (period.count() == 0) {
        ticks_.cancel();
        return;
    }
    const auto next = Clock::now() + period;
    if (!ticks_.isSet() || next < nextTick_) {
        nextTick_ = next;
        ticks_.setAt(next);
    }
}

} // namespace tarn
