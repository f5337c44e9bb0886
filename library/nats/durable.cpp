#include "durable.h"

#include "tarn/event_loop.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_set>

namespace tarn {

namespace {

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
// A pull request the server refused is made again after the first wait, each wait twice the
// one before up to the last: a server that starts its JetStream or chooses a leader refuses
// every request, and is not asked in a tight loop meanwhile.
constexpr auto kFirstPullWait = std::chrono::milliseconds(50);
constexpr auto kLastPullWait = std::chrono::milliseconds(2000);
constexpr auto kServerCallLimit = std::chrono::seconds(5);
// The envelopes a sweep asks the server to remove in one round.
constexpr uint64_t kSweepRound = 256;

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

// The part of `json` from the member `key` on; empty when it has none.
std::string_view member(std::string_view json, std::string_view key) {
    const std::string quotedKey = "\"" + std::string(key) + "\"";
    const size_t at = json.find(quotedKey);
    return at == std::string_view::npos ? std::string_view() : json.substr(at + quotedKey.size());
}

// The number of the first member `key` of `json`, which the server writes as plain digits.
std::optional<uint64_t> jsonNumber(std::string_view json, std::string_view key) {
    std::string_view value = member(json, key);
    const size_t start = value.find_first_not_of(": ");
    if (start == std::string_view::npos)
        return std::nullopt;
    value.remove_prefix(start);
    return readDecimal(value.substr(0, value.find_first_not_of("0123456789")));
}

// The subject of an answer of the server after the root: "<kind>.<number>", or
// "<kind>.<pool>.<number>" for a pool's.
struct AnswerSubject {
    char kind = 0;
    uint64_t first = 0;
    std::optional<uint64_t> second;
};

std::optional<AnswerSubject> answerSubjectOf(std::string_view rest) {
    if (rest.size() < 3 || rest[1] != '.')
        return std::nullopt;
    const std::string_view numbers = rest.substr(2);
    const size_t dot = numbers.find('.');
    const auto first = readDecimal(numbers.substr(0, dot));
    if (!first)
        return std::nullopt;
    if (dot == std::string_view::npos)
        return AnswerSubject{rest[0], *first, std::nullopt};
    const auto second = readDecimal(numbers.substr(dot + 1));
    if (!second)
        return std::nullopt;
    return AnswerSubject{rest[0], *first, *second};
}

// The identifiers of the envelopes a member handled last, so many at most: one delivered
// again because the server lost its acknowledgement is known and not handled twice.
class RecentIdentifiers {
public:
    explicit RecentIdentifiers(size_t capacity) : capacity_(capacity) {}

    bool contains(std::string_view id) const { return known_.contains(id); }
    void add(std::string_view id) {
        if (capacity_ == 0 || id.empty() || contains(id))
            return;
        if (order_.size() == capacity_) {
            known_.erase(order_.front());
            order_.pop_front();
        }
        known_.insert(order_.emplace_back(id));
    }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>()(text);
        }
    };

    size_t capacity_;
    // The views look into the texts of the deque, which stay where they are while the deque
    // grows at its back and shrinks at its front.
    std::deque<std::string> order_;
    std::unordered_set<std::string_view, Hash, std::equal_to<>> known_;
};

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

// A verdict on a delivery, kept until the server has confirmed it: sent again while it does
// not, given up once the server would have delivered the envelope again anyway.
struct NatsDurable::Acknowledgement {
    std::string subject;
    std::string verdict;
    Clock::time_point givenUpAt;
};

// A server killed may have kept its consumer's floor of acknowledgements on disk but not the
// removals of the envelopes they acknowledged, which it then holds at or below the floor and
// never delivers again. After a member joins and after each reconnection it looks, and removes
// what the stream holds at or below the floor, until the floor has passed what the consumer had
// delivered at the first look: every such envelope lies below that.
struct NatsDurable::Sweep {
    bool due = false;
    bool asking = false; // a question or removals are under way
    uint64_t look = 0;   // counts the looks; answers to an older one are dropped
    Clock::time_point askedAt;
    std::optional<uint64_t> until;
    uint64_t floor = 0;
    uint64_t removals = 0; // not answered yet
};

struct NatsDurable::Pool {
    Pool(size_t poolIndex, const DurablePoolOptions& poolOptions)
        : index(poolIndex), options(poolOptions),
          handled(static_cast<size_t>(std::max(0, poolOptions.handledWindow))) {}

