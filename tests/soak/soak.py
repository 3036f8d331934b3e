#!/usr/bin/env python3
"""The chaos run: the PBX simulator's random traffic through the telephony service, with
clients making and dropping calls, joining and leaving, and the simulator and the service
killed (SIGKILL) and started again at random moments. At every quiet point (traffic and
clients stopped) and at the end it checks that the service's calls are the PBX's calls, that
every call can be ended, and that the service's memory and open files are back to what they
were at the first quiet point (about minute 1).

    soak.py [--build build/dev] [--minutes N] [--seed N] [--strict] ...

`make soak` runs it (SOAK_MINUTES and SOAK_SEED set the length and the seed). The seed
decides every random choice of the run (kills, restarts, clients, the simulator's traffic);
the threads still interleave as the machine runs them, so a repeated run takes the same
decisions, not necessarily at the same instants. Exit status 0 when every check held, 1 when
one failed, 2 when the run could not be set up.
"""
import argparse
import collections
import itertools
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

INSTANCE_KEY = r"HKLM\SOFTWARE\Tervolin\VN2448\PBX00000001"
RPC_TIMEOUT_S = 30  # only a stuck service makes a client wait this long
UP_TIMEOUT_S = 120  # a provider start waits for the PBX start-up and may back off first
CALM_TIMEOUT_S = 30  # how long the calls may take to settle at a quiet point
# Slack for the leak check: the provider's memory pool keeps freed blocks for reuse and the
# allocator keeps per-thread arenas, so memory after a busy minute stays above a fresh
# start's; a leak grows with the run, well past this.
RSS_SLACK_KB = 1024
RSS_SLACK_RATIO = 0.10
FD_SLACK = 2

# The simulator's device states as the service's call states ("a|b": either, by the cause);
# a device in no call is left out.
PBX_STATES = {
    "dial-tone": "DIALTONE",
    "ringback": "RINGBACK",
    "ringing": "OFFERING",
    "connected": "CONNECTED",
    "failed": "BUSY|DISCONNECTED",  # busy tone, or a number that cannot be reached
    "cleared": "DISCONNECTED",
    "held": "ONHOLD",
    "conference": "CONFERENCED",
}
NO_CALL = ("idle", "busy")
# Drop answers that leave nothing to blame: the call went idle meanwhile, or it is in a state
# whose drop the provider refuses (ringing, held) and ends when its other party drops.
DROP_REFUSALS_OK = {"LINEERR_INVALCALLHANDLE", "LINEERR_INVALCALLSTATE"}


class RpcError(Exception):
    """An error answer of the service, with its TAPI error name when it has one."""

    def __init__(self, error):
        self.code = error.get("code")
        self.lineerr = (error.get("data") or {}).get("lineerr") or str(self.code)
        super().__init__(f"{error.get('message')} ({self.lineerr})")


