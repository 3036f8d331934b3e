#!/usr/bin/env python3
"""Reads a Prometheus text exposition from the file given and prints what the reference
parser made of it, as JSON: {family: {"type": ..., "samples": [[name, labels, value], ...]}}.
A text the parser refuses ends it with status 1 and the parser's complaint.

    parse_metrics.py FILE
"""
import json
import math
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit("parse_metrics: python3-prometheus-client is missing (scripts/install-deps installs it)")

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
families = {}
try:
    for family in text_string_to_metric_families(text):
        families[family.name] = {
            "type": family.type,
            "help": family.documentation,
            "samples": [[s.name, s.labels, s.value if math.isfinite(s.value) else str(s.value)]
                        for s in family.samples],
        }
except ValueError as e:
    sys.exit(f"parse_metrics: {e}")
print(json.dumps(families))
