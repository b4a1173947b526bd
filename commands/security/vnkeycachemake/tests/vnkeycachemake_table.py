"""vnkeycachemake: options, generating, replacing (or not) and showing key caches, exact
output.  Usage: vnkeycachemake_table.py BIN_DIR"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "tests"))
from hbatest import Root, check, same, table, finish  # noqa: E402

C = "vnkeycachemake"
SYNTAX = ("Usage: vnkeycachemake -c <key cache filename> [-f]\n"
          "           { -q | -n <encryption key filename> |\n"
          "             -k <encryption key value> -t <encryption key type> }\n"
          "           [-m <key generation method>] [-s <size of key cache>]\n"
          "       vnkeycachemake -c <key cache filename> -i\n"
          "       vnkeycachemake -h\n")
PROMPT = "Key cache file already exists!\nRemove existing file and generate new file? yes|[no] "


def info(path, method, count, pre):
    return ("vnkeycachemake On-disk key cache file info:\nkey cache filename: %s\ncache version: 1\n"
            "cache read count: 0\nsession key generation method: %s\ncache key count: %d\npre-encryption key: %s\n"
            % (path, method, count, pre))


def header(data):
    return struct.unpack(">IIIIIII", data[:28])


def options():
    r = Root()
    c = r.path("/kc")
    E = lambda n, text: "2650-%d vnkeycachemake Failure: %s" % (n, text)  # noqa: E731
    table("options", r, C, [
        (("-c", c, "-c", c), 4, "", E(260, "The -c option was specified more than once.\n") + SYNTAX),
        (("-c", c, "-m", "des_md5", "-m", "des_md5"), 4, "", E(261, "The -m option was specified more than once.\n") + SYNTAX),
        (("-c", c, "-n", "a", "-n", "a"), 4, "", E(262, "The -n option was specified more than once.\n") + SYNTAX),
        (("-c", c, "-t", "des_cbc", "-t", "des_cbc"), 4, "", E(263, "The -t option was specified more than once.\n") + SYNTAX),
        (("-c", c, "-k", "00", "-k", "00"), 4, "", E(279, "The -k option was specified more than once.\n") + SYNTAX),
        (("-c", c, "-s", "0"), 4, "", "2650-264 vnkeycachemake Failure: The value of the on-disk key cache\n"
         "size provided is not valid.  A valid value is a positive, non-zero integer.\n" + SYNTAX),
        (("-c", c, "-s", "12x"), 4, "", "2650-264 vnkeycachemake Failure: The value of the on-disk key cache\n"
         "size provided is not valid.  A valid value is a positive, non-zero integer.\n" + SYNTAX),
        (("-c", c, "-z"), 4, "", E(265, "The command detected an incorrect option\nor a missing option argument.\n") + SYNTAX),
        (("-i",), 4, "", E(266, "The key cache file name (-c) is required.\n") + SYNTAX),
        (("-c", c, "-i", "-f"), 4, "", E(267, "The -i option cannot be specified with\nthe -n, -k, -t, -q or -f options.\n") + SYNTAX),
        (("-c", c, "-q", "-n", "x"), 4, "", E(268, "Only one of -n, -k and -t, or -q may be\nspecified to name the pre-encryption key.\n") + SYNTAX),
        (("-c", c, "-m", "aes128_md5"), 4, "", E(269, "The key generation method is not valid.\nValid methods are des_md5, 3des_md5 and aes256_md5.\n") + SYNTAX),
        (("-c", c, "-m", "des_cbc"), 4, "", E(269, "The key generation method is not valid.\nValid methods are des_md5, 3des_md5 and aes256_md5.\n") + SYNTAX),
        (("-c", c, "-k", "0102"), 4, "", E(270, "The -k and -t options must be specified\ntogether.\n") + SYNTAX),
        (("-c", c, "-k", "012", "-t", "des_cbc"), 4, "", E(272, "The pre-encryption key value is empty or\nhas an odd number of hexadecimal digits.\n") + SYNTAX),
        (("-c", c, "-k", "01", "-t", "des_xyz"), 4, "", E(271, "The pre-encryption key type is not valid:\n\tdes_xyz\n") + SYNTAX),
        (("-h",), 0, "", None),
    ])
    check("options make no cache", not os.path.exists(c))
    r.close()


def caches():
    r = Root()
    c = r.path("/kc")
    # Without -s and -m: 128 des_md5 keys, no pre-encryption.
    table("default", r, C, [(("-c", c), 0, "", ""), (("-c", c, "-i"), 0, info(c, "des_md5", 128, "no"), "")])
    same("cache mode", r.mode("/kc"), 0o600)
    h = header(r.read("/kc"))
    same("cache header", h[:6], (0x564E4B43, 1, 0, 0x00010202, 128, 0))
    same("cache body", len(r.read("/kc")), 28 + 128 * (12 + 8))
    first = r.read("/kc")
    # An existing cache: anything but the word for yes leaves it as it was.
    for answer in ("n\n", "\n", "", "yess\n"):
        table("declined %r" % answer, r, C, [(("-c", c, "-m", "aes256_md5"), 0, PROMPT, "", answer)])
        same("declined %r leaves the cache" % answer, r.read("/kc"), first)
    table("YES", r, C, [(("-c", c, "-m", "aes256_md5", "-s", "5"), 0, PROMPT, "", "YES\n"),
                        (("-c", c, "-i"), 0, info(c, "aes256_md5", 5, "no"), "")])
    check("YES replaced the cache", r.read("/kc") != first)
    # Pre-encryption by a key value, a typed key file and the host's private key.
    same("key file", r.run("vnkeyfile", "-a", "-f", r.path("/tk"), "-t", "aes256_md5", "-k", "11" * 32)[0], 0)
    same("host keys", r.run("vnhostkeymake", "-n", "-m", "rsa512")[0], 0)
    table("pre-encrypted", r, C, [
        (("-c", c, "-f", "-k", "0123456789abcdef", "-t", "des_cbc", "-m", "3des_md5", "-s", "3"), 0, "", ""),
        (("-c", c, "-i"), 0, info(c, "3des_md5", 3, "yes"), ""),
        (("-c", c, "-f", "-n", r.path("/tk")), 0, "", ""),
        (("-c", c, "-i"), 0, info(c, "des_md5", 128, "yes"), ""),
        (("-c", c, "-f", "-q", "-s", "2"), 0, "", ""),
        (("-c", c, "-i"), 0, info(c, "des_md5", 2, "yes"), ""),
    ])
    body = r.read("/kc")[28:]
    check("pre-encrypted body is not the plain keys", len(body) != 2 * 20)
    # A path that is not a regular file, or a damaged cache.
    os.mkdir(r.path("/dir"))
    table("not regular", r, C, [(("-c", r.path("/dir")), 105, "",
                                 "2650-276 vnkeycachemake:105 Failure: The key cache file exists and is not a regular file\n(file type 16384).\n")])
    r.write("/bad", first[:27])
    table("damaged", r, C, [(("-c", r.path("/bad"), "-i"), 21, "", None)])
    r.close()


options()
caches()
finish()
