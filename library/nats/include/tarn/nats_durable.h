#pragma once

#include <chrono>
#include <cstdint>

namespace tarn {

/// What the server keeps of a durable name at most; beyond a count or size limit it refuses
/// new envelopes (the sender is told), and envelopes older than `maxAge` are let go.
struct DurableLimits {
    std::chrono::milliseconds maxAge{0}; ///< 0: no limit
    int64_t maxBytes = -1;               ///< -1: no limit
    int64_t maxEnvelopes = -1;           ///< -1: no limit
    int replicas = 1;                    ///< the servers of a cluster that each hold a copy
};

/// How the members of a durable pool take their envelopes.
struct DurablePoolOptions {
    /// How long an envelope delivered and neither acknowledged nor refused waits before it is
    /// delivered again, to this member or another (a member that died holds it so long).
    std::chrono::milliseconds redeliveryWait{30000};
    /// After so many deliveries that did not end in an acknowledgement, the envelope goes to
    /// the name's dead letters (CNatsManager::DeadLetterName) instead.
    int maxDeliveries = 5;
    /// The envelopes this member holds at most whose acknowledgement the server has not
    /// confirmed yet.
    int maxUnacknowledged = 256;
    /// How many of the envelopes this member handled last it knows again by their identifier:
    /// delivered again because the server lost the acknowledgement (a server killed and started
    /// again on its store), they are acknowledged and not handled twice. Another member of the
    /// pool does not know them, and may handle such an envelope a second time.
    int handledWindow = 4096;
};

/// What the server holds for a durable name.
struct DurableState {
    uint64_t stored = 0;         ///< envelopes kept, not yet taken by a member
    uint64_t pending = 0;        ///< of these, not delivered to any member yet
    uint64_t unacknowledged = 0; ///< delivered, and not acknowledged yet
    uint64_t redelivered = 0;    ///< of the unacknowledged, delivered more than once
    uint64_t dead = 0;           ///< envelopes among the dead letters
};

} // namespace tarn
