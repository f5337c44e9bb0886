"""TLS between the package and tarnctl: calls and envelopes both ways, the peer's identity, and
the links that must be refused. Certificates are made here with `openssl`."""

from __future__ import annotations

import shutil
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

import tarn
from conftest import Process, run_async, run_program

SKELETON = "ClsTestProcedures_Sckeleton"


def _openssl(folder: Path, *arguments: str) -> None:
    subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True)


def _make_ca(folder: Path, name: str) -> None:
    _openssl(folder, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.pem")


def _make_certificate(folder: Path, name: str, ca: str, extension: str = "") -> None:
    _openssl(folder, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.csr")
    signing = ["x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-days", "2",
               "-out", f"{name}.pem"]
    if extension:
        (folder / f"{name}.ext").write_text(extension + "\n")
        signing += ["-extfile", f"{name}.ext"]
    _openssl(folder, *signing)


@pytest.fixture(scope="module")
def certificates(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A folder with the CA `ca`, the server `server` (for 127.0.0.1), the client `alice` (with
    a DNS name) and a CA `stranger` that signed none of them."""
    if shutil.which("openssl") is None:
        pytest.skip("no openssl to make certificates with")
    folder = tmp_path_factory.mktemp("certificates")
    _make_ca(folder, "ca")
    _make_ca(folder, "stranger")
    _make_certificate(folder, "server", "ca", "subjectAltName=IP:127.0.0.1")
    _make_certificate(folder, "alice", "ca", "subjectAltName=DNS:alice.example")
    return folder


def _settings(
    folder: Path, name: str = "", ca: str = "ca", server_name: str = "", peer_certificate_required: bool = False
) -> tarn.TlsSettings:
    """Settings with the certificate `name` (none when empty) that trust the CA `ca`."""
    return tarn.TlsSettings(
        certificate_chain_file=str(folder / f"{name}.pem") if name else "",
        private_key_file=str(folder / f"{name}.key") if name else "",
        trusted_ca=str(folder / f"{ca}.pem"),
        server_name=server_name,
        peer_certificate_required=peer_certificate_required,
    )


def _tls_options(folder: Path, name: str) -> list[str]:
    return ["--tls-cert", str(folder / f"{name}.pem"), "--tls-key", str(folder / f"{name}.key"),
            "--tls-ca", str(folder / "ca.pem")]


@pytest.fixture
def tls_sample(tarnctl: str, certificates: Path) -> Iterator[str]:
    """A TLS `tarnctl serve-sample` that wants a client certificate and lets alice call GetSum."""
    server = Process(tarnctl, "serve-sample", "--port", "0", *_tls_options(certificates, "server"),
                     "--allow", "alice=GetSum")
    try:
        yield server.address()
    finally:
        server.stop()


@run_async
async def test_python_calls_a_tls_skeleton_that_refuses_what_it_does_not_allow(
    tls_sample: str, certificates: Path
) -> None:
    async with tarn.Manager(tls=_settings(certificates, "alice")) as manager:
        stub = tarn.Stub(manager, tls_sample, SKELETON)
        assert await stub.call("GetSum", 40, 2) == 42
        with pytest.raises(tarn.RemoteError) as refused:
            await stub.call("Divide", 10, 2)
        assert refused.value.code == 10707
        connection = manager.connection_to(tls_sample)
        assert connection is not None and connection.identity is not None
        assert connection.identity.common_name == "server"


@run_async
async def test_tarnctl_sends_to_a_tls_manager_that_reads_its_identity(tarnctl: str, certificates: Path) -> None:
    settings = _settings(certificates, "server", peer_certificate_required=True)
    async with tarn.Manager(tls=settings) as manager:
        address = await manager.listen()
        code, _, err = await run_program(tarnctl, "send", address, "inbox", "hi", *_tls_options(certificates, "alice"))
        assert code == 0, err
        async for arrival in manager:
            assert (arrival.envelope.receiver, arrival.envelope.message) == ("inbox", "hi")
            assert arrival.connection.identity == tarn.PeerIdentity("alice", ("alice.example",))
            break


# The client's certificate, the CA it trusts and the name it wants of the server; None for a
# plain link.
@pytest.mark.parametrize(
    "client, reason",
    [
        pytest.param(("alice", "stranger", ""), "certificate verify failed", id="server-of-another-ca"),
        pytest.param(("alice", "ca", "other.example"), "certificate verify failed", id="wrong-name"),
        pytest.param(("", "ca", ""), "lost", id="no-client-certificate"),
        pytest.param(None, "lost", id="plain-text-to-tls"),
    ],
)
@run_async
async def test_links_a_tls_skeleton_must_refuse_end_in_not_sent(
    tls_sample: str, certificates: Path, client: tuple[str, str, str] | None, reason: str
) -> None:
    settings = None if client is None else _settings(certificates, *client)
    async with tarn.Manager(tls=settings) as manager:
        stub = tarn.Stub(manager, tls_sample, SKELETON)
        with pytest.raises(tarn.NotSent) as refused:
            await stub.call("GetSum", 40, 2, timeout=20)
        assert reason in refused.value.description


@run_async
async def test_the_command_calls_over_tls_with_the_options_of_tarnctl(tls_sample: str, certificates: Path) -> None:
    words = ["call", tls_sample, SKELETON, "GetSum", "40", "2", *_tls_options(certificates, "alice")]
    status, out, err = await run_program(sys.executable, "-m", "tarn", *words)
    assert (status, out) == (0, "42\n"), err
    status, _, err = await run_program(sys.executable, "-m", "tarn", *words[:3], "Divide", "10", "2", *words[6:])
    assert status == 1 and "CallRefused 10707: Divide" in err
