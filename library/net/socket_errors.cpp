#include "net/socket_support.h"

#include "tarn/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

// The socket error texts, short and long, and the mapping of errno to the Windows socket error
// numbers that the socket object records and reports.

namespace tarn::socket_support {

namespace {

struct ErrorText {
    int32_t code;
    std::u16string_view text;
};

// The size is spelled out and must match the rows: a larger number would add zero-filled rows, and
// code 0 would then find an empty text instead of the fallback.
constexpr std::array<ErrorText, 44> kErrorTexts = {{
    {10004, u"Interrupted function call."},
    {10013, u"Permission denied."},
    {10014, u"Bad address."},
    {10022, u"Invalid argument."},
    {10024, u"Too many open files."},
    {10035, u"Resource temporarily unavailable."},
    {10036, u"Operation now in progress."},
    {10037, u"Operation already in progress."},
    {10038, u"Socket operation on nonsocket."},
    {10039, u"Destination address required."},
    {10040, u"Message too long."},
    {10041, u"Protocol wrong type for socket."},
    {10042, u"Bad protocol option."},
    {10043, u"Protocol not supported."},
    {10044, u"Socket type not supported."},
    {10045, u"Operation not supported."},
    {10046, u"Protocol family not supported."},
    {10047, u"Address family not supported by protocol family."},
    {10048, u"Address already in use."},
    {10049, u"Cannot assign requested address."},
    {10050, u"Network is down."},
    {10051, u"Network is unreachable."},
    {10052, u"Network dropped connection on reset."},
    {10053, u"Software caused connection abort."},
    {10054, u"Connection reset by peer."},
    {10055, u"No buffer space available."},
    {10056, u"Socket is already connected."},
    {10057, u"Socket is not connected."},
    {10058, u"Cannot send after socket shutdown."},
    {10060, u"Connection timed out."},
    {10061, u"Connection refused."},
    {10064, u"Host is down."},
    {10065, u"No route to host."},
    {10067, u"Too many processes."},
    {10091, u"Network subsystem is unavailable."},
    {10092, u"Winsock.dll version out of range."},
    {10093, u"Successful WSAStartup not yet performed."},
    {10101, u"Graceful shutdown in progress."},
    {10107, u"System call failure."},
    {10109, u"Class type not found."},
    {11001, u"Host not found."},
    {11002, u"Nonauthoritative host not found."},
    {11003, u"This is a nonrecoverable error."},
    {11004, u"Valid name, no data record of requested type."},
}};

// Each thread has its own copy, starting at 0, so a failure on one thread cannot overwrite the
// reason another is about to read.
thread_local int32_t lastError = 0;

} // namespace

// Searches the table from the front, so row order matters only if a code appears twice. A code
// without a row, 0 included, gives the fallback text.
std::u16string GetErrorDescription(int32_t code) {
    const auto* found = std::find_if(kErrorTexts.begin(), kErrorTexts.end(),
                                     [code](const ErrorText& entry) { return entry.code == code; });
    return std::u16string(found == kErrorTexts.end() ? u"Unknown error." : found->text);
}

std::u16string longErrorText(int32_t code) {
    struct Entry {
        int32_t code;
        std::u16string_view text;
    };
    static constexpr std::array<Entry, 31> kTexts = {{
        {-1, u"INNADDR_NONE: The passed-in string does not contain a legitimate Internet address "
             u"(for example, if a portion of an 'a.b.c.d' address exceeds 255), inet_addr returns "
             u"the value INADDR_NONE"},
        {10004, u"WSAEINTR: The (blocking) call was canceled using WSACancelBlockingCall"},
        {10013,
         u"The requested address is a broadcast address, but the appropriate flag was not set"},
        {10014, u"WSAEFAULT: The namelen argument is incorrect"},
        {10022,
         u"WSAEINVAL: The Windows Sockets version specified by the application is not supported by "
         u"this DLL"},
        {10024, u"WSAEMFILE: No more file descriptors are available"},
        {10035, u"WSAEWOULDBLOCK: The socket is marked as nonblocking and the connection cannot be "
                u"completed immediately. It is possible to select the socket while it is "
                u"connecting by selecting it for writing"},
        {10036, u"WSAEINPROGRESS: A blocking Windows Sockets operation is in progress"},
        {10038, u"WSAENOTSOCK: The descriptor is not a socket"},
        {10040, u"The socket is of type SOCK_DGRAM, and the datagram is larger than the maximum "
                u"supported by the Windows Sockets implementation"},
        {10041, u"WSAEPROTOTYPE: The specified protocol is the wrong type for this socket"},
        {10043, u"WSAEPROTONOSUPPORT: The specified protocol is not supported"},
        {10044, u"WSAESOCKTNOSUPPORT: The specified socket type is not supported in this address "
                u"family"},
        {10045, u"MSG_OOB was specified, but the socket is not of type SOCK_STREAM"},
        {10047, u"WSAEAFNOSUPPORT: The specified address family is not supported"},
        {10048, u"WSAEADDRINUSE: The specified address is already in use"},
        {10049,
         u"WSAEADDRNOTAVAIL: The specified address is not available from the local computer"},
        {10050, u"WSAENETDOWN: The Windows Sockets implementation has detected that the network "
                u"subsystem has failed"},
        {10051, u"WSAENETUNREACH: The network cant be reached from this host at this time"},
        {10052,
         u"The connection must be reset because the Windows Sockets implementation dropped it"},
        {10053, u"The virtual circuit was aborted due to timeout or other failure"},
        {10054, u"The virtual circuit was reset by the remote side"},
        {10055, u"WSAENOBUFS: No buffer space is available. The socket cannot be created"},
        {10056, u"WSAEISCONN: The socket is already connected"},
        {10057, u"The socket is not connected"},
        {10058,
         u"The socket has been shutdown it is not possible to send on a socket after shutdown "
         u"has been invoked with how set to 1 or 2"},
        {10060, u"WSAETIMEDOUT: Attempt to connect timed out without establishing a connection"},
        {10061, u"WSAECONNREFUSED: The attempt to connect was forcefully rejected"},
        {10091, u"WSASYSNOTREADY: Indicates that the underlying network subsystem is not ready for "
                u"network communication"},
        {10092, u"WSAVERNOTSUPPORTED: The version of Windows Sockets support requested is not "
                u"provided by this particular Windows Sockets implementation"},
        {10093,
         u"WSANOTINITIALISED: A successful WSAStartup must occur before using this function"},
    }};
    const auto* found = std::find_if(kTexts.begin(), kTexts.end(),
                                     [code](const Entry& entry) { return entry.code == code; });
    if (found == kTexts.end())
        return u"Case unknown in TCPIP::SetLastErrorCode = " + decimal(code);
    return std::u16string(found->text);
}

// Expects an errno of a real failure: 0 falls to the default and becomes 10107, which is why
// pendingError tests for 0 before calling. For example, EMFILE gives 10024, whose text is "Too
// many open files."
int32_t errorFromErrno(int errnoValue) {
    switch (errnoValue) {
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EPERM:
    case EACCES:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
    case ENFILE:
        return 10024;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both, and a second
    // label would not compile.
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case ESOCKTNOSUPPORT:
        return 10044;
    case EOPNOTSUPP:
        return 10045;
    case EPFNOSUPPORT:
        return 10046;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
        return 10054;
    case ENOBUFS:
    case ENOMEM:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case EPIPE:
    case ESHUTDOWN:
        return 10058;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    default:
        // No Windows socket error corresponds: a failure of the system call as such.
        return 10107;
    }
}

// Call it directly after the failing call, before cleanup such as close can change errno.
int32_t recordErrno() {
    return lastError = errorFromErrno(errno);
}

// For failures found without a system call, such as Loop::add refusing a handle already registered
// with 10022.
void setLastSocketError(int32_t code) {
    lastError = code;
}

int32_t lastSocketError() {
    return lastError;
}

} // namespace tarn::socket_support
