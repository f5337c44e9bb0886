#include "nats_link.h"

#include "manager.h"

// This tarnctl was built without libtarn-nats.

namespace tarnctl {

std::unique_ptr<NatsLink> connectNats(const std::shared_ptr<tarn::IDispatcher>&, const NatsTarget&,
                                      const std::u16string&, bool) {
    complain("--nats needs a tarnctl built with libtarn-nats (install libnats-dev)");
    return nullptr;
}

} // namespace tarnctl
