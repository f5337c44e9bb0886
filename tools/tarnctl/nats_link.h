#pragma once

#include "command_line.h"
#include "exit_codes.h"

#include <tarn/interfaces.h>

#include <memory>
#include <string>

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
    // Waits until the server has taken everything sent: Done, or NotSent, said on stderr.
    virtual ExitCode flush() = 0;
};

// Connects a manager for `dispatcher` (wired both ways) to the servers of `target`, under
// `name`, or a private name of its own when `name` is empty or `pool` joins the pool `name`.
// None, with the reason on stderr, when that fails.
std::unique_ptr<NatsLink> connectNats(const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                                      const NatsTarget& target, const std::u16string& name = {},
                                      bool pool = false);

} // namespace tarnctl
