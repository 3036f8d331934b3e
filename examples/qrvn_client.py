#!/usr/bin/env python3
"""A small client of the qrvn telephony service (docs/api.md), standard library only.

    qrvn_client.py [--socket PATH] providers|lines|calls
    qrvn_client.py [--socket PATH] line LINE
    qrvn_client.py [--socket PATH] call ID
    qrvn_client.py [--socket PATH] watch [LINE...]   # events until Ctrl+C

The socket is $QRVN_ROOT/run/qrvn.sock (QRVN_ROOT defaults to /var/lib/qrvn).
"""
import argparse
import itertools
import json
import os
import socket
import sys


class QrvnError(Exception):
    """An error answer: code, message and the TAPI error name (lineerr) if any."""

    def __init__(self, error):
        self.code = error.get("code")
        self.lineerr = (error.get("data") or {}).get("lineerr")
        super().__init__(f"{error.get('message')} ({self.lineerr or self.code})")


class QrvnClient:
    """One connection to the service: requests with answers, and notifications."""

    def __init__(self, path=None):
        root = os.environ.get("QRVN_ROOT", "/var/lib/qrvn")
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(path or os.path.join(root, "run", "qrvn.sock"))
        self._file = self._sock.makefile("rwb")
        self._ids = itertools.count(1)
        self.notifications = []  # those that came while waiting for an answer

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


def main(argv):
    parser = argparse.ArgumentParser(description="Talk to the qrvn telephony service.")
    parser.add_argument("--socket", help="the service's socket")
    parser.add_argument("command", choices=["providers", "lines", "line", "calls", "call", "watch"])
    parser.add_argument("args", nargs="*")
    options = parser.parse_args(argv)
    client = QrvnClient(options.socket)
    try:
        if options.command in ("providers", "lines", "calls"):
            print(json.dumps(client.call(options.command), indent=2))
        elif options.command == "line":
            print(json.dumps(client.call("line", line=options.args[0]), indent=2))
        elif options.command == "call":
            print(json.dumps(client.call("call", call=int(options.args[0])), indent=2))
        else:
            lines = options.args or None
            client.call("subscribe", **({"lines": lines} if lines else {}))
            for notification in client.notifications_forever():
                print(describe(notification), flush=True)
    except QrvnError as error:
        print(f"qrvn_client: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
