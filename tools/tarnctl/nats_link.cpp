#include "nats_link.h"

#include "manager.h"

#include <tarn/error.h>
#include <tarn/event_loop.h>
#include <tarn/nats_manager.h>
#include <tarn/text.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>

namespace tarnctl {

namespace {

using namespace std::chrono_literals;

// How long the tool waits for the server to take what it sent before it gives up.
constexpr std::chrono::milliseconds flushLimit = 10s;

class ManagerLink : public NatsLink {
public:
    explicit ManagerLink(std::shared_ptr<tarn::CNatsManager> manager)
        : manager_(std::move(manager)),
          refusals_(manager_->OnError([this](const std::u16string& description) {
              refused_ = true;
              complain(u"the NATS server reported: " + description);
          })) {}
    ~ManagerLink() override {
        refusals_.reset();
        manager_->Destroy(flushLimit);
    }

    std::shared_ptr<tarn::IMsgManager> manager() const override { return manager_; }
    std::u16string name() const override { return manager_->getAddress(); }
    std::u16string lastError() const override { return manager_->LastError(); }
    ExitCode flush() override {
        if (!manager_->Flush(flushLimit)) {
            complain(u"the NATS server did not confirm what was sent" +
                     (manager_->LastError().empty() ? u"" : u": " + manager_->LastError()));
            return NotSent;
        }
        // The refusals the server sent before it confirmed are raised by this turn.
        tarn::loop::runOnce(0ms);
        return refused_ ? NotSent : Done;
    }
    bool refused() const override { return refused_; }
    uint64_t droppedPayloads() const override { return manager_->DroppedPayloads(); }
    bool declareDurable(const std::u16string& name) override {
        try {
            manager_->DeclareDurable(name);
            return true;
        } catch (const tarn::Error& error) {
            complain(withReason(descriptionOf(error), u"the NATS server did not declare " + name));
            return false;
        }
    }
    ExitCode printDurableState(const std::u16string& name) override {
        try {
            const tarn::DurableState state = manager_->DurableStateOf(name);
            for (auto [label, count] :
                 {std::pair{"stored", state.stored}, std::pair{"pending", state.pending},
                  std::pair{"redelivered", state.redelivered}, std::pair{"dead", state.dead}}) {
                printLine(std::string(label) + " " + std::to_string(count));
            }
            return Done;
        } catch (const tarn::Error& error) {
            complain(withReason(descriptionOf(error), u"the NATS server did not tell of " + name));
            return Unavailable;
        }
    }

private:
    std::shared_ptr<tarn::CNatsManager> manager_;
    tarn::Subscription refusals_;
    bool refused_ = false;
};

// The first line of a file that holds a secret; none, said on stderr, when it cannot be read.
std::optional<std::string> secretFrom(const std::string& file) {
    std::ifstream in(file);
    if (!in) {
        complain("cannot read " + file + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::string line;
    // A file without a single character fails here, while one that starts with a line end gives an
    // empty secret. The line end itself is not part of the result.
    if (!std::getline(in, line)) {
        complain("cannot read " + file + ": it holds no line");
        return std::nullopt;
    }
    return line;
}

} // namespace

std::unique_ptr<NatsLink> connectNats(const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                                      const NatsTarget& target, const std::u16string& name,
                                      bool pool) {
    tarn::NatsConnectOptions options;
    options.servers = target.servers;
    options.connectionName = "tarnctl";
    tarn::NatsSecurity& security = options.security;
    security.user = target.user;
    for (auto [file, secret] : {std::pair{&target.passwordFile, &security.password},
                                std::pair{&target.tokenFile, &security.token}}) {
        if (!file->empty()) {
            auto read = secretFrom(*file);
            if (!read) {
                throw NatsUnavailable{NoInput};
            }
            *secret = std::move(*read);
        }
    }
    security.credentialsFile = target.credentialsFile;
    security.caFile = target.tlsCa;
    security.certificateFile = target.tlsCert;
    security.keyFile = target.tlsKey;

    auto manager = std::make_shared<tarn::CNatsManager>();
    try {
        manager->setName(name.empty() || pool
                             ? tarn::CNatsManager::UniqueName(name.empty() ? u"tarnctl" : name)
                             : name);
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
        manager->Connect(options);
        if (pool && target.durable) {
            manager->DeclareDurable(name);
            manager->JoinDurablePool(name);
        } else if (pool) {
            manager->JoinPool(name);
        }
    } catch (const tarn::Error& error) {
        complain(withReason(descriptionOf(error), u"cannot connect to the NATS servers"));
        throw NatsUnavailable{Unavailable};
    }
    return std::make_unique<ManagerLink>(std::move(manager));
}

bool isNatsName(std::string_view name) {
    return tarn::CNatsManager::IsValidName(tarn::fromUtf8(name));
}

} // namespace tarnctl
