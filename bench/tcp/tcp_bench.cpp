// One-way throughput of envelopes between two CTcpManagers in two processes over loopback,
// next to a raw-socket baseline that writes the same framed bytes in large writes.
//
//   tcp_bench [MESSAGE_SIZE...]    runs the measurements (100, 10240 and 1048576 bytes unless
//                                  sizes are given) and prints the table and the ratio
//   tcp_bench receive tarn|raw PORT COUNT WIRE_SIZE
//                                  the receiving process, started by the first form
//
// The receiving process prints the monotonic time (shared by all processes of the machine) at
// which the last envelope arrived; the sender took the time before its first one. So a figure
// covers the whole way: making each envelope, writing, reading, framing and delivery. The Tarn
// receiver answers every `window` envelopes with a short acknowledgement, and the sender keeps
// at most four windows unacknowledged, so that memory stays bounded whichever side is faster.

#include "tarn/dispatcher.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn;
using namespace std::chrono_literals;

namespace {

constexpr int kWindows = 4;

int64_t nowNanoseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "tcp_bench: %s\n", why.c_str());
    std::exit(1);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Envelopes acknowledged together: about 1 MiB of wire text, at least one envelope.
int64_t windowOf(std::size_t wireSize) {
    return std::max<int64_t>(1, int64_t{1 << 20} / static_cast<int64_t>(wireSize));
}

// The sender and receiver identifiers and the message of every envelope of a run.
const std::u16string kSenderId = u"Sender";
const std::u16string kReceiverId = u"Counter";

std::u16string messageOf(std::size_t size) {
    return std::u16string(size, u'm');
}

// The bytes of one envelope on the wire: its header, the three texts, CR LF.
std::size_t wireSizeOf(std::size_t messageSize) {
    return std::to_string(kSenderId.size()).size() + std::to_string(kReceiverId.size()).size() +
           std::to_string(messageSize).size() + 3 + kSenderId.size() + kReceiverId.size() +
           messageSize + 2;
}

class Counter : public IReceiver, public ISender {
public:
    Counter(std::u16string id, int64_t window) : id_(std::move(id)), window_(window) {}
    std::u16string getObjectID() const override { return id_; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override {
        if (++count % window_ == 0 && answers) {
            Env->Replay(u"ack");
        }
    }
    int64_t count = 0;
    bool answers = false;

private:
    std::u16string id_;
    int64_t window_;
};

struct Node {
    Node(int port, std::u16string id, int64_t window)
        : manager(std::make_shared<CTcpManager>()),
          dispatcher(std::make_shared<CSinchronusAndSequentialDispatcher>()),
          counter(std::make_shared<Counter>(std::move(id), window)) {
        manager->setPort(port);
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
        dispatcher->Register(counter);
    }
    ~Node() { manager->Destroy(); }
    std::shared_ptr<CTcpManager> manager;
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher;
    std::shared_ptr<Counter> counter;
};

void printReady() {
    std::printf("ready\n");
    std::fflush(stdout);
}

int receiveTarn(int port, int64_t count, std::size_t wireSize) {
    Node node(port, kReceiverId, windowOf(wireSize));
    node.counter->answers = true;
    if (!node.manager->StartListenForMessages()) {
        fail("cannot listen");
    }
    printReady();
    if (!loop::runUntil([&] { return node.counter->count >= count; }, 120s)) {
        fail("the envelopes did not all arrive");
    }
    std::printf("%lld\n", static_cast<long long>(nowNanoseconds()));
    std::fflush(stdout);
    // The last acknowledgement is handed over before the manager closes its connections.
    loop::runUntil([] { return false; }, 20ms);
    return 0;
}

int receiveRaw(int port, int64_t count, std::size_t wireSize) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto address = loopback(port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        fail("cannot listen");
    }
    printReady();
    const int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(std::size_t{1} << 20);
    int64_t left = count * static_cast<int64_t>(wireSize);
    while (left > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            fail("the connection ended early");
        }
        left -= n;
    }
    std::printf("%lld\n", static_cast<long long>(nowNanoseconds()));
    std::fflush(stdout);
    ::close(fd);
    ::close(listener);
    return 0;
}

