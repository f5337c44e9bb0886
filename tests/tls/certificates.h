#pragma once

// Keys and certificates for the TLS tests, made once per test program with the openssl command
// in a folder of their own, which goes when the program ends.

#include "tarn/tls.h"

#include <string>

namespace tarn::test {

class Certificates {
public:
    // The certificates of this test program; made on the first call.
    static const Certificates& get();

    // The PEM file of `name`'s certificate or key: "ca" and "other-ca" sign themselves;
    // "server" (CN tarn-server, DNS server.tarn.test, IP 127.0.0.1, URI tarn://server) and
    // "client" (CN tarn-client, DNS client.tarn.test, URI tarn://client) come from "ca", as do
    // "expired" (the server's names, out of date) and "elsewhere" (DNS elsewhere.tarn.test);
    // "stranger" (CN tarn-stranger) comes from "other-ca".
    std::string certificate(const std::string& name) const;
    std::string key(const std::string& name) const;

    // Settings that present `name`'s certificate (none when empty) and trust "ca".
    TlsSettings settings(const std::string& name) const;

    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;
    ~Certificates();

private:
    Certificates();
    void make(const std::string& name, const std::string& issuer, const std::string& extensions,
              int days = 2);
    std::string file(const std::string& name) const;

    std::string folder_;
};

} // namespace tarn::test
