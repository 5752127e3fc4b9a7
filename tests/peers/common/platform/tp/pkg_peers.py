#!/usr/bin/python3
"""Our package server and client against the share client's package module (written from
the protocol alone, Python, sharing no code with ours) over loopback: handshakes of versions
1 to 3 over TCP and UDP, messages of every size class echoed whole, keep-alives answered,
closes, and the per-datagram check value both ways; the module's CRC agrees with our seed
rule through the check values our server sends."""
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../../../tools/share-client"))
from peer_support import Tally, accept_one, listening  # noqa: E402
from share_client import package  # noqa: E402

tool = sys.argv[1]
tally = Tally()
check = tally.check


def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


# ---- the module's client against our server
for scheme, stream in (("pkg_tcp", True), ("pkg", False)):
    server = subprocess.Popen([tool, "serve", scheme], stdout=subprocess.PIPE, text=True)
    # What the server prints afterwards is not read: it must never fill the pipe.
    try:
        ready = server.stdout.readline().split()
        port = int(ready[1])
        cases = [(1, False), (2, False), (3, False)] + ([] if stream else [(3, True)])
        for version, ask_check in cases:
            name = f"python client -> our {scheme} server, v{version}{' check' if ask_check else ''}"
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if stream else socket.SOCK_DGRAM)
            s.connect(("127.0.0.1", port))
            try:
                c = package.connect(s, stream, version=version, ask_check=ask_check, extra=b"first")
            except package.PackageError as e:
                check(False, f"{name}: handshake {e}")
                continue
            check(c.channel == 0, f"{name}: channel 0")
            check(c.extended == (version == 3), f"{name}: extended pdus")
            check(c.check == ask_check, f"{name}: check value agreed")
            check(c.recv() == b"first", f"{name}: extra data echoed as the first message")
            sizes = [1, 100, 65535 - 7] if stream else [1, 1000, 2047 - 12]
            for n in sizes:
                m = pattern(n, version)
                c.send(m)
                check(c.recv() == m, f"{name}: {n} bytes echoed whole")
            c.keepalive()
            c.send(b"after keepalive")
            check(c.recv() == b"after keepalive" and c.rtt is not None, f"{name}: keep-alive answered")
            c.close(0)
            s.close()
        q = socket.socket(socket.AF_INET, socket.SOCK_STREAM if stream else socket.SOCK_DGRAM)
        q.connect(("127.0.0.1", port))
        package.connect(q, stream, version=2).send(b"quit")
        q.close()
        server.wait(timeout=10)
    finally:
        if server.poll() is None:
            server.kill()

# ---- our client against the module's server


def serve_once(lsock, stream, result):
    try:
        conn = accept_one(lsock, stream)
        c, extra = package.accept(conn, stream)
        result["extra"] = extra
        result["check"] = c.check
        result["extended"] = c.extended
        while True:
            m = c.recv(timeout=10)
            if m is None:
                result["closed"] = c.closed_with
                break
            c.send(m)
    except Exception as e:  # reported by the main thread
        result["error"] = repr(e)


for scheme, stream in (("pkg_tcp", True), ("pkg", False)):
    for version in (["1", "2", "3"] + ([] if stream else ["3c"])):
        name = f"our {scheme} client v{version} -> python server"
        lsock = listening(stream)
        result = {}
        t = threading.Thread(target=serve_once, args=(lsock, stream, result), daemon=True)
        t.start()
        sizes = [1, 300, 65535 - 7] if stream else [1, 300, 2047 - 12]
        msgs = [pattern(n, 7).hex() for n in sizes]
        out = subprocess.run([tool, "connect", scheme, str(lsock.getsockname()[1]), version] + msgs,
                             capture_output=True, text=True, timeout=60).stdout.split("\n")
        t.join(timeout=15)
        check("connected" in out, f"{name}: connected ({out[:1]}, {result.get('error')})")
        got = [line[4:] for line in out if line.startswith("msg ")]
        check(got == msgs, f"{name}: messages echoed whole")
        check(result.get("check", False) == (version == "3c"), f"{name}: check value agreed")
        check(result.get("extended", False) == version.startswith("3"), f"{name}: extended pdus")
        check("closed" in result, f"{name}: our close reached the peer ({result})")
        lsock.close()

sys.exit(tally.finish())
