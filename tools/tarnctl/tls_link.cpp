#include "tls_link.h"

#include "manager.h"

#include <tarn/tls.h>

namespace tarnctl {

std::shared_ptr<tarn::ByteLayerFactory> tlsLayers(const TlsFiles& files) {
    tarn::TlsSettings settings;
    settings.certificateChainFile = files.certificate;
    settings.privateKeyFile = files.key;
    settings.trustedCa = files.ca;
    // A listener given its own CAs is there to know its clients.
    settings.peerCertificateRequired = !files.ca.empty();
    try {
        return tarn::makeTlsLayers(settings);
    } catch (const tarn::TlsSettingsError& error) {
        complain(std::string("TLS cannot be set up: ") + error.what());
        throw TlsUnusable{NoInput};
    }
}

} // namespace tarnctl
