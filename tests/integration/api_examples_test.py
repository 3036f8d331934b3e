#!/usr/bin/env python3
"""Every example exchange of docs/api.md, run against the real `qrvn serve` with the real
provider and the PBX simulator on a pseudo-terminal, set up as the README's walk-through does.

An example is a code block whose lines start with `--> ` (a request) or `<-- ` (an answer or a
notification). Each block runs on a connection of its own; one that shows notifications but
sends no `subscribe` is subscribed to everything first. Answers and notifications are compared
by shape: the same keys and JSON types, and the same values of the keys that say what a
message is (method, message, type, code, lineerr, ...). A list in an example may show only some
of its elements (each must match one of the real ones), and a `"…"` key stands for fields the
example leaves out. Every answer and notification the test sees is validated against the JSON
Schema of rpc.discover.

    api_examples_test.py BIN_DIR SOURCE_DIR [--show]

--show prints the real messages of every example, to write the examples from.
"""
import json
import os
import re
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
    sys.exit("api_examples_test: python3-jsonschema is missing (scripts/install-deps installs it)")

GUARD_S = 20  # only a failing run waits this long
MORE = "…"  # an example's stand-in for fields it leaves out
# Keys whose values say what a message is: compared, not only their types.
NAMING_KEYS = {"jsonrpc", "id", "method", "message", "type", "code", "lineerr", "state", "line",
               "name", "unknownParams", "required"}
# Keys by which an example's notification is told from the others that arrive.
MATCH_KEYS = ("type", "message", "code", "state", "line")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


# --- The examples -------------------------------------------------------------------------------

def examples(markdown):
    """The example blocks: (heading, [(direction, text)]) in the document's order."""
    blocks, heading, block = [], None, None
    for number, line in enumerate(markdown.splitlines(), 1):
        if block is None and line.startswith("#"):
            heading = line.lstrip("#").strip().strip("`")
        elif line.startswith("```"):
            if block is None:
                block = []
            else:
                if block:
                    blocks.append((heading, block))
                block = None
        elif block is not None:
            if line.startswith(("--> ", "<-- ")):
                block.append((line[:3], line[4:]))
            else:
                # JSON-RPC outside the arrows would be an example this test never runs.
                check('"jsonrpc"' not in line,
                      f"docs/api.md:{number}: a message without --> or <--: {line[:80]}")
    return blocks


def json_type(value):
    for name, kind in (("null", type(None)), ("boolean", bool), ("integer", int),
                       ("number", float), ("string", str), ("array", list), ("object", dict)):
        if isinstance(value, kind):
            return name
    return "?"


def shape_differences(doc, real, path="$"):
    """How real differs in shape from the example doc: a list of texts, empty when alike."""
    if json_type(doc) != json_type(real):
        return [f"{path}: {json_type(real)} where the example has {json_type(doc)}"]
    if isinstance(doc, dict):
        differences = []
        shown = set(doc) - {MORE}
        if MORE not in doc and set(real) - shown:
            differences.append(f"{path}: fields the example lacks: {sorted(set(real) - shown)}")
        for key in sorted(shown):
            if key not in real:
                differences.append(f"{path}: no field {key}")
            elif key in NAMING_KEYS and not isinstance(doc[key], (dict, list)) \
                    and doc[key] != real[key]:
                differences.append(f"{path}.{key}: {real[key]!r} where the example has "
                                   f"{doc[key]!r}")
            else:
                differences += shape_differences(doc[key], real[key], f"{path}.{key}")
        return differences
    if isinstance(doc, list):
        differences = []
        for index, element in enumerate(doc):
            tries = [shape_differences(element, r, f"{path}[{index}]") for r in real]
            if not tries:
                differences.append(f"{path}: empty where the example has elements")
            elif all(tries):
                differences += min(tries, key=len)
        return differences
    return []


# --- The machine: simulator, provider and service ---------------------------------------------

