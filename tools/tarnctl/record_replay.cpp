#include "catch_all.h"
#include "commands.h"
#include "manager.h"
#include "recording.h"

#include <tarn/dispatcher.h>
#include <tarn/text.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace tarnctl {

namespace {

// A file descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Opens `path`, waiting as long as that takes (a FIFO waits for its other end) unless a signal
// comes; below 0 when it fails, with errno telling why (EINTR for a signal).
int openFile(const SignalLoop& loop, const std::string& path, int flags) {
    for (;;) {
        if (loop.interrupted()) {
            errno = EINTR;
            return -1;
        }
        const int descriptor = open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EINTR) {
            return descriptor;
        }
    }
}

// The reason of the last system call that failed, which set errno.
std::string why() {
    return errno == EINTR ? "interrupted"
           : errno == 0   ? "the system gave no reason"
                          : std::strerror(errno);
}

// A read of the record file that a signal ended.
struct ReadInterrupted {};

} // namespace

ExitCode run(const RecordCommand& command, SignalLoop& loop) {
    const Descriptor file(openFile(loop, command.file, O_WRONLY | O_CREAT | O_TRUNC));
    if (file.get() < 0) {
        complain("cannot write " + command.file + ": " + why());
        return loop.interrupted() ? static_cast<ExitCode>(loop.signalExitCode()) : CannotWrite;
    }
    auto start = std::chrono::steady_clock::now();
    bool written = true;
    ExitCode code = takeEverything(
        loop, command.port, std::nullopt, command.tls, command.nats,
        [&](const std::shared_ptr<tarn::CEnvelope>& envelope) {
            auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            // Written record by record, so that a recording cut short keeps what came. A
            // failure is said at once, for whoever watches; nothing is written after it.
            if (written && !writeAll(file.get(), recordText({offset, envelope->toString()}))) {
                written = false;
                complain("could not write every record to " + command.file + ": " + why());
            }
        });
    return code == Done && !written ? CannotWrite : code;
}

ExitCode run(const ReplayCommand& command, SignalLoop& loop) {
    const Descriptor file(openFile(loop, command.file, O_RDONLY));
    if (file.get() < 0) {
        complain("cannot read " + command.file + ": " + why());
        return loop.interrupted() ? static_cast<ExitCode>(loop.signalExitCode()) : NoInput;
    }
    auto manager = makeManager(std::make_shared<tarn::CSinchronusAndSequentialDispatcher>(),
                               command.localPort, command.tls);
    // The file is read as the envelopes go, as far as it goes: a FIFO may feed it slowly.
    RecordReader reader(
        [&](char* into, std::size_t room) -> std::size_t {
            for (;;) {
                if (!loop.waitUntilReady(file.get(), POLLIN, true)) {
                    throw ReadInterrupted{};
                }
                const ssize_t got = read(file.get(), into, room);
                if (got >= 0) {
                    return static_cast<std::size_t>(got);
                }
                if (errno != EINTR && errno != EAGAIN) {
                    throw std::system_error(errno, std::generic_category());
                }
            }
        },
        manager->UnreadTextLimit());
    std::size_t sent = 0;
    std::size_t total = 0;
    std::size_t replaced = 0;
    const auto notAll = [&](std::u16string_view why) {
        complain(tarn::decimal(static_cast<long long>(sent)) + u" envelopes sent to " +
                 command.address + u", the rest of " + tarn::fromUtf8(command.file) + u" not: " +
                 std::u16string(why));
    };
    std::optional<std::chrono::steady_clock::time_point> start;
    try {
        while (const auto record = reader.next()) {
            // The envelopes keep the gaps between them; the first goes at once.
            const auto now = std::chrono::steady_clock::now();
            if (!start) {
                start = now - record->offset;
            }
            const auto due =
                std::chrono::ceil<std::chrono::milliseconds>(*start + record->offset - now);
            if (loop.runUntil([] { return false; }, due) == SignalLoop::End::Interrupted) {
                notAll(u"interrupted");
                return NotSent;
            }
            auto envelope = std::make_shared<tarn::CEnvelope>();
            envelope->fromString(record->wire);
            if (!manager->Send(envelope, command.address)) {
                complainNotTaken(*manager, command.address,
                                 u"the envelope after " +
                                     tarn::decimal(static_cast<long long>(sent)));
                return NotSent;
            }
            ++sent;
            total += framedSize(record->wire);
            replaced += tarn::windows1252Replacements(record->wire);
        }
    } catch (const ReadInterrupted&) {
        notAll(u"interrupted");
        return NotSent;
    } catch (const std::system_error& error) {
        complain("cannot read " + command.file + ": " + error.code().message());
        return NoInput;
    } catch (const RecordingError& error) {
        complain(command.file + ": " + error.what());
        return BadRecording;
    }
    warnOfReplaced(replaced);
    return sent == 0 ? Done : finishSending(loop, *manager, command.address, total);
}

} // namespace tarnctl
