#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The serving side of a benchmark runs in a process of its own: this program started again
// with the arguments of that side. It talks to the measuring side through its standard output,
// one line per event: "ready PORT" once it listens, then "done" whenever it has received the
// number of messages it was told to expect.

namespace compare {

class OtherSide {
public:
    // Starts this program again with `args`; throws when it cannot.
    explicit OtherSide(const std::vector<std::string>& args);
    // Ends the process (SIGTERM) and collects it.
    ~OtherSide();
    OtherSide(const OtherSide&) = delete;
    OtherSide& operator=(const OtherSide&) = delete;

    pid_t pid() const { return pid_; }

    // The descriptor that turns readable when the side has written a line.
    int descriptor() const { return output_; }

    // Reads the next line, waiting through `wait` (which returns once descriptor() is readable)
    // as long as no whole line has come; throws when the side ends or `timeout` passes first.
    std::string nextLine(const std::function<void(int descriptor)>& wait,
                         std::chrono::milliseconds timeout);

    // Waits for "ready PORT" and returns the port.
    uint16_t awaitReady();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffered_;
};

// Waits until `descriptor` is readable, for sides that need nothing else to go on meanwhile.
void waitReadable(int descriptor);

// Written by a serving side: one event line, flushed at once.
void announce(const std::string& line);

// The side's own end when the measuring process goes away first.
void endWithParent();

} // namespace compare
