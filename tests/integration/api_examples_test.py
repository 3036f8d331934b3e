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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qrvn_machine import Machine, check  # noqa: E402

MORE = "…"  # an example's stand-in for fields it leaves out
# Keys whose values say what a message is: compared, not only their types.
NAMING_KEYS = {"jsonrpc", "id", "method", "message", "type", "code", "lineerr", "state", "line",
               "name", "unknownParams", "required"}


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
    # The PBX may account the call before its legs clear: the record names the connection once
    # the service has seen it end.
    machine.wait(lambda: not machine.watcher.call("calls"), "the calls end")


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


def seen_at(line, *actions):
    """The actions, then a wait until the service knows a call at line: a request that follows
    must meet the call in the provider, not only at the PBX."""
    def act(machine, context):
        machine.ctl(*actions)
        machine.wait(lambda: machine.watcher.call("calls", line=line),
                     f"the service sees the call at {line}")
    return act


AFTER = None  # a step after the block's last line

# By heading: the steps of its examples, each (text of the line before which it happens, or
# AFTER; action), in order.
SCENARIOS = {
    "Errors": [('"id":8', ctl("refuse MakeCall 29 once")),
               ('"id":9', seen_at("EXT0101", "dial 101 102")),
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
    machine = Machine(bin_dir, prefix="qrvn-api-examples-")
    passed = False
    try:
        machine.start_service()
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
