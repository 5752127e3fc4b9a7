"""The command side of the native share protocol, written from the protocol description alone.

A command is one package message: compact XML, one element "protocol" with the attributes
"name" ("asp"), "ver" and "cmd", children "ele" (attributes "name" and "value", or a text
body) and "node" (attribute "name", with "ele" children), followed by one NUL byte. Bytes travel
as base64 in an element body.

With a share key K (and its initialisation bytes V) the messages of both connections are
encrypted, in one of two schemes; the client's first message on each connection tells the
server which:
- authenticated: AES-256-GCM, each message IV (12) | tag (16) | ciphertext, the command
  connection under SHA-256(K), the data connection under SHA-256(SHA-256(K)); the IV is a
  counter seeded with random bytes whose third little-endian 32-bit word counts up (carrying
  into the second and first);
- legacy: the command connection runs one AES-256-GCM key stream per direction under K
  (zero-filled to 32 bytes) and V (zero-filled to 12) across all its messages, without tags:
  that is AES-CTR from the counter block V | 00 00 00 02; the data connection encrypts each
  message alone with AES-256-ECB under K, after padding it with p bytes of value p (1 to 16).

Both connections run the package transport in version 3 unless told otherwise; the data
connection asks for the per-datagram check value. The data connection (UDP) starts each
message with its channel byte; on channel 0 the client presents its bind token and the server
answers one byte, 1 bound or 0 refused.
"""
import base64
import hashlib
import os
import socket
import xml.etree.ElementTree as ET

from . import package
from . import reliable as reliable_layer


class CommandError(Exception):
    pass


# ---- the XML form

def build(cmd, attrs=None, eles=(), nodes=(), ver="1", name="asp"):
    """The payload (text and NUL) of one command. eles: (name, value) pairs, or (name, None,
    body) for a text body; nodes: (name, [(name, value), ...])."""
    root = ET.Element("protocol")
    if name is not None:
        root.set("name", name)
    if ver is not None:
        root.set("ver", str(ver))
    if cmd is not None:
        root.set("cmd", cmd)
    for k, v in (attrs or {}).items():
        root.set(k, v)
    for e in eles:
        el = ET.SubElement(root, "ele", {"name": e[0]})
        if len(e) == 3:
            el.text = e[2]
        else:
            el.set("value", str(e[1]))
    for node_name, children in nodes:
        node = ET.SubElement(root, "node", {"name": node_name})
        for k, v in children:
            ET.SubElement(node, "ele", {"name": k, "value": str(v)})
    return ET.tostring(root, encoding="utf-8") + b"\0"


class Command:
    """A received command: its text, cmd, attributes, the "ele" elements in order as (name,
    value or body) pairs and the "node" elements as name → {name: value}."""

    def __init__(self, payload):
        if not payload.endswith(b"\0"):
            raise CommandError("a command ends with a NUL byte")
        self.text = payload[:-1].decode("utf-8")
        root = ET.fromstring(self.text)
        if root.tag != "protocol":
            raise CommandError("not a protocol element")
        self.root = root
        self.cmd = root.get("cmd")
        self.attrs = dict(root.attrib)
        self.eles = []
        for e in root.findall("ele"):
            self.eles.append((e.get("name"), e.get("value") if e.get("value") is not None else (e.text or "")))
        self.nodes = {n.get("name"): {e.get("name"): e.get("value") for e in n.findall("ele")}
                      for n in root.findall("node")}

    def ele(self, name):
        for k, v in self.eles:
            if k == name:
                return v
        return None

    def __repr__(self):
        return self.text


# ---- the authenticated cipher

def command_key(share_key):
    return hashlib.sha256(share_key).digest()


def data_key(share_key):
    return hashlib.sha256(hashlib.sha256(share_key).digest()).digest()


class Cipher:
    """The authenticated scheme."""

    def __init__(self, key):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        self.aead = AESGCM(key)
        self.iv = bytearray(os.urandom(12))

    def _next_iv(self):
        for word in (8, 4, 0):
            value = (int.from_bytes(self.iv[word:word + 4], "little") + 1) & 0xFFFFFFFF
            self.iv[word:word + 4] = value.to_bytes(4, "little")
            if value:
                break
        return bytes(self.iv)

    def seal(self, data):
        iv = self._next_iv()
        out = self.aead.encrypt(iv, data, None)  # ciphertext | tag
        return iv + out[-16:] + out[:-16]

    def open(self, data):
        if len(data) <= 28:
            raise CommandError("too short for the cipher")
        iv, tag, body = data[:12], data[12:28], data[28:]
        return self.aead.decrypt(iv, body + tag, None)


