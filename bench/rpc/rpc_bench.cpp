// The cost of a remote call, printed as figures:
// - in one process through a CLocalManager, next to a direct virtual call of the same method,
//   with the heap allocations it makes per call and per envelope;
// - over loopback TCP to a server in another process (median and 99th percentile of the round
//   trip), next to a raw-socket ping-pong of the same number of bytes, the two timed in turns;
// - the CPU time of a call that waits while the server delays its answer.
//
//   rpc_bench [--calls=N] [Google Benchmark options]

#include "allocations.h"
#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/function_result.h"
#include "tarn/local_manager.h"
#include "tarn/procedure.h"
#include "tarn/servant.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;

struct Adder {
    virtual ~Adder() = default;
    virtual int32_t GetSum(int32_t a, int32_t b) = 0;
};

class Servant : public Adder, public IServant {
public:
    int32_t GetSum(int32_t a, int32_t b) override { return a + b; }
    // Answers after `milliseconds`; the server blocks meanwhile, it serves nothing else.
    int32_t Later(int32_t milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return milliseconds;
    }
    Variant InvokeMethod(std::u16string_view name, std::span<const Variant> arguments) override {
        static const MethodTable<Servant> methods{{u"GetSum", &Servant::GetSum},
                                                  {u"Later", &Servant::Later}};
        return methods.invoke(*this, name, arguments);
    }
};

// A stub and a skeleton registered on one dispatcher fed by `manager`.
struct Wiring {
    explicit Wiring(std::shared_ptr<IMsgManager> msgManager) : manager(std::move(msgManager)) {
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
    }
    ~Wiring() {
        for (const auto& receiver : receivers)
            dispatcher->UnRegister(receiver);
    }
    // With `shortIDs`, the stub and the skeleton go by identifiers that fit inside a string;
    // without, by the longer ones they are given when made.
    std::shared_ptr<CDynamicStub> addStub(const std::u16string& address, bool shortIDs = true) {
        auto stub = std::make_shared<CDynamicStub>();
        if (shortIDs)
            stub->setStubID(u"stub");
        stub->setRemoteSkeletonID(skeletonID);
        stub->setRemoteMsgManagerAddress(address);
        stub->setDispatcher(dispatcher);
        add(stub);
        return stub;
    }
    void addSkeleton(bool shortIDs = true) {
        auto skeleton = std::make_shared<CDynamicSkeleton>();
        if (shortIDs)
            skeleton->setSkeletonID(u"skel");
        skeletonID = skeleton->SkeletonID();
        skeleton->setServant(std::make_shared<Servant>());
        add(skeleton);
    }
    void add(std::shared_ptr<IReceiver> receiver) {
        dispatcher->Register(receiver);
        receivers.push_back(std::move(receiver));
    }

    std::shared_ptr<IMsgManager> manager;
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<CSinchronusAndSequentialDispatcher>();
    std::vector<std::shared_ptr<IReceiver>> receivers;
    std::u16string skeletonID = u"skel";
};

const std::vector<Variant> getSumArguments{45, 15};

// ---- in one process ----------------------------------------------------------------------

void DirectVirtualCall(benchmark::State& state) {
    const std::unique_ptr<Adder> adder = std::make_unique<Servant>();
    int32_t a = 45;
    for (auto _ : state) {
        benchmark::DoNotOptimize(adder.get());
        benchmark::DoNotOptimize(a = adder->GetSum(a, 15) - 15);
    }
}
BENCHMARK(DirectVirtualCall);

void inProcessCalls(benchmark::State& state, bool shortIDs) {
    Wiring wiring(std::make_shared<CLocalManager>());
    wiring.addSkeleton(shortIDs);
    const auto stub = wiring.addStub(u"", shortIDs);
    const size_t allocationsBefore = bench::allocationsOfThisThread();
    for (auto _ : state)
        benchmark::DoNotOptimize(stub->CallRemoteFunction(u"GetSum", true, getSumArguments));
    state.counters["calls/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs/call"] =
        double(bench::allocationsOfThisThread() - allocationsBefore) / double(state.iterations());
}

void InProcessCall(benchmark::State& state) {
    inProcessCalls(state, true);
}
BENCHMARK(InProcessCall);

// The same call between a stub and a skeleton left with their default identifiers, which are too
// long to live inside a string.
void InProcessCallDefaultIDs(benchmark::State& state) {
    inProcessCalls(state, false);
}
BENCHMARK(InProcessCallDefaultIDs);

// Prints as the console does and keeps the time per iteration of every benchmark: with
// repetitions, that of their median.
class Reporter : public benchmark::ConsoleReporter {
public:
    // The library sets the colours only of the reporter it makes itself; this one colours its
    // lines on a terminal alone, as that one does, so that a file or a pipe gets plain text.
    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            nanoseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
            if (const auto found = run.counters.find("allocs/call"); found != run.counters.end())
                allocationsPerCall[run.run_name.function_name] = found->second;
        }
    }
    std::map<std::string, double> nanoseconds;
    std::map<std::string, double> allocationsPerCall;
};

