#include "game_server.h"

#include "tarn/dispatcher.h"
#include "tarn/envelope.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace flotilla {

namespace {

constexpr std::u16string_view kLobby = u"VbWrapper";

// UTF-8 with control characters (C0, DEL and C1) and backslashes written byte by byte as \xNN,
// so that one envelope stays one line whatever its texts hold and a terminal that shows the
// transcript takes none of it as a command.
std::string printable(std::u16string_view text) {
    const std::string utf8 = tarn::toUtf8(text);
    std::string line;
    const auto escape = [&line](unsigned char byte) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        line += escaped;
    };
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        const bool c1 = byte == 0xc2 && i + 1 < utf8.size() &&
                        (static_cast<unsigned char>(utf8[i + 1]) & 0xe0) == 0x80;
        if (c1) {
            escape(byte);
            escape(static_cast<unsigned char>(utf8[++i]));
        } else if (byte < 0x20 || byte == 0x7f || byte == '\\') {
            escape(byte);
        } else {
            line += utf8[i];
        }
    }
    return line;
}

// The server's output. Every line is flushed at once, so that whoever reads the output sees an
// envelope as soon as it has arrived.
class Transcript {
public:
    explicit Transcript(std::ostream& out) : out_(out) {}

    void received(const tarn::CEnvelope& env) { write("", env); }
    void refused(const tarn::CEnvelope& env) { write("refused ", env); }

private:
    void write(std::string_view prefix, const tarn::CEnvelope& env) {
        out_ << prefix << printable(env.Receiver()->getObjectID()) << " <- "
             << printable(env.Sender()->getObjectID()) << ": " << printable(env.Message())
             << std::endl;
    }

    std::ostream& out_;
};

// The address under which the manager keeps the connection an envelope arrived on.
const std::u16string& addressOf(const tarn::CEnvelope& env) {
    return env.TraceRoute()->RemoteMsgManagerAddress();
}

// The connections that own wrappers, each under the address the manager keeps it by. A
// connection is known from the greeting that gave it its first wrapper until it ends or its
// last wrapper is retired; each is numbered afresh, so that a connection from the address of an
// ended one is never taken for it.
class Connections {
public:
    using Serial = uint64_t;
    static constexpr Serial kUnknown = 0;

    struct Connection {
        Serial serial;
        std::vector<std::u16string> clients; // whose wrappers it owns
    };

    // The connection an envelope arrived on, or kUnknown when it owns no wrapper.
    Serial serialOf(const tarn::CEnvelope& env) const {
        const auto found = byAddress_.find(addressOf(env));
        return found == byAddress_.end() ? kUnknown : found->second.serial;
    }
    std::size_t wrappersOf(const tarn::CEnvelope& env) const {
        const auto found = byAddress_.find(addressOf(env));
        return found == byAddress_.end() ? 0 : found->second.clients.size();
    }
    // The connection an envelope arrived on, known from now on.
    Connection& of(const tarn::CEnvelope& env) {
        auto [entry, added] = byAddress_.try_emplace(addressOf(env));
        if (added)
            entry->second.serial = ++lastSerial_;
        return entry->second;
    }
    // The clients whose wrappers the connection under `address` owned; it is forgotten.
    std::vector<std::u16string> forget(const std::u16string& address) {
        const auto found = byAddress_.find(address);
        if (found == byAddress_.end())
            return {};
        auto clients = std::move(found->second.clients);
        byAddress_.erase(found);
        return clients;
    }
    // Forgets that the connection an envelope arrived on owns the wrapper of `client`.
    void release(const tarn::CEnvelope& env, const std::u16string& client) {
        const auto found = byAddress_.find(addressOf(env));
        auto& clients = found->second.clients;
        std::erase(clients, client);
        if (clients.empty())
            byAddress_.erase(found);
    }

private:
    std::unordered_map<std::u16string, Connection> byAddress_;
    Serial lastSerial_ = kUnknown;
};

// Takes the commands of one client, from the connection its greeting came on only.
class ClientWrapper final : public tarn::IReceiver {
public:
    ClientWrapper(const std::u16string& client, Connections::Serial connection,
                  std::shared_ptr<const Connections> connections,
                  std::shared_ptr<Transcript> transcript)
        : id_(client + std::u16string(kLobby)), connection_(connection),
          connections_(std::move(connections)), transcript_(std::move(transcript)) {}

    std::u16string getObjectID() const override { return id_; }
    // Whether `env` came on the connection that owns this wrapper.
    bool fromOwner(const tarn::CEnvelope& env) const {
        return connections_->serialOf(env) == connection_;
    }

    void msgArrived(const std::shared_ptr<tarn::CEnvelope>& env) override {
        const auto& command = env->Message();
        const bool known = command == u"NEW_GAME" || command == u"SHOW_ISTRUCTIONS" ||
                           command == u"BYE"; // "BYE" ends the game; the wrapper stays
        if (known && fromOwner(*env))
            transcript_->received(*env);
        else
            transcript_->refused(*env);
    }

private:
    const std::u16string id_;
    const Connections::Serial connection_;
    const std::shared_ptr<const Connections> connections_;
    const std::shared_ptr<Transcript> transcript_;
};

} // namespace

// "VbWrapper": a greeting gives its client a wrapper, a farewell from the client's connection
// retires it, and so does the end of that connection. Wrappers are registered on the dispatcher
// that delivers to the lobby, which it observes: the dispatcher owns the lobby.
class Lobby final : public tarn::IReceiver {
public:
    Lobby(std::size_t wrappersPerConnection, std::shared_ptr<Transcript> transcript)
        : wrappersPerConnection_(wrappersPerConnection), transcript_(std::move(transcript)) {}

