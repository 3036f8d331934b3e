"""The machine the Python end-to-end tests run against: the PBX simulator on a pseudo-terminal
registered as COM1, the real provider installed for it, and `qrvn serve`, each in a temporary
QRVN_ROOT; and clients of the service that read with a deadline.

The tests put this directory first on sys.path and import it (api_examples_test.py,
network_test.py).
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

try:
    import jsonschema
except ImportError:
    sys.exit("python3-jsonschema is missing (scripts/install-deps installs it)")

GUARD_S = 20  # only a failing run waits this long
# Keys by which a notification is told from the others that arrive.
MATCH_KEYS = ("type", "message", "code", "state", "line")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Connection:
    """A client of the service that reads one message at a time, with a deadline. Subclasses
    carry the text: send_text(text) and receive_text(seconds) -> text."""

    def __init__(self, validate):
        self._validate = validate
        self._methods = {}  # request ID -> method, to validate answers
        self.pending = []  # notifications not taken yet

    def send(self, message):
        for request in message if isinstance(message, list) else [message]:
            if isinstance(request, dict) and "id" in request:
                self._methods[json.dumps(request["id"])] = request.get("method")
        self.send_text(json.dumps(message))

    def read(self):
        message = json.loads(self.receive_text(GUARD_S))
        for m in message if isinstance(message, list) else [message]:
            self._validate(m, self._methods.get(json.dumps(m.get("id"))))
        return message

    def answer(self):
        """The next answer; the notifications before it are kept."""
        while True:
            message = self.read()
            if isinstance(message, dict) and "method" in message:
                self.pending.append(message)
            else:
                return message

    def notification(self, like):
        """The first notification named as like is (see MATCH_KEYS); the others stay."""
        wanted = {k: like["params"][k] for k in MATCH_KEYS if k in like.get("params", {})}
        while True:
            for i, m in enumerate(self.pending):
                params = m.get("params", {})
                if m["method"] == like["method"] and all(params.get(k) == v
                                                         for k, v in wanted.items()):
                    return self.pending.pop(i)
            message = self.read()
            check(isinstance(message, dict) and "method" in message,
                  f"an answer while waiting for {like['method']} {wanted}: {message}")
            self.pending.append(message)

    def request(self, method, **params):
        """The whole answer to one request."""
        self.send({"jsonrpc": "2.0", "id": method, "method": method, "params": params})
        return self.answer()

    def call(self, method, **params):
        answer = self.request(method, **params)
        check("result" in answer, f"{method}: {answer}")
        return answer["result"]


class SocketConnection(Connection):
    """A client of the service's local socket: one message a line."""

    def __init__(self, path, validate):
        super().__init__(validate)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(path)
        self._buffer = b""

    def send_text(self, text):
        self._sock.sendall(text.encode() + b"\n")

    def receive_text(self, seconds):
        deadline = time.monotonic() + seconds
        while b"\n" not in self._buffer:
            self._sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self._sock.recv(65536)
            except socket.timeout:
                raise AssertionError("nothing came from the service in time") from None
            check(data, "the service closed the connection")
            self._buffer += data
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line

    def close(self):
        self._sock.close()


