#pragma once

#include "../support/patience.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flotilla::testing {

// flotilla-server running as a child process. Its output is read line by line while `pump` runs
// the test's own event loop, so that the test's sockets keep working during the wait.
class ServerProcess {
public:
    using Pump = std::function<void()>;

    // Starts the server with `arguments` and waits until it listens; `started()` tells whether
    // it did, `port()` where.
    ServerProcess(std::vector<std::string> arguments, Pump pump);
    // Stops the server with SIGTERM if it still runs.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return port_ != 0; }
    // The port the server said it listens on; 0 before it did.
    uint16_t port() const { return port_; }
    // The next line of the transcript, or none when none came within `timeout`.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = kWait);
    // Sends `signal`, waits for the end and returns the exit status (-1 when it did not end
    // within the bound or ended by a signal); the lines printed until then stay readable
    // through nextLine.
    int stop(int signal);
    // What the server wrote to its error output so far, for the messages of failed checks.
    std::string errors() const;

    // The longest wait for anything the server does.
    static constexpr std::chrono::milliseconds kWait = tarn::test::kPatience;

private:
    bool readSome(int fd, std::string& pending, std::deque<std::string>& lines);

    Pump pump_;
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    uint16_t port_ = 0;
    std::string outPending_;
    std::string errPending_;
    std::deque<std::string> outLines_;
    std::deque<std::string> errLines_;
};

} // namespace flotilla::testing