def _fit(data, n):
    return (data or b"")[:n].ljust(n, b"\0")


class LegacyStream:
    """The legacy scheme of the command connection: one running key stream per direction."""

    def __init__(self, key, iv):
        from cryptography.hazmat.primitives.ciphers import Cipher as Aes, algorithms, modes
        counter = _fit(iv, 12) + b"\0\0\0\x02"
        self.enc = Aes(algorithms.AES(_fit(key, 32)), modes.CTR(counter)).encryptor()
        self.dec = Aes(algorithms.AES(_fit(key, 32)), modes.CTR(counter)).decryptor()

    def seal(self, data):
        return self.enc.update(data)

    def open(self, data):
        return self.dec.update(data)


class LegacyBlock:
    """The legacy scheme of the data connection: each message alone, padded, in ECB mode."""

    def __init__(self, key):
        from cryptography.hazmat.primitives.ciphers import Cipher as Aes, algorithms, modes
        self.aes = Aes(algorithms.AES(_fit(key, 32)), modes.ECB())

    def seal(self, data):
        p = 16 - len(data) % 16
        e = self.aes.encryptor()
        return e.update(data + bytes([p]) * p) + e.finalize()

    def open(self, data):
        if not data or len(data) % 16:
            raise CommandError("not a whole number of blocks")
        d = self.aes.decryptor()
        plain = d.update(data) + d.finalize()
        p = plain[-1]
        if p > 16 or p >= len(plain):
            raise CommandError("bad padding")
        return plain[:-p]


SCHEMES = ("authenticated", "legacy")


def command_cipher(share_key, key_iv=None, scheme="authenticated"):
    if not share_key:
        return None
    return Cipher(command_key(share_key)) if scheme == "authenticated" else LegacyStream(share_key, key_iv)


def data_cipher(share_key, scheme="authenticated"):
    if not share_key:
        return None
    return Cipher(data_key(share_key)) if scheme == "authenticated" else LegacyBlock(share_key)


# ---- connections

class CommandConnection:
    """A command connection over TCP in the package transport."""

    def __init__(self, host, port, share_key=None, timeout=5.0, key_iv=None, scheme="authenticated", version=3,
                 alive=package.ALIVE_TIME, keepalive=None):
        """keepalive: seconds between keep-alive ticks (default: what the alive time gives)."""
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.received = []  # every command text the server sent
        self.pkg = package.connect(self.sock, True, version=version, timeout=timeout, alive=alive)
        self.pkg.keep_alive(keepalive or package.keepalive_interval(alive))
        self.cipher = command_cipher(share_key, key_iv, scheme)
        self.record = None  # called with every message as it goes to the package transport

    def send_raw(self, payload):
        message = self.cipher.seal(payload) if self.cipher else payload
        if self.record:
            self.record(message)
        self.pkg.send(message)

    def send(self, cmd, **kw):
        self.send_raw(build(cmd, **kw))

    def recv_raw(self, timeout=5.0):
        """The next message in clear, or None once the server closed."""
        m = self.pkg.recv(timeout)
        if m is None:
            return None
        return self.cipher.open(m) if self.cipher else m

    def recv(self, timeout=5.0):
        m = self.recv_raw(timeout)
        if m is None:
            return None
        c = Command(m)
        self.received.append(c.text)
        return c

    def poll(self):
        """The commands that have already arrived, without waiting."""
        out = []
        while True:
            try:
                c = self.recv(0)
            except socket.timeout:  # nothing more, or only keep-alives
                return out
            if c is None:
                out.append(None)
                return out
            out.append(c)

    def bye(self):
        self.send("bye")

    def negotiate(self, share_audio=0, codecs="opus;silk;", profile=3, ext_ver=1):
        self.send("negotiate", eles=[("share audio", share_audio), ("device info", "share-client"),
                                     ("as profile", profile), ("audio codec", codecs), ("ext ver", ext_ver)],
                  nodes=[("device info", [("cpu num", 4), ("cpu freqx100", 250), ("hw info type", 0)])])

    def authenticate(self, password):
        self.send("authenticate", attrs={} if password is None else {"pwd": password})

    def message(self, data):
        self.send("message", eles=[("data", None, base64.b64encode(data).decode())])

    def close(self):
        try:
            self.pkg.close()
        except OSError:
            pass
        self.sock.close()