class Rpc:
    """One connection to the service. Notifications met while waiting for an answer are
    counted and dropped."""

    def __init__(self, path, timeout=RPC_TIMEOUT_S):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise
        self.reader = self.sock.makefile("rb")
        self.ids = itertools.count(1)
        self.notifications = 0

    def send(self, method, **params):
        """Sends a request; returns its id."""
        request_id = next(self.ids)
        message = {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        return request_id

    def read(self):
        """The next message; ConnectionError when the service closed the connection."""
        line = self.reader.readline()
        if not line:
            raise ConnectionError("the service closed the connection")
        return json.loads(line)

    def answer(self, request_id):
        """The result of a request sent before; RpcError for an error answer."""
        while True:
            message = self.read()
            if "method" in message:
                self.notifications += 1
            elif message.get("id") == request_id:
                if "error" in message:
                    raise RpcError(message["error"])
                return message["result"]

    def call(self, method, **params):
        """Sends a request and waits for its result."""
        return self.answer(self.send(method, **params))

    def close(self):
        self.reader.close()
        self.sock.close()


class Stats:
    """Counters shared by every thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()

    def add(self, name, n=1):
        with self.lock:
            self.counts[name] += n

    def __getitem__(self, name):
        with self.lock:
            return self.counts[name]

    def with_prefix(self, prefix):
        with self.lock:
            return {k[len(prefix):]: v for k, v in self.counts.items() if k.startswith(prefix)}


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


class Machine:
    """The QRVN_ROOT with its simulator and service processes."""

    def __init__(self, options):
        self.options = options
        self.bin = os.path.abspath(os.path.join(options.build, "bin"))
        self.root = tempfile.mkdtemp(prefix="qrvn-soak.")
        self.env = dict(os.environ, QRVN_ROOT=self.root, QRVN_TIME_SCALE=str(options.time_scale))
        self.control = os.path.join(self.root, "pbx.sock")
        self.socket = os.path.join(self.root, "run", "qrvn.sock")
        self.sim = None
        self.service = None
        self.sim_starts = 0
        self.service_starts = 0
        self.sim_seconds = 0.0  # time the simulators ran, for the link's message rate
        self.sim_started_at = 0.0

    def run_qrvn(self, *args):
        subprocess.run([os.path.join(self.bin, "qrvn"), *args], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)

    def install(self):
        """Starts the simulator and installs the provider for it on COM1."""
        self.start_sim()
        self.run_qrvn("provider", "add", os.path.join(self.bin, "qrvntapi.tsp"))
        for name, value in [("COMTYPE", 1), ("COMPORTNO", 1), ("COMSPEED", 9600),
                            *self.options.instance_values]:
            self.run_qrvn("reg", "add", INSTANCE_KEY, "/v", name, "/t", "REG_DWORD", "/d",
                          str(value), "/f")

    def start_sim(self):
        """Starts a simulator on a new pseudo-terminal registered as COM1."""
        self.sim_starts += 1
        logfile = os.path.join(self.root, f"pbxsim-{self.sim_starts}.log")
        out = open(os.path.join(self.root, "pbxsim.out"), "ab")
        self.sim = subprocess.Popen(
            [os.path.join(self.bin, "qrvn-pbxsim"), "--register", "COM1", "--log", logfile,
             "--control", self.control], env=self.env, stdout=out, stderr=out)
        out.close()
        self.sim_started_at = time.monotonic()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.sim.poll() is not None:
                raise RuntimeError(f"the simulator ended with status {self.sim.returncode}")
            try:
                if self.pbx("state")[0].startswith("ok"):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("the simulator's control socket did not answer")

    def kill_sim(self):
        if self.sim and self.sim.poll() is None:
            self.sim.kill()
            self.sim.wait()
            self.sim_seconds += time.monotonic() - self.sim_started_at
        self.sim = None

    def pbx(self, *actions):
        """Sends actions to the simulator's control socket; one answer each."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(RPC_TIMEOUT_S)
            s.connect(self.control)
            s.sendall("".join(a + "\n" for a in actions).encode())
            reader = s.makefile("rb")
            return [reader.readline().decode().rstrip("\n") for _ in actions]

    def start_service(self):
        self.service_starts += 1
        with open(os.path.join(self.root, "serve.log"), "ab") as err:
            err.write(f"--- start {self.service_starts}\n".encode())
            err.flush()
            self.service = subprocess.Popen([os.path.join(self.bin, "qrvn"), "serve"],
                                            env=self.env, stdout=err, stderr=err)

    def kill_service(self):
        if self.service and self.service.poll() is None:
            self.service.kill()
            self.service.wait()
        self.service = None

    def wait_until_up(self, timeout=UP_TIMEOUT_S):
        """Waits until the service answers and its provider is up; returns its lines."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.service is None or self.service.poll() is not None:
                raise RuntimeError("the service is not running")
            try:
                rpc = Rpc(self.socket, timeout=5)
                try:
                    providers = rpc.call("providers")
                    if providers and all(p["state"] == "up" for p in providers):
                        return rpc.call("lines")
                finally:
                    rpc.close()
            except (OSError, ValueError, RpcError):
                pass
            time.sleep(0.2)
        raise RuntimeError(f"the provider was not up within {timeout} s")

    def service_figures(self):
        """The service's resident memory (kB), open files and threads."""
        pid = self.service.pid
        status = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.split()
        return {"rss_kb": int(status["VmRSS"][0]), "fds": len(os.listdir(f"/proc/{pid}/fd")),
                "threads": int(status["Threads"][0])}

    def link_messages(self):
        """Messages the simulators sent and received, counted from their logs."""
        total = 0
        for name in os.listdir(self.root):
            if name.startswith("pbxsim-") and name.endswith(".log"):
                with open(os.path.join(self.root, name), "rb") as f:
                    total += sum(1 for line in f if b"] -> " in line or b"] <- " in line)
        return total

    def stop(self):
        for process in (self.service, self.sim):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


class Clients:
    """The client threads, and the switch that parks them (connections closed) at quiet
    points."""

    def __init__(self, machine, stats, seed, lines):
        self.machine = machine
        self.stats = stats
        self.extensions = [(l["name"], l["address"]) for l in lines if l["kind"] == "extension"]
        self.go = threading.Event()
        self.ending = False
        self.cond = threading.Condition()
        self.parked = 0
        kinds = [self.caller, self.caller, self.caller, self.watcher, self.lurker, self.churner]
        self.threads = [threading.Thread(target=self.run, args=(kind, random.Random(seed * 100 + i)),
                                         daemon=True) for i, kind in enumerate(kinds)]
        for t in self.threads:
            t.start()

    def resume(self):
        self.go.set()

    def park(self, timeout=RPC_TIMEOUT_S + 10):
        """Stops every client after its current step, with its connection closed."""
        self.go.clear()
        with self.cond:
            if not self.cond.wait_for(lambda: self.parked == len(self.threads), timeout):
                raise RuntimeError("a client did not stop (a request without an answer?)")

    def end(self):
        self.ending = True
        self.go.set()
        for t in self.threads:
            t.join(timeout=RPC_TIMEOUT_S + 10)

    def run(self, kind, rng):
        state = {}
        while not self.ending:
            if not self.go.is_set():
                self.close(state)
                with self.cond:
                    self.parked += 1
                    self.cond.notify_all()
                self.go.wait()
                with self.cond:
                    self.parked -= 1
                continue
            try:
                kind(rng, state)
            except (OSError, ValueError, RpcError) as e:
                # The service went away (killed), answered nothing in time or refused a
                # subscription: reconnect.
                self.stats.add(f"client-error:{type(e).__name__}")
                self.close(state)
                time.sleep(rng.uniform(0.1, 0.5))
        self.close(state)

    def close(self, state):
        rpc = state.pop("rpc", None)
        if rpc:
            self.stats.add("events", rpc.notifications)
            rpc.close()

    def connect(self, state, subscribe):
        if "rpc" not in state:
            state["rpc"] = Rpc(self.machine.socket)
            state["left"] = 0
            self.stats.add("connections")
            if subscribe:
                state["rpc"].call("subscribe")
        return state["rpc"]

    def caller(self, rng, state):
        """Makes a call from a random extension, lets it ring or talk a moment and drops it;
        sometimes leaves in the middle of a request, then cleans up the line's calls."""
        if "subscribed" not in state:
            state["subscribed"] = rng.random() < 0.5
        rpc = self.connect(state, state["subscribed"])
        if state.get("orphan"):
            self.drop_calls_on(rpc, state.pop("orphan"))
        # A person calls from a phone that is free, as far as the service knows.
        busy = {c["line"] for c in rpc.call("calls")}
        line, _ = rng.choice([e for e in self.extensions if e[0] not in busy] or self.extensions)
        to = rng.choice([n for l, n in self.extensions if l != line])
        if rng.random() < 0.2:
            to = "0" + str(rng.randrange(1000000, 9999999))  # out through a trunk
        request_id = rpc.send("makeCall", line=line, to=to)
        self.stats.add("makeCall")
        if rng.random() < 0.1:
            self.stats.add("left-mid-request")
            state["orphan"] = line
            self.close(state)
            return
        try:
            call_id = rpc.answer(request_id)["call"]
        except RpcError as e:
            self.stats.add(f"makeCall-error:{e.lineerr}")
            time.sleep(rng.uniform(0.05, 0.5))  # the line is busy, or its provider down
            return
        self.stats.add("calls-made")
        time.sleep(rng.uniform(0.05, 1.0))
        if rng.random() < 0.3:
            self.answer_at(rpc, to)
        time.sleep(rng.uniform(0.05, 1.0))
        if rng.random() < 0.1:
            self.stats.add("calls-left-standing")  # the quiet point's drops end it
            return
        request_id = rpc.send("drop", call=call_id)
        if rng.random() < 0.05:
            self.stats.add("left-mid-request")
            state["orphan"] = line
            self.close(state)
            return
        try:
            rpc.answer(request_id)
            self.stats.add("calls-dropped")
        except RpcError as e:
            self.stats.add(f"drop-error:{e.lineerr}")
        state["left"] += 1
        if state["left"] >= rng.randint(5, 30):
            self.stats.add("clients-left")
            self.close(state)
            state.pop("subscribed")

    def answer_at(self, rpc, number):
        """Answers the call ringing at an extension, as the person there would."""
        line = next((l for l, n in self.extensions if n == number), None)
        for call in rpc.call("calls", line=line) if line else []:
            if call["state"] == "OFFERING":
                try:
                    rpc.call("answer", call=call["callId"])
                    self.stats.add("calls-answered")
                except RpcError as e:
                    self.stats.add(f"answer-error:{e.lineerr}")

    def drop_calls_on(self, rpc, line):
        """Drops the calls of a line whose request this client left unanswered."""
        for call in rpc.call("calls", line=line):
            try:
                rpc.call("drop", call=call["callId"])
                self.stats.add("orphans-dropped")
            except RpcError as e:
                self.stats.add(f"drop-error:{e.lineerr}")

    def watcher(self, rng, state):
        """Follows every event for a while, then leaves and comes back."""
        rpc = self.connect(state, True)
        state.setdefault("until", time.monotonic() + rng.uniform(5, 30))
        # Raw reads with a short time-out, so that a quiet point parks it at once.
        rpc.sock.settimeout(0.5)
        try:
            data = rpc.sock.recv(1 << 16)
            if not data:
                raise ConnectionError("the service closed the connection")
            rpc.notifications += data.count(b"\n")
        except socket.timeout:
            pass
        if time.monotonic() > state["until"]:
            state.pop("until")
            self.stats.add("clients-left")
            self.close(state)

    def lurker(self, rng, state):
        """Subscribes and reads nothing for a while: its notifications overflow."""
        self.connect(state, True)
        time.sleep(rng.uniform(2, 10))
        self.stats.add("clients-left")
        self.close(state)

    def churner(self, rng, state):
        """Short visits: gone at once, gone before the answer, half a request, a bad one."""
        rpc = Rpc(self.machine.socket)
        self.stats.add("connections")
        try:
            what = rng.randrange(5)
            if what == 1:
                rpc.send(rng.choice(["calls", "lines", "providers"]))
            elif what == 2:
                rpc.sock.sendall(b'{"jsonrpc":"2.0","id":1,"method":"cal')
            elif what == 3:
                rpc.call("subscribe")
                rpc.call("calls")
            elif what == 4:
                rpc.sock.sendall(b"not json\n")
                rpc.read()
        finally:
            self.stats.add("events", rpc.notifications)
            rpc.close()
        self.stats.add("clients-left")
        time.sleep(rng.uniform(0.02, 0.3))


def parse_pbx_state(answer):
    """The simulator's `state` answer as {device: [call states]} of the devices in a call."""
    if not answer.startswith("ok"):
        raise RuntimeError(f"the simulator answered {answer!r}")
    calls = {}
    text = answer[2:].strip()
    if text in ("", "all idle"):
        return calls
    for item in text.split("; "):
        words = item.replace(",", " ").split()
        device, state = words[0], words[1]
        if state in NO_CALL:
            continue
        states = [PBX_STATES.get(state, "?" + state)]
        states += ["ONHOLD"] * words.count("holding")  # a consulting extension's held call
        calls[device] = sorted(states)
    return calls


def same_calls(pbx, service):
    """Whether a line's call states at the service are those of its device at the PBX (a
    state the PBX names and the service has no name for matches any). The PBX's state names one
    call a device: a device that made a new call while it held another, whose other party then
    hung up, shows only the new call, while the service also keeps the ended one DISCONNECTED
    until the device hangs up. Such extra DISCONNECTED calls beside the PBX's call match."""
    left = list(service)
    while pbx and len(left) > len(pbx) and "DISCONNECTED" in left:
        left.remove("DISCONNECTED")
    if len(pbx) != len(left):
        return False
    for wanted in sorted(pbx, key=lambda w: w.startswith("?")):  # wildcards last
        match = next((s for s in left if wanted.startswith("?") or s in wanted.split("|")), None)
        if match is None:
            return False
        left.remove(match)
    return True


class Checker:
    """Quiet points: the PBX made stable and then idle, the service compared with it."""

    def __init__(self, machine, stats, lines, options):
        self.machine = machine
        self.stats = stats
        self.options = options
        self.names = {}  # PBX device -> line name
        for l in lines:
            if l["kind"] == "extension":
                self.names[l["address"]] = l["name"]
            elif l["kind"] == "trunk":
                self.names["trunk" + l["address"]] = l["name"]
            elif l["kind"] == "door":
                self.names["door" + l["name"][-1]] = l["name"]
        self.baseline = None
        self.figures = []
        self.failures = []

    def fail(self, what):
        self.failures.append(what)
        log("FAIL " + what)

    def pbx_calls(self):
        calls = parse_pbx_state(self.machine.pbx("state")[0])
        return {self.names.get(d, d): s for d, s in calls.items()}

    def service_calls(self, rpc):
        calls = collections.defaultdict(list)
        for call in rpc.call("calls"):
            calls[call["line"]].append(str(call["state"]))
        return {name: sorted(states) for name, states in calls.items()}

    def settled(self, rpc):
        """The PBX's and the service's calls once they agree, or once neither changed for a
        few polls (the last ones seen when they kept changing), with the provider up."""
        last, same = None, 0
        deadline = time.monotonic() + CALM_TIMEOUT_S
        while time.monotonic() < deadline:
            up = all(p["state"] == "up" for p in rpc.call("providers"))
            now = (self.pbx_calls(), self.service_calls(rpc))
            same = same + 1 if up and now == last else 0
            if up and (now[0] == now[1] or same >= 4):
                break
            last = now
            time.sleep(0.5)
        return now

    def compare(self, where, pbx, service, binding):
        """Counts a difference between the PBX's calls and the service's; binding says
        whether it is a fault or only expected (calls lost by a restart)."""
        differ = sorted(name for name in set(pbx) | set(service)
                        if not same_calls(pbx.get(name, []), service.get(name, [])))
        if not differ:
            return
        text = "; ".join(f"{n}: PBX {pbx.get(n, [])} service {service.get(n, [])}" for n in differ)
        if binding:
            self.stats.add("mismatches")
            self.fail(f"{where}: the service's calls differ from the PBX's: {text}")
        else:
            self.stats.add("mismatches-expected")
            log(f"{where}: calls lost by a service restart (calls are not restored): {text}")

    def drop_everything(self, rpc, where):
        """Drops every call the service lists, round by round (a ringing or held call ends
        when its other party drops). Returns the calls left."""
        for _ in range(6):
            calls = rpc.call("calls")
            if not calls:
                return []
            for call in calls:
                try:
                    rpc.call("drop", call=call["callId"])
                    self.stats.add("quiet-drops")
                except RpcError as e:
                    if e.lineerr not in DROP_REFUSALS_OK:
                        self.stats.add("undroppable")
                        self.fail(f"{where}: call {call['callId']} on {call['line']} "
                                  f"({call['state']}) cannot be dropped: {e}")
            time.sleep(0.5)
        return rpc.call("calls")

    def hang_up_everything(self):
        """Hangs up every device at the PBX (a ringing one ends with its caller) and takes
        back busy marks, until it is idle."""
        for _ in range(20):
            answer = self.machine.pbx("state")[0]
            in_calls = parse_pbx_state(answer)
            marked = [w.split()[0] for w in answer[2:].strip().split("; ")
                      if w.replace(",", " ").split()[1:2] == ["busy"]]
            if not in_calls and not marked:
                return True
            self.machine.pbx(*[f"hangup {d}" for d in in_calls], *[f"idle {d}" for d in marked])
            time.sleep(0.2)
        return False

    # Calls placed at the PBX after each quiet point and left alone by the traffic (it takes
    # only idle devices): what the service must still show at the next quiet point, also after
    # a restart of the service when calls are restored.
    STANDING_CALLS = ["dial 111 112", "answer 112", "hold 111", "dial 113 114", "answer 114",
                      "incoming trunk8 from 0301234567 to 115", "dial 116 0123456"]

    def place_standing_calls(self):
        for action, answer in zip(self.STANDING_CALLS, self.machine.pbx(*self.STANDING_CALLS)):
            if answer != "ok":
                log(f"standing call: {action}: {answer}")

    def quiet_point(self, number, restarted, final):
        where = "the end" if final else f"quiet point {number}"
        log(f"{where}: traffic stopped, clients parked")
        self.machine.pbx("traffic stop")
        self.machine.wait_until_up()
        rpc = Rpc(self.machine.socket)
        try:
            pbx, service = self.settled(rpc)
            if restarted and self.options.strict:
                # A restored provider takes up what the PBX's snapshots report as calls; a device
                # left hearing busy or clear tone after its call ended is in none, so it has no
                # call to take up.
                tones = {PBX_STATES["failed"], PBX_STATES["cleared"]}
                pbx = {name: states for name, states in pbx.items()
                       if service.get(name) or not set(states) <= tones}
            # After a restart of the service the calls it lost can only come back when the
            # provider restores them from the PBX (--strict says it does).
            self.compare(where, pbx, service, binding=self.options.strict or not restarted)
            left = self.drop_everything(rpc, where)
            if not self.hang_up_everything():
                self.fail(f"{where}: the PBX did not become idle: {self.machine.pbx('state')[0]}")
            pbx, service = self.settled(rpc)
            self.compare(f"{where} (PBX idle)", pbx, service, binding=True)
            for call in rpc.call("calls"):
                # The PBX is idle: a call still listed is one nothing ends.
                self.stats.add("undroppable")
                self.fail(f"{where}: call {call['callId']} on {call['line']} ({call['state']}) is "
                          f"still listed with the PBX idle" +
                          (" and was listed after the drops" if call["callId"] in
                           [c["callId"] for c in left] else ""))
        finally:
            rpc.close()
        time.sleep(1)  # the service's closing of the connection is done
        figures = self.machine.service_figures()
        figures["at"] = where
        figures["pid"] = self.machine.service.pid
        self.figures.append(figures)
        log(f"{where}: service pid {figures['pid']} RSS {figures['rss_kb']} kB, "
            f"{figures['fds']} fds, {figures['threads']} threads")
        if self.baseline is None:
            self.baseline = figures
        elif final:
            self.check_leaks(figures)

    def check_leaks(self, figures):
        base = self.baseline
        rss_limit = base["rss_kb"] + max(RSS_SLACK_KB, int(base["rss_kb"] * RSS_SLACK_RATIO))
        if figures["rss_kb"] > rss_limit:
            self.fail(f"memory: RSS {figures['rss_kb']} kB at the end, {base['rss_kb']} kB at "
                      f"minute 1 (limit {rss_limit} kB)")
        if figures["fds"] > base["fds"] + FD_SLACK:
            self.fail(f"files: {figures['fds']} open at the end, {base['fds']} at minute 1 "
                      f"(limit {base['fds'] + FD_SLACK})")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/dev", help="the build folder (bin/ below it)")
    parser.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", 30)))
    parser.add_argument("--seed", type=int, default=int(os.environ.get("SOAK_SEED", 1)))
    parser.add_argument("--rate", type=float, default=120,
                        help="the simulator's calls a minute of its clock (enough to keep every "
                             "extension and trunk in calls)")
    parser.add_argument("--time-scale", type=float, default=10,
                        help="QRVN_TIME_SCALE of the simulator and the service")
    parser.add_argument("--quiet-every", type=float, default=60, help="seconds between quiet points")
    parser.add_argument("--sim-kill-every", type=float, default=40, help="mean seconds between")
    parser.add_argument("--service-kill-every", type=float, default=60, help="mean seconds between")
    parser.add_argument("--strict", action="store_true",
                        help="the instance restores calls from the PBX at start-up (qrvn provider "
                             "add turns it on; make soak passes this): compare the calls in "
                             "progress after a restart of the service too")
    parser.add_argument("--instance-value", action="append", default=[], metavar="NAME=DWORD",
                        help="a REG_DWORD of the provider instance (e.g. the one that turns the "
                             "restoring of calls on)")
    parser.add_argument("--keep", action="store_true", help="keep the QRVN_ROOT folder")
    options = parser.parse_args(argv)
    options.instance_values = [(v.split("=", 1)[0], int(v.split("=", 1)[1], 0))
                               for v in options.instance_value]
    total_s = options.minutes * 60
    rng = random.Random(options.seed)
    stats = Stats()
    machine = Machine(options)
    log(f"soak: seed {options.seed} (--seed or SOAK_SEED repeats it), {options.minutes:g} "
        f"minutes, traffic {options.rate:g} calls a minute at time scale "
        f"{options.time_scale:g}, QRVN_ROOT {machine.root}")
    clients = checker = None
    quiet_points = 0
    started = time.monotonic()
    try:
        try:
            machine.install()
            machine.start_service()
            lines = machine.wait_until_up()
        except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
            log(f"soak: the run could not be set up: {e}")
            return 2
        checker = Checker(machine, stats, lines, options)
        clients = Clients(machine, stats, options.seed, lines)
        traffic_seed = itertools.count(options.seed * 1000)

        def resume():
            checker.place_standing_calls()
            machine.pbx(f"traffic start {options.rate:g} {next(traffic_seed)}")
            clients.resume()

        resume()
        # Service kills stop well before the end, so that the last service has lived through
        # most of the run when its memory and files are compared with minute 1.
        service_kills_until = max(options.quiet_every, total_s * 0.6)
        next_quiet = started + min(options.quiet_every, total_s)
        next_sim_kill = started + rng.expovariate(1 / options.sim_kill_every)
        # The first one somewhere in that stretch, so that a short run has one too.
        next_service_kill = started + rng.uniform(options.quiet_every, service_kills_until)
        restarted = False
        while True:
            now = time.monotonic()
            final = now - started >= total_s
            if now >= next_quiet or final:
                clients.park()
                quiet_points += 1
                checker.quiet_point(quiet_points, restarted, final)
                restarted = False
                if final:
                    break
                resume()
                next_quiet = time.monotonic() + options.quiet_every
                if next_quiet - started > total_s:
                    next_quiet = started + total_s
                continue
            if now >= next_sim_kill:
                log("kill -9 the simulator")
                machine.kill_sim()
                stats.add("sim-kills")
                time.sleep(rng.uniform(0, 3))
                machine.start_sim()
                machine.pbx(f"traffic start {options.rate:g} {next(traffic_seed)}")
                next_sim_kill = time.monotonic() + max(2, rng.expovariate(1 / options.sim_kill_every))
                continue
            if now >= next_service_kill and now - started < service_kills_until:
                log("kill -9 the service")
                machine.kill_service()
                stats.add("service-kills")
                restarted = True
                time.sleep(rng.uniform(0, 3))
                machine.start_service()
                next_service_kill = time.monotonic() + \
                    max(2, rng.expovariate(1 / options.service_kill_every))
                continue
            time.sleep(0.1)
    except (RuntimeError, OSError) as e:
        if checker is None:
            raise
        checker.fail(f"the run stopped: {e}")
    finally:
        if clients:
            clients.end()
        elapsed = time.monotonic() - started
        if machine.sim:
            machine.sim_seconds += time.monotonic() - machine.sim_started_at
        messages = machine.link_messages()
        machine.stop()
    summary(options, machine, stats, checker, quiet_points, elapsed, messages)
    if options.keep or checker.failures:
        log(f"soak: kept {machine.root}")
    else:
        shutil.rmtree(machine.root, ignore_errors=True)
    return 1 if checker.failures else 0


def summary(options, machine, stats, checker, rounds, elapsed, messages):
    figures = checker.figures
    first, last = (figures[0], figures[-1]) if figures else ({}, {})
    errors = {**{"makeCall " + k: v for k, v in stats.with_prefix("makeCall-error:").items()},
              **{"drop " + k: v for k, v in stats.with_prefix("drop-error:").items()},
              **{"answer " + k: v for k, v in stats.with_prefix("answer-error:").items()},
              **{"client " + k: v for k, v in stats.with_prefix("client-error:").items()}}
    rows = [
        ("seed", options.seed),
        ("run", f"{elapsed / 60:.1f} minutes, {rounds} quiet points (the end included)"),
        ("link", f"{messages} messages, {messages / max(machine.sim_seconds, 1):.0f} a second "
                 "while a simulator ran"),
        ("calls", f"{stats['makeCall']} makeCall sent, {stats['calls-made']} made, "
                  f"{stats['calls-answered']} answered, {stats['calls-dropped']} dropped by "
                  f"their client, {stats['orphans-dropped']} dropped after leaving, "
                  f"{stats['calls-left-standing']} left standing, {stats['quiet-drops']} "
                  "dropped at quiet points"),
        ("refusals", ", ".join(f"{k} {v}" for k, v in sorted(errors.items())) or "none"),
        ("kills", f"simulator {stats['sim-kills']}, service {stats['service-kills']} "
                  f"(starts: simulator {machine.sim_starts}, service {machine.service_starts})"),
        ("clients", f"{stats['connections']} connections, {stats['clients-left']} left, "
                    f"{stats['left-mid-request']} in the middle of a request, "
                    f"{stats['events']} notifications read"),
        ("mismatches", f"{stats['mismatches']}" + (
            " (calls in progress compared after each restart of the service too)"
            if options.strict else f" (and {stats['mismatches-expected']} after a service "
                                   "restart, expected without restored calls)")),
        ("undroppable", stats["undroppable"]),
        ("RSS", f"{first.get('rss_kb')} kB at minute 1 (pid {first.get('pid')}), "
                f"{last.get('rss_kb')} kB at the end (pid {last.get('pid')}); slack "
                f"{RSS_SLACK_KB} kB or {RSS_SLACK_RATIO:.0%}, whichever is more"),
        ("fds", f"{first.get('fds')} at minute 1, {last.get('fds')} at the end; slack {FD_SLACK}"),
        ("threads", f"{first.get('threads')} at minute 1, {last.get('threads')} at the end"),
        ("result", "FAILED: " + "; ".join(checker.failures) if checker.failures else "passed"),
    ]
    print("\n== soak summary")
    for name, value in rows:
        print(f"{name:12} {value}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
