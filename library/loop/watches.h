#pragma once

#include <cstdint>
#include <memory>

// Descriptors watched for reports: the ends of connections (the sockets use this) as well as any
// other descriptor that wants their semantics. All calls act on the loop of the calling thread;
// a call for a descriptor that is not watched does nothing.
//
// The loop observes whoever takes the reports and locks it only while it hands over one. Each
// watch carries a generation, so a report queued for a watch that has ended never reaches a later
// watch of the same descriptor number.

namespace tarn::loop {

// The reports, as bits of the event mask:
//   accept   while a listening descriptor has a connection waiting;
//   connect  once, when a connection attempt ends, with its error;
//   write    once after the connection is made, and again only after wantWrite;
//   read     while data waits (not while reading is paused);
//   close    once, when the peer closes or the connection is lost; from then on the descriptor
//            is watched only for the write reports that wantWrite asks for.
enum Report : int32_t {
    ReportRead = 1,
    ReportWrite = 2,
    ReportAccept = 8,
    ReportConnect = 16,
    ReportClose = 32,
};

// Whoever takes the reports of a watch: `take` is called with the locked owner, the report and
// an errno value (0 for none). What it raises is dropped, as nobody could take it.
struct ReportTarget {
    std::weak_ptr<void> owner;
    void (*take)(void* owner, int32_t report, int error);
};

// Starts a watch of `descriptor` for `target`; nothing is reported until watchAs. False when the
// descriptor is watched already; raises std::system_error when the thread's loop cannot be made.
bool watchReports(int descriptor, ReportTarget target);
// Ends the watch of `descriptor`, with the reports already queued for it; false for none.
bool unwatchReports(int descriptor);

// What a watched descriptor is reported for, as it starts listening or connecting, is taken
// over connected, or is made for datagrams. A connected descriptor gets one write report first.
// When the kernel refuses the watch, the failure arrives as a report with its error.
enum class WatchAs { Accept, Connect, Connected, Datagram };
void watchAs(int descriptor, WatchAs what);
// Asks for one write report when `descriptor` can take data again (a write met a full buffer).
void wantWrite(int descriptor);
// Stops the read reports of a connected `descriptor` while `paused`, so that the kernel holds
// what arrives and the peer slows down; the peer's end is still reported.
void pauseReading(int descriptor, bool paused);
// Queues `report` for `descriptor`, handed over by the loop like any other.
void postReport(int descriptor, int32_t report);
// Queues a write report that the loop hands over last in the running turn (outside a turn: in
// the next one), so that what is written until then goes out in one write.
void deferWrite(int descriptor);

// Called for every write outside the turns of the loop that could be made at once; true for the
// first of a stretch between two turns when `nothingWaits` (its descriptor holds nothing
// unwritten), nothing is queued for the loop, and the last stretch that wrote did so at most
// once: the write is then best made at once rather than in the next turn. Inside a turn always
// false, so that the writes of a turn stay combined.
bool writeOutsideTurns(bool nothingWaits);

// While one exists, the thread counts as outside any turn of the loop: another event loop runs
// (a yield hook), which learns of queued work only from the descriptor, so the work queued
// before and meanwhile is signalled there.
class OutsideTurns {
public:
    OutsideTurns();
    ~OutsideTurns();
    OutsideTurns(const OutsideTurns&) = delete;
    OutsideTurns& operator=(const OutsideTurns&) = delete;

private:
    int turns_ = 0;
};

} // namespace tarn::loop
