"""TLS for a manager's connections, with the settings and the peer identity of the C++ library's
TLS layers, so that a Python manager and a C++ one agree on what a link proves."""

from __future__ import annotations

import os
import ssl
from dataclasses import dataclass, field
from typing import Any

__all__ = ["PeerIdentity", "TlsSettings"]


@dataclass(frozen=True)
class TlsSettings:
    """What a TLS manager proves about itself and what it asks of its peers."""

    #: PEM file with the manager's certificate first and the intermediate ones after it; with
    #: `private_key_file`, or both empty for a manager that presents no certificate.
    certificate_chain_file: str = ""
    #: PEM file with the private key of the certificate.
    private_key_file: str = ""
    #: The CAs trusted to sign peers' certificates: a PEM file, or a folder of hashed names as
    #: ``openssl rehash`` makes them. Empty: the system's trusted CAs.
    trusted_ca: str = ""
    #: On accepted connections: refuse a peer that presents no certificate. A certificate that
    #: is presented is always verified, and a server's always has to be.
    peer_certificate_required: bool = False
    #: The name (DNS name or IP) the server's certificate must carry on opened connections.
    #: Empty: the IP the connection goes to.
    server_name: str = ""
    #: TLS 1.3 only, unless TLS 1.2 is allowed as well.
    allow_tls12: bool = False
    #: How long a handshake may take, in seconds, before its connection is closed.
    handshake_time_limit: float = 10.0

    def client_context(self) -> ssl.SSLContext:
        """The context of the connections the manager opens. Raises OSError or ssl.SSLError
        when a file cannot be used."""
        return self._context(ssl.PROTOCOL_TLS_CLIENT, ssl.CERT_REQUIRED)

    def server_context(self) -> ssl.SSLContext:
        """The context of the connections the manager accepts."""
        verify = ssl.CERT_REQUIRED if self.peer_certificate_required else ssl.CERT_OPTIONAL
        return self._context(ssl.PROTOCOL_TLS_SERVER, verify)

    def _context(self, protocol: int, verify: ssl.VerifyMode) -> ssl.SSLContext:
        context = ssl.SSLContext(protocol)
        context.minimum_version = ssl.TLSVersion.TLSv1_2 if self.allow_tls12 else ssl.TLSVersion.TLSv1_3
        context.verify_mode = verify
        if not self.trusted_ca:
            context.load_default_certs()
        elif os.path.isdir(self.trusted_ca):
            context.load_verify_locations(capath=self.trusted_ca)
        else:
            context.load_verify_locations(cafile=self.trusted_ca)
        if self.certificate_chain_file or self.private_key_file:
            context.load_cert_chain(self.certificate_chain_file, self.private_key_file or None)
        return context


@dataclass(frozen=True)
class PeerIdentity:
    """The names of a peer's verified certificate: its subject's common name and its DNS and
    URI subject alternative names."""

    common_name: str = ""
    dns_names: tuple[str, ...] = field(default_factory=tuple)
    uris: tuple[str, ...] = field(default_factory=tuple)

    @classmethod
    def of(cls, certificate: dict[str, Any] | None) -> PeerIdentity | None:
        """The identity of a certificate as ``SSLSocket.getpeercert()`` gives it; None for
        none (a plain link, or a peer that presented no certificate)."""
        if not certificate:
            return None
        common_name = next(
            (value for entry in certificate.get("subject", ()) for key, value in entry if key == "commonName"),
            "",
        )
        names = certificate.get("subjectAltName", ())
        return cls(
            common_name,
            tuple(value for kind, value in names if kind == "DNS"),
            tuple(value for kind, value in names if kind == "URI"),
        )

    def names(self) -> tuple[str, ...]:
        """Every name of the identity, the common name first."""
        return (self.common_name, *self.dns_names, *self.uris)
