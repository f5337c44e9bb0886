#pragma once

#include "command_line.h"
#include "exit_codes.h"

#include <tarn/interfaces.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The tool's manager on a NATS cluster, seen through what the subcommands need of it. It is
// destroyed, after sending what it still holds, with the link.

namespace tarnctl {

class NatsLink {
public:
    virtual ~NatsLink() = default;
    virtual std::shared_ptr<tarn::IMsgManager> manager() const = 0;
    // The manager's name, the address replies come to.
    virtual std::u16string name() const = 0;
    // Why the last send failed.
    virtual std::u16string lastError() const = 0;
    // Waits until the server has taken everything sent: Done, or NotSent, said on stderr, also
    // when the server has refused anything.
    virtual ExitCode flush() = 0;
    // Whether the server has reported an error of its own.
    virtual bool refused() const = 0;
    // How many payloads that were no envelopes arrived and were dropped.
    virtual uint64_t droppedPayloads() const = 0;
    // Declares `name` durable with the server's default limits: false, said on stderr, when
    // the server refuses.
    virtual bool declareDurable(const std::u16string& name) = 0;
    // Prints what the server holds for the durable name `name`: Done, or Unavailable, said on
    // stderr, when it cannot tell.
    virtual ExitCode printDurableState(const std::u16string& name) = 0;
};

// Why the tool could not reach the NATS servers, said on stderr already: it exits with `code`,
// Unavailable, or NoInput for a secret that cannot be read.
struct NatsUnavailable {
    ExitCode code;
};

// Connects a manager for `dispatcher` (wired both ways) to the servers of `target`, under
// `name`, or a private name of its own when `name` is empty or `pool` joins the pool `name`
// (declared durable first, and its stored envelopes taken, when `target` is durable).
// Throws NatsUnavailable. Errors the server reports later on its own (a permission it
// refuses) are said on stderr as they come, and make flush() fail.
std::unique_ptr<NatsLink> connectNats(const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                                      const NatsTarget& target, const std::u16string& name = {},
                                      bool pool = false);

// Whether `name` may name a manager on NATS.
bool isNatsName(std::string_view name);

} // namespace tarnctl
