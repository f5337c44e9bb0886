#include "tls_link.h"

#include "manager.h"

// This tarnctl was built without libtarn-tls.

namespace tarnctl {

std::shared_ptr<tarn::ByteLayerFactory> tlsLayers(const TlsFiles&) {
    complain("--tls-cert, --tls-key and --tls-ca need a tarnctl built with libtarn-tls (install "
             "libssl-dev)");
    throw TlsUnusable{Unavailable};
}

} // namespace tarnctl
