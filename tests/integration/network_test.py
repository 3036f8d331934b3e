#!/usr/bin/env python3
"""`qrvn serve` on the network, against the real provider and the PBX simulator: HTTPS login,
the WebSocket over TLS, roles, lines kept to a user, batches, /healthz, and the integrators'
example client examples/qrvn_ws_client.py.

    network_test.py BIN_DIR SOURCE_DIR
"""
import asyncio
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qrvn_machine import GUARD_S, Connection, Machine, check  # noqa: E402

try:
    import websockets
except ImportError:
    sys.exit("network_test: python3-websockets is missing (scripts/install-deps installs it)")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "examples"))
import qrvn_ws_client  # noqa: E402  (what differs between versions of websockets)

PASSWORD = "correct horse battery"
SERVICE_KEY = "HKLM\\SOFTWARE\\Qrvn\\Service"
# One event loop, in a thread of its own, carries every WebSocket: it answers the service's
# pings while the test waits for the simulator.
LOOP = asyncio.new_event_loop()
threading.Thread(target=LOOP.run_forever, daemon=True).start()


def run(coroutine, seconds=GUARD_S):
    return asyncio.run_coroutine_threadsafe(coroutine, LOOP).result(seconds)


async def open_websocket(url, context, headers):
    return await websockets.connect(url, ssl=context,
                                    **{qrvn_ws_client.HEADERS_OPTION: headers})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1, and its key."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class Service:
    """The network side of the service: HTTPS requests and WebSocket clients."""

    def __init__(self, port, cafile, validate):
        self.base = f"https://127.0.0.1:{port}"
        self.context = ssl.create_default_context(cafile=cafile)
        self.validate = validate

    def http(self, method, path, body=None, headers=None):
        """(status, JSON body, headers) of one request."""
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers=dict(headers or {}))
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=GUARD_S) as answer:
                return answer.status, json.load(answer), answer.headers
        except urllib.error.HTTPError as error:
            return error.code, json.load(error), error.headers

    def login(self, user, password=PASSWORD):
        status, body, headers = self.http("POST", "/api/login",
                                          {"user": user, "password": password})
        check(status == 200, f"login of {user}: {status} {body}")
        return body, headers

    def health(self):
        try:
            status, body, _ = self.http("GET", "/healthz")
        except urllib.error.URLError:
            return None, "not listening yet"
        return status, body["status"]

    def upgrade_status(self, headers):
        """The status of a WebSocket upgrade refused with these headers."""
        try:
            run(open_websocket(self.base.replace("https", "wss") + "/api/ws", self.context,
                               headers))
        except websockets.exceptions.InvalidHandshake as error:
            return qrvn_ws_client.refused_status(error)
        raise AssertionError("the upgrade was accepted")

    def connect(self, token=None, headers=None, query=""):
        return WebSocket(self.base.replace("https", "wss") + "/api/ws" + query, self.context,
                         {"Authorization": f"Bearer {token}"} if token else headers,
                         self.validate)


class WebSocket(Connection):
    """A client of /api/ws: one message a text frame."""

    def __init__(self, url, context, headers, validate):
        super().__init__(validate)
        self._ws = run(open_websocket(url, context, headers))

    def send_text(self, text):
        run(self._ws.send(text))

    def receive_text(self, seconds):
        try:
            return run(asyncio.wait_for(self._ws.recv(), seconds), seconds + 1)
        except asyncio.TimeoutError:
            raise AssertionError("nothing came from the service in time") from None
        except websockets.exceptions.ConnectionClosed as closed:
            raise AssertionError(f"the service closed the connection: {closed}") from None

    def close(self):
        run(self._ws.close())


class Example:
    """examples/qrvn_ws_client.py, its output kept in files of the test's directory."""

    def __init__(self, machine, source, *args, password=PASSWORD):
        self.out, self.err = (open(os.path.join(machine.root, f"example.{n}"), "w+")
                              for n in ("out", "err"))
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(source, "examples", "qrvn_ws_client.py"),
             *args], stdin=subprocess.PIPE, stdout=self.out, stderr=self.err, text=True)
        self.process.stdin.write(password + "\n")
        self.process.stdin.close()

    def text(self, which):
        which.seek(0)
        return which.read()

    def finish(self):
        """Exit status and standard error of a run that ends by itself."""
        return self.process.wait(timeout=GUARD_S), self.text(self.err)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        status = self.process.wait(timeout=GUARD_S)
        check(status == 0 and "Traceback" not in self.text(self.err),
              f"the example stops on Ctrl+C: {status} {self.text(self.err)}")


