"""The DSCP value and TTL in the IP headers of what the socket library sends, as tshark reads
them off the loopback interface. Exit 0 when they match, 1 when not, 77 when no capture is
possible here."""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TOOL = sys.argv[1]
COUNT = 3
# (what the local context asks for, the DSCP expected on the wire)
CASES = [(46, 46), (40, 40), (56, 56), (0, 0)]


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


class Capture:
    """tshark on lo for UDP to one port, printing source port, DSCP and TTL per packet."""

    def __init__(self, port):
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            ["tshark", "-i", "lo", "-n", "-l", "-f", f"udp dst port {port}", "-a", "duration:60",
             "-T", "fields", "-e", "udp.srcport", "-e", "ip.dsfield.dscp", "-e", "ip.ttl"],
            stdout=subprocess.PIPE, stderr=self.errors, text=True, bufsize=1)
        self.pending = ""

    def lines(self, wait):
        """Rows printed within `wait` seconds (fewer when none come)."""
        ready, _, _ = select.select([self.proc.stdout], [], [], wait)
        if not ready:
            return []
        chunk = os.read(self.proc.stdout.fileno(), 65536).decode()
        if not chunk:
            self.errors.seek(0)
            skip("tshark cannot capture on lo here: " + self.errors.read().strip()[-300:])
        self.pending += chunk
        *done, self.pending = self.pending.split("\n")
        rows = []
        for line in done:
            fields = line.split("\t")
            if len(fields) == 3 and all(fields):
                rows.append(tuple(int(f, 0) for f in fields))
        return rows

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def main():
    if not shutil.which("tshark"):
        skip("tshark is not installed (scripts/setup installs it)")
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    port = receiver.getsockname()[1]
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    probe_port = probe.getsockname()[1]
    capture = Capture(port)
    failed = False
    try:
        # The capture is live once it has seen a probe of ours; probes are sent until then.
        deadline = time.monotonic() + 30
        while not any(r[0] == probe_port for r in capture.lines(0.1)):
            if time.monotonic() > deadline:
                skip("tshark saw no loopback traffic within 30 s")
            probe.sendto(b"probe", ("127.0.0.1", port))
        for tos, expected in CASES:
            subprocess.run([TOOL, "udp-dscp", str(port), str(tos), str(COUNT)], check=True)
            rows = []
            deadline = time.monotonic() + 30
            while len(rows) < COUNT and time.monotonic() < deadline:
                rows += [(d, ttl) for src, d, ttl in capture.lines(0.5) if src != probe_port]
            ok = len(rows) == COUNT and all(d == expected and ttl >= 64 for d, ttl in rows)
            print(f"tos {tos}: captured (dscp, ttl) {rows}, expected dscp {expected} and ttl >= 64: "
                  f"{'ok' if ok else 'DIFFERENT'}")
            failed |= not ok
    finally:
        capture.close()
        receiver.close()
        probe.close()
    sys.exit(1 if failed else 0)


main()