// A receiving process and the pipe on which it reports.
class Receiver {
public:
    Receiver(const char* self, const char* kind, int port, int64_t count, std::size_t wireSize) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            fail("pipe");
        }
        const std::string portText = std::to_string(port);
        const std::string countText = std::to_string(count);
        const std::string sizeText = std::to_string(wireSize);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execl(self, self, "receive", kind, portText.c_str(), countText.c_str(),
                    sizeText.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
    }
    ~Receiver() {
        std::fclose(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // True once the receiver has written something to read.
    bool hasLine() const {
        pollfd p{::fileno(out_), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    std::string line() {
        char text[64] = {};
        if (std::fgets(text, sizeof text, out_) == nullptr) {
            fail("the receiver ended without an answer");
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// Seconds from the sender's start to the last arrival that the receiver reports.
double secondsUntilDone(Receiver& receiver, int64_t start) {
    return static_cast<double>(std::stoll(receiver.line()) - start) / 1e9;
}

double sendTarn(const char* self, std::size_t messageSize, int64_t count) {
    const std::size_t wireSize = wireSizeOf(messageSize);
    const int port = freePort();
    Receiver receiver(self, "tarn", port, count, wireSize);
    if (receiver.line() != "ready\n") {
        fail("the receiver did not start");
    }
    const int64_t window = windowOf(wireSize);
    Node node(freePort(), kSenderId, window);
    const std::u16string target = u"127.0.0.1:" + decimal(port);
    const std::u16string message = messageOf(messageSize);
    const int64_t start = nowNanoseconds();
    for (int64_t sent = 0; sent < count;) {
        const int64_t allowed = std::min(count, (node.counter->count + kWindows) * window);
        for (; sent < allowed; ++sent) {
            if (!node.manager->Send(
                    TarnUtilities::CreateStrEnvelope(node.counter, kReceiverId, message), target)) {
                fail("Send failed");
            }
        }
        loop::runOnce(sent < count ? 100ms : 0ms);
        if (sent < count && receiver.hasLine()) {
            fail("the receiver ended early");
        }
    }
    // The bytes still buffered go out while the loop runs.
    while (!receiver.hasLine()) {
        loop::runOnce(1ms);
    }
    return secondsUntilDone(receiver, start);
}

double sendRaw(const char* self, std::size_t messageSize, int64_t count) {
    const std::size_t wireSize = wireSizeOf(messageSize);
    const int port = freePort();
    Receiver receiver(self, "raw", port, count, wireSize);
    if (receiver.line() != "ready\n") {
        fail("the receiver did not start");
    }
    // The same framed bytes, many envelopes per write.
    const auto envelope = TarnUtilities::CreateStrEnvelope(std::make_shared<Counter>(kSenderId, 1),
                                                           kReceiverId, messageOf(messageSize));
    const std::string frame = toUtf8(envelope->toString()) + "\r\n";
    const int64_t perWrite = std::max<int64_t>(1, (int64_t{1} << 20) / int64_t(frame.size()));
    std::string block;
    for (int64_t i = 0; i < perWrite; ++i) {
        block += frame;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("cannot connect");
    }
    const int64_t start = nowNanoseconds();
    for (int64_t sent = 0; sent < count;) {
        const int64_t now = std::min(perWrite, count - sent);
        const char* at = block.data();
        std::size_t left = static_cast<std::size_t>(now) * frame.size();
        while (left > 0) {
            const ssize_t n = ::send(fd, at, left, MSG_NOSIGNAL);
            if (n <= 0) {
                fail("write failed");
            }
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        sent += now;
    }
    const double seconds = secondsUntilDone(receiver, start);
    ::close(fd);
    return seconds;
}

// About 200 MB of wire text for each size, and at least 400 envelopes.
int64_t countFor(std::size_t messageSize) {
    return std::max<int64_t>(400, int64_t{200'000'000} / int64_t(wireSizeOf(messageSize)));
}

// The shortest of a few runs: other work on the machine only ever makes a run slower.
constexpr int kRuns = 3;

template <class Run> double fastest(Run run) {
    double best = run();
    for (int i = 1; i < kRuns; ++i) {
        best = std::min(best, run());
    }
    return best;
}

int measure(const char* self, const std::vector<std::size_t>& sizes) {
    std::printf("Envelopes one way between two processes over loopback, Tarn next to raw "
                "sockets writing the same framed bytes (best of %d runs)\n\n",
                kRuns);
    std::printf("%-8s %12s %14s %10s %14s %10s %8s\n", "bytes", "envelopes", "Tarn env/s",
                "Tarn MB/s", "raw env/s", "raw MB/s", "ratio");
    double ratio100 = 0;
    double rate100 = 0;
    for (const std::size_t size : sizes) {
        const int64_t count = countFor(size);
        const double wire = static_cast<double>(wireSizeOf(size));
        const double tarnSeconds = fastest([&] { return sendTarn(self, size, count); });
        const double rawSeconds = fastest([&] { return sendRaw(self, size, count); });
        const double tarnRate = static_cast<double>(count) / tarnSeconds;
        const double rawRate = static_cast<double>(count) / rawSeconds;
        std::printf("%-8zu %12lld %14.0f %10.1f %14.0f %10.1f %8.3f\n", size,
                    static_cast<long long>(count), tarnRate, tarnRate * wire / 1e6, rawRate,
                    rawRate * wire / 1e6, tarnRate / rawRate);
        std::fflush(stdout);
        if (size == 100) {
            ratio100 = tarnRate / rawRate;
            rate100 = tarnRate;
        }
    }
    if (rate100 > 0) {
        std::printf("\n100-byte envelopes: %.0f per second (target 1500000), ratio to the raw "
                    "baseline %.3f\n",
                    rate100, ratio100);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 6 && std::strcmp(argv[1], "receive") == 0) {
            const int port = std::atoi(argv[3]);
            const int64_t count = std::atoll(argv[4]);
            const std::size_t wireSize = std::strtoull(argv[5], nullptr, 10);
            return std::strcmp(argv[2], "tarn") == 0 ? receiveTarn(port, count, wireSize)
                                                     : receiveRaw(port, count, wireSize);
        }
        std::vector<std::size_t> sizes;
        for (int i = 1; i < argc; ++i) {
            sizes.push_back(std::strtoull(argv[i], nullptr, 10));
        }
        if (sizes.empty()) {
            sizes = {100, 10 * 1024, 1 << 20};
        }
        return measure(argv[0], sizes);
    } catch (const std::exception& failure) {
        fail(failure.what());
    }
}
