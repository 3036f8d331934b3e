#!/usr/bin/env python3
"""Follows the qrvn telephony service over the network (docs/api.md, Remote access): logs in,
opens the WebSocket, subscribes and prints every event until Ctrl+C.

    qrvn_ws_client.py [--cafile FILE | --no-verify] [--lines LINE,...] URL USER

URL is the service's address, https://pbx.example.com:8443 (http:// only where the service
listens without TLS). The password is read from $QRVN_PASSWORD, else asked on the terminal,
else read as one line of standard input.

The service's certificate is checked against the system's CAs, or against --cafile: a CA's
certificate, or a self-signed certificate of the service itself, trusted as its own CA.
--no-verify trusts any certificate; anyone between the client and the service can then read
the password.

When the connection drops (the service restarts, the network fails) or the session token is no
longer valid (it expired, or the user was given a new password), the client logs in again and
subscribes again. Needs python3-websockets; the rest is the standard library.
"""
import argparse
import asyncio
import getpass
import json
import os
import ssl
import sys
import urllib.error
import urllib.request

try:
    import websockets
except ImportError:
    sys.exit("qrvn_ws_client: python3-websockets is missing (apt install python3-websockets)")

from qrvn_client import describe  # the one-line form of a notification

PROGRAM = "qrvn_ws_client"
RETRY_S = (1, 2, 4, 8, 15, 30)  # pauses between attempts to reach the service again
POLICY_VIOLATION = 1008  # the service's close code for a token that is no longer valid
# websockets 14 renamed the option for the upgrade request's headers.
HEADERS_OPTION = ("additional_headers" if int(websockets.__version__.split(".")[0]) >= 14
                  else "extra_headers")


class Fatal(Exception):
    """A failure that trying again does not mend: the login was refused, the certificate is
    not trusted."""


class Unreachable(Exception):
    """The service did not answer: it may be back later."""


def say(text):
    print(f"{PROGRAM}: {text}", file=sys.stderr, flush=True)


def tls_context(cafile, verify):
    try:
        context = ssl.create_default_context(cafile=cafile)
    except (OSError, ssl.SSLError) as error:
        raise Fatal(f"cannot load the CA file {cafile}: {error}") from None
    if not verify:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    return context


def reason_of(error):
    """Why a connection failed, in words; Fatal when the certificate is not trusted."""
    if isinstance(error, ssl.SSLCertVerificationError):
        raise Fatal(f"the service's certificate is not trusted ({error.verify_message}); give "
                    f"its CA with --cafile") from None
    return getattr(error, "strerror", None) or str(error)


def refused_status(error):
    """The HTTP status with which the service refused the WebSocket upgrade, or None."""
    if hasattr(error, "status_code"):  # websockets before 14
        return error.status_code
    return getattr(getattr(error, "response", None), "status_code", None)


def login(url, user, password, context):
    """POST /api/login; returns the session token."""
    request = urllib.request.Request(
        url + "/api/login", data=json.dumps({"user": user, "password": password}).encode(),
        headers={"Content-Type": "application/json"}, method="POST")
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            return json.load(answer)["token"]
    except urllib.error.HTTPError as error:
        try:
            why = json.load(error).get("error", error.reason)
        except ValueError:
            why = error.reason
        if error.code == 429:
            why += f" (try again in {error.headers.get('Retry-After', '?')} s)"
        raise Fatal(f"login refused: {why}") from None
    except urllib.error.URLError as error:
        raise Unreachable(f"cannot reach {url}: {reason_of(error.reason)}") from None
    except (OSError, ValueError) as error:
        raise Unreachable(f"cannot reach {url}: {reason_of(error)}") from None


async def follow(url, token, context, lines):
    """One session: subscribes and prints notifications until the connection ends. Returns
    the close code."""
    ws_url = "ws" + url[len("http"):] + "/api/ws"
    options = {HEADERS_OPTION: {"Authorization": f"Bearer {token}"}}
    if ws_url.startswith("wss:"):
        options["ssl"] = context
    try:
        connection = await websockets.connect(ws_url, **options)
    except websockets.exceptions.InvalidHandshake as error:
        # A token that lapsed between the login and the upgrade is answered 401.
        if refused_status(error) == 401:
            return POLICY_VIOLATION
        raise Unreachable(f"the WebSocket upgrade failed: {error}") from None
    except (OSError, asyncio.TimeoutError) as error:
        raise Unreachable(f"cannot reach {ws_url}: {reason_of(error)}") from None
    try:
        params = {"lines": lines} if lines else {}
        await connection.send(json.dumps({"jsonrpc": "2.0", "id": "subscribe",
                                          "method": "subscribe", "params": params}))
        async for text in connection:
            message = json.loads(text)
            if isinstance(message, dict) and "method" in message:
                print(describe(message), flush=True)
            elif isinstance(message, dict) and "error" in message:
                raise Fatal(f"{message.get('id')}: {message['error']['message']}")
            else:
                say(f"watching {', '.join(lines) if lines else 'every line'}")
    except websockets.exceptions.ConnectionClosed:
        pass
    finally:
        await connection.close()
    return connection.close_code or 1006


async def watch(url, user, password, context, lines):
    """Logs in and follows the service for ever, logging in again after every drop."""
    token = login(url, user, password, context)  # a first failure of any kind ends the run
    attempt = 0
    while True:
        try:
            if token is None:
                token = login(url, user, password, context)
            code = await follow(url, token, context, lines)
            token, attempt = None, 0
            if code == POLICY_VIOLATION:
                say("the session token is no longer valid; logging in again")
            else:
                say(f"the connection closed ({code}); connecting again")
                await asyncio.sleep(RETRY_S[0])  # a service that closes at once is not hammered
        except Unreachable as error:
            token = None
            pause = RETRY_S[min(attempt, len(RETRY_S) - 1)]
            say(f"{error}; trying again in {pause} s")
            attempt += 1
            await asyncio.sleep(pause)


def read_password(user):
    if "QRVN_PASSWORD" in os.environ:
        return os.environ["QRVN_PASSWORD"]
    if sys.stdin.isatty():
        return getpass.getpass(f"password of {user}: ")
    return sys.stdin.readline().rstrip("\r\n")


def main(argv):
    parser = argparse.ArgumentParser(description="Follow the qrvn telephony service's events "
                                                 "over the network.")
    parser.add_argument("url", help="the service, https://HOST:PORT")
    parser.add_argument("user", help="a user of `qrvn user`")
    trust = parser.add_mutually_exclusive_group()
    trust.add_argument("--cafile", help="trust the service's certificate if this CA (or this "
                                        "self-signed certificate) signed it")
    trust.add_argument("--no-verify", action="store_true",
                       help="trust any certificate (only for tests: the password is exposed)")
    parser.add_argument("--lines", help="only these lines, separated by commas")
    options = parser.parse_args(argv)
    url = options.url.rstrip("/")
    if not url.startswith(("https://", "http://")):
        parser.error("the URL starts with https:// (or http://)")
    lines = [line for line in (options.lines or "").split(",") if line]
    try:
        context = tls_context(options.cafile, not options.no_verify)
        asyncio.run(watch(url, options.user, read_password(options.user), context, lines))
    except (Fatal, Unreachable) as error:
        say(str(error))
        return 1
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
