#pragma once

// Real nats-server processes for the NATS suites, on ports the server picks, and a Tarn node
// (manager, dispatcher, recording receiver) on top of a CNatsManager.

#include "../support/patience.h"
#include "../support/run_program.h"
// The one header of everything, which brings the NATS manager wherever it is built.
#include "tarn/tarn.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn::test {

// A directory of its own for a test's files, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarn-nats-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A nats-server on 127.0.0.1 that picks its own client port (and cluster port, as a node of a
// cluster). It logs to a file of its own, where the ports are read; stopped with SIGTERM, and
// SIGKILL when it does not end in time, also when the test fails.
class NatsServer {
public:
    struct Options {
        std::vector<std::string> arguments; // further options
        std::string cluster;                // the cluster's name, for a node of a cluster
        std::vector<std::string> routes;    // the route URLs of nodes started before
    };

    explicit NatsServer(Options options = {}) {
        std::vector<std::string> argv = {
            NATS_SERVER_PROGRAM,          "-a", "127.0.0.1", "-p", "-1", "-l",
            directory_.file("server.log")};
        if (!options.cluster.empty()) {
            argv.insert(argv.end(),
                        {"--cluster", "nats://127.0.0.1:-1", "--cluster_name", options.cluster});
            std::string routes;
            for (const auto& route : options.routes)
                routes += (routes.empty() ? "" : ",") + route;
            if (!routes.empty())
                argv.insert(argv.end(), {"--routes", routes});
        }
        argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (const auto& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pid_ < 0)
            throw std::runtime_error("fork");
        port_ = portListed("Listening for client connections on 127.0.0.1:");
        if (!options.cluster.empty())
            clusterPort_ = portListed("Listening for route connections on 127.0.0.1:");
    }
    ~NatsServer() { stop(); }
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    std::string tlsUrl() const { return "tls://127.0.0.1:" + std::to_string(port_); }
    std::string routeUrl() const { return "nats://127.0.0.1:" + std::to_string(clusterPort_); }
    // The server's log so far.
    std::string log() const {
        std::ifstream file(directory_.file("server.log"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // True once the log holds `text`, waiting at most the shared patience.
    bool logged(const std::string& text) const {
        const auto holds = [&] { return log().find(text) != std::string::npos; };
        waitFor([&] { return holds() || !running(); });
        return holds();
    }

    // Freezes the server: it answers nothing, though the kernel still accepts connections for it.
    // The signal takes effect after kill returns, once each of the server's threads is stopped.
    void pause() const {
        kill(pid_, SIGSTOP);
        waitFor([this] { return stopped(); });
    }
    void resume() const { kill(pid_, SIGCONT); }

    // Ends the server at once, as a crash would: nothing is written out first.
    void crash() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        resume();
        if (!waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    // Whether every thread of the server is stopped by a signal.
    bool stopped() const {
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const size_t end = line.rfind(')');
            if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T')
                return false;
        }
        return !error;
    }

    // Leaves an ended server to stop() to collect, so that its number is not signalled after
    // the system may have given it to another process.
    bool running() const {
        siginfo_t info{};
        return pid_ > 0 && waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    int portListed(const std::string& announcement) {
        const std::regex pattern(announcement + "([0-9]+)");
        std::smatch found;
        std::string text;
        const auto listed = [&] {
            text = log();
            return std::regex_search(text, found, pattern);
        };
        waitFor([&] { return listed() || !running(); });
        if (!listed()) {
            stop();
            throw std::runtime_error("nats-server did not start: " + text);
        }
        return std::stoi(found[1]);
    }

    TemporaryDirectory directory_;
    pid_t pid_ = -1;
    int port_ = 0;
    int clusterPort_ = 0;
};

struct Arrival {
    std::u16string sender;
    std::u16string message;
    std::u16string from; // the trace route's remote manager address
};

// A receiver that records what arrives, and may answer.
class Recorder : public IReceiver, public ISender {
public:
    explicit Recorder(std::u16string id) : id_(std::move(id)) {}
    std::u16string getObjectID() const override { return id_; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override {
        arrivals.push_back(
            {Env->senderObjectID(), Env->Message(), Env->TraceRoute()->RemoteMsgManagerAddress()});
        if (onArrival)
            onArrival(Env);
    }

    std::vector<Arrival> arrivals;
    std::function<void(const std::shared_ptr<CEnvelope>&)> onArrival;

private:
    std::u16string id_;
};

inline NatsConnectOptions optionsFor(std::vector<std::string> servers) {
    NatsConnectOptions options;
    options.servers = std::move(servers);
    options.reconnectWait = std::chrono::milliseconds(50);
    return options;
}

// A CNatsManager under `name` with its dispatcher and a receiver "rec".
struct Node {
    explicit Node(const std::u16string& name) {
        manager->setName(name);
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
        dispatcher->Register(receiver);
    }
    Node(const std::u16string& name, const std::vector<std::string>& servers) : Node(name) {
        manager->Connect(optionsFor(servers));
    }
    ~Node() { manager->Destroy(); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    bool send(const std::u16string& to, const std::u16string& message,
              const std::u16string& receiverId = u"rec") {
        return manager->Send(TarnUtilities::CreateStrEnvelope(receiver, receiverId, message), to);
    }

    std::shared_ptr<CNatsManager> manager = std::make_shared<CNatsManager>();
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<CSinchronusAndSequentialDispatcher>();
    std::shared_ptr<Recorder> receiver = std::make_shared<Recorder>(u"rec");
};

} // namespace tarn::test
