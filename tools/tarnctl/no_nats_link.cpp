#include "nats_link.h"

#include "manager.h"

// This tarnctl was built without libtarn-nats.

namespace tarnctl {

std::unique_ptr<NatsLink> connectNats(const std::shared_ptr<tarn::IDispatcher>&, const NatsTarget&,
                                      const std::u16string&, bool) {
    complain("--nats needs a tarnctl built with libtarn-nats (install libnats-dev)");
    throw NatsUnavailable{Unavailable};
}

// Any name is taken: the tool says it cannot use NATS before anything goes to one.
bool isNatsName(std::string_view) {
    return true;
}

} // namespace tarnctl
