#pragma once

#include "tarn/interfaces.h"

#include <memory>
#include <ostream>

namespace flotilla {

// The receivers of the stand-in game server. The lobby, "VbWrapper", takes the greetings and
// farewells of the clients; a greeting gives its client a wrapper, "<client>VbWrapper", that takes
// the client's commands. The server answers nothing: it prints one line per envelope it receives,
// "<receiver> <- <sender>: <message>", or the same line behind "refused " for an envelope it does
// not take.
//
// A wrapper belongs to the connection on which its client's greeting arrived (the key in the
// envelope's trace route): commands from any other connection are refused, and so is a greeting
// from another connection for a client that already has a wrapper, since whoever knows a client's
// identifier could otherwise take its wrapper over. An envelope for a receiver that does not
// exist is refused too.
class GameServer {
public:
    // Prints to `out`, which must outlive the server.
    explicit GameServer(std::ostream& out);

    // The dispatcher to set on the server's manager; it observes the manager through its own
    // MsgManager, which the caller sets as well.
    const std::shared_ptr<tarn::IDispatcher>& dispatcher() const { return dispatcher_; }

private:
    std::shared_ptr<tarn::IDispatcher> dispatcher_;
};

} // namespace flotilla
