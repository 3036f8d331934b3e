#!/usr/bin/env python3
"""A small client of the qrvn telephony service (docs/api.md), standard library only.

    qrvn_client.py [--socket PATH] providers|lines|calls|methods
    qrvn_client.py [--socket PATH] line LINE
    qrvn_client.py [--socket PATH] call ID
    qrvn_client.py [--socket PATH] make LINE NUMBER      # prints the new call's ID
    qrvn_client.py [--socket PATH] answer|drop ID
    qrvn_client.py [--socket PATH] watch [LINE...]      # events until Ctrl+C

The socket is $QRVN_ROOT/run/qrvn.sock (QRVN_ROOT defaults to /var/lib/qrvn). `watch` connects
again when the service restarts, and subscribes again.
"""
import argparse
import itertools
import json
import os
import socket
import sys
import time

API_VERSION = 1  # the API this client is written for


class QrvnError(Exception):
    """An error answer: code, message and the TAPI error name (lineerr) if any."""

    def __init__(self, error):
        self.code = error.get("code")
        self.lineerr = (error.get("data") or {}).get("lineerr")
        super().__init__(f"{error.get('message')} ({self.lineerr or self.code})")


class NotRunning(Exception):
    """The service cannot be reached: its socket is missing or nobody answers on it."""


class QrvnClient:
    """One connection to the service: requests with answers, and notifications. Checks at
    connect that the service speaks the API version this client knows."""

    def __init__(self, path=None):
        root = os.environ.get("QRVN_ROOT", "/var/lib/qrvn")
        self.path = path or os.path.join(root, "run", "qrvn.sock")
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self._sock.connect(self.path)
        except (FileNotFoundError, ConnectionRefusedError) as error:
            self._sock.close()
            raise NotRunning(f"the qrvn service is not running ({self.path}: "
                             f"{error.strerror})") from None
        self._file = self._sock.makefile("rwb")
        self._ids = itertools.count(1)
        self.notifications = []  # those that came while waiting for an answer
        self.version = self.call("version")
        if self.version.get("api") != API_VERSION:
            self.close()
            raise QrvnError({"message": f"the service speaks API version "
                                        f"{self.version.get('api')}, this client knows only "
                                        f"version {API_VERSION}"})

    def _read(self):
        line = self._file.readline()
        if not line:
            raise ConnectionError("the service closed the connection")
        return json.loads(line)

    def call(self, method, **params):
        """Calls a method; returns its result or raises QrvnError."""
        request_id = next(self._ids)
        message = {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}
        self._file.write(json.dumps(message).encode() + b"\n")
        self._file.flush()
        while True:
            answer = self._read()
            if answer.get("id") != request_id or "method" in answer:
                self.notifications.append(answer)
                continue
            if "error" in answer:
                raise QrvnError(answer["error"])
            return answer["result"]

    def notifications_forever(self):
        """Yields every notification: those kept, then each as it arrives."""
        while self.notifications:
            yield self.notifications.pop(0)
        while True:
            yield self._read()

    def close(self):
        self._file.close()
        self._sock.close()


def describe(notification):
    """One line for people about a notification."""
    method, params = notification["method"], notification["params"]
    if method == "event":
        words = [params["message"], params["time"][11:19], params.get("line", "")]
        if params["type"] == "call":
            # Everything a screen-pop needs comes with the event itself.
            words += ["call", str(params["callId"])]
            if params["state"]:
                words.append(params["state"])
            if params["caller"]:
                words += ["from", params["caller"]]
            if params["called"]:
                words += ["to", params["called"]]
                if params["calledName"]:
                    words.append(f"({params['calledName']})")
        else:
            words += [f"{k}={json.dumps(v)}" for k, v in params.items()
                      if k not in ("type", "message", "time", "line", "raw")]
        return " ".join(words)
    return f"{method} {json.dumps(params)}"


def watch(path, lines, retry_s=1.0):
    """Prints every notification of the lines (all when none) until Ctrl+C. When the service
    goes away, connects again as soon as it is back, and subscribes again."""
    client = QrvnClient(path)
    while True:
        try:
            client.call("subscribe", **({"lines": lines} if lines else {}))
            print(f"qrvn_client: watching (qrvn {client.version['qrvn']}, API "
                  f"{client.version['api']})", file=sys.stderr, flush=True)
            for notification in client.notifications_forever():
                print(describe(notification), flush=True)
        except (ConnectionError, OSError):
            client.close()
            print("qrvn_client: the service went away; connecting again", file=sys.stderr,
                  flush=True)
        while True:
            time.sleep(retry_s)
            try:
                client = QrvnClient(path)
                break
            except (NotRunning, OSError):
                continue  # not back yet, or still starting
        print("qrvn_client: connected again", file=sys.stderr, flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description="Talk to the qrvn telephony service.")
    parser.add_argument("--socket", help="the service's socket")
    parser.add_argument("command", choices=["providers", "lines", "line", "calls", "call",
                                            "methods", "make", "answer", "drop", "watch"])
    parser.add_argument("args", nargs="*")
    options = parser.parse_args(argv)
    wanted = {"line": 1, "call": 1, "make": 2, "answer": 1, "drop": 1}.get(options.command)
    if wanted is not None and len(options.args) != wanted:
        parser.error(f"{options.command} takes {wanted} argument(s)")
    if options.command in ("call", "answer", "drop") and not options.args[0].isdigit():
        parser.error("a call ID is a number (from calls)")
    client = None
    try:
        if options.command == "watch":
            watch(options.socket, options.args or None)
        client = QrvnClient(options.socket)
        if options.command in ("providers", "lines", "calls"):
            print(json.dumps(client.call(options.command), indent=2))
        elif options.command == "methods":
            for method in client.call("rpc.discover")["methods"]:
                print(f"{method['name']:<22} {method['summary']}")
        elif options.command == "line":
            print(json.dumps(client.call("line", line=options.args[0]), indent=2))
        elif options.command == "call":
            print(json.dumps(client.call("call", call=int(options.args[0])), indent=2))
        elif options.command == "make":
            line, number = options.args
            print(client.call("makeCall", line=line, to=number)["call"])
        else:  # answer, drop
            client.call(options.command, call=int(options.args[0]))
    except (NotRunning, QrvnError, ConnectionError) as error:
        print(f"qrvn_client: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0
    finally:
        if client is not None:
            client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
