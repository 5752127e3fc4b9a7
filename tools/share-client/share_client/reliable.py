"""The reliable side of a package connection in mode 2: every message travels numbered in a
data packet, the peer acknowledges what it received, and messages are handed over in
sequence order, once each.

Written from the protocol description alone, in the plain form (protocol versions 1 and 2,
no timestamps): a data packet is type 13, a 16-bit sequence number (0, 1, 2, ... wrapping at
65536), an even count of 16-bit ack entries, those entries as (first, last) pairs of numbers
the sender received, then the message; an ack packet is type 10, the count and the pairs.
Type 82 is a data packet whose message bytes are inverted. Integers are big-endian.

Unacknowledged packets go out again after a quiet while; at most `window` are in flight.
"""
import select
import socket
import struct
import time

DATA, ACK, INVERTED = 13, 10, 82
DATA_ACK_ENTRIES, ACK_ENTRIES = 8, 128


def serial_diff(a, b):
    """a - b in 16-bit serial arithmetic, within -32768 .. 32767."""
    return ((a - b + 0x8000) & 0xFFFF) - 0x8000


class Reliable:
    def __init__(self, conn, window=64, resend_after=0.2):
        self.conn, self.window, self.resend_after = conn, window, resend_after
        self.next_seq = 0
        self.unacked = {}  # sequence -> (message, last send time)
        self.latest = 0  # the next number to hand over
        self.held = {}  # received, not yet handed over
        self.to_ack = set()
        self.ready = []  # in order, not yet taken
        self.closed = False

    # ---- packets
    def _ack_part(self, limit):
        pairs = []
        for s in sorted(self.to_ack, key=lambda s: serial_diff(s, self.latest)):
            if pairs and pairs[-1][1] == (s - 1) & 0xFFFF:
                pairs[-1][1] = s
            elif len(pairs) * 2 < limit:
                pairs.append([s, s])
            else:
                break
        for first, last in pairs:
            s = first
            while True:
                self.to_ack.discard(s)
                if s == last:
                    break
                s = (s + 1) & 0xFFFF
        return struct.pack(">B", 2 * len(pairs)) + b"".join(struct.pack(">HH", f, l) for f, l in pairs)

    def _send_data(self, seq, message):
        self.conn.send(struct.pack(">BH", DATA, seq) + self._ack_part(DATA_ACK_ENTRIES) + message)
        self.unacked[seq] = (message, time.monotonic())

    def _send_acks(self):
        while self.to_ack:
            self.conn.send(bytes([ACK]) + self._ack_part(ACK_ENTRIES))

    @staticmethod
    def _read_acks(packet, at):
        n = packet[at]
        if n % 2:
            raise ValueError("odd ack count")
        pairs = [struct.unpack_from(">HH", packet, at + 1 + 4 * i) for i in range(n // 2)]
        return pairs, at + 1 + 2 * n

    def feed(self, packet):
        """Takes one packet from the peer."""
        if not packet:
            return
        ptype = packet[0]
        if ptype == ACK:
            pairs, _ = self._read_acks(packet, 1)
        elif ptype in (DATA, INVERTED):
            seq, = struct.unpack_from(">H", packet, 1)
            pairs, at = self._read_acks(packet, 3)
            body = packet[at:]
            if ptype == INVERTED:
                body = bytes(b ^ 0xFF for b in body)
            d = serial_diff(seq, self.latest)
            if -self.window <= d < self.window:
                self.to_ack.add(seq)  # a duplicate is acknowledged again
                if d >= 0:
                    self.held.setdefault(seq, body)
            while self.latest in self.held:
                self.ready.append(self.held.pop(self.latest))
                self.latest = (self.latest + 1) & 0xFFFF
        else:
            raise ValueError(f"packet type {ptype}")
        for first, last in pairs:
            for i in range(((last - first) & 0xFFFF) + 1):
                self.unacked.pop((first + i) & 0xFFFF, None)

    # ---- what the user calls
    def _pump(self, timeout):
        """Reads what arrives for up to timeout; resends what waited too long."""
        try:
            packet = self.conn.recv(timeout)
        except socket.timeout:
            packet = b""
        if packet is None:
            self.closed = True
            return
        self.feed(packet)
        self._send_acks()
        now = time.monotonic()
        for seq, (message, sent) in sorted(self.unacked.items(), key=lambda e: serial_diff(e[0], self.next_seq)):
            if now - sent >= self.resend_after:
                self._send_data(seq, message)

    def send(self, message, timeout=10.0):
        deadline = time.monotonic() + timeout
        # What already arrived is taken first, so that the peer's window keeps moving too.
        while not self.closed and select.select([self.conn.sock], [], [], 0)[0]:
            self._pump(0.05)
        while len(self.unacked) >= self.window:
            if self.closed or time.monotonic() > deadline:
                raise TimeoutError("the send window stayed full")
            self._pump(0.05)
        self._send_data(self.next_seq, message)
        self.next_seq = (self.next_seq + 1) & 0xFFFF

    def recv(self, timeout=10.0):
        """The next message in order; None once the connection closed or nothing came in time."""
        deadline = time.monotonic() + timeout
        while not self.ready:
            if self.closed or time.monotonic() > deadline:
                return None
            self._pump(0.05)
        return self.ready.pop(0)

    def flush(self, timeout=10.0):
        """Waits until everything sent was acknowledged; False when it was not in time."""
        deadline = time.monotonic() + timeout
        while self.unacked and not self.closed and time.monotonic() < deadline:
            self._pump(0.05)
        return not self.unacked
