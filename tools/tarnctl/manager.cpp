#include "manager.h"

#include "nats_link.h"

#include <tarn/text.h>

#include <iostream>

namespace tarnctl {

namespace {

// Starts `manager` listening and says so on stderr; false, said as well, when it cannot.
bool startListening(tarn::CTcpManager& manager) {
    if (!manager.StartListenForMessages()) {
        complain(u"cannot listen on " + manager.getAddress());
        return false;
    }
    complain(u"listening on " + manager.getAddress());
    return true;
}

} // namespace

std::shared_ptr<tarn::CTcpManager> makeManager(const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                                               uint16_t port,
                                               const std::optional<std::u16string>& ip) {
    auto manager = std::make_shared<tarn::CTcpManager>();
    manager->setPort(port);
    if (ip) {
        manager->setLocalIpAddress(*ip);
    }
    manager->setDispatcher(dispatcher);
    dispatcher->setMsgManager(manager);
    return manager;
}

ExitCode serveUntilSignal(SignalLoop& loop, const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                          uint16_t port, const std::optional<std::u16string>& ip,
                          const std::optional<NatsPlace>& nats) {
    if (nats) {
        auto link = connectNats(dispatcher, nats->target, nats->name, nats->pool);
        if (!link) {
            return CannotListen;
        }
        complain(nats->pool ? u"serving the pool " + nats->name + u" as " + link->name()
                            : u"listening as " + link->name());
        loop.runUntil([] { return false; });
        return Done;
    }
    auto manager = makeManager(dispatcher, port, ip);
    if (!startListening(*manager)) {
        return CannotListen;
    }
    loop.runUntil([] { return false; });
    manager->Destroy();
    return Done;
}

ExitCode awaitWritten(SignalLoop& loop, const tarn::CTcpManager& manager,
                      const std::u16string& address) {
    using Status = tarn::TcpConnectionStatus;
    // Done once the kernel has taken every byte; a peer that reads slowly makes this last.
    loop.runUntil([&] {
        const Status status = manager.ConnectionStatus(address);
        return status != Status::Pending &&
               (status != Status::Established || manager.UnsentBytes(address) == 0);
    });
    switch (manager.ConnectionStatus(address)) {
    case Status::None: // delivered inside the process, to the tool's own manager
        return Done;
    case Status::Established:
        if (!loop.interrupted()) {
            return Done;
        }
        complain(u"interrupted before everything was written to " + address);
        return NotSent;
    case Status::Pending:
        complain(u"interrupted while connecting to " + address);
        return NotSent;
    case Status::Failed:
        break;
    }
    complain(u"the connection to " + address + u" was refused or lost");
    return NotSent;
}

void complain(std::u16string_view text) {
    complain(tarn::toUtf8(text));
}

void complain(std::string_view text) {
    std::string line(text);
    for (size_t at; (at = line.find("\r\n")) != std::string::npos;) {
        line.replace(at, 2, "\n");
    }
    std::cerr << "tarnctl: " << line << std::endl;
}

void printLine(std::string_view text) {
    std::cout << text << std::endl;
}

} // namespace tarnctl
