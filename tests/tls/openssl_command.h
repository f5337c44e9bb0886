#pragma once

// The openssl command as an independent peer of the TLS tests, with bounded waits for what it
// prints.

#include "../support/patience.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarn::test {

// Waits, a few milliseconds at a time, until `done` holds; at most kPatience.
inline bool waitFor(const std::function<bool()>& done, const std::function<void()>& meanwhile) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        meanwhile();
    }
    return true;
}

// Whether `fd` becomes readable within a few milliseconds.
inline bool readable(int fd) {
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, 5) > 0;
}

// The openssl command with its input and output (and errors) on pipes; ended when dropped.
class Openssl {
public:
    explicit Openssl(std::vector<std::string> arguments) {
        int input[2];
        int output[2];
        // Only the copies on 0, 1 and 2 reach the command, so that it sees the end of its input.
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        arguments.insert(arguments.begin(), OPENSSL_PROGRAM);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], 0);
            dup2(output[1], 1);
            dup2(output[1], 2);
            std::vector<char*> args;
            for (auto& argument : arguments)
                args.push_back(argument.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }
    ~Openssl() {
        closeInput();
        close(output_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Openssl(const Openssl&) = delete;
    Openssl& operator=(const Openssl&) = delete;

    void send(const std::string& text) {
        ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeInput() {
        if (input_ >= 0)
            close(std::exchange(input_, -1));
    }
    // Takes what the command printed meanwhile.
    void readOutput() {
        char bytes[4096];
        if (readable(output_))
            if (const ssize_t got = read(output_, bytes, sizeof bytes); got > 0)
                printed_.append(bytes, static_cast<std::size_t>(got));
    }
    const std::string& printed() const { return printed_; }
    bool prints(
        const std::string& text, const std::function<void()>& meanwhile = [] {}) {
        return waitFor([&] { return printed_.find(text) != std::string::npos; },
                       [&] {
                           readOutput();
                           meanwhile();
                       });
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string printed_;
};

} // namespace tarn::test
