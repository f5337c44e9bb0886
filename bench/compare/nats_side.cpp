#include "nats_side.h"

#include "other_side.h"
#include "tarn_parts.h"

#include <tarn/dispatcher.h>
#include <tarn/dynamic_skeleton.h>
#include <tarn/dynamic_stub.h>
#include <tarn/envelope.h>
#include <tarn/event_loop.h>
#include <tarn/local_manager.h>
#include <tarn/nats_manager.h>
#include <tarn/servant.h>
#include <tarn/text.h>
#include <tarn/utilities.h>

#include <nats/nats.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace compare::nats_side {

namespace {

using namespace std::chrono_literals;

constexpr char kClientSubject[] = "bench.client";
constexpr char16_t kSinkName[] = u"bench.sink";
constexpr char16_t kSkeletonName[] = u"bench.skeleton";
constexpr char kClientStream[] = "BENCH";
constexpr char kClientStoredSubject[] = "bench.stored";
constexpr char kClientConsumer[] = "bench";
constexpr char16_t kDurableName[] = u"bench.durable";
// What the client's publisher keeps in flight, and either consumer takes at a time: as many as a
// Tarn sender keeps waiting for their storage, and a member holds unacknowledged, by default.
constexpr int kInFlight = 4096;
constexpr int kBatch = 256;

// An unset variable gives an empty string, since std::string must not be built from a null
// pointer.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void check(natsStatus status, const char* what) {
    if (status != NATS_OK)
        throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

std::string contents(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The manager and the dispatcher are given to each other before Connect, so both directions are
// wired by the time a message can arrive.
std::shared_ptr<tarn::CNatsManager> connect(const std::u16string& name, const std::string& url) {
    auto dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    auto manager = std::make_shared<tarn::CNatsManager>();
    manager->setName(name);
    manager->setDispatcher(dispatcher);
    dispatcher->setMsgManager(manager);
    tarn::NatsConnectOptions options;
    options.servers = {url};
    manager->Connect(options);
    return manager;
}

// The loop has no exit, so this ends only by a signal or an exception. With `extraNames` 2 the
// manager also joins `name`.other.0 and `name`.other.1, beside the name it connected with.
int serveTarn(const std::u16string& name, const std::shared_ptr<tarn::IReceiver>& receiver,
              size_t extraNames) {
    auto manager = connect(name, environment("TARN_COMPARE_NATS"));
    manager->Dispatcher()->Register(receiver);
    for (size_t i = 0; i < extraNames; ++i)
        manager->JoinPool(name + u".other." + tarn::decimal(static_cast<long long>(i)));
    // OtherSide::awaitReady parses a number after "ready ". The two ends meet at the server, so
    // there is no port to report and 0 fills the place.
    announce("ready 0");
    for (;;)
        tarn::loop::runOnce(1s);
}

// A client connection; `sendAsap` writes each message at once instead of letting the client's
// flusher gather them, which is what a request/reply wants.
natsConnection* connectClient(const std::string& url, bool sendAsap = false) {
    natsOptions* options = nullptr;
    check(natsOptions_Create(&options), "options");
    natsOptions_SetURL(options, url.c_str());
    natsOptions_SetSendAsap(options, sendAsap);
    natsConnection* connection = nullptr;
    // The status is checked only after the options are destroyed, so they are released on failure
    // too. The connection keeps its own copy of them.
    const natsStatus status = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    check(status, "connecting");
    return connection;
}

} // namespace

Server::Server(const std::string& cluster, const std::vector<std::string>& routes) {
    start({}, cluster, routes);
}

Server::Server(JetStream) {
    char pattern[] = "/tmp/tarn-compare-store-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp");
    store_ = pattern;
    start({"-js", "-sd", store_}, {}, {});
}

void Server::start(std::vector<std::string> options, const std::string& cluster,
                   const std::vector<std::string>& routes) {
    char pattern[] = "/tmp/tarn-compare-nats-XXXXXX";
    const int descriptor = mkstemp(pattern);
    if (descriptor < 0)
        throw std::runtime_error("mkstemp");
    close(descriptor);
    log_ = pattern;
    std::vector<std::string> argv = {"nats-server", "-a", "127.0.0.1", "-p", "-1", "-l", log_};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!cluster.empty()) {
        argv.insert(argv.end(), {"--cluster", "nats://127.0.0.1:-1", "--cluster_name", cluster});
        std::string list;
        for (const auto& route : routes)
            list += (list.empty() ? "" : ",") + route;
        if (!list.empty())
            argv.insert(argv.end(), {"--routes", list});
    }
    pid_ = fork();
    if (pid_ == 0) {
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The first group of `pattern` in the server's log, once it is there.
    const auto logged = [this](const std::string& pattern) {
        const std::regex expression(pattern);
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
            std::smatch found;
            const std::string text = contents(log_);
            if (std::regex_search(text, found, expression))
                return found[1].str();
        }
        throw std::runtime_error("nats-server did not log " + pattern);
    };
    url_ = "nats://127.0.0.1:" + logged("Listening for client connections on 127.0.0.1:([0-9]+)");
    if (!cluster.empty())
        routeUrl_ =
            "nats://127.0.0.1:" + logged("Listening for route connections on 127.0.0.1:([0-9]+)");
    // The node is part of the cluster once it has a route to each node it was given; a call
    // measured before that finds no responder.
    for (const auto& route : routes)
        logged(":" + route.substr(route.rfind(':') + 1) +
               " - rid:([0-9]+) - Route connection created");
}