    const size_t index; // in pools_, and in the subjects of the server's answers for it
    std::string stream;
    std::string consumer;
    std::string deadSubject;
    const DurablePoolOptions options;
    uint64_t request = 0;   // the pull request under way
    int outstanding = 0;    // what it may still bring
    int unacknowledged = 0; // delivered here and not confirmed acknowledged yet
    Clock::time_point requestEnds;
    std::chrono::milliseconds pullWait{0}; // since the last refusal of a pull request
    uint64_t nextAcknowledgement = 1;
    uint64_t unsent = 1; // the first acknowledgement not sent yet; the later ones are not either
    std::map<uint64_t, Acknowledgement> unconfirmed;
    Clock::time_point confirmationDue; // else the unconfirmed are sent again
    RecentIdentifiers handled;
    Sweep sweep;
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
    // What was handled before is acknowledged; the server's answers are not waited for.
    sendAcknowledgements();
    answers_.reset();
    pools_.clear();
    // What waited for the server is told that it may not have been stored.
    while (!publications_.empty())
        finish(publications_.begin()->first, u"The manager was destroyed before the server "
                                             u"confirmed the storage");
}

template <class Call> void NatsDurable::callServer(const std::u16string& doing, const Call& call) {
    // A context of the connection in use, which the bridge replaces when the server ends one.
    if (jsCtx* fresh = nullptr;
        natsConnection_JetStream(&fresh, bridge_->connection(), nullptr) == NATS_OK) {
        jsCtx_Destroy(js_);
        js_ = fresh;
    }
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
    auto pool = std::make_shared<Pool>(pools_.size(), options);
    pool->stream = streamOf(subject);
    pool->consumer = pool->stream;
    pool->deadSubject = deadSubject + std::string(kStoredToken);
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
    startSweep(*pool);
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
    // Asked for when at least half the bound is free, so that a member whose acknowledgements
    // wait for their confirmations asks for many at a time rather than one after each.
    const int room = pool.options.maxUnacknowledged - pool.unacknowledged;
    if (closed_ || pool.outstanding > 0 || room <= 0 || 2 * room < pool.options.maxUnacknowledged)
        return;
    ++pool.request;
    pool.outstanding = room;
    pool.requestEnds = Clock::now() + kPullExpiry + std::chrono::seconds(1);
    const std::string request =
        "{\"batch\":" + decimalBytes(static_cast<uint64_t>(room)) +
        ",\"expires\":" + decimalBytes(static_cast<uint64_t>(nanoseconds(kPullExpiry))) + "}";
    ask(pool, "$JS.API.CONSUMER.MSG.NEXT." + pool.stream + "." + pool.consumer, 'p', pool.request,
        request);
}

void NatsDurable::ask(const Pool& pool, const std::string& subject, char kind, uint64_t number,
                      std::string_view body) {
    const std::string reply =
        root_ + kind + "." + decimalBytes(pool.index) + "." + decimalBytes(number);
    if (natsConnection_PublishRequest(bridge_->connection(), subject.c_str(), reply.c_str(),
                                      body.data(), static_cast<int>(body.size())) == NATS_OK)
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
    const auto answer = answerSubjectOf(subject.substr(root_.size()));
    if (!answer)
        return true;
    if (!answer->second) {
        if (answer->kind == 'a')
            stored(answer->first, message);
        return true;
    }
    if (answer->first >= pools_.size())
        return true;
    Pool& pool = *pools_[answer->first];
    const uint64_t number = *answer->second;
    switch (answer->kind) {
    case 'p':
        requestEnded(pool, number, message.header("Status"));
        break;
    case 'k':
        confirmed(pool, number, message.header("Status"));
        break;
    case 'c':
    case 's':
    case 'r':
        if (number == pool.sweep.look)
            swept(pool, answer->kind, message.data());
        break;
    default:
        break;
    }
    return true;
}

void NatsDurable::requestEnded(Pool& pool, uint64_t request, std::string_view status) {
    if (request != pool.request || status.empty() || status == "100")
        return; // an idle heartbeat, or the end of a request given up already
    if (status == "408" || status == "404") {
        // It expired, or found nothing: the next one goes at once.
        pool.pullWait = {};
        pool.outstanding = 0;
        pull(pool);
        return;
    }
    // Refused: the request counts as under way until the wait is over.
    pool.pullWait = std::clamp(2 * pool.pullWait, std::chrono::milliseconds(kFirstPullWait),
                               std::chrono::milliseconds(kLastPullWait));
    pool.requestEnds = Clock::now() + pool.pullWait;
    wakeAt(pool.requestEnds);
}

