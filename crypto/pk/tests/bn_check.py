#!/usr/bin/env python3
"""Checks big-number results against Python integers.

Each input line: an operation name, its operands and, after "=", the results, all in hex.
Prints one line per mismatch and a closing count; exits 1 when anything disagrees."""
import math
import sys


def check(op, args, res):
    if op in ("mul", "kmul"):
        return [args[0] * args[1]]
    if op in ("sqr", "ksqr"):
        return [args[0] * args[0]]
    if op == "div":
        return list(divmod(args[0], args[1]))
    if op == "inv":
        a, m = args
        return [pow(a, -1, m) if math.gcd(a, m) == 1 and m > 1 else 0]
    if op in ("mexp", "sexp"):
        g, e, m = args
        return [pow(g, e, m)]
    if op == "mulmod":
        return [args[0] * args[1] % args[2]]
    if op == "gcd1":
        return [1 if math.gcd(args[0], args[1]) == 1 else 0]
    if op == "mont":  # a·b·R^-1 mod m, R = 2^(32·words)
        a, b, m, words = args
        return [a * b * pow(2 ** (32 * words), -1, m) % m]
    raise ValueError(op)


bad = 0
total = 0
with open(sys.argv[1]) as f:
    for line in f:
        line = line.split()
        if not line:
            continue
        cut = line.index("=")
        op = line[0]
        args = [int(x, 16) for x in line[1:cut]]
        res = [int(x, 16) for x in line[cut + 1:]]
        total += 1
        want = check(op, args, res)
        if want != res:
            bad += 1
            if bad < 20:
                print("MISMATCH", op, " ".join(line[1:cut]), "got", res, "want", want)
print(f"checked {total} mismatches {bad}")
sys.exit(1 if bad else 0)
