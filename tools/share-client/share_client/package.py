"""The package transport of the native share protocol, client and server side, over TCP or UDP.

Written from the protocol description alone: a 1-byte (datagram) or 3-byte (stream: type,
16-bit length) header; a handshake request (type 1) and response (type 2) in versions 1 to
3; keep-alive (3) and its response (4) with sequence, send time and channel id; data (5),
in version 3 behind a data header (sequence, channel id, TLV extension); close (7) with a
reason. Integers are big-endian. Over UDP a client may ask for a per-datagram check value:
a CRC-32 over the pdu's first 16 bytes, in front of every pdu but the handshake.

A side drops a connection it has heard nothing from for its alive time (a server: twice the
alive time the client announced), so each side sends keep-alives while it has nothing else to
say: the periodic tick runs every quarter of the alive time (10 s from an alive time of 40 s,
never under 3 s), and a tick sends one when nothing was sent for min(tick, 3 s).

Only the standard library: hashlib for the request digest, zlib for the CRC.
"""
import hashlib
import select
import socket
import struct
import threading
import time
import uuid
import zlib

REQUEST, RESPONSE, KEEPALIVE, KEEPALIVE_RESP, DATA, NOBODY, CLOSE = 1, 2, 3, 4, 5, 6, 7
EXTENDED_ASK, EXTENDED_ACK, CHECK_BIT = 0x20, 0x60, 0x01


ALIVE_TIME = 30000  # ms, what a client announces unless told otherwise
KEEPALIVE_QUIET = 3.0  # s without a send before a tick sends a keep-alive


class PackageError(Exception):
    pass


