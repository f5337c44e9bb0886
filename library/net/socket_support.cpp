#include "net/socket_support.h"

#include "net/socket.h"

#include <fcntl.h>

#include <system_error>

namespace tarn::socket_support {

namespace {

constexpr int32_t kMaxDatagramSize = 65507; // the largest UDP payload over IPv4

struct Service {
    bool started = false;
    int32_t maxDatagramSize = 0;
    int registered = 0; // handles registered on this thread
};
thread_local Service service;

// Hands a report of the loop to its socket, with its error as a Windows socket number.
void takeReport(void* owner, int32_t report, int error) {
    static_cast<CSocket*>(owner)->PostSocketEvent(report, error == 0 ? 0 : errorFromErrno(error));
}

} // namespace

int32_t InitWinsockService() {
    if (!service.started) {
        service.started = true;
        service.maxDatagramSize = kMaxDatagramSize;
    }
    return service.maxDatagramSize;
}

bool RegisterSocket(int32_t handle, const std::weak_ptr<CSocket>& owner) {
    if (handle < 0) {
        setLastSocketError(WSAENOTSOCK);
        return false;
    }
    const int flags = fcntl(handle, F_GETFL);
    if (flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) {
        recordErrno();
        return false;
    }
    try {
        if (!loop::watchReports(handle, {owner, takeReport})) {
            setLastSocketError(10022);
            return false;
        }
    } catch (const std::system_error& failure) {
        setLastSocketError(errorFromErrno(failure.code().value()));
        return false;
    }
    ++service.registered;
    return true;
}

bool UnregisterSocket(int32_t handle) {
    if (handle == -1 || service.registered == 0 || !loop::unwatchReports(handle))
        return false;
    --service.registered;
    return true;
}

void CleanupWinsockService() {
    if (service.started && !registryExists())
        service.started = false;
}

bool serviceStarted() {
    return service.started;
}

bool registryExists() {
    return service.registered != 0;
}

} // namespace tarn::socket_support
