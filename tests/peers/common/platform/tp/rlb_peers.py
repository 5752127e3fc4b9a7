#!/usr/bin/python3
"""Our reliable package channels (mode 2) against the share client's reliable side (written
from the protocol alone, Python, sharing no code with ours) over loopback, over UDP and TCP:
a thousand numbered messages each way arrive once each and in order, the acknowledgements of
each side clearing the other's send window."""
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../../../tools/share-client"))
from peer_support import Tally, accept_one, listening  # noqa: E402
from share_client import package, reliable  # noqa: E402

tool = sys.argv[1]
COUNT = 1000
tally = Tally()
check = tally.check


def message(i):
    return i.to_bytes(4, "big") + bytes((i * 7 + k) & 0xFF for k in range(12 + i % 40))


# ---- the module's client against our server, which echoes every message
for scheme, stream in (("rlb", False), ("rlb_tcp", True)):
    name = f"python client -> our {scheme} server"
    server = subprocess.Popen([tool, "serve", scheme], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if stream else socket.SOCK_DGRAM)
        s.connect(("127.0.0.1", port))
        try:
            c = package.connect(s, stream, version=2, mode=2, retries=-1)
        except package.PackageError as e:
            check(False, f"{name}: handshake {e}")
            continue
        r = reliable.Reliable(c)
        r.feed(c.response_extra)
        sent = [message(i) for i in range(COUNT)]
        for m in sent:
            r.send(m)
        echoed = []
        while len(echoed) < COUNT:
            m = r.recv(timeout=20)
            if m is None:
                break
            echoed.append(m)
        check(len(echoed) == COUNT, f"{name}: {len(echoed)} of {COUNT} echoes")
        check(echoed == sent[:len(echoed)], f"{name}: echoes once each and in order")
        check(r.flush(), f"{name}: every message acknowledged")
        r.send(b"quit")
        r.flush()
        server.wait(timeout=10)
        s.close()
    finally:
        if server.poll() is None:
            server.kill()

# ---- our client against the module's server, which echoes every message


def serve_once(lsock, stream, result):
    try:
        conn = accept_one(lsock, stream)
        c, extra = package.accept(conn, stream, reliable=True)
        r = reliable.Reliable(c)
        r.feed(extra)
        got = []
        while True:
            m = r.recv(timeout=20)
            if m is None:
                break
            got.append(m)
            r.send(m)
        result["got"] = got
        result["closed"] = c.closed_with
    except Exception as e:  # reported by the main thread
        result["error"] = repr(e)


for scheme, stream in (("rlb", False), ("rlb_tcp", True)):
    name = f"our {scheme} client -> python server"
    lsock = listening(stream)
    result = {}
    t = threading.Thread(target=serve_once, args=(lsock, stream, result), daemon=True)
    t.start()
    msgs = [message(i).hex() for i in range(COUNT)]
    out = subprocess.run([tool, "connect", scheme, str(lsock.getsockname()[1]), "2"] + msgs,
                         capture_output=True, text=True, timeout=120).stdout.split("\n")
    t.join(timeout=30)
    check("connected" in out, f"{name}: connected ({out[:1]}, {result.get('error')})")
    got = [line[4:] for line in out if line.startswith("msg ")]
    check(got == msgs, f"{name}: {len(got)} of {COUNT} echoes, once each and in order")
    check([m.hex() for m in result.get("got", [])] == msgs,
          f"{name}: the python side received every message once and in order ({result.get('error')})")
    lsock.close()

sys.exit(tally.finish())
