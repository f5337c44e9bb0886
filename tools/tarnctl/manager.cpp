#include "manager.h"

#include "nats_link.h"
#include "tls_link.h"

#include <tarn/event_loop.h>
#include <tarn/text.h>
#include <tarn/utilities.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace tarnctl {

namespace {

// Starts `manager` listening and says so on stderr; false, said as well, when it cannot.
bool startListening(tarn::CTcpManager& manager) {
    if (!manager.StartListenForMessages()) {
        complain(withReason(u"cannot listen on " + manager.getAddress() + u":\r\n" +
                                manager.ListenError(),
                            u"the system gave no reason"));
        return false;
    }
    complain(u"listening on " + manager.getAddress());
    return true;
}

// Runs the loop until the kernel has taken every byte sent to `address` (Done), or the
// connection failed or a signal came first (NotSent, said on stderr).
ExitCode awaitWritten(SignalLoop& loop, const tarn::CTcpManager& manager,
                      const std::u16string& address, std::optional<std::size_t> total) {
    using Status = tarn::TcpConnectionStatus;
    const std::u16string errorBefore = manager.LastError();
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
        // A peer that read everything and closed before the loop looked again ended the
        // connection cleanly, with nothing left to write.
        if (manager.UnsentBytes(address) == 0 && manager.LastError() == errorBefore) {
            return Done;
        }
        break;
    }
    complain(notWritten + u"the connection was refused or lost");
    return NotSent;
}

} // namespace

std::shared_ptr<tarn::CTcpManager> makeManager(const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                                               uint16_t port, const std::optional<TlsFiles>& tls,
                                               const std::optional<std::u16string>& ip) {
    auto manager = std::make_shared<tarn::CTcpManager>();
    manager->setPort(port);
    if (ip) {
        manager->setLocalIpAddress(*ip);
    }
    if (tls) {
        manager->setByteLayers(tlsLayers(*tls));
        if (!tls->accepted.empty()) {
            manager->setAcceptedIdentities(
                std::unordered_set<std::string>(tls->accepted.begin(), tls->accepted.end()));
        }
    }
    manager->setDispatcher(dispatcher);
    dispatcher->setMsgManager(manager);
    return manager;
}

ExitCode serveUntilSignal(SignalLoop& loop, const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                          uint16_t port, const std::optional<std::u16string>& ip,
                          const std::optional<TlsFiles>& tls,
                          const std::optional<NatsPlace>& nats) {
    if (nats) {
        auto link = connectNats(dispatcher, nats->target, nats->name, nats->pool);
        // Once the server has taken the subscriptions, or refused them (said by the link).
        if (link->flush() != Done) {
            return Unavailable;
        }
        complain(nats->pool ? u"serving the pool " + nats->name + u" as " + link->name()
                            : u"listening as " + link->name());
        uint64_t dropped = 0;
        loop.runUntil([&] {
            if (const uint64_t now = link->droppedPayloads(); now != dropped) {
                complain(tarn::decimal(static_cast<long long>(now - dropped)) +
                         u" payloads that were no envelopes dropped (" +
                         tarn::decimal(static_cast<long long>(now)) + u" so far)");
                dropped = now;
            }
            return false;
        });
        return Done;
    }
    auto manager = makeManager(dispatcher, port, tls, ip);
    if (!startListening(*manager)) {
        return Unavailable;
    }
    // Connections refused at the door: a TLS handshake that failed, or no descriptor left.
    const auto refusals = manager->OnListenError(
        [&manager] { complain(u"a connection was not taken:\r\n" + manager->ListenError()); });
    const auto drops = manager->OnEnvelopeDropped([&manager] {
        complain(u"an envelope from " + manager->DroppedEnvelopeSource() +
                 u" was dropped: its sender's identity is not accepted");
    });
    loop.runUntil([] { return false; });
    manager->Destroy();
    // The answers a peer has not read yet still reach it, unless it neither reads nor closes
    // for this long: a signal ends the tool in bounded time.
    constexpr std::chrono::seconds closeLimit{2};
    tarn::loop::finishClosing(closeLimit);
    return Done;
}

// A wire string of 10 units counts 12 bytes: the 2 are the CR LF.
std::size_t framedSize(std::u16string_view wire) {
    return wire.size() + 2;
}

