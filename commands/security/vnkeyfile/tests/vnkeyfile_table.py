"""vnkeyfile: options, adding, listing and deleting keys of a typed key file, exact output.
Usage: vnkeyfile_table.py BIN_DIR"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "tests"))
from hbatest import Root, check, same, table, finish, twice, conflict, required, bad_option  # noqa: E402

C = "vnkeyfile"
USAGE = ("Usage: vnkeyfile { -a | -d | -h | -l } [-f keyfilename] [-k keyvalue]\n"
         "                 [-t keytype] [-v keyversion]\n"
         "  -a   Adds a key (needs -f, -t and -k).\n"
         "  -d   Deletes the key of version -v (needs -f and -v).\n"
         "  -f   The typed key file.\n"
         "  -h   Displays this usage message.\n"
         "  -k   The key value in hexadecimal.\n"
         "  -l   Lists the keys of the file.\n"
         "  -t   The key type: des_cbc, des_md5, 3des_md5, aes256_md5, rsa512_sha, rsa1024_sha.\n"
         "  -v   The key version.\n")
EQ = "=" * 50 + "\n"
DASH = "-" * 50 + "\n"


def key_text(name, digest, cipher, version, value):
    return ("Key Type Name:          %s\n"
            "                        %s formatted message digests\n"
            "                        %s encryption of digests\n"
            "Key Version Number:     %d\nKey Value Length:       %d\nKey Value:              %s\n"
            % (name, digest, cipher, version, len(value) // 2, value))


def listing(path, keys, name, digest, cipher):
    head = ("Key File Path Name:     %s\nKey Type Name:          %s\n"
            "                        %s formatted message digests\n"
            "                        %s encryption of digests\n"
            "Number of keys in file: %d\nActive Key Version:     %d\n") % (path, name, digest, cipher, len(keys), keys[0][0])
    return EQ + head + "".join(DASH + key_text(name, digest, cipher, v, k) for v, k in keys) + EQ


def options():
    r = Root()
    f = r.path("/k")
    table("options", r, C, [
        ((), 4, "", required(C, "2650-548") + USAGE),
        (("-l", "-l"), 4, "", twice(C, "2650-549", "-l") + USAGE),
        (("-a", "-d", "-f", f, "-v", "1", "-t", "des_cbc", "-k", "00"), 4, "", conflict(C, "2650-551", "-a", "-d") + USAGE),
        (("-a", "-f", f, "-t", "des_cbc"), 4, "", required(C, "2650-548") + USAGE),
        (("-d", "-f", f), 4, "", required(C, "2650-548") + USAGE),
        # A bad option ends with 4 after the other options were read; the action does not run.
        (("-z", "-a", "-f", f, "-t", "des_cbc", "-k", "0123456789abcdef"), 4, "",
         "vnkeyfile: invalid option -- 'z'\n" + bad_option(C, "2650-550") + USAGE),
        (("-f",), 4, "", "vnkeyfile: option requires an argument -- 'f'\n" + bad_option(C, "2650-550") + USAGE),
        (("-a", "-f", f, "-t", "des-cbc", "-k", "00"), 4, "",
         "2650-552 vnkeyfile Failure: The command detected an incorrect or\nunsupported key type specification:\n\tdes-cbc\n" + USAGE),
        (("-a", "-f", f, "-t", "des_cbc", "-k", "00", "-v", "1x"), 4, "",
         "2650-553 vnkeyfile Failure: The key version must consist of decimal digits\nonly:\n\t1x\n" + USAGE),
        (("-a", "-f", f, "-t", "des_cbc", "-k", "00", "-v", "99999999999"), 4, "",
         "2650-553 vnkeyfile Failure: The key version must consist of decimal digits\nonly:\n\t99999999999\n" + USAGE),
        (("-a", "-f", f, "-t", "des_cbc", "-k", "012"), 4, "",
         "2650-554 vnkeyfile Failure: The key value must be an even number of\nhexadecimal digits:\n\t012\n" + USAGE),
        (("-a", "-f", f, "-t", "des_cbc", "-k", "zz"), 4, "",
         "2650-554 vnkeyfile Failure: The key value must be an even number of\nhexadecimal digits:\n\tzz\n" + USAGE),
        (("-a", "-f", f, "-t", "rsa512_sha", "-k", "00" * 1025), 4, "",
         "2650-555 vnkeyfile Failure: The key value is longer than the maximum of\n1024 bytes, or too long for its key type.\n" + USAGE),
        # A value that does not fit its type is refused by the services' check.
        (("-a", "-f", f, "-t", "des_cbc", "-k", "0102"), 27, "",
         "2650-554 vnkeyfile Failure: The key value must be an even number of\nhexadecimal digits:\n\t0102\n"),
        (("-h",), 0, "", USAGE),
        (("-l", "-f", f), 37, "", "2650-561 vnkeyfile Failure: The key file cannot be opened or holds no keys:\n\t%s\n" % f),
    ])
    check("options make no key file", not os.path.exists(f))
    r.close()


def keys():
    r = Root()
    f = r.path("/k")
    k3, k4, k9 = "0123456789abcdef", "1123456789abcdef", "2123456789abcdef"
    table("keys", r, C, [
        # A des_cbc key of eight bytes with version 3 in a new file.
        (("-a", "-f", f, "-t", "des_cbc", "-k", k3, "-v", "3", "-l"), 0,
         listing(f, [(3, k3)], "des_cbc", "CBC", "DES"), ""),
        # Upper-case type names are accepted; without -v the next version is taken.
        (("-a", "-f", f, "-t", "DES_CBC", "-k", k4.upper()), 0, "", ""),
        (("-a", "-f", f, "-t", "des_cbc", "-k", k9, "-v", "3"), 9, "",
         "2650-563 vnkeyfile Failure: The key file %s already holds a key of\nversion 3.\n" % f),
        (("-a", "-f", f, "-t", "aes256_md5", "-k", "00" * 32), 27, "",
         "2650-564 vnkeyfile Failure: The key file %s holds keys of another type\nthan aes256_md5.\n" % f),
        (("-l", "-f", f), 0, listing(f, [(4, k4), (3, k3)], "des_cbc", "CBC", "DES"), ""),
        (("-l", "-f", f, "-v", "3"), 0, key_text("des_cbc", "CBC", "DES", 3, k3), ""),
        (("-l", "-f", f, "-v", "7"), 9, "", "2650-567 vnkeyfile Failure: The key file %s holds no key of version 7.\n" % f),
        (("-d", "-f", f, "-v", "4"), 9, "",
         "2650-565 vnkeyfile Failure: The active key of the key file %s cannot be\ndeleted (version 4).\n" % f),
        (("-d", "-f", f, "-v", "7"), 9, "", "2650-567 vnkeyfile Failure: The key file %s holds no key of version 7.\n" % f),
        (("-d", "-f", f, "-v", "3", "-t", "des_md5"), 4, "",
         "2650-564 vnkeyfile Failure: The key file %s holds keys of another type\nthan des_md5.\n" % f + USAGE),
        (("-d", "-f", f, "-v", "3", "-t", "des_cbc", "-l"), 0, listing(f, [(4, k4)], "des_cbc", "CBC", "DES"), ""),
    ])
    same("key file mode", r.mode("/k"), 0o600)
    # The file as the services write it: header, then each marshalled key.
    data = r.read("/k")
    same("key file bytes", data, struct.pack(">IIIiI", 0x564E544B, 1, 0x00010101, 4, 1)
         + struct.pack(">IiI", 0x00010101, 4, 8) + bytes.fromhex(k4))
    # A damaged or foreign file is corrupt; an empty one holds no keys.
    for name, bad in (("short", data[:7]), ("cut", data[:-1]), ("magic", b"X" + data[1:]), ("count", data[:16] + b"\0\0\0\x09" + data[20:])):
        r.write("/bad", bad)
        table("damaged " + name, r, C, [(("-l", "-f", r.path("/bad")), 21, "",
                                         "2650-559 vnkeyfile Failure: The key file is corrupted or was created by a\n"
                                         "later version of the library:\n\t%s\n" % r.path("/bad"))])
        same("damaged %s unchanged" % name, r.read("/bad"), bad)
    r.write("/empty", b"")
    table("empty", r, C, [(("-l", "-f", r.path("/empty")), 37, "",
                           "2650-561 vnkeyfile Failure: The key file cannot be opened or holds no keys:\n\t%s\n" % r.path("/empty"))])
    r.close()


options()
keys()
finish()
