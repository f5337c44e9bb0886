"""``python -m tarn call|describe ...``: calls a skeleton's methods from a terminal."""

from __future__ import annotations

import argparse
import asyncio
import re
import sys
from collections.abc import Sequence
from typing import NoReturn

from .errors import NotSent, RemoteError, Timeout
from .exit_codes import ExitCode
from .manager import Manager, parse_address
from .rpc import Stub
from .tls import TlsSettings
from .wire import MethodDescription, Value, read_int32

_EPILOG = """\
ADDRESS names a manager, for example 127.0.0.1:5501. A call ARG written int:N is an Int32 and
str:TEXT a String; a bare ARG is an Int32 when it reads as one, else a String. Words after a
lone -- are never options. --timeout is the wait in milliseconds (10000 unless given);
--local-port is the port the connection leaves from (by default the kernel picks one). With
--tls-ca (the CA or folder of CAs that must have signed the server's certificate) the link is
TLS, and --tls-cert with --tls-key present the client's certificate. When
the skeleton describes its methods, a wrong number or kind of ARGs is refused before the call
goes out (exit 64).

Exit codes: 0 done, 1 remote error, 2 time-out or interrupted wait, 3 not sent, 64 usage
error, 66 a TLS file cannot be used, 70 unexpected error."""


class _UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise _UsageError(message)


_INTEGER = re.compile(r"[+-]?[0-9]+")


def call_argument(text: str) -> Value:
    """An ARG of the command line: int:N, str:TEXT, or bare (an Int32 when it reads as one)."""
    if text.startswith("int:"):
        number = read_int32(text[4:]) if _INTEGER.fullmatch(text[4:]) else None
        if number is None:
            raise _UsageError(f"{text} does not hold a 32-bit integer")
        return number
    if text.startswith("str:"):
        return text[4:]
    number = read_int32(text) if _INTEGER.fullmatch(text) else None
    return text if number is None else number


def _misfit(methods: Sequence[MethodDescription], name: str, arguments: Sequence[Value]) -> str | None:
    """Why `arguments` do not fit the method `name` as described; None when they fit or the
    method is not described."""
    method = next((m for m in methods if m.name == name), None)
    if method is None:
        return None
    kinds = method.parameter_kinds
    if len(arguments) != len(kinds):
        return f"{name} takes {len(kinds)} arguments ({', '.join(kinds)}), not {len(arguments)}"
    for position, (kind, argument) in enumerate(zip(kinds, arguments), 1):
        given = "String" if isinstance(argument, str) else "Int32"
        if kind not in ("Variant", given):
            return (
                f"argument {position} of {name} must be {kind}, not {given} "
                "(int:N makes an Int32, str:TEXT a String)"
            )
    return None


_USAGE = """\
usage: python -m tarn call ADDRESS SKELETON METHOD [ARG...] [OPTION...]
       python -m tarn describe ADDRESS SKELETON [OPTION...]
       python -m tarn [SUBCOMMAND] --help

options: --timeout MS, --local-port N, --tls-ca FILE, --tls-cert FILE, --tls-key FILE

call          calls METHOD with the ARGs on the skeleton SKELETON behind ADDRESS and prints
              the result.
describe      prints the methods the skeleton SKELETON behind ADDRESS publishes, one a line:
              name, parameter kinds and result kind.
"""


def _parser(command: str) -> argparse.ArgumentParser:
    parser = _Parser(
        prog=f"python -m tarn {command}",
        usage=_USAGE,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("address", metavar="ADDRESS")
    parser.add_argument("skeleton", metavar="SKELETON")
    if command == "call":
        parser.add_argument("method", metavar="METHOD")
        parser.add_argument("arguments", metavar="ARG", nargs="*")
    parser.add_argument("--timeout", metavar="MS", type=int, default=10000)
    parser.add_argument("--local-port", metavar="N", type=int)
    parser.add_argument("--tls-ca", metavar="FILE", default="")
    parser.add_argument("--tls-cert", metavar="FILE", default="")
    parser.add_argument("--tls-key", metavar="FILE", default="")
    parser.set_defaults(command=command)
    return parser


def _options(argv: Sequence[str]) -> argparse.Namespace:
    if not argv or argv[0] in ("-h", "--help"):
        if not argv:
            raise _UsageError("no subcommand given")
        print(_USAGE + "\n" + _EPILOG)
        raise SystemExit(ExitCode.DONE)
    if argv[0] not in ("call", "describe"):
        raise _UsageError(f"unknown subcommand {argv[0]}")
    return _parser(argv[0]).parse_intermixed_args(argv[1:])


def _say(text: str) -> None:
    print(f"tarn: {text}".replace("\r\n", "\n"), file=sys.stderr)


async def _run(options: argparse.Namespace) -> ExitCode:
    timeout = options.timeout / 1000
    tls = None
    if options.tls_ca or options.tls_cert or options.tls_key:
        tls = TlsSettings(
            certificate_chain_file=options.tls_cert, private_key_file=options.tls_key, trusted_ca=options.tls_ca
        )
    try:
        manager = Manager(tls=tls)
    except OSError as error:  # ssl.SSLError among them
        _say(f"TLS cannot be set up: {error}")
        return ExitCode.NO_INPUT
    async with manager:
        stub = Stub(manager, options.address, options.skeleton, local_port=options.local_port)
        if options.command == "describe":
            for method in await stub.describe(timeout=timeout):
                print(method.signature())
            return ExitCode.DONE
        arguments = [call_argument(a) for a in options.arguments]
        try:
            methods = await stub.describe(timeout=timeout)
        except (RemoteError, Timeout):
            methods = []  # the skeleton describes nothing: the call goes out unchecked
        problem = _misfit(methods, options.method, arguments)
        if problem:
            _say(problem)
            return ExitCode.BAD_USAGE
        print(await stub.call(options.method, *arguments, timeout=timeout))
        return ExitCode.DONE


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command with `argv` (the process's arguments unless given); the exit code."""
    try:
        options = _options(sys.argv[1:] if argv is None else argv)
        try:
            parse_address(options.address)
        except ValueError as error:
            raise _UsageError(str(error)) from None
        if options.local_port is not None and not 0 <= options.local_port <= 65535:
            raise _UsageError(f"--local-port wants a port from 0 to 65535, not {options.local_port}")
        return asyncio.run(_run(options))
    except _UsageError as error:
        _say(str(error))
        return ExitCode.BAD_USAGE
    except RemoteError as error:
        _say(error.description)
        return ExitCode.REMOTE_ERROR
    except Timeout as error:
        _say(error.description)
        return ExitCode.TIMED_OUT
    except NotSent as error:
        _say(error.description)
        return ExitCode.NOT_SENT
    except KeyboardInterrupt:
        _say("interrupted while waiting for the result")
        return ExitCode.TIMED_OUT
    except Exception as error:
        _say(f"unexpected error: {error!r}")
        return ExitCode.FAILURE


if __name__ == "__main__":
    sys.exit(main())
