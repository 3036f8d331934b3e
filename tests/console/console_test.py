#!/usr/bin/env python3
"""The operator console in a real browser: starts the PBX simulator and `qrvn serve --listen`
on a fresh QRVN_ROOT (tests/integration/qrvn_machine.py), adds an operator and a monitor, and
runs console_test.mjs (headless Chromium through playwright-core) against the page. The
browser script asks for what only this side can do, one JSON line each on its standard output
({"id", "do": "ctl"|"stop-simulator"|"start-simulator"|"stop-service"|"start-service", "args"}),
and reads the answer from its standard input ({"id", "ok", "out"|"error"}).

    console_test.py BIN_DIR SOURCE_DIR

Fails at once, saying so, when Chromium or the test's node modules are missing
(scripts/install-deps installs both).
"""
import json
import os
import shutil
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
from qrvn_machine import GUARD_S, Machine  # noqa: E402

PASSWORD = "front desk 42"
CHROMIUM = os.environ.get("QRVN_CHROMIUM", "/usr/bin/chromium")
SERVICE_KEY = "HKLM\\SOFTWARE\\Qrvn\\Service"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """Carries out the browser script's requests on the machine."""

    def __init__(self, machine, port):
        self.machine = machine
        self.port = port

    def start_service(self):
        self.machine.start_service("--listen", f"127.0.0.1:{self.port}")

    def stop_service(self):
        self.machine.watcher.close()
        self.machine.serve.terminate()
        self.machine.serve.wait(timeout=GUARD_S)

    def handle(self, request):
        what, args = request["do"], request.get("args", [])
        if what == "ctl":
            return self.machine.ctl(*args)
        if what == "stop-simulator":
            return self.machine.stop_simulator()
        if what == "start-simulator":
            return self.machine.start_simulator()
        if what == "stop-service":
            return self.stop_service()
        if what == "start-service":
            return self.start_service()
        raise AssertionError(f"unknown request {what}")


def main():
    bin_dir, source = os.path.abspath(sys.argv[1]), sys.argv[2]
    node_modules = os.path.join(HERE, "node_modules", "playwright-core")
    if not os.access(CHROMIUM, os.X_OK) or not os.path.isdir(node_modules) \
            or shutil.which("node") is None:
        print(f"console test: needs {CHROMIUM}, node and {node_modules} "
              "(scripts/install-deps installs them)")
        return 1
    machine = Machine(bin_dir, prefix="qrvn-console-")
    passed = False
    try:
        # Pings and token checks every second: a session ended at the service closes soon.
        machine.qrvn("reg", "add", SERVICE_KEY, "/v", "PingIntervalS", "/t", "REG_DWORD",
                     "/d", "1", "/f")
        for user, role in (("olive", "operator"), ("milo", "monitor"), ("ada", "admin")):
            machine.qrvn("user", "add", user, "--role", role, input=PASSWORD + "\n")
        port = free_port()
        driver = Driver(machine, port)
        driver.start_service()
        env = dict(os.environ, CONSOLE_URL=f"http://127.0.0.1:{port}/",
                   CONSOLE_PASSWORD=PASSWORD, QRVN_CHROMIUM=CHROMIUM)
        browser = subprocess.Popen(["node", os.path.join(HERE, "console_test.mjs")], env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for line in browser.stdout:
            request = json.loads(line)
            try:
                out = driver.handle(request)
                answer = {"id": request["id"], "ok": True, "out": out or ""}
            except AssertionError as error:
                answer = {"id": request["id"], "ok": False, "error": str(error)}
            browser.stdin.write(json.dumps(answer) + "\n")
            browser.stdin.flush()
        passed = browser.wait(timeout=GUARD_S) == 0
    finally:
        machine.close(passed)
    print("console test passed" if passed else "console test failed")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
