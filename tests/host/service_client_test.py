#!/usr/bin/env python3
"""The real `qrvn serve` with the test provider, used by examples/qrvn_client.py: the example
session of docs/api.md is replayed, the client's commands run, a second service is refused,
and SIGTERM ends the service with its socket removed.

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

QRVN, FAKE, SOURCE = sys.argv[1:4]
sys.path.insert(0, os.path.join(SOURCE, "examples"))
import qrvn_client  # noqa: E402

GUARD_S = 30  # only a failing run waits this long


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def session_of_the_docs():
    """The requests and answers of the example session, up to its first notification."""
    text = open(os.path.join(SOURCE, "docs", "api.md"), encoding="utf-8").read()
    block = text.split("## Example session", 1)[1].split("```", 2)[1]
    steps = []
    for line in block.splitlines():
        if line.startswith("--> "):
            steps.append([json.loads(line[4:]), None])
        elif line.startswith("<-- "):
            message = json.loads(line[4:])
            if "id" not in message:
                break  # events need a call the test provider cannot be given from here
            steps[-1][1] = message
    return [s for s in steps if s[1] is not None]


def main():
    root = tempfile.mkdtemp(prefix="qrvn-service-client-")
    env = dict(os.environ, QRVN_ROOT=root)
    subprocess.run([QRVN, "provider", "add", FAKE], env=env, check=True, capture_output=True)
    log = open(os.path.join(root, "serve.log"), "w+")
    serve = subprocess.Popen([QRVN, "serve"], env=env, stderr=log)
    socket_path = os.path.join(root, "run", "qrvn.sock")
    try:
        deadline = time.monotonic() + GUARD_S
        while not os.path.exists(socket_path):
            check(time.monotonic() < deadline and serve.poll() is None, "the socket appears")
            time.sleep(0.01)
        check(oct(os.stat(socket_path).st_mode & 0o777) == "0o660", "socket mode 0660")
        os.environ["QRVN_ROOT"] = root
        client = qrvn_client.QrvnClient()
        while client.call("providers")[0]["state"] != "up":
            check(time.monotonic() < deadline, "the provider comes up")
            time.sleep(0.01)

        for request, expected in session_of_the_docs():
            client._file.write(json.dumps(request).encode() + b"\n")
            client._file.flush()
            answer = client._read()
            check(answer == expected, f"{request}: {answer} != {expected}")

        # The schema of rpc.discover is a JSON Schema document that real exchanges satisfy,
        # checked by a validator of its own where one is installed.
        schema = client.call("rpc.discover")["schema"]
        try:
            import jsonschema
        except ImportError:
            print("jsonschema is not installed: the schema is not checked by a validator")
        else:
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
    finally:
        if serve.poll() is None:
            serve.kill()
        log.seek(0)
        sys.stderr.write(log.read())
        log.close()
        shutil.rmtree(root, ignore_errors=True)
    print("service client test passed")


if __name__ == "__main__":
    main()
