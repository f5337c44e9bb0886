// Calls in flight from one stub over loopback TCP, completed by their handlers, with 1, 16 and
// 256 outstanding, next to the same number of waiting calls made one after another. The server
// runs in a child process. Prints the median of the repetitions of each figure, in calls per
// second, and its ratio to the sequential rate.
//
//   async_call_bench [CALLS [REPETITIONS]]     (10000 and 5 by default)

#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/event_loop.h"
#include "tarn/servant.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace tarn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto patience = 60s;

class Adder : public IServant {
public:
    int32_t GetSum(int32_t a, int32_t b) { return a + b; }
    Variant InvokeMethod(std::u16string_view name, std::span<const Variant> arguments) override {
        static const MethodTable<Adder> methods{{u"GetSum", &Adder::GetSum}};
        return methods.invoke(*this, name, arguments);
    }
};

struct Node {
    Node() {
        manager->setPort(0);
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
    }
    ~Node() { manager->Destroy(); }
    std::shared_ptr<CTcpManager> manager = std::make_shared<CTcpManager>();
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<CSinchronusAndSequentialDispatcher>();
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "async_call_bench: %s\n", what);
    std::exit(1);
}

// Serves GetSum in a child process until it is killed; returns its pid and port.
std::pair<pid_t, int> startServer() {
    int fds[2];
    if (::pipe(fds) != 0)
        fail("pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        ::close(fds[0]);
        Node node;
        const auto skeleton = std::make_shared<CDynamicSkeleton>();
        skeleton->setSkeletonID(u"skel");
        skeleton->setServant(std::make_shared<Adder>());
        node.dispatcher->Register(skeleton);
        if (!node.manager->StartListenForMessages())
            std::_Exit(1);
        const int port = node.manager->getPort();
        if (::write(fds[1], &port, sizeof port) != sizeof port)
            std::_Exit(1);
        loop::runUntil([] { return false; }, 100 * patience);
        std::_Exit(0);
    }
    ::close(fds[1]);
    int port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port)
        fail("the server did not start");
    ::close(fds[0]);
    return {pid, port};
}

double perSecond(int calls, Clock::duration took) {
    return calls / std::chrono::duration<double>(took).count();
}

double sequential(CDynamicStub& stub, int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        stub.CallRemoteFunction(u"GetSum", true, {i, 1});
    return perSecond(calls, Clock::now() - start);
}

// Keeps `outstanding` calls in flight: each handler sends the next call until all are sent.
double inFlight(CDynamicStub& stub, int calls, int outstanding) {
    int sent = 0;
    int completed = 0;
    std::function<void()> sendNext = [&] {
        const int i = sent++;
        stub.CallRemoteFunctionAsync(u"GetSum", {i, 1}, [&, i](const CallResult& result) {
            if (result.value() != Variant::int32(i + 1))
                fail("a wrong result");
            ++completed;
            if (sent < calls)
                sendNext();
        });
    };
    const auto start = Clock::now();
    while (sent < std::min(outstanding, calls))
        sendNext();
    if (!loop::runUntil([&] { return completed == calls; }, patience))
        fail("the calls did not complete in time");
    return perSecond(calls, Clock::now() - start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    if (calls <= 0 || repetitions <= 0)
        fail("usage: async_call_bench [CALLS [REPETITIONS]]");
    // The server forks before this process has made any thread of its own.
    const auto [server, port] = startServer();
    {
        Node client;
        const auto stub = std::make_shared<CDynamicStub>();
        stub->setStubID(u"stub");
        stub->setRemoteSkeletonID(u"skel");
        stub->setRemoteMsgManagerAddress(u"127.0.0.1:" + decimal(port));
        stub->setTimeOutMilliSeconds(static_cast<int32_t>(patience / 1ms));
        stub->setDispatcher(client.dispatcher);
        client.dispatcher->Register(stub);
        stub->CallRemoteFunction(u"GetSum", true, {0, 0}); // opens the connection

        std::vector<double> waiting;
        for (int r = 0; r < repetitions; ++r)
            waiting.push_back(sequential(*stub, calls));
        const double base = median(waiting);
        std::printf("%d calls, median of %d runs\n", calls, repetitions);
        std::printf("%-24s %12.0f calls/s\n", "waiting, one by one", base);
        for (const int outstanding : {1, 16, 256}) {
            std::vector<double> rates;
            for (int r = 0; r < repetitions; ++r)
                rates.push_back(inFlight(*stub, calls, outstanding));
            const double rate = median(rates);
            std::printf("callbacks, %3d in flight %12.0f calls/s  %5.2fx\n", outstanding, rate,
                        rate / base);
        }
        client.dispatcher->UnRegister(stub);
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return 0;
}