def call_events(connection, call_id, states):
    """The call events up to call_id's LINE_CALLSTATE of the last of states: checks that its
    states come in that order, each event with the call object. Returns every event taken."""
    taken, seen = [], []
    while not seen or seen[-1]["state"] != states[-1]:
        event = connection.notification({"method": "event", "params": {"type": "call"}})["params"]
        taken.append(event)
        if event["callId"] == call_id and event["message"] == "LINE_CALLSTATE":
            seen.append(event)
    got = [e["state"] for e in seen if e["state"] in states]
    check(got == states, f"call {call_id}: states {got}, expected {states}")
    return taken


def first_call_state(connection, line, state):
    return connection.notification({"method": "event", "params": {
        "type": "call", "message": "LINE_CALLSTATE", "line": line, "state": state}})["params"]


def make_call_requests(machine):
    """How many MakeCall requests the simulator got, by its log."""
    with open(machine.sim_log) as log:
        return log.read().count("MakeCall request")


def refusals(service):
    status, body, _ = service.http("POST", "/api/login", {"user": "olive", "password": "x"})
    check((status, body) == (401, {"error": "wrong user or password"}),
          f"a wrong password: {status} {body}")
    check(service.upgrade_status({}) == 401, "an upgrade without a token is refused")
    check(service.upgrade_status({"Authorization": "Bearer " + "0" * 64}) == 401,
          "an upgrade with an unknown token is refused")


def incoming_calls(machine, olive, rita, watch):
    """A call at 103, which rita must not see, then one at 101 that rings and is answered."""
    machine.ctl("incoming 1 from 0301234567 to 103")
    first_call_state(olive, "EXT0103", "OFFERING")
    machine.ctl("hangup trunk1")
    machine.wait(lambda: not olive.call("calls"), "the call at 103 ends")
    machine.ctl("incoming 1 from 0612345678 to 101")
    offering = first_call_state(olive, "EXT0101", "OFFERING")
    check((offering["caller"], offering["called"]) == ("0612345678", "101"),
          f"the call object of the ringing call: {offering}")
    machine.ctl("answer 101")
    call_events(olive, offering["callId"], ["CONNECTED"])  # OFFERING was taken above
    taken = call_events(rita, offering["callId"], ["OFFERING", "CONNECTED"])
    rita_events = [m["params"] for m in rita.pending if m["method"] == "event"] + taken
    check(all(e.get("line") == "EXT0101" for e in rita_events),
          f"rita sees events of other lines: {[e.get('line') for e in rita_events]}")
    machine.ctl("hangup 101")
    machine.wait(lambda: not olive.call("calls"), "the call at 101 ends")
    machine.wait(lambda: re.search(rf"LINE_CALLSTATE .* EXT0101 call {offering['callId']} "
                                   r"CONNECTED from 0612345678", watch.text(watch.out)),
                 "the example prints the call's events")


def make_and_drop(machine, service, olive):
    """A monitor may not call (refused before anything reaches the PBX); an operator may."""
    milo = service.connect(query="?token=" + service.login("milo")[0]["token"])
    before = make_call_requests(machine)
    refused = milo.request("makeCall", line="EXT0101", to="102")
    check(refused.get("error", {}).get("code") == -32003
          and "operator" in refused["error"]["message"], f"milo's makeCall: {refused}")
    check(not olive.call("calls"), "milo's makeCall made no call")

    olive.pending.clear()  # the events of the calls before
    made = olive.call("makeCall", line="EXT0101", to="102")["call"]
    first = olive.notification({"method": "event", "params": {"message": "LINE_CALLSTATE",
                                                              "line": "EXT0101"}})
    check(first["params"]["callId"] == made, f"the made call's first state: {first}")
    olive.pending.insert(0, first)
    check(olive.call("drop", call=made) == {}, "drop answers {}")
    call_events(olive, made, [first["params"]["state"], "IDLE"])
    machine.wait(lambda: not olive.call("calls"), "the made call ends")
    check(make_call_requests(machine) == before + 1,
          "the PBX got olive's MakeCall, and only that one")


def batch(olive):
    olive.send([{"jsonrpc": "2.0", "id": n, "method": m}
                for n, m in ((1, "version"), (2, "lines"), (3, "providers"))])
    answer = olive.answer()
    check(isinstance(answer, list) and sorted(a["id"] for a in answer) == [1, 2, 3]
          and all("result" in a for a in answer), f"the batch's answer: {answer}")


def session_ended(machine, olive, watch):
    """wade's sessions end with a new password: the example logs in again on its own."""
    machine.qrvn("user", "passwd", "wade", input=PASSWORD + "\n")
    machine.wait(lambda: watch.text(watch.err).count("watching") == 2,
                 "the example logs in again")
    check("no longer valid" in watch.text(watch.err), f"why: {watch.text(watch.err)}")
    machine.ctl("incoming 1 from 0699999999 to 102")
    machine.wait(lambda: "OFFERING from 0699999999" in watch.text(watch.out),
                 "the example follows again")
    machine.ctl("hangup trunk1")
    machine.wait(lambda: not olive.call("calls"), "the call at 102 ends")


