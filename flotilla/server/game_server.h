#pragma once

#include "tarn/address.h"
#include "tarn/interfaces.h"

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

namespace tarn {
class CTcpManager;
}

namespace flotilla {

class Lobby;

// The receivers of the stand-in game server. The lobby, "VbWrapper", takes the greetings and
// farewells of the clients; a greeting gives its client a wrapper, "<client>VbWrapper", that takes
// the client's commands. The server answers nothing: it prints one line per envelope it receives,
// "<receiver> <- <sender>: <message>", or the same line behind "refused " for an envelope it does
// not take.
//
// A wrapper belongs to the connection on which its client's greeting arrived, that very
// connection and not its address: commands from any other connection are refused, and so is a
// greeting from another connection for a client that already has a wrapper, since whoever knows
// a client's identifier could otherwise take its wrapper over. When the connection ends, its
// wrappers go with it; a connection that comes later from the same address is another one. One
// connection owns a few wrappers at most, and a greeting beyond them is refused. An envelope for
// a receiver that does not exist is refused too.
class GameServer {
public:
    // A Flotilla window greets once over its connection; the spare ones serve a tool that plays
    // a few clients over one connection.
    static constexpr std::size_t kDefaultWrappersPerConnection = 4;

    // Prints to `out`, which must outlive the server.
    explicit GameServer(std::ostream& out,
                        std::size_t wrappersPerConnection = kDefaultWrappersPerConnection);
    GameServer(const GameServer&) = delete;
    GameServer& operator=(const GameServer&) = delete;

    // Serves the envelopes that arrive at `manager`: wires the server's dispatcher and the
    // manager to each other, and retires the wrappers of each connection of the manager that
    // ends.
    void serve(const std::shared_ptr<tarn::CTcpManager>& manager);

    // The dispatcher that delivers to the server's receivers.
    const std::shared_ptr<tarn::IDispatcher>& dispatcher() const { return dispatcher_; }

    // Retires the wrappers owned by the connection kept under `address`, which has ended.
    void connectionEnded(const std::u16string& address);

private:
    std::shared_ptr<tarn::IDispatcher> dispatcher_;
    std::shared_ptr<Lobby> lobby_;
    tarn::Subscription connectionEnds_;
};

} // namespace flotilla
