#!/usr/bin/env python3
"""End to end: the test classes compiled by vqcfg at build time load from a run root
("Load resource class ..." traced), the per-manager class file passes the independent
checker, a second load replaces it atomically, and vqcfg -s output is refused natively.
Environment: VN_BIN_DIR (programs), VN_BUILD_ROOT (the build's run root), VN_TEST_CLASSES (the
folder of the compiled test classes)."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rm_cdb_check  # noqa: E402

BIN = os.environ["VN_BIN_DIR"]
BUILD_ROOT = os.environ["VN_BUILD_ROOT"]
passed = failed = 0


def expect(cond, what):
    global passed, failed
    if cond:
        passed += 1
    else:
        failed += 1
        print("FAILED: " + what)


def load(root, *args):
    env = dict(os.environ, VN_ROOT=root)
    return subprocess.run([os.path.join(BIN, "cdef_loadtool")] + list(args), env=env,
                          capture_output=True, text=True, timeout=60)


def checker(path, *args):
    return subprocess.run([sys.executable, os.path.join(HERE, "rm_cdb_check.py"), path] + list(args),
                          capture_output=True, text=True, timeout=60)


with tempfile.TemporaryDirectory() as root:
    # Only the test classes: the managers' own classes (and their ".mdef" files) are not this
    # test's, and the build's image holds no test classes.
    installed = os.path.join(root, "usr/sbin/vorn/cfg/rmdefs")
    os.makedirs(installed)
    shutil.copy(os.path.join(BUILD_ROOT, "usr/sbin/vorn/cfg/vn_class_ids"), os.path.join(root, "usr/sbin/vorn/cfg"))
    for n in os.listdir(os.environ["VN_TEST_CLASSES"]):
        shutil.copy(os.path.join(os.environ["VN_TEST_CLASSES"], n), installed)
    os.makedirs(os.path.join(root, "var/vn/cfg"))
    r = load(root, "--key", "VN.TestRM=5")
    expect(r.returncode == 0, "loadtool exit %d: %s" % (r.returncode, r.stderr))
    expect("    Load resource class VN.TestTypes, ID=32\n" in r.stdout, "trace of VN.TestTypes")
    expect("    Load resource class VN.TestGlobal, ID=33\n" in r.stdout, "trace of VN.TestGlobal")
    expect("loaded 2 classes" in r.stdout, "two classes")

    cdb = os.path.join(root, "var/vn/cfg/vq.VN.TestRM.cdb")
    c = checker(cdb, "--key", "5", "--class", "VN.TestGlobal:33:0", "--class", "VN.TestTypes:32:0")
    expect(c.returncode == 0, "checker: " + c.stdout)

    # The checker is not vacuous: a flipped byte in the string area fails it.
    bad = os.path.join(root, "bad.cdb")
    data = bytearray(open(cdb, "rb").read())
    data[-5] ^= 0x20
    open(bad, "wb").write(bytes(data))
    expect(checker(bad).returncode == 1, "checker refuses a damaged file")

    # Atomic replacement: a hard link to the old file keeps the old bytes.
    old = open(cdb, "rb").read()
    os.link(cdb, os.path.join(root, "old.cdb"))
    ino = os.stat(cdb).st_ino
    r = load(root, "--key", "VN.TestRM=5")
    expect(r.returncode == 0, "second load")
    expect(open(os.path.join(root, "old.cdb"), "rb").read() == old, "old link unchanged")
    expect(os.stat(cdb).st_ino != ino, "file replaced by rename")
    expect(checker(cdb).returncode == 0, "new file passes")
    leftovers = [n for n in os.listdir(os.path.join(root, "var/vn/cfg")) if ".cdb." in n]
    expect(leftovers == [], "no temporary files: %r" % leftovers)

    # vqcfg -s: refused natively (length word), the other class still loads.
    rmdefs = os.path.join(root, "usr/sbin/vorn/cfg/rmdefs")
    src = os.path.join(os.environ.get("VN_SOURCE_DIR", ""), "classdefs", "VN.TestTypes.cdefsrc")
    out = os.path.join(rmdefs, "VN.TestTypes.cdef")
    v = subprocess.run([os.path.join(BIN, "vqcfg"), "-n", "-s", src, out], capture_output=True, text=True)
    expect(v.returncode == 0, "vqcfg -s: " + v.stderr)
    size = os.path.getsize(out)
    r = load(root, "--key", "VN.TestRM=5")
    expect("2610-218 Internal error. Error data 1 %d %s.\n" % (size, out) in r.stderr, "-s file refused: " + r.stderr)
    expect("loaded 1 classes" in r.stdout, "the other class loads")

print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
