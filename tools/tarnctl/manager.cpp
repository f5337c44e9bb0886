#include "manager.h"

#include "nats_link.h"

#include "net/codepage.h"

#include <tarn/text.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <vector>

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

std::size_t framedSize(std::u16string_view wire) {
    return wire.size() + 2;
}

ExitCode awaitWritten(SignalLoop& loop, const tarn::CTcpManager& manager,
                      const std::u16string& address, std::optional<std::size_t> total) {
    using Status = tarn::TcpConnectionStatus;
    // Done once the kernel has taken every byte; a peer that reads slowly makes this last.
    loop.runUntil([&] {
        const Status status = manager.ConnectionStatus(address);
        return status != Status::Pending &&
               (status != Status::Established || manager.UnsentBytes(address) == 0);
    });
    const std::u16string notWritten =
        tarn::decimal(static_cast<long long>(manager.UnsentBytes(address))) +
        (total ? u" of " + tarn::decimal(static_cast<long long>(*total)) : u"") +
        u" bytes not written to " + address + u": ";
    switch (manager.ConnectionStatus(address)) {
    case Status::None: // delivered inside the process, to the tool's own manager
        return Done;
    case Status::Established:
        if (!loop.interrupted()) {
            return Done;
        }
        complain(notWritten + u"interrupted");
        return NotSent;
    case Status::Pending:
        complain(notWritten + u"interrupted while connecting");
        return NotSent;
    case Status::Failed:
        break;
    }
    complain(notWritten + u"the connection was refused or lost");
    return NotSent;
}

void complainNotTaken(const tarn::CTcpManager& manager, const std::u16string& address,
                      std::u16string_view what) {
    complain(std::u16string(what) + u" not sent to " + address + u": " +
             withReason(manager.LastError(), u"the connection was refused or lost"));
}
void warnOfReplacedCharacters(std::u16string_view wire) {
    // Every unit that has no byte in the code page goes as "?".
    std::vector<uint8_t> bytes(wire.size());
    tarn::codepage::toWindows1252(wire, bytes.data());
    const auto replaced = std::ranges::count(bytes, uint8_t{'?'}) - std::ranges::count(wire, u'?');
    if (replaced > 0) {
        complain(u"warning: " + tarn::decimal(replaced) +
                 (replaced == 1 ? u" character" : u" characters") +
                 u" outside Windows-1252, the code page of TCP, sent as \"?\"");
    }
}

std::u16string withReason(std::u16string_view text, std::u16string_view reason) {
    const auto end = text.find_last_not_of(u" \r\n");
    if (end == std::u16string_view::npos) {
        return std::u16string(reason);
    }
    if (text[end] == u':') {
        return std::u16string(text.substr(0, end + 1)) + u" " + std::u16string(reason);
    }
    return std::u16string(text);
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