def health(machine, service):
    machine.stop_simulator()
    machine.wait(lambda: service.health() == (503, "down"), "/healthz answers 503")
    machine.start_simulator()
    machine.wait(lambda: service.health() == (200, "up"), "/healthz answers 200 again")


def renewed_certificate(machine, port, cert, key, olive):
    """SIGHUP (systemctl reload) serves a renewed certificate to new connections; open ones
    stay. Only the new certificate verifies against itself."""
    renewed = os.path.join(machine.root, "renewed")
    os.mkdir(renewed)
    for new, old in zip(make_certificate(renewed), (cert, key)):
        os.replace(new, old)
    machine.serve.send_signal(signal.SIGHUP)
    service = Service(port, cert, machine.validate)
    machine.wait(lambda: service.health() == (200, "up"), "the renewed certificate is served")
    check(olive.call("version")["api"] == 1, "an open connection stays over SIGHUP")


def example_failures(machine, source, service, cert):
    """The example's failures are one line each, without a traceback."""
    for what, args, password, words in (
            ("a wrong password", ["--cafile", cert, service.base], "wrong",
             "wrong user or password"),
            ("an untrusted certificate", [service.base], PASSWORD, "certificate is not trusted"),
            ("nothing listening", ["--cafile", cert, f"https://127.0.0.1:{free_port()}"],
             PASSWORD, "cannot reach")):
        status, err = Example(machine, source, *args, "olive", password=password).finish()
        check(status == 1 and words in err and err.count("\n") == 1,
              f"the example with {what}: {status} {err!r}")


def main():
    bin_dir, source = os.path.abspath(sys.argv[1]), sys.argv[2]
    machine = Machine(bin_dir, prefix="qrvn-network-")
    passed = False
    watch = None
    try:
        cert, key = make_certificate(machine.root)
        port = free_port()
        # Pings (and with them the token checks) every second, so that a session ended at
        # the service closes in the test's time.
        machine.qrvn("reg", "add", SERVICE_KEY, "/v", "PingIntervalS", "/t", "REG_DWORD",
                     "/d", "1", "/f")
        for user, role, *lines in (("olive", "operator"), ("milo", "monitor"),
                                   ("rita", "operator", "EXT0101"), ("wade", "monitor")):
            machine.qrvn("user", "add", user, "--role", role,
                         *(["--lines", *lines] if lines else []), input=PASSWORD + "\n")
        machine.start_service("--listen", f"127.0.0.1:{port}", "--tls-cert", cert,
                              "--tls-key", key)
        service = Service(port, cert, machine.validate)
        machine.wait(lambda: service.health() == (200, "up"), "/healthz answers 200")
        refusals(service)

        # An operator over HTTPS and the WebSocket over TLS.
        login, _ = service.login("olive")
        check(login["role"] == "operator" and re.fullmatch("[0-9a-f]{64}", login["token"]),
              f"the login answer: {login}")
        olive = service.connect(login["token"])
        names = {line["name"] for line in olive.call("lines")}
        check({"SYSTEM", "EXT0101", "EXT0102", "EXT0103"} <= names, f"olive's lines: {names}")
        olive.call("subscribe")

        # A user kept to EXT0101, logged in as a browser is: by the cookie of its login.
        _, headers = service.login("rita")
        cookie = headers["Set-Cookie"].split(";")[0]
        check(cookie.startswith("qrvn_token="), f"the login's cookie: {cookie}")
        rita = service.connect(headers={"Cookie": cookie})
        rita_lines = [line["name"] for line in rita.call("lines")]
        check(rita_lines == ["EXT0101"], f"rita's lines: {rita_lines}")
        rita.call("subscribe")

        # The example follows every line as a monitor.
        watch = Example(machine, source, "--cafile", cert, service.base, "wade")
        machine.wait(lambda: "watching" in watch.text(watch.err), "the example subscribes")

        incoming_calls(machine, olive, rita, watch)
        make_and_drop(machine, service, olive)
        batch(olive)
        session_ended(machine, olive, watch)
        health(machine, service)
        watch.stop()
        renewed_certificate(machine, port, cert, key, olive)
        example_failures(machine, source, service, cert)
        passed = True
    finally:
        if watch is not None:
            if watch.process.poll() is None:
                watch.process.kill()
            if not passed:
                sys.stderr.write("the example's output:\n" + watch.text(watch.out) +
                                 watch.text(watch.err))
        machine.close(passed)
    print("network test passed")


if __name__ == "__main__":
    main()
