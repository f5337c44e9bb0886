#pragma once

#include "tarn/byte_layer.h"
#include "tarn/export.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

// TLS for a TCP manager's connections, as byte layers (see tarn/byte_layer.h). The layers run
// the handshake and every record in memory, so the connection's own non-blocking socket and
// event loop carry the bytes.

namespace tarn {

/// What a TLS manager proves about itself and what it asks of its peers.
struct TlsSettings {
    /// PEM file with the manager's certificate first and the intermediate ones after it; with
    /// `privateKeyFile`, or both empty for a manager that presents no certificate.
    std::string certificateChainFile;
    /// PEM file with the private key of the certificate.
    std::string privateKeyFile;
    /// The CAs trusted to sign peers' certificates: a PEM file, or a folder of hashed names as
    /// `openssl rehash` makes them. Empty: the system's trusted CAs.
    std::string trustedCa;
    /// On accepted connections: refuse a peer that presents no certificate. A certificate
    /// that is presented is always verified, and a server's always has to be.
    bool peerCertificateRequired = false;
    /// The name (DNS name or IP) the server's certificate must carry on opened connections.
    /// Empty: the IP the connection goes to.
    std::string serverName;
    /// TLS 1.3 only, unless TLS 1.2 is allowed as well.
    bool allowTls12 = false;
    /// How long a handshake may take before its connection is closed.
    std::chrono::milliseconds handshakeTimeLimit{10'000};
};

/// Settings that cannot be used: a file that cannot be read, a key that does not belong to
/// the certificate. The text says which and why.
class TARN_EXPORT TlsSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The factory of TLS layers for one manager, sharing one TLS context made of `settings`;
/// throws TlsSettingsError when they cannot be used.
TARN_EXPORT std::shared_ptr<ByteLayerFactory> makeTlsLayers(const TlsSettings& settings);

} // namespace tarn
