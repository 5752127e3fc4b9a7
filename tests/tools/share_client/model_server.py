"""A small share server for the share client's own checks: the command protocol up to
"welcome", the data connection's bind, and a receiver that asks for lost packets again the way
a share receiver does (a gap is asked for once a packet three numbers behind it arrived, then
again on a 50 ms tick until the retry limit). It records everything it receives.

It stands in for the real receiver only in these checks; the end-to-end test runs the client
against the real one.
"""
import base64
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tools/share-client"))
from share_client import command, package, qos  # noqa: E402


class Cipher:
    """The server side's choice of scheme: the first message that decrypts fixes it."""

    def __init__(self, candidates):
        self.candidates, self.chosen = candidates, None

    def open(self, data):
        if not self.candidates:
            return data
        for c in ([self.chosen] if self.chosen else self.candidates):
            try:
                plain = c.open(data)
            except Exception:
                continue
            self.chosen = c
            return plain
        raise ValueError("does not decrypt")

    def seal(self, data):
        return data if not self.candidates else (self.chosen or self.candidates[0]).seal(data)


class LossControl:
    def __init__(self, retry):
        self.retry, self.highest, self.gaps, self.given_up = retry, None, {}, set()

    def packet(self, s):
        """The numbers to ask for now."""
        ask = []
        if self.highest is None:
            self.highest = s
            return ask
        d = (s - self.highest) & 0xFFFF
        if 0 < d < 0x8000:
            for g in range(1, d):
                self.gaps[(self.highest + g) & 0xFFFF] = [0, time.monotonic()]
            self.highest = s
        else:
            self.gaps.pop(s, None)
        for g, slot in self.gaps.items():
            if slot[0] == 0 and 3 <= (s - g) & 0xFFFF < 0x8000:
                slot[0], slot[1] = 1, time.monotonic()
                ask.append(g)
        return ask

    def tick(self):
        ask, now = [], time.monotonic()
        for g, slot in list(self.gaps.items()):
            if slot[0] and now - slot[1] > 0.1:
                if slot[0] < self.retry:
                    slot[0], slot[1] = slot[0] + 1, now
                    ask.append(g)
                else:
                    self.given_up.add(g)
                    del self.gaps[g]
        return ask