void NatsDurable::received(const std::shared_ptr<Pool>& pool, const NatsMessage& message,
                           int deliveries) {
    // Counted against the request under way: one that ended with envelopes still on their way
    // lets this member hold a few more than its bound for a moment.
    if (pool->outstanding > 0)
        --pool->outstanding;
    pool->pullWait = {};
    ++pool->unacknowledged;
    const std::string_view id = message.header(kMessageIdHeader);
    if (pool->handled.contains(id)) {
        // Handled here before, and delivered again because the server lost the acknowledgement.
        acknowledge(*pool, message.reply(), "+ACK");
    } else if (deliveries > pool->options.maxDeliveries) {
        // Its members died at every delivery before they could refuse it.
        moveToDeadLetters(pool, message);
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
        if (handled)
            pool->handled.add(id);
        if (!raised)
            acknowledge(*pool, message.reply(), handled ? "+ACK" : "+TERM");
        else if (deliveries >= pool->options.maxDeliveries)
            moveToDeadLetters(pool, message);
        else
            acknowledge(*pool, message.reply(), refusal(*pool));
    }
    pull(*pool);
}

std::string NatsDurable::refusal(const Pool& pool) {
    return "-NAK {\"delay\":" +
           decimalBytes(static_cast<uint64_t>(nanoseconds(pool.options.redeliveryWait))) + "}";
}

void NatsDurable::moveToDeadLetters(const std::shared_ptr<Pool>& pool, const NatsMessage& message) {
    const uint64_t number = nextPublication_++;
    Publication& publication = publications_[number];
    // The original's identifier: moved twice (a member that died in between), it is kept once.
    const std::string_view id = message.header(kMessageIdHeader);
    const std::weak_ptr<Pool> observed = pool;
    publication = {
        pool->deadSubject,
        std::string(message.data()),
        id.empty() ? idPrefix_ + decimalBytes(number) : std::string(id),
        // Its reader answers the sender, not the member that gave up on it.
        std::string(message.header(kSenderHeader)),
        Clock::now() + pool->options.redeliveryWait,
        {},
        [this, observed, ackSubject = std::string(message.reply())](const std::u16string& failure) {
            if (const auto pool = observed.lock(); pool && !closed_)
                acknowledge(*pool, ackSubject, failure.empty() ? "+ACK" : refusal(*pool));
        },
        {}};
    publish(number, publication);
    armTicks();
}

void NatsDurable::acknowledge(Pool& pool, std::string_view ackSubject, std::string verdict) {
    pool.unconfirmed.emplace(pool.nextAcknowledgement++,
                             Acknowledgement{std::string(ackSubject), std::move(verdict),
                                             Clock::now() + pool.options.redeliveryWait});
    // Sent once this turn of the loop is over, with the others of the turn.
    if (!acknowledgements_.isSet())
        acknowledgements_.setAt(Clock::now());
}

void NatsDurable::sendAcknowledgements() {
    for (const auto& pool : pools_)
        sendAcknowledgements(*pool);
}

void NatsDurable::sendAcknowledgements(Pool& pool) {
    const auto unsent = pool.unconfirmed.lower_bound(pool.unsent);
    if (unsent == pool.unconfirmed.end())
        return;
    // The server takes a consumer's acknowledgements in the order they come, so that its
    // confirmation of the last one sent confirms them all: only the last asks for it.
    const auto last = std::prev(pool.unconfirmed.end());
    for (auto it = unsent; it != last; ++it)
        natsConnection_Publish(bridge_->connection(), it->second.subject.c_str(),
                               it->second.verdict.data(),
                               static_cast<int>(it->second.verdict.size()));
    ask(pool, last->second.subject, 'k', last->first, last->second.verdict);
    pool.unsent = pool.nextAcknowledgement;
    pool.confirmationDue = Clock::now() + kRetryInterval;
}

void NatsDurable::confirmed(Pool& pool, uint64_t number, std::string_view status) {
    // With no responders, no consumer took them (being chosen in a cluster, or not yet
    // restored): they are sent again at the tick.
    if (status == "503")
        return;
    const auto end = pool.unconfirmed.upper_bound(number);
    pool.unacknowledged -= static_cast<int>(std::distance(pool.unconfirmed.begin(), end));
    pool.unconfirmed.erase(pool.unconfirmed.begin(), end);
    pull(pool);
}

void NatsDurable::sendUnconfirmedAgain(Pool& pool) {
    if (!pool.unconfirmed.empty()) {
        pool.unsent = pool.unconfirmed.begin()->first;
        sendAcknowledgements(pool);
    }
}

