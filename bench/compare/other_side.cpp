/*
 * Starts a serving side as a second process of the same executable and reads its standard output
 * line by line through a pipe. The child reports with announce; the parent takes the ready line
 * with awaitReady and later ones with nextLine. Bytes read beyond a line stay in `buffered_` for
 * the next call.
 */
#include "other_side.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace compare {

namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

OtherSide::OtherSide(const std::vector<std::string>& args) {
    int pipeEnds[2];
    // Both ends close on exec, so the child keeps only the copy made on its standard output.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int error = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, read would not report the child's exit.
    close(pipeEnds[1]);
    if (error != 0) {
        close(pipeEnds[0]);
        // posix_spawn returns its error instead of setting errno, and close may change errno, so
        // it is set last.
        errno = error;
        throwErrno("posix_spawn");
    }
    output_ = pipeEnds[0];
}

OtherSide::~OtherSide() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(output_);
}

std::string OtherSide::nextLine(const std::function<void(int)>& wait,
                                std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // If "ready 0\ndone\n" arrives in one read, this call returns "ready 0" and the next
        // returns "done" without reading.
        auto end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the serving side did not answer in time");
        }
        pollfd ready{output_, POLLIN, 0};
        // A zero timeout only peeks. With nothing to read, the caller's `wait` runs, and then the
        // deadline is checked again.
        if (poll(&ready, 1, 0) == 0) {
            wait(output_);
            continue;
        }
        char chunk[256];
        ssize_t got = read(output_, chunk, sizeof chunk);
        if (got <= 0) {
            throw std::runtime_error("the serving side ended");
        }
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

uint16_t OtherSide::awaitReady() {
    std::string line = nextLine(waitReadable, std::chrono::seconds(30));
    if (!line.starts_with("ready ")) {
        throw std::runtime_error("the serving side said: " + line);
    }
    return static_cast<uint16_t>(std::stoi(line.substr(6)));
}

void waitReadable(int descriptor) {
    pollfd ready{descriptor, POLLIN, 0};
    // The one-second cap lets nextLine get back to its deadline.
    poll(&ready, 1, 1000);
}

void announce(const std::string& line) {
    std::fputs((line + '\n').c_str(), stdout);
    // Output to a pipe is buffered in full, so without the flush the parent would keep waiting.
    std::fflush(stdout);
}

void endWithParent() {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The signal covers only a parent that dies later; one already gone shows as parent process 1.
    if (getppid() == 1) {
        std::_Exit(0);
    }
}

} // namespace compare
