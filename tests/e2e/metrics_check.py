#!/usr/bin/python3
"""Checks scrapes of the server's metrics page with the Prometheus client's own text parser:

    metrics_check.py FRAMES_ON_THE_LINE SCRAPE...

Every family has its HELP and TYPE lines; counters never fall from one scrape to the next; the last
scrape's frame count is the number of frames that reached the line; in the last scrape every face
has made selections and the web face has seen a wrong password.
"""
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

failures = []


def parse(path):
    text = open(path).read()
    families = {}
    for family in text_string_to_metric_families(text):
        if not family.documentation:
            failures.append(f"{path}: {family.name} has no HELP")
        if family.type == "unknown" or not re.search(rf"^# TYPE {re.escape(family.name)}(_total)? ", text, re.M):
            failures.append(f"{path}: {family.name} has no TYPE")
        families[family.name] = family
    return families


def samples(families, kind):
    out = {}
    for family in families.values():
        if family.type != kind:
            continue
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


frames = int(sys.argv[1])
scrapes = [parse(path) for path in sys.argv[2:]]
for before, after in zip(scrapes, scrapes[1:]):
    old, new = samples(before, "counter"), samples(after, "counter")
    for key, value in old.items():
        if key not in new:
            failures.append(f"counter {key} went away")
        elif new[key] < value:
            failures.append(f"counter {key} fell from {value} to {new[key]}")
last = scrapes[-1]
counters = samples(last, "counter")
written = counters.get(("kivonet_frames_written_total", ()))
if written != frames:
    failures.append(f"frames written {written}, on the line {frames}")
for face in ("line", "web", "router"):
    if not counters.get(("kivonet_selections_total", (("face", face),))):
        failures.append(f"no selections counted for the {face} face")
for face in ("line", "web"):
    if not counters.get(("kivonet_wrong_passwords_total", (("face", face),))):
        failures.append(f"no wrong password counted for the {face} face")
state = samples(last, "gauge")
if state.get(("kivonet_serial_state", (("state", "up"),))) != 1:
    failures.append("the serial line is not up")
for name in ("kivonet_serial_state", "kivonet_frames_written", "kivonet_write_failures", "kivonet_selections",
             "kivonet_superseded_selections", "kivonet_replugs", "kivonet_clients_connected",
             "kivonet_refused_connections", "kivonet_wrong_passwords", "kivonet_web_requests",
             "kivonet_uptime_seconds", "kivonet_build_info"):
    if name not in last:
        failures.append(f"family {name} missing")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
