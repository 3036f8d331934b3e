#!/usr/bin/env python3
"""The real `qrvn serve` with the test provider, used by examples/qrvn_client.py: its schema
holds real answers, the client's commands run, its watch follows the service through a
restart, a second service is refused, SIGTERM ends the service with its socket removed, and
the client says so when no service runs. (The examples of docs/api.md run against the PBX
simulator in tests/integration/api_examples_test.py.)

    service_client_test.py QRVN FAKE_PROVIDER SOURCE_DIR
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import jsonschema
except ImportError:
    sys.exit("service_client_test: python3-jsonschema is missing (scripts/install-deps installs it)")

QRVN, FAKE, SOURCE = sys.argv[1:4]
sys.path.insert(0, os.path.join(SOURCE, "examples"))
import qrvn_client  # noqa: E402

GUARD_S = 30  # only a failing run waits this long


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def start_serve(env, log, socket_path):
    """Starts `qrvn serve` and waits until its socket is there."""
    serve = subprocess.Popen([QRVN, "serve"], env=env, stderr=log)
    deadline = time.monotonic() + GUARD_S
    while not os.path.exists(socket_path):
        check(time.monotonic() < deadline and serve.poll() is None, "the socket appears")
        time.sleep(0.01)
    return serve


def read_line_of(stream, wanted):
    """Reads stream until a line that holds wanted (a pipe of a process that may hang)."""
    deadline = time.monotonic() + GUARD_S
    while time.monotonic() < deadline:
        line = stream.readline()
        check(line, f"the stream ended before {wanted!r}")
        if wanted in line:
            return line
    raise AssertionError(f"no {wanted!r}")


def main():
    root = tempfile.mkdtemp(prefix="qrvn-service-client-")
    env = dict(os.environ, QRVN_ROOT=root)
    subprocess.run([QRVN, "provider", "add", FAKE], env=env, check=True, capture_output=True)
    log = open(os.path.join(root, "serve.log"), "w+")
    socket_path = os.path.join(root, "run", "qrvn.sock")
    serve = watch = None
    try:
        serve = start_serve(env, log, socket_path)
        deadline = time.monotonic() + GUARD_S
        check(oct(os.stat(socket_path).st_mode & 0o777) == "0o660", "socket mode 0660")
        os.environ["QRVN_ROOT"] = root
        client = qrvn_client.QrvnClient()
        while client.call("providers")[0]["state"] != "up":
            check(time.monotonic() < deadline, "the provider comes up")
            time.sleep(0.01)

        # The schema of rpc.discover is a JSON Schema document that real exchanges satisfy.
        schema = client.call("rpc.discover")["schema"]
        jsonschema.Draft202012Validator.check_schema(schema)

        def definition(name):
            return dict(schema["$defs"][name], **{"$schema": schema["$schema"]})

        for method, params in [("version", {}), ("providers", {}), ("lines", {}),
                               ("line", {"line": "EXT0101", "text": True}), ("calls", {}),
                               ("subscribe", {"lines": ["EXT0101"]})]:
            jsonschema.validate(params, definition(method + ".params"))
            jsonschema.validate(client.call(method, **params), definition(method + ".result"))
        try:
            jsonschema.validate({"line": "EXT0101", "to": 102}, definition("makeCall.params"))
            check(False, "the schema refuses a number as the number to call")
        except jsonschema.ValidationError:
            pass
        client.close()

        def run_client(*args):
            return subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "qrvn_client.py"),
                                   *args], env=env, capture_output=True, text=True)

        lines = run_client("lines")
        check(lines.returncode == 0, lines.stderr)
        check([l["name"] for l in json.loads(lines.stdout)] == ["SYSTEM", "EXT0101", "CO0001"],
              lines.stdout)
        line = run_client("line", "ext0101")
        check(json.loads(line.stdout)["devCaps"]["lineName"] == "EXT0101", line.stdout)
        missing = run_client("call", "99")
        check(missing.returncode == 1 and "LINEERR_INVALCALLHANDLE" in missing.stderr, missing.stderr)
        dropped = run_client("drop", "99")
        check(dropped.returncode == 1 and "LINEERR_INVALCALLHANDLE" in dropped.stderr,
              dropped.stderr)
        methods = run_client("methods")
        check(methods.returncode == 0 and re.search(r"^makeCall +calls a number", methods.stdout,
                                                    re.M), methods.stdout)

        # The watch follows the service through a restart: it connects again and subscribes
        # again, twice in a row.
        watch = subprocess.Popen([sys.executable, "-u",
                                  os.path.join(SOURCE, "examples", "qrvn_client.py"), "watch"],
                                 env=env, stderr=subprocess.PIPE, text=True)
        read_line_of(watch.stderr, "watching")
        for _ in range(2):
            serve.send_signal(signal.SIGTERM)
            check(serve.wait(timeout=GUARD_S) == 0, "exit status 0")
            read_line_of(watch.stderr, "the service went away")
            serve = start_serve(env, log, socket_path)
            read_line_of(watch.stderr, "connected again")
            read_line_of(watch.stderr, "watching")
            check(watch.poll() is None, "the watch goes on")
        watch.terminate()
        watch.wait(timeout=GUARD_S)

        second = subprocess.run([QRVN, "serve", "--socket", os.path.join(root, "second.sock")],
                                env=env, capture_output=True, text=True, timeout=GUARD_S)
        check(second.returncode == 1, second.stderr)
        check(re.search(r"another qrvn serve runs on .* \(process %d\)" % serve.pid, second.stderr),
              second.stderr)

        serve.send_signal(signal.SIGTERM)
        check(serve.wait(timeout=GUARD_S) == 0, "exit status 0")
        check(not os.path.exists(socket_path), "socket removed")
        log.seek(0)
        check("stopped: lines closed, providers shut down, socket removed" in log.read(), "log")

        # Without a service the client says so in one line, without a traceback.
        for args in (["lines"], ["watch"], ["--socket", os.path.join(root, "nothing.sock"),
                                            "calls"]):
            gone = run_client(*args)
            check(gone.returncode == 1 and gone.stderr.startswith(
                "qrvn_client: the qrvn service is not running") and gone.stderr.count("\n") == 1,
                  f"{args}: {gone.stderr}")
    finally:
        if watch is not None and watch.poll() is None:
            watch.kill()
        if serve is not None and serve.poll() is None:
            serve.kill()
        log.seek(0)
        sys.stderr.write(log.read())
        log.close()
        shutil.rmtree(root, ignore_errors=True)
    print("service client test passed")


if __name__ == "__main__":
    main()
