#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The socket support module: the readiness loop of the thread (epoll for the sockets, an eventfd
// that signals queued reports to other event loops), the registry of socket handles, the service
// bookkeeping and the socket error texts. All state is per thread.
//
// The registry observes its sockets (weak references) and locks one only while it handles a
// report. Each registration carries a generation, so a report queued for a handle whose
// registration has ended never reaches a later owner of the same descriptor number.

namespace tarn {

class CSocket;

// The five readiness reports, as bits of the event mask.
enum SocketEvent : int32_t {
    SocketEventRead = 1,
    SocketEventWrite = 2,
    SocketEventAccept = 8,
    SocketEventConnect = 16,
    SocketEventClose = 32,
};

// Windows socket error numbers used by the library itself.
enum SocketError : int32_t {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEWOULDBLOCK = 10035,
    WSAENOTSOCK = 10038,
    WSAEADDRINUSE = 10048,
    WSAECONNREFUSED = 10061,
};

namespace socket_support {

// Marks the service started and returns the maximum datagram size. Nothing needs starting on
// this platform, so it never fails.
int32_t InitWinsockService();
// Registers `handle` for the reports of `owner` (see watchSocket) and makes it non-blocking.
// False, with the error left in lastSocketError(), for a handle already registered or one that
// is no open descriptor.
bool RegisterSocket(int32_t handle, const std::weak_ptr<CSocket>& owner);
// Stops the reports of `handle`, also those already queued; False for -1 or an empty registry.
bool UnregisterSocket(int32_t handle);
// Marks the service stopped when no handle is registered.
void CleanupWinsockService();
// The short English text of a Windows socket error number ("Unknown error." for others).
std::u16string GetErrorDescription(int32_t code);

// What the loop watches a registered handle for. The socket object says which as its handle
// starts listening or connecting, is taken over connected, or is made for datagrams; until then
// a handle is only registered.
enum class SocketWatch { Accept, Connect, Connected, Datagram };
// Starts the reports of `what` for `handle`. A connected handle gets one write report first;
// when epoll refuses, the failure arrives as a report with its error.
void watchSocket(int32_t handle, SocketWatch what);
// Asks for one write report when `handle` can take data again (a send met a full buffer).
void watchWrite(int32_t handle);
// Stops the read reports of a connected `handle` while `paused`, so that the kernel holds what
// arrives and the peer slows down; the peer's end is still reported.
void pauseReading(int32_t handle, bool paused);
// Queues a write report for `handle`, delivered by the loop like any other report.
void postWriteEvent(int32_t handle);
// Queues a write report for `handle` that the loop delivers last in the running turn (outside a
// turn: in the next one), so that what the socket is handed until then goes out in one write.
void deferWriteEvent(int32_t handle);

// Called for every send outside the turns of the loop that could write at once; True for the
// first of a stretch between two turns when `nothingWaits` (its socket holds nothing unwritten),
// nothing is queued for the loop, and the last stretch that sent did so at most once: the send
// then writes at once rather than in the next turn. Inside a turn always False, so that the
// writes of a turn stay combined.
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

// The Windows socket error number of an errno value.
int32_t errorFromErrno(int errnoValue);
// Records the current errno as the thread's last socket error and returns its number; called
// right after a socket call failed.
int32_t recordErrno();
// Records `code` as the thread's last socket error.
void setLastSocketError(int32_t code);
// The thread's last socket error (the number recorded last).
int32_t lastSocketError();

// Bookkeeping, for tests.
bool serviceStarted();
bool registryExists();

} // namespace socket_support
} // namespace tarn
