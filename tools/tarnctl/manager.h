#pragma once

#include "command_line.h"
#include "exit_codes.h"
#include "signal_loop.h"

#include <tarn/error.h>
#include <tarn/interfaces.h>
#include <tarn/tcp_manager.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What every subcommand needs around the tool's own TCP manager.

namespace tarnctl {

// A sender that is nothing but an identifier.
class NamedSender : public tarn::ISender {
public:
    explicit NamedSender(std::u16string id) : id_(std::move(id)) {}
    std::u16string getObjectID() const override { return id_; }

private:
    std::u16string id_;
};

// A TCP manager on `port` (0: the kernel picks one for each outgoing connection) and, when
// given, `ip`, wired both ways to `dispatcher`, which it owns; its connections protected with
// TLS when `tls` is given (throws TlsUnusable when its files cannot be used).
std::shared_ptr<tarn::CTcpManager> makeManager(const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                                               uint16_t port, const std::optional<TlsFiles>& tls,
                                               const std::optional<std::u16string>& ip = {});

// Listens with a manager made for `dispatcher` on `port` (and `ip`, when given; with TLS when
// `tls` is), or on NATS at `nats`, until SIGINT or SIGTERM: Done then, Unavailable when the port
// cannot be opened or the NATS servers cannot be reached.
ExitCode serveUntilSignal(SignalLoop& loop, const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                          uint16_t port, const std::optional<std::u16string>& ip,
                          const std::optional<TlsFiles>& tls, const std::optional<NatsPlace>& nats);

// The bytes an envelope takes on a TCP connection: its wire string, one byte a unit, and the
// line end after it.
std::size_t framedSize(std::u16string_view wire);

// Ends sending to `address` as a peer can rely on: once the kernel has taken every byte sent there
// (a peer that reads slowly makes this last), ends the tool's side of the connection and reads,
// dropping what comes, until the peer has closed its side too or a bounded wait has passed. Closing
// a connection that still holds unread answers resets it, and the reset discards whatever the peer
// had not read yet: so Done only once the peer has closed; NotSent, said on stderr with how many
// bytes of the `total` meant for `address` (where the caller knows it) were not written and why,
// when the connection failed or a signal or the wait's end came first.
ExitCode finishSending(SignalLoop& loop, tarn::CTcpManager& manager, const std::u16string& address,
                       std::optional<std::size_t> total);

// Says on stderr that `what` ("the envelope", or how many of them) was not sent to `address`,
// and why, after `manager` did not take an envelope for it.
void complainNotTaken(const tarn::CTcpManager& manager, const std::u16string& address,
                      std::u16string_view what);

// Warns on stderr that `count` characters go as "?", when there are any.
void warnOfReplaced(std::size_t count);

// `text`, the library's account of a failure, ending with `reason` where it gives none: when
// it is empty or ends in a colon with nothing after it.
std::u16string withReason(std::u16string_view text, std::u16string_view reason);

// The description of a library error, less the code's standard text where that only says
// "Unknown Exception!" after a text of the raiser's own, which tells more.
std::u16string descriptionOf(const tarn::Error& error);

// Writes "tarnctl: " and `text` as a line on stderr; the library's CR LF become line ends.
void complain(std::u16string_view text);
void complain(std::string_view text);

// Writes a line on stdout and flushes it at once, for whoever reads the tool's output live.
void printLine(std::string_view text);

} // namespace tarnctl
