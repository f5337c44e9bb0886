#include "tarn_side.h"

#include "other_side.h"
#include "raw_tcp.h"
#include "tarn_parts.h"
#ifdef TARN_COMPARE_TLS
#include "tls_side.h"
#endif

#include <tarn/dispatcher.h>
#include <tarn/dynamic_skeleton.h>
#include <tarn/dynamic_stub.h>
#include <tarn/envelope.h>
#include <tarn/event_loop.h>
#include <tarn/servant.h>
#include <tarn/text.h>
#include <tarn/utilities.h>

#include <algorithm>
#include <stdexcept>

namespace compare::tarn_side {

namespace {

using namespace std::chrono_literals;

// The managers take the envelopes in turn in runs of runBytes, as each of many client programs
// would send a batch of its own. One envelope per manager in turn would give each connection a
// write of a few envelopes per pump, and the figure would count the sender's system calls (one per
// manager and pump) rather than the library's work for many connections; pumping only once every
// connection has a run gathered would leave all of that to be carried after the last send.
constexpr size_t runBytes = 16 * 1024;

// Ports that are free at once, each different, for managers that must not share one.
std::vector<uint16_t> freePorts(size_t count) {
    std::vector<raw::Descriptor> held;
    std::vector<uint16_t> ports(count);
    for (uint16_t& port : ports) {
        held.push_back(raw::listenLoopback(port));
    }
    return ports;
}

std::shared_ptr<tarn::CTcpManager> makeManager(uint16_t port, Link link, bool serving) {
    auto dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    auto manager = std::make_shared<tarn::CTcpManager>();
    manager->setPort(port);
    if (link == Link::Tls) {
#ifdef TARN_COMPARE_TLS
        manager->setByteLayers(tls_side::layers(serving));
#else
        (void)serving;
        throw std::runtime_error("this tarn_compare was built without libtarn-tls");
#endif
    }
    manager->setDispatcher(dispatcher);
    dispatcher->setMsgManager(manager);
    return manager;
}

// Listens with `receiver` on a free port, announces it, and serves until the process ends.
int serve(const std::shared_ptr<tarn::IReceiver>& receiver, Link link) {
    auto manager = makeManager(freePorts(1).front(), link, true);
    manager->Dispatcher()->Register(receiver);
    if (!manager->StartListenForMessages()) {
        announce("cannot listen");
        return 1;
    }
    announce("ready " + std::to_string(manager->getPort()));
    for (;;) {
        tarn::loop::runOnce(1s);
    }
}

std::u16string loopbackAddress(uint16_t port) {
    return u"127.0.0.1:" + tarn::decimal(port);
}

// Connects every one of `managers` to `address` with an envelope addressed to nobody, which
// the other side drops without counting; throws when one cannot connect.
void connect(const std::vector<std::shared_ptr<tarn::CTcpManager>>& managers,
             const std::u16string& address) {
    const auto sender = std::make_shared<Named>();
    for (const auto& manager : managers)
        manager->Send(tarn::TarnUtilities::CreateStrEnvelope(sender, u"nobody", u""), address);
    tarn::loop::runUntil(
        [&] {
            return std::ranges::none_of(managers, [&](const auto& manager) {
                return manager->ConnectionStatus(address) == tarn::TcpConnectionStatus::Pending;
            });
        },
        30s);
    for (const auto& manager : managers)
        if (manager->ConnectionStatus(address) != tarn::TcpConnectionStatus::Established)
            throw std::runtime_error("a client manager could not connect");
}

} // namespace

int serveSink(size_t messagesPerRound, Link link) {
    return serve(std::make_shared<Counter>(messagesPerRound), link);
}

int serveSkeleton(Link link) {
    auto skeleton = std::make_shared<tarn::CDynamicSkeleton>();
    skeleton->setSkeletonID(skeletonID);
    skeleton->setServant(std::make_shared<Adder>());
    return serve(skeleton, link);
}

// Every manager is connected before anything is measured, so that the rounds time envelopes
// and not the setting up of connections.
Senders::Senders(uint16_t port, size_t clients, Link link) : sinkAddress_(loopbackAddress(port)) {
    for (uint16_t own : freePorts(clients)) {
        managers_.push_back(makeManager(own, link, false));
        connect({managers_.back()}, sinkAddress_);
    }
}

Senders::~Senders() {
    for (const auto& manager : managers_) {
        manager->Destroy();
    }
}

void Senders::send(size_t count, size_t size) {
    const size_t run = std::max<size_t>(runBytes / std::max<size_t>(size, 1), 1);
    sendToSink(count, size, [&](size_t i, const std::shared_ptr<tarn::CEnvelope>& envelope) {
        return managers_[i / run % managers_.size()]->Send(envelope, sinkAddress_);
    });
}

void Senders::wait(int descriptor) {
    serveUntilReadable(descriptor);
}

struct Caller::Parts {
    std::shared_ptr<tarn::CTcpManager> manager;
    std::shared_ptr<tarn::CDynamicStub> stub;
};

Caller::Caller(uint16_t port, Link link) : parts_(std::make_unique<Parts>()) {
    parts_->manager = makeManager(freePorts(1).front(), link, false);
    parts_->stub = std::make_shared<tarn::CDynamicStub>();
    parts_->stub->setStubID(u"bench");
    parts_->stub->setRemoteSkeletonID(skeletonID);
    parts_->stub->setRemoteMsgManagerAddress(loopbackAddress(port));
    parts_->stub->setDispatcher(parts_->manager->Dispatcher());
    parts_->manager->Dispatcher()->Register(parts_->stub);
}

Caller::~Caller() {
    parts_->manager->Destroy();
}

void Caller::roundTrip() {
    if (parts_->stub->CallRemoteFunction(u"GetSum", true, {1, 2}) != tarn::Variant(3)) {
        throw std::runtime_error("GetSum(1, 2) did not return 3");
    }
}

double connectAll(uint16_t port, size_t count, size_t parallel, Link link) {
    const std::u16string address = loopbackAddress(port);
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < count; done += parallel) {
        // Port 0: each connection leaves from a port of the kernel's choice.
        std::vector<std::shared_ptr<tarn::CTcpManager>> managers;
        for (size_t i = 0; i < std::min(parallel, count - done); ++i)
            managers.push_back(makeManager(0, link, false));
        connect(managers, address);
        for (const auto& manager : managers)
            manager->Destroy();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace compare::tarn_side
