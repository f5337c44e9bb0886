#include "catch_all.h"
#include "commands.h"
#include "manager.h"
#include "recording.h"

#include <tarn/dispatcher.h>

#include <fstream>
#include <sstream>

namespace tarnctl {

ExitCode run(const RecordCommand& command, SignalLoop& loop) {
    std::ofstream file(command.file, std::ios::binary | std::ios::trunc);
    if (!file) {
        complain("cannot write " + command.file);
        return CannotWrite;
    }
    auto start = std::chrono::steady_clock::now();
    bool written = true;
    ExitCode code =
        takeEverything(loop, command.port, std::nullopt, command.nats,
                       [&](const std::shared_ptr<tarn::CEnvelope>& envelope) {
                           auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start);
                           // Flushed record by record, so that a recording cut short keeps what
                           // came.
                           file << recordText({offset, envelope->toString()}) << std::flush;
                           written = written && file.good();
                       });
    if (code == Done && !written) {
        complain("could not write every record to " + command.file);
        return CannotWrite;
    }
    return code;
}

ExitCode run(const ReplayCommand& command, SignalLoop& loop) {
    std::ifstream file(command.file, std::ios::binary);
    if (!file) {
        complain("cannot read " + command.file);
        return NoRecording;
    }
    std::vector<Record> records;
    try {
        std::ostringstream contents;
        contents << file.rdbuf();
        records = readRecords(contents.str());
    } catch (const RecordingError& error) {
        complain(command.file + ": " + error.what());
        return BadRecording;
    }
    if (records.empty()) {
        return Done;
    }
    auto manager = makeManager(std::make_shared<tarn::CSinchronusAndSequentialDispatcher>(),
                               command.localPort);
    // The envelopes keep the gaps between them; the first goes at once.
    auto start = std::chrono::steady_clock::now() - records.front().offset;
    for (const Record& record : records) {
        auto due = std::chrono::ceil<std::chrono::milliseconds>(start + record.offset -
                                                                std::chrono::steady_clock::now());
        if (loop.runUntil([] { return false; }, due) == SignalLoop::End::Interrupted) {
            complain("interrupted before every envelope was sent");
            return NotSent;
        }
        auto envelope = std::make_shared<tarn::CEnvelope>();
        envelope->fromString(record.wire);
        if (!manager->Send(envelope, command.address)) {
            complain(manager->LastError().empty()
                         ? u"the connection to " + command.address + u" was refused or lost"
                         : manager->LastError());
            return NotSent;
        }
    }
    return awaitWritten(loop, *manager, command.address);
}

} // namespace tarnctl