class Machine:
    """The README walk-through's machine: the simulator registered as COM1 and the provider
    installed for it. start_service() runs `qrvn serve`; a watcher connection subscribed to
    everything then follows what happens."""

    def __init__(self, bin_dir, prefix="qrvn-test-", sim_args=()):
        self.bin = bin_dir
        self.sim_args = list(sim_args)  # more options of the simulator (--model FILE, ...)
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.env = dict(os.environ, QRVN_ROOT=self.root, PATH=bin_dir + ":" + os.environ["PATH"],
                        QRVN_TIME_SCALE=os.environ.get("QRVN_TIME_SCALE", "10"))
        self.control = os.path.join(self.root, "pbx.sock")
        self.socket = os.path.join(self.root, "run", "qrvn.sock")
        self.sim_log = os.path.join(self.root, "pbxsim.log")
        self.log = open(os.path.join(self.root, "test.log"), "w+")
        self.sim = self.serve = self.watcher = None
        self.schema = None
        self.start_simulator()
        key = "HKLM\\SOFTWARE\\Tervolin\\VN2448\\PBX00000001"
        self.qrvn("provider", "add", "qrvntapi.tsp")
        for name, value in (("COMTYPE", "1"), ("COMPORTNO", "1"), ("COMSPEED", "9600")):
            self.qrvn("reg", "add", key, "/v", name, "/t", "REG_DWORD", "/d", value, "/f")

    def start_service(self, *args):
        """Runs `qrvn serve` with args and waits until its provider is up; loads the API's
        JSON Schema, which every message read from then on is held to."""
        self.serve = subprocess.Popen([os.path.join(self.bin, "qrvn"), "serve", *args],
                                      env=self.env, stderr=self.log)
        self.wait(lambda: os.path.exists(self.socket), "the service listens")
        self.watcher = self.connect()
        self.watcher.call("subscribe")
        self.wait(lambda: self.watcher.call("providers")[0]["state"] == "up",
                  "the provider comes up")
        schema = self.watcher.call("rpc.discover")["schema"]
        jsonschema.Draft202012Validator.check_schema(schema)
        self.schema = schema

    def qrvn(self, *args, input=None):
        done = subprocess.run([os.path.join(self.bin, "qrvn"), *args], env=self.env,
                              input=input, capture_output=True, text=True)
        check(done.returncode == 0, f"qrvn {' '.join(args)}: {done.stderr}")
        return done.stdout

    def wait(self, condition, what):
        deadline = time.monotonic() + GUARD_S
        while not condition():
            check(time.monotonic() < deadline, what)
            time.sleep(0.02)

    def start_simulator(self):
        registry = os.path.join(self.root, "registry.reg")
        before = open(registry).read() if os.path.exists(registry) else ""
        self.sim = subprocess.Popen(
            [os.path.join(self.bin, "qrvn-pbxsim"), "--register", "COM1", "--control",
             self.control, "--log", self.sim_log, *self.sim_args],
            env=self.env, stdout=self.log, stderr=self.log)
        self.wait(lambda: os.path.exists(self.control) and os.path.exists(registry)
                  and open(registry).read() != before, "the simulator registers COM1")

    def stop_simulator(self):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(timeout=GUARD_S)
        if os.path.exists(self.control):
            os.remove(self.control)

    def ctl(self, *actions):
        done = subprocess.run([os.path.join(self.bin, "qrvn-pbxsim"), "ctl", self.control,
                               *actions], env=self.env, capture_output=True, text=True)
        check(done.returncode == 0, f"ctl {actions}: {done.stdout}{done.stderr}")
        return done.stdout

    def connect(self):
        return SocketConnection(self.socket, self.validate)

    def validate(self, message, method):
        """Holds a message to the schema: an answer's result to its method's, a notification's
        params to its own."""
        if self.schema is None:
            return
        if "method" in message:
            name = message["method"] + ".params"
            value = message.get("params")
        elif "result" in message and method is not None:
            name, value = method + ".result", message["result"]
        else:
            return
        check(name in self.schema["$defs"], f"the schema has no {name}")
        validator = jsonschema.Draft202012Validator(dict(self.schema, **{"$ref": "#/$defs/" + name}))
        errors = sorted(validator.iter_errors(value), key=str)
        check(not errors, f"{name} breaks the schema: {errors[0].message if errors else ''}"
                          f" in {json.dumps(message)[:400]}")

    def close(self, passed):
        if self.serve is not None and self.serve.poll() is None:
            self.serve.send_signal(signal.SIGTERM)
            self.serve.wait(timeout=GUARD_S)
        if self.sim is not None and self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            self.sim.wait(timeout=GUARD_S)
        self.log.seek(0)
        if not passed:
            sys.stderr.write(self.log.read())
        self.log.close()
        if passed:
            shutil.rmtree(self.root, ignore_errors=True)