ExitCode finishSending(SignalLoop& loop, tarn::CTcpManager& manager, const std::u16string& address,
                       std::optional<std::size_t> total) {
    using namespace std::chrono_literals;
    // Long enough for a peer that still reads a large backlog; a peer that never closes its
    // side gets no longer.
    constexpr std::chrono::milliseconds closeLimit = 10s;
    const ExitCode written = awaitWritten(loop, manager, address, total);
    if (written != Done ||
        manager.ConnectionStatus(address) != tarn::TcpConnectionStatus::Established) {
        return written;
    }
    bool closed = false;
    const auto subscription =
        manager.OnConnectionEnded([&] { closed = closed || manager.EndedConnection() == address; });
    const std::u16string errorBefore = manager.LastError();
    manager.CloseConnection(address);
    const std::u16string unsure = u"; what it had not read yet may be lost";
    switch (loop.runUntil([&] { return closed; }, closeLimit)) {
    case SignalLoop::End::Done:
        // Over TLS a peer that refuses the tool's certificate says so only after the tool's
        // side of the handshake is over and its envelopes are written: the connection then
        // ends with an error, where a clean close leaves none.
        if (manager.LastError() != errorBefore) {
            complainNotTaken(manager, address, total ? u"the envelope" : u"what was sent");
            return NotSent;
        }
        return Done;
    case SignalLoop::End::Interrupted:
        complain(u"interrupted while waiting for " + address + u" to close the connection" +
                 unsure);
        return NotSent;
    case SignalLoop::End::TimedOut:
        break;
    }
    complain(address + u" did not close the connection within " +
             tarn::decimal(static_cast<long long>(closeLimit.count() / 1000)) +
             u" s of the end of sending" + unsure);
    return NotSent;
}

void complainNotTaken(const tarn::CTcpManager& manager, const std::u16string& address,
                      std::u16string_view what) {
    complain(std::u16string(what) + u" not sent to " + address + u": " +
             withReason(manager.LastError(), u"the connection was refused or lost"));
}

void warnOfReplaced(std::size_t count) {
    if (count > 0) {
        complain(u"warning: " + tarn::decimal(static_cast<long long>(count)) +
                 (count == 1 ? u" character" : u" characters") +
                 u" outside Windows-1252, the code page of TCP, sent as \"?\"");
    }
}

std::u16string withReason(std::u16string_view text, std::u16string_view reason) {
    // The library's texts are lines: a heading that ends in a colon, then what it heads. A
    // heading with nothing after it, or only an empty line, gets the reason after its colon.
    std::vector<std::u16string_view> lines;
    // The bound is inclusive, so an empty text still yields one empty line and a text ending in a
    // line feed yields an empty last one. Setting start to end + 1 after the last line passes the
    // size and ends the loop.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find(u'\n', start), text.size());
        std::u16string_view line = text.substr(start, end - start);
        // Drops the CR of a CR LF and trailing spaces, so that a colon is really the last
        // character of a heading. On a blank line the search gives npos, and npos + 1 wraps to 0,
        // which leaves the line empty.
        lines.push_back(line.substr(0, line.find_last_not_of(u" \r") + 1));
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    if (lines.empty()) {
        return std::u16string(reason);
    }
    std::u16string completed;
    for (size_t i = 0; i < lines.size(); ++i) {
        completed += lines[i];
        // With the reason "refused", the text "Cannot connect:" followed by CR LF becomes "Cannot
        // connect: refused". A heading in the middle gets the reason too when a blank line follows
        // it; one followed by text stays as it is.
        if (lines[i].ends_with(u':') && (i + 1 == lines.size() || lines[i + 1].empty())) {
            completed += u" " + std::u16string(reason);
        }
        if (i + 1 < lines.size()) {
            completed += u"\r\n";
        }
    }
    return completed;
}

std::u16string descriptionOf(const tarn::Error& error) {
    const std::u16string standard =
        u"\r\n" + tarn::TarnUtilities::GetStandardTarnExceptionDescription(
                      tarn::TarnExceptionsCodes::UnKnownTarnException);
    std::u16string_view description = error.Description();
    if (description.size() > standard.size() && description.ends_with(standard)) {
        description.remove_suffix(standard.size());
    }
    return std::u16string(description);
}

void complain(std::u16string_view text) {
    complain(tarn::toUtf8(text));
}

void complain(std::string_view text) {
    std::string line(text);
    for (size_t at; (at = line.find("\r\n")) != std::string::npos;) {
        line.replace(at, 2, "\n");
    }
    writeAll(STDERR_FILENO, "tarnctl: " + line + "\n");
}

void printLine(std::string_view text) {
    writeAll(STDOUT_FILENO, text, "\n"); // a long line is not copied to add its end
}

} // namespace tarnctl
