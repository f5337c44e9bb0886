#pragma once

namespace tarn::socket_support {

// Whether another TCP listener of this host (of any process, this one included) holds the
// address and port that `handle`, a bound socket that does not listen yet, is bound to: on the
// same address, or on the wildcard address, or on any address when `handle` is bound to the
// wildcard. Port reuse lets such listeners share a port without an error, and the kernel then
// splits the connections between them.
//
// Asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG, as ss does). False when there is no
// such listener, and when the diagnostics cannot be asked (a kernel without them).
bool anotherListenerHolds(int handle);

} // namespace tarn::socket_support
