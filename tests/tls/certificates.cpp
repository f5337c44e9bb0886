#include "certificates.h"

#include "../support/run_program.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarn::test {

const Certificates& Certificates::get() {
    static const Certificates certificates;
    return certificates;
}

Certificates::Certificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-tls-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    const std::string ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n";
    const std::string server =
        "subjectAltName=DNS:server.tarn.test,IP:127.0.0.1,URI:tarn://server\n";
    make("ca", "", ca);
    make("other-ca", "", ca);
    make("server", "ca", server);
    make("client", "ca", "subjectAltName=DNS:client.tarn.test,URI:tarn://client\n");
    make("expired", "ca", server, -1);
    make("elsewhere", "ca", "subjectAltName=DNS:elsewhere.tarn.test\n");
    make("stranger", "other-ca", "subjectAltName=DNS:stranger.tarn.test\n");
}

Certificates::~Certificates() {
    std::filesystem::remove_all(folder_);
}

void Certificates::make(const std::string& name, const std::string& issuer,
                        const std::string& extensions, int days) {
    std::ofstream(file(name + ".ext")) << extensions;
    const std::string openssl = OPENSSL_PROGRAM;
    if (run({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key(name), "-out", file(name + ".csr"), "-subj",
             "/CN=tarn-" + name}) != 0)
        throw std::runtime_error("openssl req for " + name);
    // A negative number of days makes a certificate whose end lies before its start: expired.
    std::vector<std::string> sign = {openssl,
                                     "x509",
                                     "-req",
                                     "-days",
                                     std::to_string(days),
                                     "-in",
                                     file(name + ".csr"),
                                     "-out",
                                     certificate(name),
                                     "-extfile",
                                     file(name + ".ext")};
    if (issuer.empty())
        sign.insert(sign.end(), {"-signkey", key(name)});
    else
        sign.insert(sign.end(),
                    {"-CA", certificate(issuer), "-CAkey", key(issuer), "-CAcreateserial"});
    if (run(sign) != 0)
        throw std::runtime_error("openssl x509 for " + name);
}

std::string Certificates::file(const std::string& name) const {
    return (std::filesystem::path(folder_) / name).string();
}

std::string Certificates::certificate(const std::string& name) const {
    return file(name + ".pem");
}

std::string Certificates::key(const std::string& name) const {
    return file(name + ".key");
}

TlsSettings Certificates::settings(const std::string& name) const {
    TlsSettings settings;
    if (!name.empty()) {
        settings.certificateChainFile = certificate(name);
        settings.privateKeyFile = key(name);
    }
    settings.trustedCa = certificate("ca");
    return settings;
}

} // namespace tarn::test
