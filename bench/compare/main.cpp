// Compares Tarn with plain TCP and with ZeroMQ on loopback, each side in its own process, and
// prints one table: one-way throughput, round-trip latency, and how Tarn's throughput scales
// with message size and with the number of client managers.
//
//   tarn_compare [--quick] [--json] [--nats | --tls]
//
// With --nats only the rows across NATS are measured, with --tls only those over TLS.
//
// The program also plays the serving side of each measurement when started with --serve, and
// drives one Tarn client against a serving side already started when given --drive, so that each
// process can be measured on its own (e.g. by perf stat -p):
//
//   tarn_compare --drive call PORT COUNT        COUNT round trips against `--serve tarn echo`
//   tarn_compare --drive send PORT COUNT SIZE   one round into `--serve tarn sink COUNT`

#include "allocations.h"
#include "other_side.h"
#ifdef TARN_COMPARE_NATS
#include "nats_side.h"
#endif
#include "raw_tcp.h"
#include "tarn_side.h"
#ifdef TARN_COMPARE_TLS
#include "tls_side.h"
#endif
#include "zeromq.h"

#include <tarn/byte_layer.h>
#include <tarn/event_loop.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace compare {

namespace {

using Clock = std::chrono::steady_clock;
using Wait = std::function<void(int descriptor)>;

// How much each measurement does. The first round of each throughput measurement and the
// first block of calls of each round-trip measurement only warm up and are not counted.
struct Plan {
    size_t rounds;
    size_t smallMessages;  // per round, 100 B each
    size_t mediumMessages; // per round, 10 KiB each
    size_t largeMessages;  // per round, 1 MiB each
    size_t calls;
    size_t idleConnections; // held open at once to weigh one
    size_t handshakes;
};

constexpr Plan fullPlan{8, 200'000, 10'000, 100, 20'000, 256, 2'000};
constexpr Plan quickPlan{3, 20'000, 1'000, 10, 2'000, 64, 200};

constexpr size_t smallSize = 100;
constexpr size_t mediumSize = 10 * 1024;
constexpr size_t largeSize = 1024 * 1024;
// The raw and ZeroMQ requests, about as long as the envelope of a GetSum call.
constexpr size_t callSize = 100;
constexpr auto roundTimeout = std::chrono::seconds(120);
// How long idle connections have been quiet when they are weighed, past the time a TLS layer
// keeps what it makes while busy, and what each carries before it is weighed again.
constexpr size_t idleEnvelopeSize = 16 * 1024;
constexpr std::chrono::milliseconds idleTime = 3 * tarn::ByteLayer::kQuietTime;

struct Row {
    Row(std::string section, std::string name, std::string unit)
        : section(std::move(section)), name(std::move(name)), unit(std::move(unit)) {}

    std::string section;
    std::string name;
    std::string unit;
    double median = NAN;
    std::optional<double> p99;
    double ratio = NAN; // to the raw baseline of the same kind
    // Allocations of the measuring side per message or per call.
    std::optional<double> allocations;
    std::string note;
    // The goal of the figure, e.g. ">= 0.25x raw", and whether this run met it; none for rows
    // without a goal.
    std::string target;
    std::optional<bool> met;
};

// Sets the goal of `row`: `value` (a ratio; NaN when the measurement failed) at least or at
// most `bound`.
void aim(Row& row, double value, bool atLeast, double bound, const std::string& of) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %.2fx %s", atLeast ? ">=" : "<=", bound, of.c_str());
    row.target = text;
    row.met = atLeast ? value >= bound : value <= bound; // false for NaN
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The nearest-rank 99th percentile.
double percentile99(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

std::string number(double value, int decimals) {
    if (std::isnan(value)) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A one-way client: hands messages over, and keeps its transport going while it waits.
struct OneWay {
    std::function<void(size_t count, size_t size)> send;
    Wait wait;
};

// Messages per second of every counted round (a round ends when the sink says "done"), and the
// allocations of the sending side per message over them.
struct Throughput {
    std::vector<double> perSecond;
    double allocationsPerMessage = NAN;
};

// One throughput measurement: a sink in another process and the client that sends to it, for
// rounds of `count` messages of `size` bytes.
class ThroughputRounds {
public:
    ThroughputRounds(const std::string& system, size_t clients, size_t count, size_t size,
                     const std::function<OneWay(uint16_t, size_t)>& connect)
        : sink_({"--serve", system, "sink", std::to_string(count)}),
          client_(connect(sink_.awaitReady(), clients)), count_(count), size_(size) {}

    // Sends one round and waits until the sink has it all; a round that is not `counted`
    // only warms up.
    void round(bool counted) {
        const size_t allocationsBefore = bench::allocationsOfThisThread();
        auto start = Clock::now();
        client_.send(count_, size_);
        std::string line;
        try {
            line = sink_.nextLine(client_.wait, roundTimeout);
        } catch (const std::exception&) {
            throw std::runtime_error("not every message arrived within " +
                                     std::to_string(roundTimeout.count()) + " s");
        }
        if (line != "done") {
            throw std::runtime_error("the sink said: " + line);
        }
        if (counted) {
            perSecond_.push_back(static_cast<double>(count_) / seconds(Clock::now() - start));
            allocations_ += bench::allocationsOfThisThread() - allocationsBefore;
        }
    }

    Throughput result() const {
        return {perSecond_, static_cast<double>(allocations_) /
                                static_cast<double>(count_ * perSecond_.size())};
    }

private:
    OtherSide sink_;
    OneWay client_;
    size_t count_;
    size_t size_;
    std::vector<double> perSecond_;
    size_t allocations_ = 0;
};

// The rounds of several measurements as one: all their figures, and their allocations per
// message on average.
Throughput combined(const std::vector<Throughput>& parts) {
    Throughput all;
    all.allocationsPerMessage = 0;
    for (const Throughput& part : parts) {
        all.perSecond.insert(all.perSecond.end(), part.perSecond.begin(), part.perSecond.end());
        all.allocationsPerMessage += part.allocationsPerMessage / static_cast<double>(parts.size());
    }
    return all;
}

// A system whose round trips are measured: a call against the echoing side at a port.
struct RoundTripper {
    std::string name;
    std::string system;
    std::function<std::function<void()>(uint16_t port)> connect;
};

// Microseconds of every counted call of each system, or what went wrong. The systems take
// turns in blocks of calls, so that all of them meet the same load of the machine; the first
// block only warms up.
struct RoundTrips {
    std::vector<double> micros;
    size_t allocations = 0; // of the counted calls
    std::string failure;
};

std::vector<RoundTrips> roundTripTimes(const std::vector<RoundTripper>& systems, size_t calls) {
    constexpr size_t blocks = 20;
    std::vector<std::unique_ptr<OtherSide>> sides;
    std::vector<std::function<void()>> callers;
    std::vector<RoundTrips> times(systems.size());
    for (size_t s = 0; s < systems.size(); ++s) {
        try {
            sides.push_back(std::make_unique<OtherSide>(
                std::vector<std::string>{"--serve", systems[s].system, "echo"}));
            callers.push_back(systems[s].connect(sides.back()->awaitReady()));
        } catch (const std::exception& error) {
            callers.push_back(nullptr);
            times[s].failure = error.what();
        }
    }
    for (RoundTrips& system : times) {
        system.micros.reserve(calls);
    }
    for (size_t block = 0; block <= blocks; ++block) {
        for (size_t s = 0; s < systems.size(); ++s) {
            try {
                for (size_t i = 0; callers[s] && i < calls / blocks; ++i) {
                    const size_t allocationsBefore = bench::allocationsOfThisThread();
                    auto start = Clock::now();
                    callers[s]();
                    if (block > 0) {
                        times[s].micros.push_back(seconds(Clock::now() - start) * 1e6);
                        times[s].allocations +=
                            bench::allocationsOfThisThread() - allocationsBefore;
                    }
                }
            } catch (const std::exception& error) {
                callers[s] = nullptr;
                times[s].failure = error.what();
            }
        }
    }
    return times;
}

OneWay rawClient(uint16_t port, size_t) {
    auto sender = std::make_shared<raw::Sender>(port);
    return {[sender](size_t count, size_t size) { sender->send(count, size); }, waitReadable};
}

OneWay zeromqClient(uint16_t port, size_t) {
    auto pusher = std::make_shared<zeromq::Pusher>(port);
    return {[pusher](size_t count, size_t size) { pusher->send(count, size); }, waitReadable};
}

OneWay tarnClientOver(tarn_side::Link link, uint16_t port, size_t clients) {
    auto senders = std::make_shared<tarn_side::Senders>(port, clients, link);
    return {[senders](size_t count, size_t size) { senders->send(count, size); },
            tarn_side::Senders::wait};
}

OneWay tarnClient(uint16_t port, size_t clients) {
    return tarnClientOver(tarn_side::Link::Plain, port, clients);
}

// A one-way system measured in turns with another: its row's name, its serving side and its
// client.
struct OneWaySide {
    std::string name;
    std::string system;
    std::function<OneWay(uint16_t, size_t)> connect;
};

// The resident bytes of the process `pid`.
double residentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    double size = NAN;
    double resident = NAN;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

template <class Caller, class... Args> std::function<void()> caller(uint16_t port, Args... args) {
    auto side = std::make_shared<Caller>(port, args...);
    return [side] { side->roundTrip(); };
}

std::string number(double value, int decimals);

enum class Section { All, Tls, Nats };

class Comparison {
public:
    explicit Comparison(const Plan& plan) : plan_(plan) {}

    // Every section, or only the one `only` names.
    std::vector<Row> run(Section only) {
        if (only == Section::All) {
            acrossLoopback();
        }
#ifdef TARN_COMPARE_TLS
        if (only == Section::All || only == Section::Tls) {
            overTls();
        }
#endif
#ifdef TARN_COMPARE_NATS
        if ((only == Section::All || only == Section::Nats) && nats_side::serverAvailable()) {
            acrossNats();
        }
#endif
        return rows_;
    }

private:
    void acrossLoopback() {
        const std::string oneWay = "One-way throughput, 100 B messages";
        const auto [raw, tarnSmall] =
            inTurns(oneWay, {"raw TCP, CR LF, large batches", "raw", rawClient},
                    {"Tarn CTcpManager envelopes", "tarn", tarnClient}, smallSize,
                    plan_.smallMessages, false);
        aim(rows_.back(), tarnSmall / raw, true, 0.25, "raw");
        throughput(oneWay, "ZeroMQ PUSH/PULL", "zeromq", 1, smallSize, plan_.smallMessages,
                   zeromqClient, raw);

        // Tarn and its baseline take turns by themselves, and ZeroMQ with a baseline of its
        // own. The busy blocks of ZeroMQ (four threads in two processes) leave the machine
        // quicker to wake for the blocks that follow them: between the blocks of raw and Tarn
        // they took about 9 us off every round trip of both, and so lowered the baseline of the
        // ratio by the accident of the order of the blocks.
        const std::string roundTrip = "Round trip of a small call";
        const RoundTripper rawPinger{"raw TCP ping-pong", "raw", [](uint16_t port) {
                                         return caller<raw::Pinger>(port, callSize);
                                     }};
        roundTrips(roundTrip, {rawPinger,
                               {"Tarn CDynamicStub -> CDynamicSkeleton GetSum", "tarn",
                                [](uint16_t port) { return caller<tarn_side::Caller>(port); }}});
        {
            const Row& rawCall = rows_[rows_.size() - 2];
            Row& tarnCall = rows_.back();
            const double p99Ratio =
                tarnCall.p99 && rawCall.p99 ? *tarnCall.p99 / *rawCall.p99 : NAN;
            aim(tarnCall, tarnCall.ratio, false, 1.3, "raw");
            tarnCall.target += ", p99 <= 1.50x";
            tarnCall.met = *tarnCall.met && p99Ratio <= 1.5;
            tarnCall.note = "p99 " + number(p99Ratio, 2) + "x raw";
        }
        RoundTripper rawInTurnsWithZeroMQ = rawPinger;
        rawInTurnsWithZeroMQ.name += ", in turns with ZeroMQ";
        roundTrips(roundTrip,
                   {rawInTurnsWithZeroMQ, {"ZeroMQ REQ/REP", "zeromq", [](uint16_t port) {
                                               return caller<zeromq::Requester>(port, callSize);
                                           }}});

        const std::string bySize = "Scaling: Tarn throughput by message size";
        addBandwidth(bySize, "Tarn, 100 B", tarnSmall, smallSize, raw);
        for (auto [size, count, label] : {std::tuple(mediumSize, plan_.mediumMessages, "10 KiB"),
                                          std::tuple(largeSize, plan_.largeMessages, "1 MiB")}) {
            const InTurns measured =
                inTurns(bySize, {std::string("raw TCP, ") + label, "raw", rawClient},
                        {std::string("Tarn, ") + label, "tarn", tarnClient}, size, count, true);
            aim(rows_.back(), measured.measured / measured.baseline, true,
                size == mediumSize ? 0.6 : 0.7, "raw");
        }

        const std::string byClients = "Scaling: Tarn throughput by client managers, 100 B";
        double oneClient = NAN;
        for (size_t clients : {1, 16, 256}) {
            const double perSecond = throughput(
                byClients,
                std::to_string(clients) + (clients > 1 ? " client managers" : " client manager"),
                "tarn", clients, smallSize, plan_.smallMessages, tarnClient, raw, false,
                "every envelope arrived");
            oneClient = clients == 1 ? perSecond : oneClient;
            if (clients == 256) {
                const double scaling = perSecond / oneClient;
                aim(rows_.back(), scaling, true, 0.8, "1 manager");
                rows_.back().note += ", " + number(scaling, 2) + "x 1 manager";
            }
        }
    }

#ifdef TARN_COMPARE_TLS
    // TLS 1.3 with certificates both ways, against plain Tarn: round trips, one-way throughput,
    // the memory a listener keeps per idle connection, and the handshakes one listener takes.
    void overTls() {
        using tarn_side::Link;
        tls_side::shareCertificates();
        const std::string section = "Over TLS 1.3, mutual certificates; vs plain Tarn";
        roundTrips(section, {{"Tarn GetSum, plain", "tarn",
                              [](uint16_t port) { return caller<tarn_side::Caller>(port); }},
                             {"Tarn GetSum over TLS", "tarn-tls", [](uint16_t port) {
                                  return caller<tarn_side::Caller>(port, Link::Tls);
                              }}});
        aim(rows_.back(), rows_.back().ratio, false, 1.3, "plain");
        const auto tlsClient = [](uint16_t port, size_t clients) {
            return tarnClientOver(Link::Tls, port, clients);
        };
        for (auto [size, count, label] : {std::tuple(smallSize, plan_.smallMessages, "100 B"),
                                          std::tuple(largeSize, plan_.largeMessages, "1 MiB")}) {
            const InTurns measured = inTurns(
                section, {std::string("Tarn envelopes, ") + label + ", plain", "tarn", tarnClient},
                {std::string("Tarn envelopes, ") + label + " over TLS", "tarn-tls", tlsClient},
                size, count, size == largeSize);
            aim(rows_.back(), measured.measured / measured.baseline, true, 0.5, "plain");
        }

        double plainMemory = NAN;
        double plainUsedMemory = NAN;
        double plainRate = NAN;
        for (Link link : {Link::Plain, Link::Tls}) {
            const bool tls = link == Link::Tls;
            const std::string system = tls ? "tarn-tls" : "tarn";
            const std::string over = tls ? " over TLS" : ", plain";
            Row memory(section, "listener's memory per idle connection" + over, "KiB");
            Row usedMemory(section,
                           "the same after a " + std::to_string(idleEnvelopeSize / 1024) +
                               " KiB envelope each" + over,
                           "KiB");
            Row handshakes(section, "connections one listener takes" + over, "/s");
            try {
                OtherSide sink({"--serve", system, "sink", std::to_string(plan_.idleConnections)});
                const uint16_t port = sink.awaitReady();
                const double before = residentBytes(sink.pid());
                tarn_side::Senders idle(port, plan_.idleConnections, link);
                // Quiet for longer than a layer keeps what it makes while busy (here: its
                // handshake), and than the listener takes to finish its side of every one.
                const auto perConnection = [&] {
                    tarn::loop::runUntil([] { return false; }, idleTime);
                    return (residentBytes(sink.pid()) - before) /
                           static_cast<double>(plan_.idleConnections) / 1024;
                };
                memory.median = perConnection();
                memory.note = std::to_string(plan_.idleConnections) + " connections, " +
                              std::to_string(idleTime.count()) + " ms quiet";
                // Every buffer a connection keeps while busy is made, then let go.
                idle.send(plan_.idleConnections, idleEnvelopeSize);
                if (sink.nextLine([&](int descriptor) { idle.wait(descriptor); }, roundTimeout) !=
                    "done") {
                    throw std::runtime_error("the idle connections' envelopes did not all come");
                }
                usedMemory.median = perConnection();
                usedMemory.note = memory.note + " after it";
                handshakes.median = static_cast<double>(plan_.handshakes) /
                                    tarn_side::connectAll(port, plan_.handshakes, 16, link);
                handshakes.note = "16 clients at a time, each connected, then destroyed";
            } catch (const std::exception& error) {
                memory.note = usedMemory.note = handshakes.note = error.what();
            }
            plainMemory = tls ? plainMemory : memory.median;
            plainUsedMemory = tls ? plainUsedMemory : usedMemory.median;
            plainRate = tls ? plainRate : handshakes.median;
            memory.ratio = memory.median / plainMemory;
            usedMemory.ratio = usedMemory.median / plainUsedMemory;
            handshakes.ratio = handshakes.median / plainRate;
            if (tls) {
                for (Row* row : {&memory, &usedMemory}) {
                    row->target = "<= 64 KiB";
                    row->met = row->median <= 64; // false for NaN
                }
            }
            rows_.push_back(memory);
            rows_.push_back(usedMemory);
            rows_.push_back(handshakes);
        }
    }
#endif

#ifdef TARN_COMPARE_NATS
    // Against one local nats-server: the client's own publish/subscribe and request/reply as the
    // baselines, then CNatsManager the same way; the cost per envelope as the sink serves more
    // names; and a call through a three-node cluster, caller and servant on different nodes.
    void acrossNats() {
        using namespace nats_side;
        Server server;
        useServer(server.url());
        const std::string oneWay = "Across NATS: one-way throughput, 100 B messages";
        const auto clientPublisher = [&](uint16_t, size_t) {
            auto publisher = std::make_shared<ClientPublisher>(server.url());
            return OneWay{[publisher](size_t count, size_t size) { publisher->send(count, size); },
                          waitReadable};
        };
        const auto tarnSender = [&](uint16_t, size_t) {
            auto sender = std::make_shared<TarnSender>(server.url());
            return OneWay{[sender](size_t count, size_t size) { sender->send(count, size); },
                          TarnSender::wait};
        };
        const double client = throughput(oneWay, "NATS client publish -> subscribe", "nats-client",
                                         1, smallSize, plan_.smallMessages, clientPublisher, NAN);
        double oneName = NAN;
        for (size_t names : {1, 100, 10'000}) {
            useServer(server.url(), names);
            const double perSecond =
                throughput(oneWay,
                           "Tarn CNatsManager envelopes, sink serving " + figureCount(names) +
                               (names > 1 ? " names" : " name"),
                           "nats-tarn", 1, smallSize, plan_.smallMessages, tarnSender, client);
            if (names == 1) {
                oneName = perSecond;
                judge(rows_.back().ratio >= 0.8, "target >= 0.80");
            } else {
                // The cost of an envelope against its cost with one name served.
                const double cost = oneName / perSecond;
                judge(cost <= 1.2,
                      "cost " + number(cost, 2) + "x of 1 name, target flat (<= 1.20)");
            }
        }
        useServer(server.url());

        const size_t requestSize = callEnvelopeSize();
        roundTrips(
            "Across NATS: round trip of a small call",
            {{"NATS client request -> async responder, " + std::to_string(requestSize) + " B",
              "nats-client",
              [&](uint16_t) {
                  auto requester = std::make_shared<ClientRequester>(server.url(), requestSize);
                  return std::function<void()>([requester] { requester->roundTrip(); });
              }},
             {"Tarn CDynamicStub -> CDynamicSkeleton GetSum", "nats-tarn", [&](uint16_t) {
                  auto caller = std::make_shared<TarnCaller>(server.url());
                  return std::function<void()>([caller] { caller->roundTrip(); });
              }}});
        judge(rows_.back().ratio <= 1.2, "target <= 1.20");

        acrossJetStream();

        Server node1("tarn");
        Server node2("tarn", {node1.routeUrl()});
        Server node3("tarn", {node1.routeUrl(), node2.routeUrl()});
        useServer(node3.url());
        roundTrips(
            "Across NATS: round trip through a three-node cluster",
            {{"NATS client request -> async responder, node 1 -> node 3", "nats-client",
              [&](uint16_t) {
                  auto requester = std::make_shared<ClientRequester>(node1.url(), requestSize);
                  return std::function<void()>([requester] { requester->roundTrip(); });
              }},
             {"Tarn GetSum, caller on node 1, servant on node 3", "nats-tarn", [&](uint16_t) {
                  auto caller = std::make_shared<TarnCaller>(node1.url());
                  return std::function<void()>([caller] { caller->roundTrip(); });
              }}});
    }

    // Against a nats-server with JetStream: envelopes stored as they are sent and taken by a
    // consumer meanwhile, the client's own asynchronous publisher and pull consumer as the
    // baseline.
    void acrossJetStream() {
        using namespace nats_side;
        Server server(Server::JetStream{});
        useServer(server.url());
        const std::string section = "Across NATS JetStream: one-way 100 B messages, stored and "
                                    "consumed";
        const auto clientPublisher = [&](bool identified) {
            return [&server, identified](uint16_t, size_t) {
                auto publisher = std::make_shared<ClientDurablePublisher>(server.url(), identified);
                return OneWay{
                    [publisher](size_t count, size_t size) { publisher->send(count, size); },
                    waitReadable};
            };
        };
        const auto tarnSender = [&](uint16_t, size_t) {
            auto sender = std::make_shared<TarnDurableSender>(server.url());
            return OneWay{[sender](size_t count, size_t size) { sender->send(count, size); },
                          TarnSender::wait};
        };
        const double client = throughput(
            section, "NATS client js_PublishAsync -> pull consumer, Fetch and Ack",
            "nats-js-client", 1, smallSize, plan_.smallMessages, clientPublisher(false), NAN);
        // The same with the identifiers a Tarn manager gives its envelopes, whose deduplication
        // the server pays for: the share of the gap that is the server's.
        throughput(section, "NATS client the same, each message with a Nats-Msg-Id",
                   "nats-js-client", 1, smallSize, plan_.smallMessages, clientPublisher(true),
                   client);
        throughput(section, "Tarn OnDurableSent -> JoinDurablePool member", "nats-js-tarn", 1,
                   smallSize, plan_.smallMessages, tarnSender, client);
        judge(rows_.back().ratio >= 0.8, "target >= 0.80");
    }

    // Notes on the last row whether it met its target; a row that failed keeps its error.
    void judge(bool met, const std::string& target) {
        Row& row = rows_.back();
        if (row.note.empty() && !std::isnan(row.median)) {
            row.note = target + (met ? ": met" : ": not met");
        }
    }

    static std::string figureCount(size_t count) {
        std::string digits = std::to_string(count);
        for (size_t at = digits.size(); at > 3; at -= 3)
            digits.insert(at - 3, ",");
        return digits;
    }
#endif

    // Adds a throughput row and returns its median in messages per second (NaN if it failed).
    double throughput(const std::string& section, const std::string& name,
                      const std::string& system, size_t clients, size_t size, size_t count,
                      const std::function<OneWay(uint16_t, size_t)>& connect, double baseline,
                      bool inBytes = false, std::string note = {}) {
        Row row(section, name, inBytes ? "MB/s" : "msg/s");
        try {
            ThroughputRounds rounds(system, clients, count, size, connect);
            for (size_t round = 0; round < plan_.rounds; ++round) {
                rounds.round(round > 0);
            }
            return addThroughput(std::move(row), rounds.result(), size, baseline, inBytes,
                                 std::move(note));
        } catch (const std::exception& error) {
            row.note = error.what();
            rows_.push_back(row);
            return NAN;
        }
    }

    // Messages per second of a baseline and a measured system; NaN for one that failed.
    struct InTurns {
        double baseline = NAN;
        double measured = NAN;
    };

    // Adds a row for the baseline and one for the measured system, messages of `size` bytes,
    // the two measured in turns, a round of each: a change in the load of the machine meets
    // both alike, rather than deciding the ratio by which of them it met. Each counted round
    // has a sink and a client of their own, warmed up by a round before it: where the kernel
    // places a pair of processes decides much of their speed (a pair kept its rounds at 2.1
    // GB/s, the next at 3.5 GB/s, with 1 MiB envelopes), and one pair would decide every round
    // of a row.
    InTurns inTurns(const std::string& section, const OneWaySide& baseline,
                    const OneWaySide& measured, size_t size, size_t count, bool inBytes) {
        const std::string unit = inBytes ? "MB/s" : "msg/s";
        Row baseRow(section, baseline.name, unit);
        Row measuredRow(section, measured.name, unit);
        try {
            std::vector<Throughput> base;
            std::vector<Throughput> other;
            for (size_t round = 1; round < plan_.rounds; ++round) {
                base.push_back(freshRound(baseline.system, count, size, baseline.connect));
                other.push_back(freshRound(measured.system, count, size, measured.connect));
            }
            InTurns figures;
            figures.baseline =
                addThroughput(std::move(baseRow), combined(base), size, NAN, inBytes, {});
            figures.measured = addThroughput(std::move(measuredRow), combined(other), size,
                                             figures.baseline, inBytes, {});
            return figures;
        } catch (const std::exception& error) {
            baseRow.note = measuredRow.note = error.what();
            rows_.push_back(baseRow);
            rows_.push_back(measuredRow);
            return {};
        }
    }

    // One counted round with a sink and a client of its own, after a round that warms them up.
    static Throughput freshRound(const std::string& system, size_t count, size_t size,
                                 const std::function<OneWay(uint16_t, size_t)>& connect) {
        ThroughputRounds rounds(system, 1, count, size, connect);
        rounds.round(false);
        rounds.round(true);
        return rounds.result();
    }

    // Adds the row of a measured throughput and returns its median in messages per second.
    double addThroughput(Row row, const Throughput& measured, size_t size, double baseline,
                         bool inBytes, std::string note) {
        const double perSecond = median(measured.perSecond);
        row.median = inBytes ? perSecond * static_cast<double>(size) / 1e6 : perSecond;
        row.allocations = measured.allocationsPerMessage;
        row.ratio = std::isnan(baseline) ? 1.0 : perSecond / baseline;
        row.note = std::move(note);
        rows_.push_back(row);
        return perSecond;
    }

    // A bandwidth row for a throughput already measured.
    void addBandwidth(const std::string& section, const std::string& name, double perSecond,
                      size_t size, double baseline) {
        Row row(section, name, "MB/s");
        row.median = perSecond * static_cast<double>(size) / 1e6;
        row.ratio = perSecond / baseline;
        row.note = "the 100 B run above";
        rows_.push_back(row);
    }

    // Adds a round-trip row per system; the first is the baseline.
    void roundTrips(const std::string& section, const std::vector<RoundTripper>& systems) {
        std::vector<RoundTrips> times = roundTripTimes(systems, plan_.calls);
        double baseline = NAN;
        for (size_t s = 0; s < systems.size(); ++s) {
            Row row(section, systems[s].name, "us");
            if (times[s].failure.empty()) {
                row.median = median(times[s].micros);
                row.p99 = percentile99(times[s].micros);
                row.allocations = static_cast<double>(times[s].allocations) /
                                  static_cast<double>(times[s].micros.size());
                baseline = s == 0 ? row.median : baseline;
                row.ratio = row.median / baseline;
            } else {
                row.note = times[s].failure;
            }
            rows_.push_back(row);
        }
    }

    Plan plan_;
    std::vector<Row> rows_;
};

// A figure with its unit for the table: messages per second in whole units with thousands
// separated, bandwidths and latencies with one decimal.
std::string figure(double value, const std::string& unit) {
    if (std::isnan(value)) {
        return "-";
    }
    if (unit != "msg/s") {
        return number(value, 1) + ' ' + unit;
    }
    std::string digits = number(value, 0);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[i];
    }
    return grouped + ' ' + unit;
}

void printTable(const std::vector<Row>& rows, const Plan& plan, std::string_view command) {
    std::printf("Tarn comparison on loopback, each side in its own process, %u cores\n"
                "command: %s\n"
                "throughput: median of %zu rounds; round trip: median and p99 of %zu calls;\n"
                "allocs: allocations of the measuring side per message or call\n",
                std::thread::hardware_concurrency(), std::string(command).c_str(), plan.rounds - 1,
                plan.calls);
    std::string section;
    for (const Row& row : rows) {
        if (row.section != section) {
            section = row.section;
            std::printf("\n%s\n  %-44s %17s %10s %7s %7s  %-8s %s\n", section.c_str(), "", "median",
                        "p99", "vs raw", "allocs", "target", "");
        }
        const std::string goal =
            row.met ? (*row.met ? "met     " : "NOT MET ") + row.target : std::string();
        std::printf("  %-44s %17s %10s %7s %7s  %s%s%s\n", row.name.c_str(),
                    figure(row.median, row.unit).c_str(),
                    row.p99 ? figure(*row.p99, row.unit).c_str() : "-",
                    number(row.ratio, 2).c_str(), number(row.allocations.value_or(NAN), 2).c_str(),
                    goal.c_str(), goal.empty() ? "" : "  ", row.note.c_str());
    }
}

std::string jsonText(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + '"';
}

std::string jsonNumber(double value) {
    return std::isnan(value) ? "null" : number(value, 3);
}

void printJson(const std::vector<Row>& rows, const Plan& plan, bool quick) {
    std::printf("{\"cores\":%u,\"quick\":%s,\"rounds\":%zu,\"calls\":%zu,\"results\":[",
                std::thread::hardware_concurrency(), quick ? "true" : "false", plan.rounds - 1,
                plan.calls);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        std::printf("%s{\"section\":%s,\"name\":%s,\"unit\":%s,\"median\":%s,\"p99\":%s,"
                    "\"ratio_to_raw\":%s,\"allocations\":%s,\"note\":%s,\"target\":%s,"
                    "\"met\":%s}",
                    i ? "," : "", jsonText(row.section).c_str(), jsonText(row.name).c_str(),
                    jsonText(row.unit).c_str(), jsonNumber(row.median).c_str(),
                    jsonNumber(row.p99.value_or(NAN)).c_str(), jsonNumber(row.ratio).c_str(),
                    jsonNumber(row.allocations.value_or(NAN)).c_str(), jsonText(row.note).c_str(),
                    row.met ? jsonText(row.target).c_str() : "null",
                    row.met ? (*row.met ? "true" : "false") : "null");
    }
    std::printf("]}\n");
}

// The serving side: --serve SYSTEM sink COUNT | --serve SYSTEM echo
int serve(const std::vector<std::string_view>& args) {
    endWithParent();
    if (args.size() == 3 && args[1] == "sink") {
        size_t perRound = std::stoul(std::string(args[2]));
        if (args[0] == "raw") {
            return raw::serveSink(perRound);
        }
        if (args[0] == "zeromq") {
            return zeromq::servePull(perRound);
        }
        if (args[0] == "tarn" || args[0] == "tarn-tls") {
            return tarn_side::serveSink(perRound, args[0] == "tarn" ? tarn_side::Link::Plain
                                                                    : tarn_side::Link::Tls);
        }
#ifdef TARN_COMPARE_NATS
        if (args[0] == "nats-client") {
            return nats_side::serveClientSink(perRound);
        }
        if (args[0] == "nats-tarn") {
            return nats_side::serveTarnSink(perRound);
        }
        if (args[0] == "nats-js-client") {
            return nats_side::serveClientDurableSink(perRound);
        }
        if (args[0] == "nats-js-tarn") {
            return nats_side::serveTarnDurableSink(perRound);
        }
#endif
    }
    if (args.size() == 2 && args[1] == "echo") {
        if (args[0] == "raw") {
            return raw::serveEcho();
        }
        if (args[0] == "zeromq") {
            return zeromq::serveReply();
        }
        if (args[0] == "tarn" || args[0] == "tarn-tls") {
            return tarn_side::serveSkeleton(args[0] == "tarn" ? tarn_side::Link::Plain
                                                              : tarn_side::Link::Tls);
        }
#ifdef TARN_COMPARE_NATS
        if (args[0] == "nats-client") {
            return nats_side::serveClientEcho();
        }
        if (args[0] == "nats-tarn") {
            return nats_side::serveTarnSkeleton();
        }
#endif
    }
    std::fprintf(stderr, "tarn_compare: unknown serving side\n");
    return 64;
}

// A Tarn client alone: --drive call PORT COUNT | --drive send PORT COUNT SIZE
int drive(const std::vector<std::string_view>& args) {
    auto value = [&](size_t i) { return std::stoul(std::string(args.at(i))); };
    try {
        const auto port = static_cast<uint16_t>(value(1));
        if (args.size() == 3 && args[0] == "call") {
            tarn_side::Caller caller(port);
            for (size_t i = 0, count = value(2); i < count; ++i) {
                caller.roundTrip();
            }
            return 0;
        }
        if (args.size() == 4 && args[0] == "send") {
            tarn_side::Senders senders(port, 1);
            senders.send(value(2), value(3));
            // The sink is not asked whether everything came; the loop runs until the writes
            // are done.
            tarn::loop::runUntil([] { return false; }, std::chrono::seconds(2));
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarn_compare: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "tarn_compare: unknown client\n");
    return 64;
}

} // namespace

} // namespace compare

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--serve") {
        return compare::serve({args.begin() + 1, args.end()});
    }
    if (!args.empty() && args[0] == "--drive") {
        return compare::drive({args.begin() + 1, args.end()});
    }
    bool quick = false;
    bool json = false;
    auto only = compare::Section::All;
    std::string command = "tarn_compare";
    for (std::string_view arg : args) {
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--nats") {
            only = compare::Section::Nats;
        } else if (arg == "--tls") {
            only = compare::Section::Tls;
        } else {
            std::fprintf(stderr, "usage: tarn_compare [--quick] [--json] [--nats | --tls]\n");
            return 64;
        }
        command += ' ';
        command += arg;
    }
    const compare::Plan& plan = quick ? compare::quickPlan : compare::fullPlan;
    std::vector<compare::Row> rows = compare::Comparison(plan).run(only);
    if (json) {
        compare::printJson(rows, plan, quick);
    } else {
        compare::printTable(rows, plan, command);
    }
}
