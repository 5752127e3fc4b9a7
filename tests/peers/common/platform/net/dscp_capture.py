"""The DSCP value and TTL in the IP headers of what the socket library sends, as tshark reads
them off the loopback interface: datagrams of a marked socket, and every packet of a
connection made by the TCP connector. Exit 0 when they match, 1 when not, 77 when no capture
is possible here."""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

TOOL = sys.argv[1]
COUNT = 3
# (protocol, what the local context asks for, the DSCP expected on the wire)
CASES = [("udp", 46, 46), ("udp", 40, 40), ("udp", 56, 56), ("udp", 0, 0), ("tcp", 46, 46), ("tcp", 0, 0)]


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


class Capture:
    """tshark on lo for packets to the given ports: (protocol, UDP source port, DSCP, TTL)."""

    def __init__(self, ports):
        self.errors = tempfile.TemporaryFile(mode="w+")
        wanted = " or ".join(f"dst port {p}" for p in ports)
        self.proc = subprocess.Popen(
            ["tshark", "-i", "lo", "-n", "-l", "-f", wanted, "-a", "duration:120", "-T", "fields",
             "-e", "ip.proto", "-e", "udp.srcport", "-e", "ip.dsfield.dscp", "-e", "ip.ttl"],
            stdout=subprocess.PIPE, stderr=self.errors)
        self.pending = ""

    def rows(self, wait):
        ready, _, _ = select.select([self.proc.stdout], [], [], wait)
        if not ready:
            return []
        chunk = os.read(self.proc.stdout.fileno(), 65536).decode()
        if not chunk:
            self.errors.seek(0)
            skip("tshark cannot capture on lo here: " + self.errors.read().strip()[-300:])
        self.pending += chunk
        *done, self.pending = self.pending.split("\n")
        out = []
        for line in done:
            fields = line.split("\t")
            if len(fields) == 4 and fields[0] and fields[2] and fields[3]:
                proto = "tcp" if int(fields[0]) == 6 else "udp"
                src = int(fields[1]) if fields[1] else None
                out.append((proto, src, int(fields[2], 0), int(fields[3], 0)))
        return out

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Probe:
    """Datagrams of our own, from a new source port each time: once one shows up in the
    capture, everything sent before it has."""

    def __init__(self, capture, port):
        self.capture, self.port = capture, port
        self.sources = set()

    def rows_until_seen(self, keep_sending):
        """Rows before the probe; sends one probe (or keeps sending until the capture runs)."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind(("127.0.0.1", 0))
            src = sock.getsockname()[1]
            self.sources.add(src)
            deadline = time.monotonic() + 30
            rows = []
            sock.sendto(b"probe", ("127.0.0.1", self.port))
            while time.monotonic() < deadline:
                for row in self.capture.rows(0.1):
                    if row[1] == src:
                        return rows
                    if row[1] not in self.sources:
                        rows.append(row)
                if keep_sending:
                    sock.sendto(b"probe", ("127.0.0.1", self.port))
        skip("tshark saw no loopback traffic within 30 s")


def serve_once(listener):
    conn, _ = listener.accept()
    with conn:
        while conn.recv(65536):
            pass


def main():
    if not shutil.which("tshark"):
        not_installed("tshark")
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    udp_port = receiver.getsockname()[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    tcp_port = listener.getsockname()[1]
    capture = Capture([udp_port, tcp_port])
    probe = Probe(capture, udp_port)
    failed = False
    try:
        probe.rows_until_seen(keep_sending=True)  # the capture is live
        for proto, tos, expected in CASES:
            server = None
            if proto == "tcp":
                server = threading.Thread(target=serve_once, args=(listener,))
                server.start()
            port = udp_port if proto == "udp" else tcp_port
            subprocess.run([TOOL, f"{proto}-dscp", str(port), str(tos), str(COUNT)], check=True, timeout=60)
            if server:
                server.join(timeout=30)
            rows = [(d, ttl) for p, src, d, ttl in probe.rows_until_seen(keep_sending=False) if p == proto]
            enough = len(rows) >= COUNT if proto == "tcp" else len(rows) == COUNT
            ok = enough and all(d == expected and ttl >= 64 for d, ttl in rows)
            print(f"{proto} tos {tos}: captured (dscp, ttl) {rows}, expected dscp {expected} and ttl >= 64: "
                  f"{'ok' if ok else 'DIFFERENT'}")
            failed |= not ok
    finally:
        capture.close()
        receiver.close()
        listener.close()
    sys.exit(1 if failed else 0)


main()
