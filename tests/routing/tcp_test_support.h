#pragma once

// Helpers of the TCP routing tests: a receiver that records what reaches it, a manager wired to
// a dispatcher, bounded waits on the event loop, and child processes.

#include "../support/patience.h"
#include "../support/refusing_port.h"
#include "tarn/dispatcher.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::test {

using namespace std::chrono_literals;

inline std::u16string loopbackAddress(int port) {
    return u"127.0.0.1:" + decimal(port);
}

// What a receiver saw of one envelope. Only texts are kept: an envelope holds its dispatcher
// through the trace route, and the dispatcher holds the receiver.
struct Arrival {
    std::u16string sender;
    std::u16string message;
    std::u16string remoteAddress;
    IMsgManager* manager = nullptr;
};

// Receives and records; as the sender of a node's envelopes it also takes their answers.
class Recorder : public IReceiver, public ISender {
public:
    explicit Recorder(std::u16string id) : id_(std::move(id)) {}
    std::u16string getObjectID() const override { return id_; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override {
        const auto& trace = Env->TraceRoute();
        arrivals.push_back({Env->Sender()->getObjectID(), Env->Message(),
                            trace->RemoteMsgManagerAddress(), trace->LocalMsgManager().get()});
        if (onArrival) {
            onArrival(Env);
        }
    }

    std::vector<Arrival> arrivals;
    // Runs after the arrival was recorded: to answer, throw or tear down.
    std::function<void(const std::shared_ptr<CEnvelope>&)> onArrival;

private:
    std::u16string id_;
};

class Named : public ISender {
public:
    explicit Named(std::u16string id) : id_(std::move(id)) {}
    std::u16string getObjectID() const override { return id_; }

private:
    std::u16string id_;
};

// A TCP manager on 127.0.0.1:port with a dispatcher and one recording receiver. On port 0 it
// takes the port the kernel chooses when it listens; until then it sends from a fresh port per
// connection.
struct Node {
    explicit Node(int port = 0, std::u16string receiverId = u"R")
        : manager(std::make_shared<CTcpManager>()),
          dispatcher(std::make_shared<CSinchronusAndSequentialDispatcher>()),
          receiver(std::make_shared<Recorder>(std::move(receiverId))) {
        manager->setPort(port);
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
        dispatcher->Register(receiver);
    }
    ~Node() {
        if (manager) {
            manager->Destroy();
        }
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Sends `message` from this node's receiver to the receiver `to` behind the manager at
    // `address`.
    bool send(const std::u16string& address, std::u16string message,
              const std::u16string& to = u"R") {
        return manager->Send(TarnUtilities::CreateStrEnvelope(receiver, to, std::move(message)),
                             address);
    }
    std::size_t arrived() const { return receiver->arrivals.size(); }
    // The message of the latest arrival; empty before the first.
    std::u16string lastMessage() const {
        return receiver->arrivals.empty() ? std::u16string() : receiver->arrivals.back().message;
    }

    std::shared_ptr<CTcpManager> manager;
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher;
    std::shared_ptr<Recorder> receiver;
};

// A plain socket for the tests that play a peer byte by byte.
class RawPeer {
public:
    explicit RawPeer(int localPort = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const auto local = loopback(localPort);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    ~RawPeer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connect(int port) {
        const auto remote = loopback(port);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
    }
    bool listen() { return ::listen(fd_, 5) == 0; }
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Ends the connection with a reset, as a peer that crashed does (and leaves no TIME_WAIT).
    void abort() {
        const linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }
    // True once the other end has closed the connection.
    bool closedByPeer() const {
        pollfd p{fd_, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 0) == 1 && ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }
    int fd_;
};

// A child process running a program, with its standard output on a pipe. It is killed when
// the object goes, if it still runs.
class ChildProcess {
public:
    // Starts `argv[0]` with `argv`; with `netns`, the child first enters the network namespace
    // at that path.
    ChildProcess(const std::vector<std::string>& argv, const std::string& netns = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            if (!netns.empty()) {
                const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
                if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                    ::_exit(125);
                }
            }
            std::vector<char*> args;
            for (const auto& arg : argv) {
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(126);
        }
        ::close(fds[1]);
        out_ = fds[0];
        if (pid_ < 0) {
            throw std::runtime_error("fork");
        }
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line the child printed, without its line end; none when it printed none within
    // `timeout` or ended. The event loop of this process keeps running meanwhile.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                char chunk[256];
                const ssize_t n = ::read(out_, chunk, sizeof chunk);
                if (n <= 0) {
                    return std::nullopt;
                }
                pending_.append(chunk, static_cast<std::size_t>(n));
            } else {
                loop::runOnce(5ms);
            }
        }
    }

    pid_t pid() const { return pid_; }

    // The child's exit code once it ended within `timeout`; none otherwise.
    std::optional<int> wait(std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            loop::runOnce(5ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

} // namespace tarn::test