class ModelServer:
    def __init__(self, access_code=None, share_key=None, key_iv=None, retry=3, alive=None):
        """alive: seconds after which a connection that brought nothing is dropped (a share
        receiver waits twice the client's alive time; None: 20 s on the command connection)."""
        self.access_code, self.key, self.key_iv, self.default_retry = access_code, share_key, key_iv, retry
        self.alive = alive
        self.silent = []  # the connections dropped for silence
        self.bye_at = None  # when "bye" came (time.monotonic())
        self.tcp = socket.create_server(("127.0.0.1", 0))
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.port, self.data_port = self.tcp.getsockname()[1], self.udp.getsockname()[1]
        self.tcp.settimeout(0.1)
        self.udp.settimeout(0.1)
        self.token = "token.1"
        self.commands, self.messages, self.bound = [], [], False
        self.packets = {}  # (channel, stream, loss-controlled, seq) -> [(flags, rtp)]
        self.first_arrival = {}  # the same key -> arrival time of its first copy
        self.picture_starts = {}  # video sequence number -> its packet starts a slice
        self.nacked = {1: set(), 2: set()}
        self.retry = {}
        self.cursor, self.rtcp, self.pdus = [], {2: [], 6: []}, []
        self.errors = []
        self.dropped = []  # messages that no channel takes
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._command, daemon=True),
                        threading.Thread(target=self._data, daemon=True)]
        for t in self.threads:
            t.start()

    def _wait(self, take):
        """take() once a client came, or None once the server is closed first."""
        while not self.done.is_set():
            try:
                return take()
            except socket.timeout:
                continue
        return None

    def _ciphers(self, data):
        if not self.key:
            return Cipher([])
        if data:
            return Cipher([command.Cipher(command.data_key(self.key)), command.LegacyBlock(self.key)])
        return Cipher([command.Cipher(command.command_key(self.key)), command.LegacyStream(self.key, self.key_iv)])

    # ---- the command connection
    def _command(self):
        try:
            sock = self._wait(lambda: self.tcp.accept()[0])
            if sock is None:
                return
            sock.settimeout(None)
            self.command_sock = sock
            conn, _ = package.accept(sock, True)
            self.command_conn = conn
            self.command_extended = conn.extended  # version 3
            cipher = self._ciphers(False)

            def send(cmd, **kw):
                conn.send(cipher.seal(command.build(cmd, **kw)))

            def recv():
                try:
                    m = conn.recv(self.alive or 20.0)
                except socket.timeout:
                    if self.alive is None:
                        raise
                    self.silent.append("command")
                    sock.shutdown(socket.SHUT_RDWR)
                    return None
                if m is None:
                    return None
                c = command.Command(cipher.open(m))
                self.commands.append(c)
                return c

            if not self.key:
                send("negotiate", eles=[("as profile", 3), ("audio codec", "opus;silk;"), ("ext ver", 1)])
            c = recv()
            if self.key:
                send("negotiate", eles=[("as profile", 3), ("audio codec", "opus;silk;"), ("ext ver", 1)])
            assert c.cmd == "negotiate", c
            ask = "authenticate"
            while self.access_code:
                send(ask, attrs={"pwd": ""})
                c = recv()
                if c is None or c.attrs.get("pwd") == self.access_code:
                    break
                ask = "reauthenticate"
            if c is None:
                return
            send("welcome", eles=[("data ip", ""), ("data port", self.data_port), ("bind token", self.token),
                                  ("asdata ssrc", 4660), ("adata ssrc", 17185), ("as profile", 3)])
            while True:
                c = recv()
                if c is None:
                    break
                if c.cmd == "message":
                    self.messages.append(base64.b64decode(c.ele("data")))
                elif c.cmd == "bye":
                    self.bye_at = time.monotonic()
                    send("bye", attrs={"reason": "echo"})
                    break
        except Exception as e:  # recorded for the check to show
            self.errors.append("command: %r" % e)
        finally:
            self.done.set()

    # ---- the data connection
    def _data(self):
        try:
            peer = self._wait(lambda: self.udp.recvfrom(65536, socket.MSG_PEEK)[1])
            if peer is None:
                return
            self.udp.settimeout(None)
            self.udp.connect(peer)
            conn, _ = package.accept(self.udp, False)
            self.data_extended, self.data_check = conn.extended, conn.check
            cipher = self._ciphers(True)
            control = {}
            self.conn = conn

            def send(channel, body):
                conn.send(cipher.seal(bytes([channel]) + body))

            def nack(stream, numbers):
                if numbers:
                    self.nacked[stream].update(numbers)
                    send(8, qos.encode({"type": 2, "stream": stream, "items": numbers}))

            last_tick = time.monotonic()
            while not self.done.is_set():
                try:
                    m = conn.recv(0.05)
                except socket.timeout:
                    m = b""
                if m is None:
                    break
                if self.alive is not None and time.monotonic() - conn.last_rx > self.alive:
                    self.silent.append("data")
                    break
                if time.monotonic() - last_tick >= 0.05:
                    last_tick = time.monotonic()
                    for stream, lc in control.items():
                        nack(stream, lc.tick())
                if not m:
                    continue
                try:
                    m = cipher.open(m)
                except ValueError:
                    self.dropped.append(m)
                    continue
                channel, body = m[0], m[1:]
                if channel == 0:
                    self.bound = body.split(b"\0")[0].decode() == self.token
                    send(0, bytes([1 if self.bound else 0]))
                elif not self.bound or channel > 8:
                    self.dropped.append(m)
                    continue
                elif channel in (1, 5):
                    if len(body) < 9:  # shorter than the QoS header
                        self.dropped.append(m)
                        continue
                    byte0, unit, seq, stamp, flags = struct.unpack_from(">BBHIB", body)
                    stream = byte0 >> 2 & 7
                    key = (channel, stream, bool(flags & 2), seq)
                    self.packets.setdefault(key, []).append((flags, body[9:]))
                    self.first_arrival.setdefault(key, time.monotonic())
                    if channel == 1 and body[10] & 0x7F == 99:
                        payload = body[9 + 12 + 4 + 4 * int.from_bytes(body[9 + 14:9 + 16], "big"):]
                        fu = payload[0] & 0x1F == 28
                        nal = payload[1] & 0x1F if fu else payload[0] & 0x1F
                        self.picture_starts[seq] = nal in (1, 5) and (not fu or payload[1] & 0x80)
                    if flags & 2:
                        lc = control.setdefault(stream, LossControl(self.retry.get(stream, self.default_retry)))
                        nack(stream, lc.packet(seq))
                elif channel == 3:
                    self.cursor.append(body)
                elif channel in (2, 6):
                    self.rtcp[channel].append(body)
                elif channel == 7:
                    pdu, _ = qos.decode(body)
                    self.pdus.append(pdu)
                    if pdu["type"] == 55:
                        self.retry[pdu["stream"]] = pdu["value"]
        except Exception as e:
            self.errors.append("data: %r" % e)

    def close(self):
        self.done.set()
        for t in self.threads:
            t.join(timeout=5)
        self.tcp.close()
        self.udp.close()
        if getattr(self, "command_sock", None):
            self.command_sock.close()
