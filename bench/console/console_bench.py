#!/usr/bin/env python3
"""The operator console under full traffic: a VN9000 with 600 extensions (the simulator's
largest preset, the VN9000, in three blocks of 200) whose traffic generator places calls at the
most a 19200-baud link carries, `qrvn serve --listen` with the provider for it, and the console
open in headless Chromium (console_bench.mjs) for --seconds (default 600). Prints the page's
main-thread busy share per second after the first minute (mean, 95th percentile, worst) and its
live JS heap at minute 1 and at the end, with PASS/FAIL lines: busy below 10% on average, heap
at the end within 10% (and 1 MiB) of minute 1's. Times are never failed by the exit status;
a page error, or a page that never showed the PBX, is (status 1).

    console_bench.py BIN_DIR SOURCE_DIR [--seconds N] [--rate CALLS_A_MINUTE]

BENCH_TRACE=1 adds, on standard error, the main thread's time over 10 s by trace event
(layout, paint, script, ...): where to look when the page is too busy.

SKIP (status 0) when Chromium or the console test's node modules are missing
(scripts/install-deps, npm ci in tests/console).
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

BUSY_LIMIT = 0.10
HEAP_SLACK = 0.10
HEAP_SLACK_BYTES = 1024 * 1024
EXTENSIONS_PER_BLOCK = 200
BLOCKS = 3
FULL_LINK_RATE = 576  # calls a minute: 1920 bytes a second at 200 bytes a call (pbxsim/traffic.h)
PASSWORD = "bench desk 600"
CHROMIUM = os.environ.get("QRVN_CHROMIUM", "/usr/bin/chromium")


def model_file(folder):
    """The VN9000 model of pbxsim/models/vn9000-cti1320.json with 600 extensions."""
    blocks = [{"count": EXTENSIONS_PER_BLOCK, "first_device": 1 + i * EXTENSIONS_PER_BLOCK,
               "first_number": 2001 + i * 1000, "name_prefix": f"Ext{i + 2} "}
              for i in range(BLOCKS)]
    model = {
        "comment": "A VN9000 with CTI 1.320 and 600 extensions in three number blocks.",
        "model": "VN9000", "cti_version": "1.320", "rom_version": "VN9000 V5.20", "country": 1,
        "extension_blocks": blocks,
        "trunk_blocks": [{"count": 30, "first": 1, "text_prefix": "CO"}],
        "groups": [{"type": 23, "number": 1, "dial": "600", "members": ["2001", "2002"]},
                   {"type": 21, "number": 1, "dial": "610", "members": ["3001", "3002"]}],
    }
    path = os.path.join(folder, "vn9000-600.json")
    with open(path, "w") as f:
        json.dump(model, f)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bin_dir")
    parser.add_argument("source_dir")
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--rate", type=int, default=FULL_LINK_RATE)
    args = parser.parse_args()
    source = os.path.abspath(args.source_dir)
    sys.path.insert(0, os.path.join(source, "tests", "integration"))
    modules = os.path.join(source, "tests", "console", "node_modules", "playwright-core")
    if not os.access(CHROMIUM, os.X_OK) or not os.path.isdir(modules) or not shutil.which("node"):
        print(f"SKIP: console_bench needs {CHROMIUM}, node and {modules}")
        return 0
    os.environ["QRVN_TIME_SCALE"] = "1"  # real time: the traffic is the generator's own
    from qrvn_machine import Machine  # noqa: E402
    folder = tempfile.mkdtemp(prefix="qrvn-console-bench-")
    machine = Machine(os.path.abspath(args.bin_dir), prefix="qrvn-console-bench-",
                      sim_args=["--model", model_file(folder), "--quiet"])
    ok = False
    try:
        machine.qrvn("user", "add", "bench", "--role", "operator", input=PASSWORD + "\n")
        port = free_port()
        machine.start_service("--listen", f"127.0.0.1:{port}")
        machine.ctl("accounting on", f"traffic start {args.rate} 7")
        print(f"console_bench: 600 extensions, {args.rate} calls a minute, {args.seconds} s "
              "with the console open", flush=True)
        env = dict(os.environ, BENCH_URL=f"http://127.0.0.1:{port}/", BENCH_USER="bench",
                   BENCH_PASSWORD=PASSWORD, BENCH_SECONDS=str(args.seconds),
                   BENCH_SOURCE=source, QRVN_CHROMIUM=CHROMIUM)
        done = subprocess.run(["node", os.path.join(source, "bench", "console",
                                                    "console_bench.mjs")],
                              env=env, stdout=subprocess.PIPE, text=True)
        machine.ctl("traffic stop")
        if done.returncode != 0:
            print("FAIL: the console did not run under the traffic")
            return 1
        r = json.loads(done.stdout.strip().splitlines()[-1])
        mib = 1024 * 1024
        print(f"extensions shown: {r['cards']}; extensions not idle at once (sampled): up to "
              f"{r['activeMax']}; calls in the log at the end: {r['records']}")
        print(f"main-thread busy per second after {r['firstMinute']} s: mean "
              f"{r['busyMean'] * 100:.1f}%, 95th percentile {r['busyP95'] * 100:.1f}%, worst "
              f"{r['busyMax'] * 100:.1f}%")
        print(f"live JS heap: {r['heapAtMinute'] / mib:.2f} MiB at {r['firstMinute']} s, "
              f"{r['heapAtEnd'] / mib:.2f} MiB at {r['seconds']} s")
        busy_ok = r["busyMean"] < BUSY_LIMIT
        slack = max(HEAP_SLACK * r["heapAtMinute"], HEAP_SLACK_BYTES)
        heap_ok = r["heapAtEnd"] <= r["heapAtMinute"] + slack
        print(f"{'PASS' if busy_ok else 'FAIL'}: main thread busy below "
              f"{BUSY_LIMIT * 100:.0f}% on average")
        print(f"{'PASS' if heap_ok else 'FAIL'}: heap flat (at the end within "
              f"{HEAP_SLACK * 100:.0f}% and 1 MiB of minute 1's)")
        if r["errors"]:
            print("FAIL: page errors: " + "; ".join(r["errors"][:5]))
        ok = not r["errors"] and r["cards"] >= 600
    finally:
        machine.close(ok)
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