Server::~Server() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    unlink(log_.c_str());
    if (!store_.empty())
        std::filesystem::remove_all(store_);
}

bool serverAvailable() {
    return std::system("nats-server --version >/dev/null 2>&1") == 0;
}

void useServer(const std::string& url, size_t names) {
    // The final 1 overwrites an earlier value, so each measurement can name a new server. Serving
    // sides already running keep what they inherited.
    setenv("TARN_COMPARE_NATS", url.c_str(), 1);
    setenv("TARN_COMPARE_NATS_NAMES", std::to_string(names).c_str(), 1);
}

int serveClientSink(size_t messagesPerRound) {
    natsConnection* connection = connectClient(environment("TARN_COMPARE_NATS"));
    natsSubscription* subscription = nullptr;
    check(natsConnection_SubscribeSync(&subscription, connection, kClientSubject), "subscribing");
    // -1 lifts the limits on both pending messages and bytes. With limits, a publisher faster than
    // this loop would cause drops, and the round's count would not be reached.
    natsSubscription_SetPendingLimits(subscription, -1, -1);
    // The flush waits for the server's answer, so the subscription is in place before readiness is
    // announced.
    check(natsConnection_Flush(connection), "flushing");
    announce("ready 0");
    for (size_t received = 0;;) {
        natsMsg* message = nullptr;
        if (natsSubscription_NextMsg(&message, subscription, 1000) != NATS_OK)
            continue;
        natsMsg_Destroy(message);
        // With 1000 messages per round, the 1000th prints "done" and the next one counts as 1
        // again, so a sender must send exactly that many per round.
        if (++received == messagesPerRound) {
            announce("done");
            received = 0;
        }
    }
}

int serveClientEcho() {
    // The client's own asynchronous responder: its delivery thread answers each request as it
    // comes, the quickest answer the client itself gives.
    natsConnection* connection = connectClient(environment("TARN_COMPARE_NATS"), true);
    natsSubscription* subscription = nullptr;
    const auto answer = [](natsConnection* from, natsSubscription*, natsMsg* message, void*) {
        natsConnection_Publish(from, natsMsg_GetReply(message), natsMsg_GetData(message),
                               natsMsg_GetDataLength(message));
        natsMsg_Destroy(message);
    };
    check(natsConnection_Subscribe(&subscription, connection, kClientSubject, answer, nullptr),
          "subscribing");
    check(natsConnection_Flush(connection), "flushing");
    announce("ready 0");
    for (;;)
        pause();
}

int serveTarnSink(size_t messagesPerRound) {
    // The count includes kSinkName itself: 1 means no extra names, 100 means 99. It must be at
    // least 1, since the subtraction is unsigned, and std::stoul throws if the variable is unset.
    const size_t names = std::stoul(environment("TARN_COMPARE_NATS_NAMES"));
    return serveTarn(kSinkName, std::make_shared<Counter>(messagesPerRound), names - 1);
}

int serveTarnSkeleton() {
    auto skeleton = std::make_shared<tarn::CDynamicSkeleton>();
    skeleton->setSkeletonID(skeletonID);
    skeleton->setServant(std::make_shared<Adder>());
    return serveTarn(kSkeletonName, skeleton, 0);
}

