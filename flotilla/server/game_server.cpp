#include "game_server.h"

#include "tarn/dispatcher.h"
#include "tarn/envelope.h"
#include "tarn/text.h"

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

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

// The key of the connection an envelope arrived on.
const std::u16string& connectionOf(const tarn::CEnvelope& env) {
    return env.TraceRoute()->RemoteMsgManagerAddress();
}

// Takes the commands of one client, from the connection its greeting came on only.
class ClientWrapper final : public tarn::IReceiver {
public:
    ClientWrapper(std::u16string client, std::u16string connection,
                  std::shared_ptr<Transcript> transcript)
        : id_(std::move(client) + std::u16string(kLobby)), connection_(std::move(connection)),
          transcript_(std::move(transcript)) {}

    std::u16string getObjectID() const override { return id_; }
    const std::u16string& connection() const { return connection_; }

    void msgArrived(const std::shared_ptr<tarn::CEnvelope>& env) override {
        const auto& command = env->Message();
        const bool known = command == u"NEW_GAME" || command == u"SHOW_ISTRUCTIONS" ||
                           command == u"BYE"; // "BYE" ends the game; the wrapper stays
        if (known && connectionOf(*env) == connection_)
            transcript_->received(*env);
        else
            transcript_->refused(*env);
    }

private:
    const std::u16string id_;
    const std::u16string connection_;
    const std::shared_ptr<Transcript> transcript_;
};

// "VbWrapper": a greeting gives its client a wrapper, a farewell from the client's connection
// retires it. Wrappers are registered on the dispatcher that delivered the greeting.
class Lobby final : public tarn::IReceiver {
public:
    explicit Lobby(std::shared_ptr<Transcript> transcript) : transcript_(std::move(transcript)) {}

    std::u16string getObjectID() const override { return std::u16string(kLobby); }

    void msgArrived(const std::shared_ptr<tarn::CEnvelope>& env) override {
        const auto& message = env->Message();
        const bool taken = message == u"HELLO" ? greet(*env) : message == u"BYE" && retire(*env);
        if (taken)
            transcript_->received(*env);
        else
            transcript_->refused(*env);
    }

private:
    bool greet(const tarn::CEnvelope& env) {
        const std::u16string client = env.Sender()->getObjectID();
        auto [entry, added] = wrappers_.try_emplace(client);
        if (!added) // a repeated greeting keeps the wrapper; one from elsewhere is refused
            return entry->second->connection() == connectionOf(env);
        entry->second = std::make_shared<ClientWrapper>(client, connectionOf(env), transcript_);
        env.TraceRoute()->LocalDispatcher()->Register(entry->second);
        return true;
    }

    bool retire(const tarn::CEnvelope& env) {
        const auto entry = wrappers_.find(env.Sender()->getObjectID());
        if (entry == wrappers_.end() || entry->second->connection() != connectionOf(env))
            return false;
        env.TraceRoute()->LocalDispatcher()->UnRegister(entry->second);
        wrappers_.erase(entry);
        return true;
    }

    const std::shared_ptr<Transcript> transcript_;
    std::map<std::u16string, std::shared_ptr<ClientWrapper>> wrappers_;
};

// Delivers through the library's dispatcher and refuses, in the transcript, every envelope that
// no receiver takes.
class RefusingDispatcher final : public tarn::IDispatcher {
public:
    RefusingDispatcher(std::shared_ptr<tarn::IDispatcher> inner,
                       std::shared_ptr<Transcript> transcript)
        : inner_(std::move(inner)), transcript_(std::move(transcript)) {}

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
        if (inner_->msgArrived(Env))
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
    const std::shared_ptr<Transcript> transcript_;
};

} // namespace

GameServer::GameServer(std::ostream& out) {
    auto transcript = std::make_shared<Transcript>(out);
    auto delivery = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    delivery->Register(std::make_shared<Lobby>(transcript));
    dispatcher_ = std::make_shared<RefusingDispatcher>(std::move(delivery), std::move(transcript));
}

} // namespace flotilla