    void setDispatcher(const std::shared_ptr<tarn::IDispatcher>& dispatcher) {
        dispatcher_ = dispatcher;
    }

    std::u16string getObjectID() const override { return std::u16string(kLobby); }

    void msgArrived(const std::shared_ptr<tarn::CEnvelope>& env) override {
        const auto& message = env->Message();
        const bool taken = message == u"HELLO" ? greet(*env) : message == u"BYE" && retire(*env);
        if (taken)
            transcript_->received(*env);
        else
            transcript_->refused(*env);
    }

    // Whether `receiver` names the lobby or a wrapper it made.
    bool hosts(std::u16string_view receiver) const {
        if (!receiver.ends_with(kLobby))
            return false;
        const auto client = receiver.substr(0, receiver.size() - kLobby.size());
        return client.empty() || wrappers_.contains(std::u16string(client));
    }

    void connectionEnded(const std::u16string& address) {
        for (const auto& client : connections_->forget(address))
            unregister(wrappers_.extract(client).mapped());
    }

private:
    bool greet(const tarn::CEnvelope& env) {
        const std::u16string client = env.Sender()->getObjectID();
        if (const auto kept = wrappers_.find(client); kept != wrappers_.end())
            return kept->second->fromOwner(env); // a repeated greeting keeps the wrapper
        if (connections_->wrappersOf(env) >= wrappersPerConnection_)
            return false;
        auto& connection = connections_->of(env);
        auto wrapper =
            std::make_shared<ClientWrapper>(client, connection.serial, connections_, transcript_);
        connection.clients.push_back(client);
        wrappers_.emplace(client, wrapper);
        if (const auto dispatcher = dispatcher_.lock())
            dispatcher->Register(wrapper);
        return true;
    }

    bool retire(const tarn::CEnvelope& env) {
        const std::u16string client = env.Sender()->getObjectID();
        const auto kept = wrappers_.find(client);
        if (kept == wrappers_.end() || !kept->second->fromOwner(env))
            return false;
        connections_->release(env, client);
        unregister(kept->second);
        wrappers_.erase(kept);
        return true;
    }

    void unregister(const std::shared_ptr<ClientWrapper>& wrapper) {
        if (const auto dispatcher = dispatcher_.lock())
            dispatcher->UnRegister(wrapper);
    }

    const std::size_t wrappersPerConnection_;
    const std::shared_ptr<Transcript> transcript_;
    const std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
    std::weak_ptr<tarn::IDispatcher> dispatcher_;
    std::unordered_map<std::u16string, std::shared_ptr<ClientWrapper>> wrappers_;
};

namespace {

// Delivers through the library's dispatcher and refuses, in the transcript, every envelope that
// no receiver takes. The library's dispatcher asks every receiver about an identifier it has
// none filed under, in case one has taken it since it registered; the server's receivers keep
// theirs, so an envelope for none of them is refused here without that walk.
class RefusingDispatcher final : public tarn::IDispatcher {
public:
    RefusingDispatcher(std::shared_ptr<tarn::IDispatcher> inner, std::shared_ptr<const Lobby> lobby,
                       std::shared_ptr<Transcript> transcript)
        : inner_(std::move(inner)), lobby_(std::move(lobby)), transcript_(std::move(transcript)) {}

    std::shared_ptr<tarn::IMsgManager> MsgManager() const override { return inner_->MsgManager(); }
    void setMsgManager(const std::shared_ptr<tarn::IMsgManager>& manager) override {
        inner_->setMsgManager(manager);
    }
    bool Register(const std::shared_ptr<tarn::IReceiver>& Receiver) override {
        return inner_->Register(Receiver);
    }
    bool UnRegister(const std::shared_ptr<tarn::IReceiver>& Receiver) override {
        return inner_->UnRegister(Receiver);
    }
    bool msgArrived(const std::shared_ptr<tarn::CEnvelope>& Env) override {
        if (lobby_->hosts(Env->receiverObjectID()) && inner_->msgArrived(Env))
            return true;
        transcript_->refused(*Env);
        return false;
    }
    bool Send(const std::shared_ptr<tarn::CEnvelope>& Env,
              const std::u16string& MngAddress) override {
        return inner_->Send(Env, MngAddress);
    }

private:
    const std::shared_ptr<tarn::IDispatcher> inner_;
    const std::shared_ptr<const Lobby> lobby_;
    const std::shared_ptr<Transcript> transcript_;
};

} // namespace

GameServer::GameServer(std::ostream& out, std::size_t wrappersPerConnection) {
    auto transcript = std::make_shared<Transcript>(out);
    auto delivery = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    lobby_ = std::make_shared<Lobby>(wrappersPerConnection, transcript);
    lobby_->setDispatcher(delivery);
    delivery->Register(lobby_);
    dispatcher_ =
        std::make_shared<RefusingDispatcher>(std::move(delivery), lobby_, std::move(transcript));
}

void GameServer::serve(const std::shared_ptr<tarn::CTcpManager>& manager) {
    manager->setDispatcher(dispatcher_);
    dispatcher_->setMsgManager(manager);
    const std::weak_ptr<tarn::CTcpManager> observed = manager;
    connectionEnds_ = manager->OnConnectionEnded([this, observed] {
        if (const auto ended = observed.lock())
            connectionEnded(ended->EndedConnection());
    });
}

void GameServer::connectionEnded(const std::u16string& address) {
    lobby_->connectionEnded(address);
}

} // namespace flotilla
