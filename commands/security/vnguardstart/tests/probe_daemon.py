"""A stand-in for the authentication daemon, written from the framing of its requests: it
listens on the daemon's socket, answers every framed request with a header of the given
status, and appends the uid of each client to a file.
Usage: probe_daemon.py SOCKET STATUS UIDFILE"""
import os
import signal
import socket
import struct
import sys

path, status, uidfile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
os.makedirs(os.path.dirname(path), exist_ok=True)
if os.path.exists(path):
    os.unlink(path)
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
os.chmod(path, 0o777)
srv.listen(64)


def read_exact(c, n):
    b = b""
    while len(b) < n:
        k = c.recv(n - len(b))
        if not k:
            return None
        b += k
    return b


while True:
    c, _ = srv.accept()
    cred = c.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    with open(uidfile, "a") as f:
        f.write("%d\n" % struct.unpack("3i", cred)[1])
    c.settimeout(10)
    try:
        head = read_exact(c, 4)
        body = read_exact(c, struct.unpack(">I", head)[0]) if head else None
        if body and len(body) >= 36:
            words = list(struct.unpack(">9I", body[:36]))
            words[4] = status
            words[8] = 0
            reply = struct.pack(">9I", *words)
            c.sendall(struct.pack(">I", len(reply)) + reply)
    except (OSError, struct.error):
        pass
    c.close()
