// Every call ends in its time-out and its answer comes after: for SECONDS (60 by default) one
// stub in this process makes calls, by callback and waiting, to a receiver that answers each
// only once the call has timed out. Prints the resident memory and the stub's store every ten
// seconds; the late answers are dropped or kept within the store's bounds, so the memory stays
// flat once the store is full.
//
//   late_answer_soak [SECONDS]

#include "tarn/dispatcher.h"
#include "tarn/dynamic_stub.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/function_result.h"
#include "tarn/local_manager.h"
#include "tarn/procedure.h"
#include "tarn/typed_values.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

namespace {

using namespace tarn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes calls and answers them when asked.
class Late : public IReceiver {
public:
    std::u16string getObjectID() const override { return u"late"; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override { calls.push_back(Env); }

    void answerAll() {
        for (const auto& call : calls) {
            CProcedure procedure;
            if (!procedure.fromEnvelope(*call))
                continue;
            CFunctionResult result;
            result.setInstanceID(procedure.InstanceID());
            result.setFunctionName(procedure.Name());
            result.setIsValid(true);
            result.setFunctionResult(std::make_shared<CInt32Value>(1));
            call->Replay(result.toMsgEnvelope(), nullptr);
        }
        calls.clear();
    }

    std::vector<std::shared_ptr<CEnvelope>> calls;
};

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main(int argc, char** argv) {
    const auto seconds = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 60);
    auto manager = std::make_shared<CLocalManager>();
    auto dispatcher = std::make_shared<CSinchronusAndSequentialDispatcher>();
    manager->setDispatcher(dispatcher);
    dispatcher->setMsgManager(manager);
    auto late = std::make_shared<Late>();
    dispatcher->Register(late);
    auto stub = std::make_shared<CDynamicStub>();
    stub->setStubID(u"stub");
    stub->setRemoteSkeletonID(u"late");
    stub->setTimeOutMilliSeconds(0);
    stub->setDispatcher(dispatcher);
    long lateAnswers = 0;
    stub->setOnLateResult([&](const std::shared_ptr<CFunctionResult>&) { ++lateAnswers; });
    dispatcher->Register(stub);

    long calls = 0;
    const auto start = Clock::now();
    auto report = start;
    std::printf("%6s %12s %12s %12s %10s\n", "s", "calls", "late", "stored", "RSS KiB");
    while (Clock::now() - start < seconds) {
        int timedOut = 0;
        for (int i = 0; i < 100; ++i)
            stub->CallRemoteFunctionAsync(u"f", {}, [&](const CallResult&) { ++timedOut; });
        try {
            stub->CallRemoteFunction(u"g", true, {});
        } catch (const Error&) {
            // the time-out, as every call here
        }
        if (!loop::runUntil([&] { return timedOut == 100; }, 60s)) {
            std::fprintf(stderr, "late_answer_soak: the calls did not end in their time-out\n");
            return 1;
        }
        calls += 101;
        late->answerAll();
        if (Clock::now() - report >= 10s || Clock::now() - start >= seconds) {
            report = Clock::now();
            std::printf(
                "%6lld %12ld %12ld %12zu %10ld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(report - start).count()),
                calls, lateAnswers, stub->StoredResultCount(), residentKiB());
        }
    }
    dispatcher->UnRegister(stub);
    dispatcher->UnRegister(late);
    return 0;
}