int serveClientDurableSink(size_t messagesPerRound) {
    natsConnection* connection = connectClient(environment("TARN_COMPARE_NATS"));
    jsCtx* js = nullptr;
    check(natsConnection_JetStream(&js, connection, nullptr), "JetStream");
    // As a Tarn durable name's: a work queue on file, and a durable pull consumer with explicit
    // acknowledgements.
    const char* subjects[] = {kClientStoredSubject};
    jsStreamConfig stream;
    jsStreamConfig_Init(&stream);
    stream.Name = kClientStream;
    stream.Subjects = subjects;
    stream.SubjectsLen = 1;
    stream.Retention = js_WorkQueuePolicy;
    stream.Storage = js_FileStorage;
    jsErrCode code{};
    check(js_AddStream(nullptr, js, &stream, nullptr, &code), "adding the stream");
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Config.AckPolicy = js_AckExplicit;
    natsSubscription* subscription = nullptr;
    check(js_PullSubscribe(&subscription, js, kClientStoredSubject, kClientConsumer, nullptr,
                           &options, &code),
          "pull subscribing");
    announce("ready 0");
    for (size_t received = 0;;) {
        natsMsgList batch;
        if (natsSubscription_Fetch(&batch, subscription, kBatch, 1000, &code) != NATS_OK)
            continue;
        for (int i = 0; i < batch.Count; ++i) {
            natsMsg_Ack(batch.Msgs[i], nullptr);
            if (++received == messagesPerRound) {
                announce("done");
                received = 0;
            }
        }
        natsMsgList_Destroy(&batch);
    }
}

int serveTarnDurableSink(size_t messagesPerRound) {
    auto manager =
        connect(tarn::CNatsManager::UniqueName(kDurableName), environment("TARN_COMPARE_NATS"));
    manager->Dispatcher()->Register(std::make_shared<Counter>(messagesPerRound));
    manager->DeclareDurable(kDurableName);
    tarn::DurablePoolOptions options;
    options.maxUnacknowledged = kBatch;
    manager->JoinDurablePool(kDurableName, options);
    announce("ready 0");
    for (;;)
        tarn::loop::runOnce(1s);
}

struct ClientDurablePublisher::Parts {
    natsConnection* connection;
    bool identified;
    jsCtx* js = nullptr;
    uint64_t published = 0;
};

ClientDurablePublisher::ClientDurablePublisher(const std::string& url, bool identified)
    : parts_(new Parts{connectClient(url), identified}) {
    jsOptions options;
    jsOptions_Init(&options);
    options.PublishAsync.MaxPending = kInFlight;
    options.PublishAsync.StallWait = 10000;
    check(natsConnection_JetStream(&parts_->js, parts_->connection, &options), "JetStream");
}

ClientDurablePublisher::~ClientDurablePublisher() {
    jsCtx_Destroy(parts_->js);
    natsConnection_Destroy(parts_->connection);
}

void ClientDurablePublisher::send(size_t count, size_t size) {
    const std::string message(size, 'x');
    // As long as a Tarn manager's: 32 random hexadecimal digits for the connection, and a count.
    const std::string prefix = "5f0e7c2a9b4d4e1f8a3c6b0d2e9f7a1c-";
    for (size_t i = 0; i < count; ++i) {
        jsPubOptions options;
        jsPubOptions_Init(&options);
        const std::string id = prefix + std::to_string(++parts_->published);
        if (parts_->identified)
            options.MsgId = id.c_str();
        check(js_PublishAsync(parts_->js, kClientStoredSubject, message.data(),
                              static_cast<int>(size), &options),
              "publishing");
    }
    jsPubOptions complete;
    jsPubOptions_Init(&complete);
    complete.MaxWait = 60000;
    check(js_PublishAsyncComplete(parts_->js, &complete), "waiting for the storage");
}

struct TarnDurableSender::Parts {
    std::shared_ptr<tarn::CNatsManager> manager;
    std::u16string failure; // the first the manager reported
};

TarnDurableSender::TarnDurableSender(const std::string& url)
    : parts_(new Parts{connect(tarn::CNatsManager::UniqueName(u"bench.sender"), url), {}}) {
    parts_->manager->DeclareDurable(kDurableName);
    parts_->manager->OnDurableSent = [parts = parts_.get()](const std::shared_ptr<tarn::CEnvelope>&,
                                                            const std::u16string& failure) {
        if (parts->failure.empty())
            parts->failure = failure;
    };
}

TarnDurableSender::~TarnDurableSender() {
    parts_->manager->Destroy();
}

void TarnDurableSender::send(size_t count, size_t size) {
    if (!parts_->failure.empty())
        throw std::runtime_error("the server did not store an envelope: " +
                                 tarn::toUtf8(parts_->failure));
    sendToSink(count, size, [this](size_t, const std::shared_ptr<tarn::CEnvelope>& envelope) {
        return parts_->manager->Send(envelope, kDurableName);
    });
}

struct ClientPublisher::Parts {
    natsConnection* connection;
};

ClientPublisher::ClientPublisher(const std::string& url) : parts_(new Parts{connectClient(url)}) {}

// Defined here, where Parts is complete, because the unique_ptr cannot delete an incomplete type.
ClientPublisher::~ClientPublisher() {
    natsConnection_Destroy(parts_->connection);
}