class Connection:
    """A client of the service's socket that reads one message a line, with a deadline."""

    def __init__(self, path, validate):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(path)
        self._buffer = b""
        self._validate = validate
        self._methods = {}  # request ID -> method, to validate answers
        self.pending = []  # notifications not taken yet

    def send(self, message):
        for request in message if isinstance(message, list) else [message]:
            if isinstance(request, dict) and "id" in request:
                self._methods[json.dumps(request["id"])] = request.get("method")
        self._sock.sendall(json.dumps(message).encode() + b"\n")

    def read(self):
        deadline = time.monotonic() + GUARD_S
        while b"\n" not in self._buffer:
            self._sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self._sock.recv(65536)
            except socket.timeout:
                raise AssertionError("nothing came from the service in time") from None
            check(data, "the service closed the connection")
            self._buffer += data
        line, self._buffer = self._buffer.split(b"\n", 1)
        message = json.loads(line)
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

    def call(self, method, **params):
        self.send({"jsonrpc": "2.0", "id": method, "method": method, "params": params})
        answer = self.answer()
        check("result" in answer, f"{method}: {answer}")
        return answer["result"]

    def close(self):
        self._sock.close()


class Machine:
    """The walk-through's machine: the simulator registered as COM1, the provider installed for
    it, and `qrvn serve`; a watcher connection subscribed to everything follows what happens."""

    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.root = tempfile.mkdtemp(prefix="qrvn-api-examples-")
        self.env = dict(os.environ, QRVN_ROOT=self.root, PATH=bin_dir + ":" + os.environ["PATH"],
                        QRVN_TIME_SCALE=os.environ.get("QRVN_TIME_SCALE", "10"))
        self.control = os.path.join(self.root, "pbx.sock")
        self.socket = os.path.join(self.root, "run", "qrvn.sock")
        self.log = open(os.path.join(self.root, "test.log"), "w+")
        self.sim = self.serve = None
        self.schema = None
        self.start_simulator()
        key = "HKLM\\SOFTWARE\\Tervolin\\VN2448\\PBX00000001"
        self.qrvn("provider", "add", "qrvntapi.tsp")
        for name, value in (("COMTYPE", "1"), ("COMPORTNO", "1"), ("COMSPEED", "9600")):
            self.qrvn("reg", "add", key, "/v", name, "/t", "REG_DWORD", "/d", value, "/f")
        self.serve = subprocess.Popen([os.path.join(bin_dir, "qrvn"), "serve"], env=self.env,
                                      stderr=self.log)
        self.wait(lambda: os.path.exists(self.socket), "the service listens")
        self.watcher = self.connect()
        self.watcher.call("subscribe")
        self.wait(lambda: self.watcher.call("providers")[0]["state"] == "up",
                  "the provider comes up")
        schema = self.watcher.call("rpc.discover")["schema"]
        jsonschema.Draft202012Validator.check_schema(schema)
        self.schema = schema

    def qrvn(self, *args):
        done = subprocess.run([os.path.join(self.bin, "qrvn"), *args], env=self.env,
                              capture_output=True, text=True)
        check(done.returncode == 0, f"qrvn {' '.join(args)}: {done.stderr}")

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
             self.control, "--log", os.path.join(self.root, "pbxsim.log")],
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

    def connect(self):
        return Connection(self.socket, self.validate)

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


# --- What the examples need from the people at the PBX ------------------------------------------

def wait_for(machine, method, **params):
    """The watcher's next notification of method with these params."""
    return machine.watcher.notification({"method": method, "params": params})


def accounting_record(machine, context):
    """An outgoing call that 101 makes and ends: the PBX accounts it."""
    machine.watcher.pending.clear()
    machine.ctl("dial 101 0301234567")
    machine.ctl("answer trunk1")
    machine.ctl("hangup 101")
    event = wait_for(machine, "event", code="QR_AINFOCREATE")
    context["sequence"] = event["params"]["sequence"]


def provider_down(machine, context):
    machine.watcher.pending.clear()
    machine.stop_simulator()
    wait_for(machine, "provider-down")


def provider_up(machine, context):
    machine.start_simulator()
    wait_for(machine, "provider-up")


def hang_up(*devices):
    def act(machine, context):
        for device in devices:
            machine.ctl(f"hangup {device}")
        machine.wait(lambda: not machine.watcher.call("calls"), "the calls end")
    return act


