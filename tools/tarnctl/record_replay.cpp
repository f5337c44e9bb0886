/*
 * Writes arriving envelopes to a file with the time each came, and sends such a file again at the
 * same pace. Recording stamps each envelope with its milliseconds since the start and leaves the
 * receiving to takeEverything. Replaying reads and parses the whole file before it sends, so a
 * damaged recording sends nothing. It then waits out each gap in the signal loop, which keeps the
 * connection served and lets a signal stop it, and finishes with awaitWritten.
 */
#include "catch_all.h"
#include "commands.h"
#include "manager.h"
#include "recording.h"

#include <tarn/dispatcher.h>
#include <tarn/text.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace tarnctl {

namespace {

// The whole contents of the file at `path`; throws std::system_error when it cannot be read,
// a directory or a file that refuses reads among them.
std::string contentsOf(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A directory opens without error when only reading is asked for; it is the read below that
    // fails on it.
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category());
    }
    std::string contents;
    char chunk[1 << 16];
    ssize_t got;
    while ((got = read(descriptor, chunk, sizeof chunk)) != 0) {
        // A read broken off by a signal is tried again: got is -1 then, and the append below adds
        // 0 bytes.
        if (got < 0 && errno != EINTR) {
            // Kept aside because close may change errno.
            const int error = errno;
            close(descriptor);
            throw std::system_error(error, std::generic_category());
        }
        contents.append(chunk, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    }
    close(descriptor);
    return contents;
}

// The reason of the last system call that failed, which set errno.
std::string why() {
    return errno == 0 ? "the system gave no reason" : std::strerror(errno);
}

} // namespace

ExitCode run(const RecordCommand& command, SignalLoop& loop) {
    // Opened before listening starts, so a path that cannot be written ends the command without
    // taking an envelope. What the file held before is dropped here.
    std::ofstream file(command.file, std::ios::binary | std::ios::trunc);
    if (!file) {
        complain("cannot write " + command.file + ": " + why());
        return CannotWrite;
    }
    auto start = std::chrono::steady_clock::now();
    bool written = true;
    ExitCode code = takeEverything(
        loop, command.port, std::nullopt, command.nats,
        [&](const std::shared_ptr<tarn::CEnvelope>& envelope) {
            auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            // Flushed record by record, so that a recording cut short keeps what came. A
            // failure is said at once, for whoever watches; the stream takes nothing after it.
            errno = 0;
            file << recordText({offset, envelope->toString()}) << std::flush;
            // The stream stays failed after the first error, so the flag keeps the complaint to
            // one for the whole recording.
            if (written && !file.good()) {
                written = false;
                complain("could not write every record to " + command.file + ": " + why());
            }
        });
    // A failure to listen keeps its own code; lost records only turn a run that otherwise ended
    // well into CannotWrite.
    return code == Done && !written ? CannotWrite : code;
}

ExitCode run(const ReplayCommand& command, SignalLoop& loop) {
    std::vector<Record> records;
    try {
        records = readRecords(contentsOf(command.file));
    } catch (const std::system_error& error) {
        complain("cannot read " + command.file + ": " + error.code().message());
        return NoRecording;
    } catch (const RecordingError& error) {
        complain(command.file + ": " + error.what());
        return BadRecording;
    }
    // Nothing to send is a success, and the front() below needs at least one record.
    if (records.empty()) {
        return Done;
    }
    std::size_t total = 0;
    std::size_t replaced = 0;
    // Summed before anything is sent: the warning then comes ahead of the first envelope, and
    // awaitWritten can name the total.
    for (const Record& record : records) {
        total += framedSize(record.wire);
        replaced += replacedOnTcp(record.wire);
    }
    warnOfReplaced(replaced);
    auto manager = makeManager(std::make_shared<tarn::CSinchronusAndSequentialDispatcher>(),
                               command.localPort);
    // Takes the number sent so far and words the rest: with 2 of 5 sent it gives "3 of 5
    // envelopes".
    const auto notSent = [&](size_t sent) {
        return tarn::decimal(static_cast<long long>(records.size() - sent)) + u" of " +
               tarn::decimal(static_cast<long long>(records.size())) + u" envelopes";
    };
    // The envelopes keep the gaps between them; the first goes at once.
    auto start = std::chrono::steady_clock::now() - records.front().offset;
    for (size_t sent = 0; sent < records.size(); ++sent) {
        const Record& record = records[sent];
        // Rounded up, so that a wait of 0.4 ms becomes 1 ms and no envelope goes early. With
        // offsets of 500 and 1200 ms the second is due 700 ms after the start. Each wait is
        // reckoned from that fixed start, so time spent sending does not add up.
        auto due = std::chrono::ceil<std::chrono::milliseconds>(start + record.offset -
                                                                std::chrono::steady_clock::now());
        if (loop.runUntil([] { return false; }, due) == SignalLoop::End::Interrupted) {
            complain(notSent(sent) + u" not sent to " + command.address + u": interrupted");
            return NotSent;
        }
        auto envelope = std::make_shared<tarn::CEnvelope>();
        envelope->fromString(record.wire);
        // The envelope that fails is counted among those not sent, as the loop has not moved past
        // it yet.
        if (!manager->Send(envelope, command.address)) {
            complainNotTaken(*manager, command.address, notSent(sent));
            return NotSent;
        }
    }
    // Send only hands envelopes over; leaving before their bytes are written could cut the replay
    // short.
    return awaitWritten(loop, *manager, command.address, total);
}

} // namespace tarnctl
