#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The record file of `tarnctl record`: one record per envelope, "OFFSET WIRE" and a line end,
// where OFFSET is the decimal milliseconds from the start of recording to the envelope's
// arrival and WIRE the envelope wire string, the file being UTF-8. A record is read by the
// lengths in the wire string's header, so a message that holds line ends reads back whole.
// Every character an envelope can hold, on TCP or NATS, has its UTF-8 form, so the file keeps
// the envelope exactly.

namespace tarnctl {

struct Record {
    std::chrono::milliseconds offset{};
    std::u16string wire;
};

// A record file that does not read; the message names the line where the fault begins.
class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One record as it is written to the file, line end included.
std::string recordText(const Record& record);

// Every record of a file's contents, in file order; throws RecordingError.
std::vector<Record> readRecords(std::string_view fileContents);

} // namespace tarnctl