def ctl(*actions):
    return lambda machine, context: machine.ctl(*actions)


AFTER = None  # a step after the block's last line

# By heading: the steps of its examples, each (text of the line before which it happens, or
# AFTER; action), in order.
SCENARIOS = {
    "Errors": [('"id":8', ctl("refuse MakeCall 29 once")),
               ('"id":9', ctl("dial 101 102")),
               ('"id":10', hang_up("101")),
               ('"id":10', provider_down),
               (AFTER, provider_up)],
    "readAccountingRecord": [('"method":"readAccountingRecord"', accounting_record)],
    "event": [('"LINE_CALLSTATE"', ctl("incoming 1 from 0301234567 to 103")),
              ('"QR_SETMW"', ctl("msgwait 101 on 105")),
              # The outside party gives up: the PBX accounts the call.
              ('"QR_SMDR"', hang_up("trunk1"))],
    "provider-down": [('"provider-down"', provider_down)],
    "provider-up": [('"provider-up"', provider_up)],
    "Example session": [('"LINE_NEWCALL"', ctl("incoming 1 from 0612345678 to 101")),
                        ('"CONNECTED"', ctl("answer 101")),
                        (AFTER, hang_up("101"))],
}


def with_context(request, context):
    """The request with the values the scenario learnt (a record's sequence number)."""
    params = request.get("params") if isinstance(request, dict) else None
    if params:
        for key in params:
            if key in context:
                params[key] = context[key]
    return request


def run_block(machine, heading, lines, scenario, context, show):
    """Runs one example, taking the steps of scenario that its lines name."""
    connection = machine.connect()
    requests = [json.loads(text) for direction, text in lines if direction == "-->"]
    notifies = any(d == "<--" and "id" not in json.loads(t) and not t.startswith("[")
                   for d, t in lines)
    subscribes = any(isinstance(r, dict) and r.get("method") == "subscribe" for r in requests)
    if notifies and not subscribes:
        connection.call("subscribe")
    try:
        for direction, text in lines:
            for step in [s for s in scenario if s[0] is not AFTER and s[0] in text]:
                scenario.remove(step)
                step[1](machine, context)
            doc = json.loads(text)
            if direction == "-->":
                connection.send(with_context(doc, context))
                real = None
            elif isinstance(doc, list) or "id" in doc:
                real = connection.answer()
            else:
                real = connection.notification(doc)
            if show:
                print(direction, json.dumps(real if real is not None else doc,
                                            ensure_ascii=False, separators=(",", ":")))
            if real is not None:
                differences = shape_differences(doc, real)
                check(not differences or show,
                      f"{heading}: {text[:200]}\n  real: {json.dumps(real)[:2000]}\n  " +
                      "\n  ".join(differences))
    finally:
        connection.close()


def finish_heading(machine, heading, scenario, context):
    """The steps after the last example under heading."""
    for name, action in scenario:
        check(name is AFTER, f"{heading}: no example line holds {name}")
        action(machine, context)


def main():
    bin_dir, source = os.path.abspath(sys.argv[1]), sys.argv[2]
    show = "--show" in sys.argv[3:]
    blocks = examples(open(os.path.join(source, "docs", "api.md"), encoding="utf-8").read())
    check(blocks, "docs/api.md has examples")
    unknown = set(SCENARIOS) - {heading for heading, _ in blocks}
    check(not unknown, f"scenarios for headings without examples: {unknown}")
    machine = Machine(bin_dir)
    passed = False
    try:
        for i, (heading, lines) in enumerate(blocks):
            if i == 0 or blocks[i - 1][0] != heading:
                scenario, context = list(SCENARIOS.get(heading, [])), {}
                if show:
                    print(f"## {heading}")
            run_block(machine, heading, lines, scenario, context, show)
            if i + 1 == len(blocks) or blocks[i + 1][0] != heading:
                finish_heading(machine, heading, scenario, context)
        passed = True
    finally:
        machine.close(passed)
    print(f"api examples test passed: {len(blocks)} examples")


if __name__ == "__main__":
    main()
