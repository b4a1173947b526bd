#!/usr/bin/env python3
"""Flattens a Wycheproof RSA file into one line per case for the C++ tests:
key-hex tcId result msg-hex data-hex label-hex, then the declared case count on the last line
as "count N". Empty hex fields are written as "-"."""
import json
import sys

d = json.load(open(sys.argv[1]))
for g in d["testGroups"]:
    key = g.get("privateKeyPkcs8") or g.get("publicKeyDer")
    for t in g["tests"]:
        data = t.get("ct") or t.get("sig") or ""
        print(key, t["tcId"], t["result"], t["msg"] or "-", data or "-", t.get("label") or "-")
print("count", d["numberOfTests"])