// ---- servers in child processes -----------------------------------------------------------

void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// A listening socket on 127.0.0.1 at a free port, and that port.
std::pair<int, int> listenOnFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(fd, 4) != 0)
        fail("listen");
    return {fd, ntohs(address.sin_port)};
}

// A server running `serve` in a child process, which reports the port it serves on.
class ChildServer {
public:
    explicit ChildServer(const std::function<void(const std::function<void(int)>&)>& serve) {
        int fds[2];
        if (::pipe(fds) != 0)
            fail("pipe");
        pid_ = ::fork();
        if (pid_ < 0)
            fail("fork");
        if (pid_ == 0) {
            ::close(fds[0]);
            serve([&](int port) {
                if (::write(fds[1], &port, sizeof port) != sizeof port)
                    std::_Exit(1);
            });
            std::_Exit(0);
        }
        ::close(fds[1]);
        if (::read(fds[0], &port_, sizeof port_) != sizeof port_)
            fail("server start");
        ::close(fds[0]);
    }
    ~ChildServer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

void serveTarn(const std::function<void(int)>& ready) {
    // A free port for the manager: found by binding, then left for the manager to take.
    const auto [probe, port] = listenOnFreePort();
    ::close(probe);
    const auto manager = std::make_shared<CTcpManager>();
    manager->setPort(port);
    Wiring wiring(manager);
    wiring.addSkeleton();
    if (!manager->StartListenForMessages())
        fail("Tarn server");
    ready(port);
    for (;;)
        loop::runOnce(std::chrono::hours(1));
}

bool readAll(int fd, char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

void noDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Answers every request of `requestSize` bytes with `answerSize` bytes.
void serveRaw(const std::function<void(int)>& ready, size_t requestSize, size_t answerSize) {
    const auto [listener, port] = listenOnFreePort();
    ready(port);
    const int fd = ::accept(listener, nullptr, nullptr);
    noDelay(fd);
    std::vector<char> request(requestSize);
    const std::vector<char> answer(answerSize, 'a');
    while (readAll(fd, request.data(), request.size()) &&
           writeAll(fd, answer.data(), answer.size())) {
    }
}

// ---- round trips -------------------------------------------------------------------------

struct Latency {
    double median, p99; // microseconds
};

// Times `calls` round trips of each way in `roundTrips`. The ways take turns in blocks of calls,
// so that each meets the same load and placement of the processes; the first block only warms
// up.
std::vector<Latency> timeRoundTrips(size_t calls,
                                    const std::vector<std::function<void()>>& roundTrips) {
    constexpr size_t blocks = 20;
    std::vector<std::vector<double>> micros(roundTrips.size());
    for (size_t block = 0; block <= blocks; ++block) {
        for (size_t way = 0; way < roundTrips.size(); ++way) {
            for (size_t i = 0; i < calls / blocks; ++i) {
                const auto start = Clock::now();
                roundTrips[way]();
                if (block > 0)
                    micros[way].push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
    }
    std::vector<Latency> latencies;
    for (std::vector<double>& m : micros) {
        std::sort(m.begin(), m.end());
        latencies.push_back({m[m.size() / 2], m[std::min(m.size() - 1, m.size() * 99 / 100)]});
    }
    return latencies;
}

// A client of a raw server: the socket closes with it.
class RawPinger {
public:
    RawPinger(int port, size_t requestSize, size_t answerSize)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)), request_(requestSize, 'r'), answer_(answerSize) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("connect");
        noDelay(fd_);
    }
    ~RawPinger() { ::close(fd_); }
    RawPinger(const RawPinger&) = delete;
    RawPinger& operator=(const RawPinger&) = delete;

    void roundTrip() {
        if (!writeAll(fd_, request_.data(), request_.size()) ||
            !readAll(fd_, answer_.data(), answer_.size()))
            fail("raw round trip");
    }

private:
    int fd_;
    const std::vector<char> request_;
    std::vector<char> answer_;
};

double cpuMilliseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Figures {
    Latency raw, tarn;
    double waitWallMs, waitCpuMs;
};

// Raw ping-pongs of the sizes of a GetSum call and Tarn calls of GetSum, each against a server
// of its own, timed in turns; then a call whose answer the Tarn server delays by `delayMs`.
Figures roundTripsOverTcp(size_t calls, size_t requestSize, size_t answerSize, int32_t delayMs) {
    const ChildServer rawServer(
        [&](const std::function<void(int)>& ready) { serveRaw(ready, requestSize, answerSize); });
    const ChildServer tarnServer(serveTarn);
    RawPinger pinger(rawServer.port(), requestSize, answerSize);
    const auto manager = std::make_shared<CTcpManager>();
    const auto [probe, port] = listenOnFreePort();
    ::close(probe);
    manager->setPort(port);
    Figures figures{};
    {
        Wiring wiring(manager);
        const auto stub = wiring.addStub(u"127.0.0.1:" + decimal(tarnServer.port()));
        const std::vector<Latency> latencies =
            timeRoundTrips(calls, {[&] { pinger.roundTrip(); },
                                   [&] {
                                       if (stub->CallRemoteFunction(u"GetSum", true,
                                                                    getSumArguments) != Variant(60))
                                           fail("Tarn round trip");
                                   }});
        figures.raw = latencies[0];
        figures.tarn = latencies[1];
        const auto wallStart = Clock::now();
        const double cpuStart = cpuMilliseconds();
        stub->CallRemoteFunction(u"Later", true, {delayMs});
        figures.waitCpuMs = cpuMilliseconds() - cpuStart;
        figures.waitWallMs =
            std::chrono::duration<double, std::milli>(Clock::now() - wallStart).count();
    }
    manager->Destroy();
    return figures;
}

// The bytes one GetSum call and its answer take on the wire, each with its line end.
std::pair<size_t, size_t> wireSizes() {
    const auto stub = std::make_shared<CDynamicStub>();
    stub->setStubID(u"stub");
    const auto skeleton = std::make_shared<CDynamicSkeleton>();
    skeleton->setSkeletonID(u"skel");
    CProcedure call;
    call.setName(u"GetSum");
    call.AddParam(std::make_shared<CInt32Value>(45));
    call.AddParam(std::make_shared<CInt32Value>(15));
    const auto request = call.toEnvelope(stub, u"skel");
    const auto answer = TarnUtilities::CreateStrEnvelope(
        skeleton, u"stub",
        call.getResponseMessage(true, std::make_shared<CInt32Value>(60))->toMsgEnvelope());
    return {request->toString().size() + 2, answer->toString().size() + 2};
}

// One line of figures: its name, value, target and whether the target is met.
void printFigure(const char* name, double value, const char* unit, std::string_view comparison,
                 double target) {
    const bool met = comparison == "<=" ? value <= target : value >= target;
    std::printf("  %-26s %9.2f %-2s  target %s %g %s  %s\n", name, value, unit,
                std::string(comparison).c_str(), target, unit, met ? "met" : "not met");
}

size_t callsFrom(int& argc, char** argv) {
    size_t calls = 10000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--calls=", 8) == 0) {
            calls = std::max<size_t>(100, std::strtoul(argv[i] + 8, nullptr, 10));
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            break;
        }
    }
    return calls;
}

} // namespace

