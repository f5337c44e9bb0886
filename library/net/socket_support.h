#pragma once

#include "loop/watches.h"

#include <cstdint>
#include <memory>
#include <string>

// The socket support module: the registry of socket handles on the loop of the thread, the
// service bookkeeping and the socket error texts. All state is per thread.
//
// The registry is the loop's watches of the handles: it observes its sockets and locks one only
// while it hands over a report (see loop/watches.h).

namespace tarn {

class CSocket;

// The five readiness reports, as bits of the event mask: the loop's reports of a watch.
enum SocketEvent : int32_t {
    SocketEventRead = loop::ReportRead,
    SocketEventWrite = loop::ReportWrite,
    SocketEventAccept = loop::ReportAccept,
    SocketEventConnect = loop::ReportConnect,
    SocketEventClose = loop::ReportClose,
};

// Windows socket error numbers used by the library itself.
enum SocketError : int32_t {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEWOULDBLOCK = 10035,
    WSAENOTSOCK = 10038,
    WSAEADDRINUSE = 10048,
    WSAECONNABORTED = 10053,
    WSAECONNREFUSED = 10061,
};

namespace socket_support {

// Marks the service started and returns the maximum datagram size. Nothing needs starting on
// this platform, so it never fails.
int32_t InitWinsockService();
// Registers `handle` for the reports of `owner` (the socket tells the loop what to watch it
// for) and makes it non-blocking. False, with the error left in lastSocketError(), for a handle
// already registered or one that is no open descriptor.
bool RegisterSocket(int32_t handle, const std::weak_ptr<CSocket>& owner);
// Stops the reports of `handle`, also those already queued; False for -1 or an empty registry.
bool UnregisterSocket(int32_t handle);
// Marks the service stopped when no handle is registered.
void CleanupWinsockService();
// The short English text of a Windows socket error number ("Unknown error." for others).
std::u16string GetErrorDescription(int32_t code);

// The long text that SetLastErrorCode puts after a recorded failure of `code`.
std::u16string longErrorText(int32_t code);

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
