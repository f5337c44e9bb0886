/*
 * Runs flotilla-server as a child with its stdout and stderr on two pipes and turns the bytes that
 * arrive into queues of lines. The constructor reads stderr until a line gives the port; nextLine
 * and stop later drain both pipes. A line cut by a read waits in its pipe's pending string for the
 * newline. While pid_ is not negative there is a child to reap, even one that has already ended,
 * and stop does that once.
 */
#include "server_process.h"

#include "../support/listening_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace flotilla::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollSlice{5};

void waitReadable(int fd, std::chrono::milliseconds slice) {
    pollfd watched{fd, POLLIN, 0};
    poll(&watched, 1, static_cast<int>(slice.count()));
}

} // namespace

ServerProcess::ServerProcess(std::vector<std::string> arguments, Pump pump)
    : pump_(std::move(pump)) {
    int out[2];
    int err[2];
    // Non-blocking reads let readSome drain a pipe until EAGAIN. Close-on-exec leaves the child
    // only the duplicates on stdout and stderr, as dup2 clears the flag.
    if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    if (pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::string program = FLOTILLA_SERVER_PATH;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, read would never return 0 and the end of the child would
    // go unseen.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];

    const auto deadline = Clock::now() + kWait;
    while (pid_ >= 0 && !started() && Clock::now() < deadline) {
        waitReadable(err_, kPollSlice);
        const bool open = readSome(err_, errPending_, errLines_);
        for (const std::string& line : errLines_)
            port_ = port_ != 0 ? port_ : tarn::test::listeningPort(line).value_or(0);
        if (!open)
            break; // the server ended before it listened
    }
}

ServerProcess::~ServerProcess() {
    if (pid_ >= 0)
        stop(SIGTERM);
    close(out_);
    close(err_);
}

// Returns false once the pipe has ended or failed, true when it is merely empty or interrupted.
// With "ab" pending, reading "c\nd" queues "abc" and leaves "d" pending.
bool ServerProcess::readSome(int fd, std::string& pending, std::deque<std::string>& lines) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count == 0)
            return false;
        if (count < 0)
            return errno == EAGAIN || errno == EINTR;
        pending.append(buffer, static_cast<size_t>(count));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}

std::string ServerProcess::errors() const {
    std::string text;
    for (const std::string& line : errLines_)
        text += line + '\n';
    return text + errPending_;
}

std::optional<std::string> ServerProcess::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    bool open = true;
    while (outLines_.empty() && open && Clock::now() < deadline) {
        if (pump_)
            pump_();
        waitReadable(out_, kPollSlice);
        open = readSome(out_, outPending_, outLines_);
        readSome(err_, errPending_, errLines_); // keeps the server from blocking on stderr
    }
    // The queue decides, not `open`: the read that met the end may have queued lines first.
    if (outLines_.empty())
        return std::nullopt;
    std::string line = std::move(outLines_.front());
    outLines_.pop_front();
    return line;
}

int ServerProcess::stop(int signal) {
    if (pid_ < 0)
        return -1;
    kill(pid_, signal);
    const auto deadline = Clock::now() + kWait;
    bool outOpen = true;
    bool errOpen = true;
    while ((outOpen || errOpen) && Clock::now() < deadline) {
        // An ended pipe polls as ready at once, so waiting on stdout after its end would spin.
        waitReadable(outOpen ? out_ : err_, kPollSlice);
        outOpen = readSome(out_, outPending_, outLines_);
        errOpen = readSome(err_, errPending_, errLines_);
    }
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        poll(nullptr, 0, static_cast<int>(kPollSlice.count()));
    // Taken before the SIGKILL below, so a forced end yields -1.
    const bool exited = ended == pid_ && WIFEXITED(status);
    if (ended != pid_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // Keeps the destructor or a second stop from signalling a process id that is already reaped.
    pid_ = -1;
    return exited ? WEXITSTATUS(status) : -1;
}

} // namespace flotilla::testing
