"""What the announcement checks share: the TXT records the receiver must announce (the AirPlay
and RAOP keys and values, written out here from the published tables), the announce tool
driven line by line, the TXT bytes read again by npm's dns-txt, and the tally of checks."""
import json
import os
import queue
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.dirname(HERE)

AIRPLAY = "_airplay._tcp"
RAOP = "_raop._tcp"
PORT = 7000
MAC_HEX = "02A1B2C3D4E5"
MAC_COLONS = "02:A1:B2:C3:D4:E5"
KEY = bytes(range(0x80, 0xA0))  # a public key whose hex shows the digits' case and order
KEY_HEX = KEY.hex()


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


def env_of(state, service):
    """The variables the service fixture wrote, or a skip with its reason."""
    try:
        with open(os.path.join(state, service + ".env")) as f:
            return dict(line.strip().split("=", 1) for line in f if "=" in line)
    except OSError:
        pass
    try:
        with open(os.path.join(state, service + ".skip")) as f:
            skip(f.read().strip())
    except OSError:
        skip(f"the {service} fixture did not run")


def expected_airplay(code):
    pairs = [("deviceid", MAC_COLONS), ("features", "0x5A7FFFF7,0xC"), ("model", "AppleTV3,2"),
             ("srcvers", "220.68"), ("pk", KEY_HEX), ("vv", "2"), ("osvers", "8.4.3"),
             ("flags", "0x4c" if code else "0x44")]
    return pairs + [("pin", "1")] if code else pairs


def expected_raop(code):
    return [("tp", "UDP"), ("ft", "0x5A7FFFF7,0xC"), ("pk", KEY_HEX), ("vs", "220.68"), ("vv", "2"),
            ("am", "AppleTV3,2"), ("da", "true"), ("et", "0,3,5"), ("cn", "0,1,2,3"), ("vn", "65537"),
            ("ov", "8.4.3"), ("sf", "0x4c" if code else "0x44"), ("md", "0,1,2")]


def dns_txt(*hexes):
    """Each record's [key, value] pairs as dns-txt decodes them, in their order."""
    out = subprocess.run(["sh", os.path.join(PEERS, "server", "run_node.sh"), os.path.join(HERE, "txt_dns_txt.js"),
                          *hexes], capture_output=True, text=True, timeout=60, cwd=PEERS)
    if out.returncode == 77:
        skip(out.stdout.strip())
    if out.returncode != 0:
        raise RuntimeError(f"dns-txt failed: {out.stderr.strip()}")
    return [[tuple(p) for p in json.loads(line)] for line in out.stdout.splitlines()]


class Tool:
    """The announce tool, one command a line (see announce_tool.cpp)."""

    def __init__(self, argv, env):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix, seconds=30):
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            raise RuntimeError(f"the tool said nothing in {seconds} s (waiting for {prefix!r})")
        if line is None or not line.startswith(prefix):
            raise RuntimeError(f"the tool said {line!r}, not {prefix!r}")
        return line[len(prefix):].strip()

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def register(self, name, code):
        """→ (RAOP registered, AirPlay registered, AirPlay TXT hex, RAOP TXT hex)"""
        self.send(f"register {name} {MAC_HEX} {KEY_HEX} {PORT} {1 if code else 0}")
        raop, airplay = self.expect("registered", 60).split()
        return raop == "1", airplay == "1", self.expect("txt airplay"), self.expect("txt raop")

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("exit")
                self.process.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


PEER_NAME = "Peer"
PEER_PORT = 7777
PEER_TXT = [("a", "1"), ("pk", "xyz")]


def txt_pairs(hex_text):
    """The (key, value) pairs of TXT bytes given as hex, in order."""
    data, pairs, at = bytes.fromhex(hex_text) if hex_text != "-" else b"", [], 0
    while at < len(data):
        item = data[at + 1:at + 1 + data[at]].decode()
        at += 1 + data[at]
        key, _, value = item.partition("=")
        pairs.append((key, value))
    return pairs


def check_discovery(tool, tally, host, address):
    """The tool browses, resolves and queries the peer's "Peer" _airplay._tcp service: the host
    target, port, TXT, SRV target and address the peer announces."""
    tool.send(f"discover {AIRPLAY} {PEER_NAME}")
    found = tool.expect("found", 40)
    tally.check("browse finds the peer's service", found, f"{AIRPLAY}. local.")
    if found == "none":
        return
    resolved = tool.expect("resolved", 30)
    result, target, port, txt, full = (resolved.split(" ", 4) + [""] * 5)[:5]
    tally.check("resolve succeeds", result, "0")
    tally.check("resolve: host target", target.lower(), host.lower())
    tally.check("resolve: port", int(port), PEER_PORT)
    # (the order of the pairs is the announcer's: avahi-publish-service turns it round)
    tally.check("resolve: TXT pairs", sorted(txt_pairs(txt)), sorted(PEER_TXT))
    tally.check("resolve: full name", full, f"{PEER_NAME}.{AIRPLAY}.local.")
    tally.check("SRV query: host target", tool.expect("srv", 30).lower(), host.lower().rstrip("."))
    tally.check("A query: address", tool.expect("a", 30), address)


class Tally:
    def __init__(self):
        self.failures = []

    def check(self, what, got, want):
        ok = got == want
        print(f"{'ok' if ok else 'DIFFER'} {what}: {got!r}" + ("" if ok else f" (want {want!r})"), flush=True)
        if not ok:
            self.failures.append(what)

    def exit(self):
        print(f"{len(self.failures)} difference(s)" if self.failures else "all agree")
        sys.exit(1 if self.failures else 0)