void ClientPublisher::send(size_t count, size_t size) {
    const std::string message(size, 'x');
    for (size_t i = 0; i < count; ++i)
        check(natsConnection_Publish(parts_->connection, kClientSubject, message.data(),
                                     static_cast<int>(size)),
              "publishing");
    // Publishing may only fill the client's buffer. The flush returns once the server has taken
    // everything, which does not mean the sink has; its "done" line tells that.
    check(natsConnection_Flush(parts_->connection), "flushing");
}

struct ClientRequester::Parts {
    natsConnection* connection;
    // Built once, so that a round trip does not include filling the payload.
    std::string request;
};

ClientRequester::ClientRequester(const std::string& url, size_t size)
    : parts_(new Parts{connectClient(url, true), std::string(size, 'x')}) {}

ClientRequester::~ClientRequester() {
    natsConnection_Destroy(parts_->connection);
}

void ClientRequester::roundTrip() {
    natsMsg* reply = nullptr;
    // Waits at most 10000 ms for the echo. The reply belongs to the caller, hence the destroy.
    check(natsConnection_Request(&reply, parts_->connection, kClientSubject, parts_->request.data(),
                                 static_cast<int>(parts_->request.size()), 10000),
          "request");
    natsMsg_Destroy(reply);
}

struct TarnSender::Parts {
    std::shared_ptr<tarn::CNatsManager> manager;
};

TarnSender::TarnSender(const std::string& url)
    : parts_(new Parts{connect(tarn::CNatsManager::UniqueName(u"bench.sender"), url)}) {}

TarnSender::~TarnSender() {
    parts_->manager->Destroy();
}

void TarnSender::send(size_t count, size_t size) {
    // Every envelope goes to kSinkName, so the extra names joined by serveTarnSink get nothing
    // from here.
    sendToSink(count, size, [this](size_t, const std::shared_ptr<tarn::CEnvelope>& envelope) {
        return parts_->manager->Send(envelope, kSinkName);
    });
}

// Has the shape of the `wait` argument of OtherSide::nextLine, so the loop can run while a line is
// awaited.
void TarnSender::wait(int descriptor) {
    serveUntilReadable(descriptor);
}

struct TarnCaller::Parts {
    std::shared_ptr<tarn::CNatsManager> manager;
    std::shared_ptr<tarn::CDynamicStub> stub;
};

TarnCaller::TarnCaller(const std::string& url)
    : parts_(new Parts{connect(tarn::CNatsManager::UniqueName(u"bench.caller"), url),
                       std::make_shared<tarn::CDynamicStub>()}) {
    // The address and the skeleton identifier must match those in serveTarnSkeleton. The stub
    // sends through the dispatcher and is also registered with it to receive the answer.
    parts_->stub->setStubID(u"bench");
    parts_->stub->setRemoteSkeletonID(skeletonID);
    parts_->stub->setRemoteMsgManagerAddress(kSkeletonName);
    parts_->stub->setDispatcher(parts_->manager->Dispatcher());
    parts_->manager->Dispatcher()->Register(parts_->stub);
}

TarnCaller::~TarnCaller() {
    parts_->manager->Destroy();
}

void TarnCaller::roundTrip() {
    // Checking the sum keeps a failed call from being timed as a round trip.
    if (parts_->stub->CallRemoteFunction(u"GetSum", true, {1, 2}) != tarn::Variant(3))
        throw std::runtime_error("GetSum(1, 2) did not return 3");
}

size_t callEnvelopeSize() {
    // The stub's envelope for GetSum(1, 2), caught in-process by a receiver of the skeleton's
    // identifier.
    class Catcher : public tarn::IReceiver {
    public:
        std::u16string getObjectID() const override { return skeletonID; }
        void msgArrived(const std::shared_ptr<tarn::CEnvelope>& Env) override {
            // Measures the UTF-8 bytes of the text form, not its UTF-16 units.
            size = tarn::toUtf8(Env->toString()).size();
        }
        size_t size = 0;
    };
    auto manager = std::make_shared<tarn::CLocalManager>();
    auto dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    manager->setDispatcher(dispatcher);
    dispatcher->setMsgManager(manager);
    auto catcher = std::make_shared<Catcher>();
    dispatcher->Register(catcher);
    auto stub = std::make_shared<tarn::CDynamicStub>();
    stub->setStubID(u"bench");
    stub->setRemoteSkeletonID(skeletonID);
    stub->setRemoteMsgManagerAddress(u"");
    stub->setDispatcher(dispatcher);
    dispatcher->Register(stub);
    // Passes false, unlike roundTrip, as the catcher sends no answer. The size is read right
    // after, so it is 0 unless the envelope arrived during the call.
    stub->CallRemoteFunction(u"GetSum", false, {1, 2});
    return catcher->size;
}

} // namespace compare::nats_side