int main(int argc, char** argv) {
    const size_t calls = callsFrom(argc, argv);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto direct = reporter.nanoseconds.find("DirectVirtualCall");
    const auto local = reporter.nanoseconds.find("InProcessCall");
    if (direct != reporter.nanoseconds.end() && local != reporter.nanoseconds.end()) {
        const double nanosecondsPerCall = local->second;
        const double allocationsPerCall = reporter.allocationsPerCall["InProcessCall"];
        std::printf("\nIn one process, a remote call through CLocalManager (%.0f times a direct "
                    "virtual call of %.2f ns):\n",
                    nanosecondsPerCall / direct->second, direct->second);
        printFigure("calls/s", 1e3 / nanosecondsPerCall, "M", ">=", 2);
        printFigure("time per call", nanosecondsPerCall, "ns", "<=", 500);
        printFigure("allocations per call", allocationsPerCall, "", "<=", 6);
        // A call is two envelopes: the call and its answer.
        printFigure("allocations per envelope", allocationsPerCall / 2, "", "<=", 3);
    }
    if (const auto found = reporter.nanoseconds.find("InProcessCallDefaultIDs");
        found != reporter.nanoseconds.end())
        std::printf("  with default identifiers  %9.2f ns, %.2f allocations per call\n",
                    found->second, reporter.allocationsPerCall["InProcessCallDefaultIDs"]);

    const auto [requestSize, answerSize] = wireSizes();
    const Figures figures = roundTripsOverTcp(calls, requestSize, answerSize, 300);
    std::printf("\nOver loopback TCP between two processes, %zu round trips of GetSum(45, 15), "
                "%zu bytes out and %zu back:\n",
                calls, requestSize, answerSize);
    std::printf("  raw socket ping-pong   median %7.1f us   p99 %7.1f us\n", figures.raw.median,
                figures.raw.p99);
    std::printf("  Tarn remote call       median %7.1f us   p99 %7.1f us\n", figures.tarn.median,
                figures.tarn.p99);
    printFigure("median against raw", figures.tarn.median / figures.raw.median, "x", "<=", 1.3);
    printFigure("p99 against raw", figures.tarn.p99 / figures.raw.p99, "x", "<=", 1.5);
    std::printf("\nA call whose answer the server delays by 300 ms: %.1f ms waited, %.2f ms of "
                "CPU time.\n",
                figures.waitWallMs, figures.waitCpuMs);
    benchmark::Shutdown();
}
