#!/usr/bin/env python3
"""Runs scripts/demo and checks that what it shows is labelled.

A line ending in ":" (not "::", the end of a listed row) says what follows; a line of the
demo's own or of a tool's own that names its speaker ("demo: ...", "sxmctl: ...") says what it
is and labels nothing after it. Every other line is a program's output and must come under a
label, and the outputs below are checked against the label they come under.
"""
import os
import re
import subprocess
import sys

SPEAKERS = re.compile(r"^(run root|clients are checked as|demo|sxmctl|vncas|errlog): ")
# (output, the label it must come under)
UNDER = [
    (r"^Subsystem +Group +PID +Status", r"^sxmctl status"),
    (r"^The client connection is closed due to incorrect message \(12\)\.$", r"^showmsg "),
    (r"^(0x[0-9a-f]+ ){5}0x[0-9a-f]+$", r"^kvqcreate-api "),
]


def unlabelled(lines):
    faults = []
    label = None
    for n, line in enumerate(lines, 1):
        text = line.rstrip()
        if not text.strip():
            continue
        if SPEAKERS.match(text):
            label = None
        elif text.endswith(":") and not text.endswith("::") and not text[0].isspace():
            label = text
        elif label is None:
            faults.append(f"line {n} has no label: {text}")
        else:
            for out, want in UNDER:
                if re.search(out, text) and not re.search(want, label):
                    faults.append(f"line {n} comes under \"{label}\": {text}")
    return faults


def main():
    if os.geteuid() != 0:
        print("skipped: the demo runs as root")
        return 77
    env = dict(os.environ)
    env.pop("VN_ROOT", None)  # the demo makes a private run root of its own and removes it
    demo = os.path.join(os.environ["VN_SOURCE_DIR"], "scripts", "demo")
    run = subprocess.run(["bash", demo], env=env, capture_output=True, text=True, timeout=280)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print(f"demo ended with {run.returncode}")
        return 1
    faults = unlabelled(run.stdout.splitlines())
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
