#pragma once

#include "command_line.h"
#include "exit_codes.h"

#include <tarn/byte_layer.h>

#include <memory>

// TLS for the tool's TCP manager, from the files of --tls-cert, --tls-key and --tls-ca.

namespace tarnctl {

// Why the tool cannot protect its connections, said on stderr already: it exits with `code`.
struct TlsUnusable {
    ExitCode code;
};

// The byte layers that protect every connection of the tool's manager with `files`; throws
// TlsUnusable for files that cannot be read or do not fit together.
std::shared_ptr<tarn::ByteLayerFactory> tlsLayers(const TlsFiles& files);

} // namespace tarnctl
