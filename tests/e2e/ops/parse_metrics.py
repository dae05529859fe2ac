#!/usr/bin/python3
"""Reads Prometheus text exposition on stdin, parses it with the reference client's parser and
prints one sample per line as: name|label=value,...|value. Exits 1 if the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        for s in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
            print(f"{s.name}|{labels}|{s.value!r}")
except Exception as e:  # any parser complaint fails the check
    print(f"parse error: {e}", file=sys.stderr)
    sys.exit(1)