class DataConnection:
    """A data connection over UDP in the package transport."""

    def __init__(self, host, port, share_key=None, timeout=5.0, source=None, reliable=False,
                 scheme="authenticated", version=3, check=True, alive=package.ALIVE_TIME, keepalive=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        # Mode 2 numbers and acknowledges every message (the reliable layer); the server may
        # start it within its handshake response. A retry limit of 0 would make the server pass
        # messages through unnumbered, so the client asks for one that never gives up a packet.
        # Version 3 carries the extended data header and, over UDP, the per-datagram check
        # value that a share client asks for.
        self.pkg = package.connect(self.sock, False, version=2 if reliable else version,
                                   ask_check=check and not reliable, mode=2 if reliable else 0,
                                   retries=-1 if reliable else 0, timeout=timeout, alive=alive)
        # The reliable mode (with its retry limit, never 0 here) sends one on every tick.
        self.pkg.keep_alive(keepalive or package.keepalive_interval(alive, reliable), every_tick=reliable)
        self.link = self.pkg
        if reliable:
            self.link = reliable_layer.Reliable(self.pkg)
            self.link.feed(self.pkg.response_extra)
        self.cipher = data_cipher(share_key, scheme)
        self.record = None  # called with every message as it goes to the package transport

    def send(self, channel, payload):
        m = bytes([channel]) + payload
        message = self.cipher.seal(m) if self.cipher else m
        if self.record:
            self.record(message)
        self.link.send(message)

    def recv(self, timeout=5.0):
        m = self.link.recv(timeout)
        if m is None:
            return None
        return self.cipher.open(m) if self.cipher else m

    def send_unsealed(self, message):
        """A message past the cipher, as a peer without the key would send it."""
        self.link.send(message)

    def bind(self, token, timeout=5.0):
        """The server's answer to the token: 1 bound, 0 refused."""
        self.send(0, token.encode())
        answer = self.recv(timeout)
        if answer is None or len(answer) != 2 or answer[0] != 0:
            raise CommandError("no bind answer: %r" % (answer,))
        return answer[1]

    def close(self):
        try:
            if self.link is not self.pkg:
                self.link.flush(1.0)
            self.pkg.close()
        except OSError:
            pass
        self.sock.close()


def session(host, port=8888, until="bind", password=None, share_key=None, share_audio=0, ext_ver=1, log=print,
            reliable=False, key_iv=None, scheme="authenticated", version=3, check=True, before_bind=None,
            alive=package.ALIVE_TIME, keepalive=None, record=None):
    """Runs a client up to "welcome" or "bind": (command connection, welcome, data connection
    or None). Raises CommandError when the server refuses. before_bind(data connection,
    welcome, make another data connection) runs between the data connection's handshake and
    its bind. Both connections announce the alive time (ms) and keep themselves alive, a tick
    every keepalive s when given. record: a replay.Recorder that both connections write every
    message they send to."""
    c = CommandConnection(host, port, share_key, key_iv=key_iv, scheme=scheme, version=version, alive=alive,
                          keepalive=keepalive)
    if record:
        c.record = record.command
    if share_key:
        # With a key the server speaks only after our first message has fixed the cipher.
        c.negotiate(share_audio=share_audio, ext_ver=ext_ver)
        hello = c.recv()
        log("<- %s" % hello)
    else:
        hello = c.recv()
        log("<- %s" % hello)
        c.negotiate(share_audio=share_audio, ext_ver=ext_ver)
    if hello is not None and hello.cmd == "bye":
        raise CommandError("the server ended the session: %s" % (hello.attrs.get("reason") or "no reason given"))
    if hello is None or hello.cmd != "negotiate":
        raise CommandError("no negotiate from the server")
    reply = c.recv()
    log("<- %s" % reply)
    if reply is not None and reply.cmd == "authenticate":
        if password is None:
            raise CommandError("the server asks for an access code")
        c.authenticate(password)
        reply = c.recv()
        log("<- %s" % reply)
    if reply is not None and reply.cmd == "reauthenticate":
        raise CommandError("the server refused the access code")
    if reply is not None and reply.cmd == "bye":
        raise CommandError("the server ended the session: %s" % (reply.attrs.get("reason") or "no reason given"))
    if reply is None or reply.cmd != "welcome":
        raise CommandError("not welcomed: %s" % reply)
    if until == "welcome":
        return c, reply, None
    data_host = reply.ele("data ip") or host
    def data_connection():
        return DataConnection(data_host, int(reply.ele("data port")), share_key, reliable=reliable, scheme=scheme,
                              version=version, check=check, alive=alive, keepalive=keepalive)

    d = data_connection()
    if record:
        d.record = record.data
    if before_bind:
        before_bind(d, reply, data_connection)
    result = d.bind(reply.ele("bind token"))
    log("bind answer %d" % result)
    if result != 1:
        raise CommandError("bind refused")
    return c, reply, d
