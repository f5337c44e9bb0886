// A member of a durable pool in a process of its own, for tests that kill it: it writes each
// message it receives on a line of the file it is given, before the envelope is acknowledged.
// Arguments: server URL, durable name, output file, redelivery wait in milliseconds.

#include "tarn/dispatcher.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/nats_manager.h"
#include "tarn/text.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

class Writer : public tarn::IReceiver {
public:
    explicit Writer(FILE* file) : file_(file) {}
    std::u16string getObjectID() const override { return u"rec"; }
    void msgArrived(const std::shared_ptr<tarn::CEnvelope>& Env) override {
        std::fprintf(file_, "%s\n", tarn::toUtf8(Env->Message()).c_str());
        std::fflush(file_);
    }

private:
    FILE* file_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 64;
    FILE* file = std::fopen(argv[3], "a");
    if (file == nullptr)
        return 66;
    const std::u16string name = tarn::fromUtf8(argv[2]);
    auto manager = std::make_shared<tarn::CNatsManager>();
    auto dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    manager->setName(tarn::CNatsManager::UniqueName(name));
    manager->setDispatcher(dispatcher);
    dispatcher->setMsgManager(manager);
    dispatcher->Register(std::make_shared<Writer>(file));
    tarn::NatsConnectOptions options;
    options.servers = {argv[1]};
    manager->Connect(options);
    tarn::DurablePoolOptions pool;
    pool.redeliveryWait = std::chrono::milliseconds(std::stoi(argv[4]));
    manager->JoinDurablePool(name, pool);
    // Runs until it is killed.
    for (;;)
        tarn::loop::runOnce(std::chrono::seconds(1));
}
