#pragma once

#include <tarn/byte_layer.h>

#include <memory>

// The certificates of the TLS rows: made once by the measuring side with the openssl command,
// and handed to the serving sides it starts through their environment.

namespace compare::tls_side {

// Makes the certificates, unless made already, and puts their files in this process's
// environment, which the serving sides inherit.
void shareCertificates();

// The layers of a serving side (the server's certificate; clients must present one), or of a
// client (the client's certificate); both trust the CA that signed the other's. The clients of
// a process share one factory, as the managers of one program may: loading the certificates
// and making a context costs more than a handshake, and the rows time the serving side.
std::shared_ptr<tarn::ByteLayerFactory> layers(bool serving);

} // namespace compare::tls_side
