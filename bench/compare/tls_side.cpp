#include "tls_side.h"

#include "../../tests/tls/certificates.h"

#include <tarn/tls.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace compare::tls_side {

namespace {

constexpr const char* caVariable = "TARN_COMPARE_TLS_CA";
constexpr const char* certificateVariable = "TARN_COMPARE_TLS_CERTIFICATE";
constexpr const char* keyVariable = "TARN_COMPARE_TLS_KEY";

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        throw std::runtime_error(std::string("a TLS side without ") + name);
    return value;
}

} // namespace

void shareCertificates() {
    const auto& certificates = tarn::test::Certificates::get();
    setenv(caVariable, certificates.certificate("ca").c_str(), 1);
    setenv(certificateVariable, certificates.certificate("server").c_str(), 1);
    setenv(keyVariable, certificates.key("server").c_str(), 1);
}

std::shared_ptr<tarn::ByteLayerFactory> layers(bool serving) {
    if (!serving) {
        static const auto clients =
            tarn::makeTlsLayers(tarn::test::Certificates::get().settings("client"));
        return clients;
    }
    tarn::TlsSettings settings;
    settings.certificateChainFile = variable(certificateVariable);
    settings.privateKeyFile = variable(keyVariable);
    settings.trustedCa = variable(caVariable);
    settings.peerCertificateRequired = true;
    return tarn::makeTlsLayers(settings);
}

} // namespace compare::tls_side