def keepalive_interval(alive_ms, reliable=False):
    """Seconds between keep-alive ticks of a client with this alive time. In the reliable mode
    the client gives up on a silent lower connection after half its alive time (at least 15 s),
    and the tick follows that."""
    if not 10000 <= alive_ms <= 3600000:
        raise ValueError("the alive time is 10000 to 3600000 ms")
    alive = max(alive_ms // 2, 15000) if reliable else alive_ms
    return max(3000, alive // 4 if alive < 40000 else 10000) / 1000


def tick():
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


# ---- checksums and digests

def crc_update(state, data):
    """The CRC-32 register after data, from state, without the usual inversions."""
    return ~zlib.crc32(data, ~state & 0xFFFFFFFF) & 0xFFFFFFFF


def check_value(seed, pdu):
    return crc_update(seed, pdu[:16]) & 0xF0FFFFFF


def memory_order(uid_wire):
    """The identifier as the digest sees it: each 8-byte half reversed."""
    return uid_wire[7::-1] + uid_wire[15:7:-1]


def request_digest(nonce, uid_wire, mode):
    return hashlib.sha512(struct.pack("<I", nonce) + memory_order(uid_wire) + struct.pack("<I", mode)).digest()


def uid_text(uid_wire):
    return str(uuid.UUID(bytes=uid_wire)).upper()


# ---- varints and the TLV extension

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(data, at):
    value = 0
    for i in range(5):
        if at >= len(data):
            raise PackageError("varint cut short")
        b = data[at]
        at += 1
        value |= (b & 0x7F) << (7 * i)
        if not b & 0x80:
            if value >> 32:
                raise PackageError("varint above 32 bits")
            return value, at
    raise PackageError("varint longer than 5 bytes")


def read_extension(data, at):
    """Skips an extension; returns (flags, entries, padding length, position after it)."""
    flags = []
    while True:
        if at >= len(data) or len(flags) >= 16:
            raise PackageError("bad extension flags")
        flags.append(data[at])
        at += 1
        if not flags[-1] & 0x80:
            break
    entries, pad = [], 0
    if flags[0] & 1:
        t, at = read_varint(data, at)
        while t:
            n, at = read_varint(data, at)
            if n > 65535 or at + n > len(data):
                raise PackageError("bad extension value")
            entries.append((t, data[at:at + n]))
            at += n
            t, at = read_varint(data, at)
    if flags[0] & 2:
        pad, at = read_varint(data, at)
        if pad > 65535 or at + pad > len(data):
            raise PackageError("bad padding")
        at += pad
    return flags, entries, pad, at


EMPTY_EXTENSION = b"\x00"


# ---- handshake bodies

def pack_request(version, uid_wire, channel, mode, nonce, created, digest, retries=0, rcv=64, snd=64,
                 alive=30000, trailer=bytes(64)):
    body = struct.pack(">H", version) + uid_wire + struct.pack(">IIII", channel, mode, nonce, created)
    body += struct.pack(">I", len(digest)) + digest
    if version >= 2:
        body += struct.pack(">i", retries)
    if version >= 3:
        body += struct.pack(">HHIHHH", rcv, snd, alive, 1, 3, len(trailer)) + trailer
    return body


def unpack_request(body):
    version, = struct.unpack_from(">H", body)
    uid_wire = body[2:18]
    channel, mode, nonce, created, dlen = struct.unpack_from(">IIIII", body, 18)
    at = 38
    digest = body[at:at + dlen]
    if len(digest) != dlen:
        raise PackageError("request cut short")
    at += dlen
    req = dict(version=version, uid=uid_wire, channel=channel, mode=mode, nonce=nonce, created=created,
               digest=digest, retries=-1, trailer=b"", rcv=64, snd=64, alive=30000)
    if version >= 2:
        req["retries"], = struct.unpack_from(">i", body, at)
        at += 4
    if version >= 3:
        req["rcv"], req["snd"], req["alive"], low, high, tlen = struct.unpack_from(">HHIHHH", body, at)
        at += 14
        req["trailer"] = body[at:at + tlen]
        at += tlen
    req["extra"] = body[at:]
    return req


def pack_response(version, uid_wire, channel, created, result, rcv=64, snd=64, trailer=None, extra=b""):
    body = struct.pack(">H", version) + uid_wire + struct.pack(">IIII", channel, created, result, 0)
    if version == 3:
        trailer = bytes(64) if trailer is None else trailer
        body += struct.pack(">HHH", rcv, snd, len(trailer)) + trailer
    return body + extra


def unpack_response(body, version3):
    version, = struct.unpack_from(">H", body)
    uid_wire = body[2:18]
    channel, created, result, tlen = struct.unpack_from(">IIII", body, 18)
    at = 34 + tlen
    resp = dict(version=version, uid=uid_wire, channel=channel, created=created, result=result, trailer=b"")
    if version3:
        resp["rcv"], resp["snd"], n = struct.unpack_from(">HHH", body, at)
        at += 6
        resp["trailer"] = body[at:at + n]
        at += n
    resp["extra"] = body[at:]
    return resp


def first_flag(trailer):
    """The first flag byte of a packed option list (0 for none)."""
    return trailer[0] if trailer else 0


# ---- one connection, either side

class Connection:
    """A package session over a connected socket (TCP stream or connected UDP)."""

    def __init__(self, sock, stream, role):
        self.sock, self.stream, self.role = sock, stream, role
        self.channel, self.uid = 0, bytes(16)
        self.extended, self.check, self.seed = False, False, 0
        self.ka_seq, self.data_seq = 0, 0
        self.rx = b""
        self.rtt = None
        self.closed_with = None
        # Keep-alives go out from a thread of their own: a lock keeps their pdus whole between
        # the messages of the other senders.
        self.send_lock = threading.Lock()
        self.last_tx = self.last_rx = time.monotonic()
        self.keepalives_in = 0  # keep-alives the peer sent
        self.stopped = threading.Event()

    # framing
    def frame(self, ptype, body):
        head = struct.pack(">BH", ptype, len(body)) if self.stream else bytes([ptype])
        pdu = head + body
        if self.check and ptype not in (REQUEST, RESPONSE):
            pdu = struct.pack(">I", check_value(self.seed, pdu)) + pdu
        return pdu

    def send_pdu(self, ptype, body):
        with self.send_lock:
            pdu = self.frame(ptype, body)
            if self.stream:
                self.sock.sendall(pdu)
            else:
                self.sock.send(pdu)
            self.last_tx = time.monotonic()

    def _wait(self, timeout):
        # select rather than a socket timeout: the timeout would also bound the sends of the
        # other threads on this socket (a timeout of 0 would cut a stream pdu short).
        if not select.select([self.sock], [], [], timeout)[0]:
            raise socket.timeout("timed out")

    def read_pdu(self, timeout=5.0):
        """(type, body) of the next pdu; None when the peer closed. socket.timeout when none
        came within timeout (0: only what already arrived)."""
        pdu = self._read_pdu(timeout)
        if pdu is not None:
            self.last_rx = time.monotonic()
        return pdu

    def _read_pdu(self, timeout):
        if not self.stream:
            while True:
                self._wait(timeout)
                d = self.sock.recv(65536)
                if self.check and d[0] not in (REQUEST, RESPONSE) and not (len(d) == 5 and d[0] == CLOSE):
                    want = check_value(self.seed, d[4:]) | ((d[0] & 0x08) << 24)
                    if struct.unpack_from(">I", d)[0] != want:
                        raise PackageError("wrong check value")
                    d = d[4:]
                return d[0], d[1:]
        while True:
            if len(self.rx) >= 3:
                ptype, n = struct.unpack_from(">BH", self.rx)
                if len(self.rx) >= 3 + n:
                    body = self.rx[3:3 + n]
                    self.rx = self.rx[3 + n:]
                    return ptype, body
            self._wait(timeout)
            more = self.sock.recv(65536)
            if not more:
                return None
            self.rx += more

    def set_check(self, on):
        self.check = on
        if on:
            self.seed = crc_update(self.channel, uid_text(self.uid).encode())

    # data and control
    def send(self, message):
        if len(message) > 65535:
            raise PackageError("a message carries at most 65535 bytes")
        if self.extended:
            self.data_seq = (self.data_seq + 1) & 0xFFFF
            ext = EMPTY_EXTENSION
            if not self.stream and len(ext) + len(message) == 892:
                ext = b"\x02\x01\x00"
            self.send_pdu(DATA, struct.pack(">HI", self.data_seq, self.channel) + ext + message)
        else:
            self.send_pdu(DATA, message)

    def keepalive(self):
        self.ka_seq += 1
        body = struct.pack(">III", self.ka_seq, tick(), self.channel)
        self.send_pdu(KEEPALIVE, body + (EMPTY_EXTENSION if self.extended else b""))

    def keep_alive(self, interval, every_tick=False):
        """Sends keep-alives until close(): on a tick every interval s when nothing else was
        sent for min(interval, 3 s), or on every tick with every_tick."""
        def run():
            while not self.stopped.wait(interval):
                if every_tick or time.monotonic() - self.last_tx >= min(interval, KEEPALIVE_QUIET):
                    try:
                        self.keepalive()
                    except OSError:  # the connection is gone: so is the need
                        return
        threading.Thread(target=run, name="package keep-alive", daemon=True).start()

    def close(self, reason=0):
        self.stopped.set()
        body = struct.pack(">I", reason)
        if self.extended:
            body += struct.pack(">I", self.channel) + EMPTY_EXTENSION
        self.send_pdu(CLOSE, body)

    def recv(self, timeout=5.0):
        """The next message; keep-alives are answered and responses measured on the way.
        None once the peer closed (closed_with holds its reason)."""
        while True:
            got = self.read_pdu(timeout)
            if got is None:
                return None
            ptype, body = got
            if ptype == DATA:
                if self.extended:
                    _, _, _, at = read_extension(body, 6)
                    return body[at:]
                return body
            if ptype == KEEPALIVE:
                self.keepalives_in += 1
                seq, sent, channel = struct.unpack_from(">III", body)
                reply = struct.pack(">III", seq, sent, self.channel)
                self.send_pdu(KEEPALIVE_RESP, reply + (EMPTY_EXTENSION if self.extended else b""))
            elif ptype == KEEPALIVE_RESP:
                seq, sent, channel = struct.unpack_from(">III", body)
                self.rtt = (tick() - sent) & 0xFFFFFFFF
            elif ptype == CLOSE:
                self.closed_with, = struct.unpack_from(">I", body)
                return None


# ---- client

def connect(sock, stream, version=2, mode=0, ask_check=False, extra=b"", retries=0, timeout=5.0, alive=ALIVE_TIME):
    """Runs the client's handshake on a connected socket: the Connection, or PackageError
    with the server's result code."""
    c = Connection(sock, stream, 0)
    c.uid = uuid.uuid4().bytes
    nonce, created = tick(), tick()
    trailer = bytes(64)
    if version == 3:
        trailer = bytes([EXTENDED_ASK | (CHECK_BIT if ask_check and not stream else 0), 0])
    body = pack_request(version, c.uid, 0, mode, nonce, created, request_digest(nonce, c.uid, mode),
                        retries=retries, alive=alive, trailer=trailer) + extra
    c.send_pdu(REQUEST, body)
    deadline = time.monotonic() + timeout
    interval = 0.1
    while True:
        try:
            got = c.read_pdu(min(interval, max(0.01, deadline - time.monotonic())) if not stream else timeout)
        except socket.timeout:
            if stream or time.monotonic() > deadline:
                raise PackageError("no response")
            c.send_pdu(REQUEST, body)  # datagrams get lost: ask again
            interval = min(interval * 2, 1.0)
            continue
        if got is None:
            raise PackageError("closed during the handshake")
        ptype, rbody = got
        if ptype != RESPONSE:
            continue
        resp = unpack_response(rbody, version == 3)
        if resp["result"]:
            raise PackageError(f"rejected with {resp['result']}", resp["result"])
        if resp["uid"] != c.uid:
            raise PackageError("response for another identifier")
        c.channel = resp["channel"]
        if version == 3:
            c.extended = first_flag(resp["trailer"]) & EXTENDED_ACK == EXTENDED_ACK
            c.set_check(bool(first_flag(resp["trailer"]) & CHECK_BIT) and not stream)
        c.version = resp["version"]
        c.response_extra = resp["extra"]
        return c


# ---- server

def accept(sock, stream, timeout=5.0, reliable=False):
    """Serves one client's handshake on a connected socket (for UDP, connected to the client
    once its first datagram came): the Connection and the request's extra data. Mode 2 (the
    reliable layer above, share_client.reliable) is refused with 508 unless reliable is set."""
    c = Connection(sock, stream, 1)
    while True:
        got = c.read_pdu(timeout)
        if got is None:
            raise PackageError("closed before the request")
        ptype, body = got
        if ptype == REQUEST:
            break
    req = unpack_request(body)
    if req["version"] not in (1, 2, 3):
        raise PackageError("unknown version")
    ok = req["digest"] == request_digest(req["nonce"], req["uid"], req["mode"])
    result = 0 if ok else 507
    if ok and req["mode"] & 2 and not reliable:
        result = 508
    if ok and req["channel"]:
        result = 513
    c.uid = req["uid"]
    version = 3 if req["version"] >= 3 else 1
    trailer = None
    if version == 3:
        flag = first_flag(req["trailer"])
        c.extended = bool(flag & EXTENDED_ASK)
        check = bool(flag & CHECK_BIT) and not stream
        trailer = bytes([(EXTENDED_ACK if c.extended else 0) | (CHECK_BIT if check else 0), 0]) \
            if c.extended else req["trailer"]
    c.send_pdu(RESPONSE, pack_response(version, req["uid"], 0, req["created"], result,
                                       rcv=req["snd"], snd=req["rcv"], trailer=trailer))
    if result:
        raise PackageError(f"rejected with {result}", result)
    if version == 3:
        c.set_check(check)
    return c, req["extra"]
