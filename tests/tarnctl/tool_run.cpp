#include "tool_run.h"

#include "../support/listening_line.h"

#include <tarn/event_loop.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnctl::test {

namespace {

// The read ends are non-blocking, so this stops at end of file or once the pipe is empty for now,
// instead of hanging.
void drain(int fd, std::string& into) {
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
        into.append(chunk, static_cast<size_t>(got));
    }
}

} // namespace

ToolRun::ToolRun(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so the child keeps only these and not the original
    // pipe ends.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(TARNCTL_PROGRAM)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int error = posix_spawn(&pid_, TARNCTL_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the pipe could never report end of file.
    close(out[1]);
    close(err[1]);
    outPipe_ = out[0];
    errPipe_ = err[0];
    if (error != 0) {
        throw std::runtime_error("cannot start " TARNCTL_PROGRAM);
    }
}

ToolRun::~ToolRun() {
    // An empty status_ means the child is not yet reaped, so pid_ still belongs to it.
    if (!status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(outPipe_);
    close(errPipe_);
}

void ToolRun::collect(std::chrono::milliseconds wait) {
    pollfd watched[] = {
        {outPipe_, POLLIN, 0}, {errPipe_, POLLIN, 0}, {tarn::loop::descriptor(), POLLIN, 0}};
    // Output, loop activity or the timeout ends the sleep.
    poll(watched, 3, static_cast<int>(wait.count()));
    tarn::loop::processPending();
    drain(outPipe_, out_);
    drain(errPipe_, err_);
    int status = 0;
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        // The child may have written between the drains above and its exit.
        drain(outPipe_, out_);
        drain(errPipe_, err_);
    }
}

bool ToolRun::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        collect(5ms);
    }
    return true;
}

bool ToolRun::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor([&] { return err_.find(text) != std::string::npos; }, timeout);
}

std::optional<uint16_t> ToolRun::listeningPort(std::chrono::milliseconds timeout) {
    static const std::string said = "tarnctl: listening on ";
    size_t at = std::string::npos;
    size_t lineEnd = std::string::npos;
    waitFor(
        [&] {
            at = err_.find(said);
            lineEnd = at == std::string::npos ? at : err_.find('\n', at);
            return lineEnd != std::string::npos;
        },
        timeout);
    if (lineEnd == std::string::npos) {
        return std::nullopt;
    }
    return tarn::test::listeningPort(std::string_view(err_).substr(at, lineEnd - at));
}

std::optional<int> ToolRun::exitCode(std::chrono::milliseconds timeout) {
    // status_ holds the raw wait status, decoded only once waitFor() has succeeded.
    if (!waitFor([&] { return status_.has_value(); }, timeout) || !WIFEXITED(*status_)) {
        return std::nullopt;
    }
    return WEXITSTATUS(*status_);
}

bool ToolRun::running() {
    collect(0ms);
    return !status_;
}

bool ToolRun::waitUntilBlockedIn(const std::string& name, std::chrono::milliseconds timeout) {
    const std::string wchan = "/proc/" + std::to_string(pid_) + "/wchan";
    return waitFor(
        [&] {
            std::ifstream file(wchan);
            std::string function;
            return std::getline(file, function) && function == name;
        },
        timeout);
}

void ToolRun::signal(int number) const {
    kill(pid_, number);
}

std::vector<std::string> ToolRun::outLines() const {
    std::vector<std::string> lines;
    // A tail without a newline is left out: "a\nb\nc" gives "a" and "b".
    for (size_t start = 0, end; (end = out_.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(out_.substr(start, end - start));
    }
    return lines;
}

std::string scratchPath(const std::string& name) {
    return ::testing::TempDir() + "tarnctl_" + std::to_string(getpid()) + "_" + name;
}

std::string loopback(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

} // namespace tarnctl::test