void NatsDurable::startSweep(Pool& pool) {
    pool.sweep = {};
    pool.sweep.due = true;
    lookAtConsumer(pool);
}

void NatsDurable::lookAtConsumer(Pool& pool) {
    ++pool.sweep.look;
    askForSweep(pool, "$JS.API.CONSUMER.INFO." + pool.stream + "." + pool.consumer, 'c', "");
}

void NatsDurable::askForSweep(Pool& pool, const std::string& subject, char kind,
                              std::string_view body) {
    pool.sweep.asking = true;
    pool.sweep.askedAt = Clock::now();
    ask(pool, subject, kind, pool.sweep.look, body);
}

void NatsDurable::swept(Pool& pool, char kind, std::string_view json) {
    Sweep& sweep = pool.sweep;
    if (kind == 'r') {
        // A removal answered, done or refused (gone already): the stream is looked at again
        // once the whole round is.
        if (sweep.removals == 0 || --sweep.removals > 0)
            return;
    } else if (kind == 'c') {
        const auto floor = jsonNumber(member(json, "ack_floor"), "stream_seq");
        const auto delivered = jsonNumber(member(json, "delivered"), "stream_seq");
        sweep.asking = false;
        if (!floor || !delivered)
            return; // refused for now: another look follows at the tick
        sweep.until = sweep.until.value_or(*delivered);
        sweep.floor = *floor;
    } else {
        const std::string_view state = member(json, "state");
        const auto held = jsonNumber(state, "messages");
        const auto first = jsonNumber(state, "first_seq");
        sweep.asking = false;
        if (!held || !first)
            return;
        if (*held == 0 || *first > sweep.floor) {
            // Nothing held at or below the floor: done once the floor has passed what the
            // first look saw delivered, else looked at again at the tick.
            sweep.due = sweep.floor < sweep.until.value_or(0);
            return;
        }
        // Acknowledged, and still held: removed, a round at a time.
        const uint64_t last = std::min(sweep.floor, *first + kSweepRound - 1);
        sweep.removals = last - *first + 1;
        for (uint64_t sequence = *first; sequence <= last; ++sequence)
            askForSweep(pool, "$JS.API.STREAM.MSG.DELETE." + pool.stream, 'r',
                        "{\"seq\":" + decimalBytes(sequence) + ",\"no_erase\":true}");
        return;
    }
    askForSweep(pool, "$JS.API.STREAM.INFO." + pool.stream, 's', "");
}

void NatsDurable::reconnected() {
    for (const auto& pool : pools_) {
        // What the old connection asked and sent may be lost with it, or with the server.
        pool->outstanding = 0;
        sendUnconfirmedAgain(*pool);
        pull(*pool);
        startSweep(*pool);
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
    for (const auto& pool : pools_)
        tend(*pool, now, connected);
    armTicks();
}

void NatsDurable::tend(Pool& pool, Clock::time_point now, bool connected) {
    // The server delivers an envelope again if it never took the verdict.
    while (!pool.unconfirmed.empty() && pool.unconfirmed.begin()->second.givenUpAt <= now) {
        pool.unconfirmed.erase(pool.unconfirmed.begin());
        --pool.unacknowledged;
    }
    if (!connected)
        return;
    const bool sentUnconfirmed =
        !pool.unconfirmed.empty() && pool.unconfirmed.begin()->first < pool.unsent;
    if (sentUnconfirmed && pool.confirmationDue <= now)
        sendUnconfirmedAgain(pool);
    if (pool.requestEnds <= now)
        pool.outstanding = 0;
    else
        wakeAt(pool.requestEnds);
    pull(pool);
    if (pool.sweep.due && (!pool.sweep.asking || pool.sweep.askedAt + kServerCallLimit <= now))
        lookAtConsumer(pool);
}

void NatsDurable::armTicks() {
    // Often while publications wait for the server, seldom while only pools may wait for the
    // server, never while there is neither.
    const auto period = !publications_.empty() ? std::chrono::milliseconds(100)
                        : !pools_.empty()      ? std::chrono::milliseconds(1000)
                                               : std::chrono::milliseconds(0);
    if (period.count() == 0)
        ticks_.cancel();
    else
        wakeAt(Clock::now() + period);
}

void NatsDurable::wakeAt(Clock::time_point when) {
    // A time sooner than the one set takes over.
    if (!ticks_.isSet() || when < nextTick_) {
        nextTick_ = when;
        ticks_.setAt(when);
    }
}

} // namespace tarn
