#pragma once

// Helpers of the TCP routing tests: a receiver that records what reaches it, a manager wired to
// a dispatcher, free ports, bounded waits on the event loop, and child processes.

#include "../support/patience.h"
#include "tarn/dispatcher.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <vector>

namespace tarn::test {

using namespace std::chrono_literals;

// Runs the event loop for `duration`, to show that something does not happen.
inline void runFor(std::chrono::milliseconds duration) {
    loop::runUntil([] { return false; }, duration);
}

// A port that nothing on 127.0.0.1 uses at the moment.
inline int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool found = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!found)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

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

// A TCP manager on 127.0.0.1:port with a dispatcher and one recording receiver.
struct Node {
    explicit Node(int port, std::u16string receiverId = u"R")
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

    std::shared_ptr<CTcpManager> manager;
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher;
    std::shared_ptr<Recorder> receiver;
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
