#pragma once

#include "../support/patience.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// One run of the tarnctl program, with its standard output and error collected. Every wait
// drives this thread's Tarn loop as well, so that the managers a test runs beside the tool
// keep working meanwhile, and every wait is bounded.

namespace tarnctl::test {

using namespace std::chrono_literals;
using tarn::test::kPatience;

class ToolRun {
public:
    explicit ToolRun(const std::vector<std::string>& args);
    // Kills the tool if it still runs.
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // Runs the loop and collects output until `done()` holds or `timeout` passes.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);
    // Waits until the tool has written a line on stderr that contains `text`.
    bool waitForError(const std::string& text, std::chrono::milliseconds timeout = kPatience);
    // Waits until the tool has said "listening on IP:PORT" and returns the port (nothing when
    // it did not say so in time).
    std::optional<uint16_t> listeningPort(std::chrono::milliseconds timeout = kPatience);
    // Waits for the tool to end and returns its exit code (nothing when it did not end in
    // time or was killed by a signal).
    std::optional<int> exitCode(std::chrono::milliseconds timeout = kPatience);

    // Whether the tool still runs, once what it wrote so far has been collected.
    bool running();

    void signal(int number) const;

    // Waits until the tool blocks in the kernel function `name`, as /proc tells it.
    bool waitUntilBlockedIn(const std::string& name, std::chrono::milliseconds timeout = kPatience);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // The whole lines written on stdout so far.
    std::vector<std::string> outLines() const;

private:
    void collect(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int outPipe_ = -1;
    int errPipe_ = -1;
    std::optional<int> status_;
    std::string out_;
    std::string err_;
};

// A path for a file of this test process in the temporary folder: tests that run at the same
// time, of this suite or another build's, never share one.
std::string scratchPath(const std::string& name);

// "127.0.0.1:" and the port, as the tool reads it.
std::string loopback(uint16_t port);

} // namespace tarnctl::test
