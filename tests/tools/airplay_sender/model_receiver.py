"""A small model of the receiver's side of a session, written from the protocol's byte formats
apart from the sender (its cryptography comes from python3-cryptography and Python integers,
nothing of the sender's own code): it answers /info, OPTIONS, /pair-pin-start,
/pair-setup-pin, /pair-verify, SETUP (with its Digest challenge while a code is in force),
RECORD, /feedback, SET_PARAMETER and TEARDOWN on a control port, accepts POST /stream on a
mirroring port and rebuilds the frames of the stream behind it (or of the stream alone on the
data port that the mirroring SETUP names), and deciphers the RTP audio on two UDP ports.
Everything it receives is recorded for the test to compare.

Behaviour can be bent for error cases: `refuse` names requests it leaves unanswered."""
import base64
import hashlib
import os
import plistlib
import socket
import struct
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap

N_HEX = ("AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD5"
         "2312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F9"
         "7993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9"
         "078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E73"
         "03CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FC"
         "D68EF20FA7111F9E4AFF73")
N, G = int(N_HEX, 16), 2
PLIST = "application/x-apple-binary-plist"
RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def H(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def H512(*parts):
    return hashlib.sha512(b"".join(parts)).digest()


def num(b):
    return int.from_bytes(b, "big")


def be(n, size=None):
    return n.to_bytes(size or max(1, (n.bit_length() + 7) // 8), "big")


class SrpServer:
    def __init__(self, user, code):
        self.salt = os.urandom(16)
        self.salt = bytes([self.salt[0] | 0x80]) + self.salt[1:]
        self.user = user
        x = num(H(self.salt, H(user + b":" + code)))
        self.v = pow(G, x, N)
        k = num(H(be(N), be(G, 256)))
        while True:
            self.b = num(os.urandom(32)) | 1 << 255
            self.B = (k * self.v + pow(G, self.b, N)) % N
            if len(be(self.B)) == 256:
                break
        self.K = None

    def verify(self, A_bytes, M1):
        A = num(A_bytes)
        if A % N == 0:
            return None
        u = num(H(be(A, 256), be(self.B, 256)))
        S = pow(A * pow(self.v, u, N), self.b, N)
        K = H(be(S), b"\0\0\0\0") + H(be(S), b"\0\0\0\1")
        hng = bytes(p ^ q for p, q in zip(H(be(N)), H(be(G))))
        if M1 != H(hng, H(self.user), be(num(self.salt)), be(A), be(self.B), K):
            return None
        self.K = K
        return H(be(A), M1, K)


class Reply:
    def __init__(self, status, headers=None, body=b"", send=True):
        self.status, self.headers, self.body, self.send = status, headers or {}, body, send


class ControlState:
    """What one sender's connections share (the control connection and its mirroring one)."""

    def __init__(self, code):
        self.code = code
        self.authorized = code is None
        self.nonce = None
        self.verify_step = 0
        self.srp = None
        self.shared = None
        self.peer_identity = None
        self.session_key = None
        self.model = self.build = ""
        self.connection_id = 0
        self.audio_key = self.audio_iv = None
        self.first_setup = True


class ModelReceiver:
    def __init__(self, code=None, on_code=None, refuse=(), name="Model Receiver"):
        self.code, self.on_code, self.refuse, self.name = code, on_code, set(refuse), name
        self.identity = ed25519.Ed25519PrivateKey.generate()
        self.identity_public = self.identity.public_key().public_bytes(*RAW)
        self.lock = threading.Lock()
        self.requests = []  # (method, target)
        self.peers = []  # the address of each control connection, in the order they came
        self.session_ids = {}  # "X-Apple-Session-ID" by request: "pair-verify", "stream"
        self.frames = []  # (Annex-B bytes, sender time)
        self.audio = []  # (sequence, timestamp, deciphered payload)
        self.syncs = []  # raw sync packets
        self.parameters = []  # (content type, body)
        self.teardowns = []  # stream type or None
        self.errors = []
        self.state = None
        self.threads = []
        self.stopping = threading.Event()
        self.control = self.listen_tcp()
        self.mirror = self.listen_tcp()
        self.mirror_data = self.listen_tcp()
        self.data = self.bind_udp()
        self.sync = self.bind_udp()
        self.ports = {"control": self.control.getsockname()[1], "mirror": self.mirror.getsockname()[1],
                      "mirror_data": self.mirror_data.getsockname()[1],
                      "data": self.data.getsockname()[1], "sync": self.sync.getsockname()[1]}
        for sock, handler in ((self.control, self.serve_control), (self.mirror, self.serve_mirror),
                              (self.mirror_data, self.serve_mirror_data)):
            self.spawn(self.accept_loop, sock, handler)
        self.spawn(self.udp_loop, self.data, self.on_audio)
        self.spawn(self.udp_loop, self.sync, self.on_sync)

    # --- plumbing --------------------------------------------------------------------------

    @staticmethod
    def listen_tcp():
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(4)
        return s

    @staticmethod
    def bind_udp():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        return s

    def spawn(self, target, *args):
        t = threading.Thread(target=self.guard, args=(target,) + args, daemon=True)
        self.threads.append(t)
        t.start()

    def guard(self, target, *args):
        try:
            target(*args)
        except OSError as e:
            if not self.stopping.is_set():  # else a socket closed by finish()
                with self.lock:
                    self.errors.append(repr(e))
        except Exception as e:
            with self.lock:
                self.errors.append(repr(e))

    def accept_loop(self, listener, handler):
        while True:
            conn, _ = listener.accept()
            self.spawn(handler, conn)

    def udp_loop(self, sock, handler):
        while True:
            packet = sock.recv(65536)
            if not packet and self.stopping.is_set():
                return
            handler(packet)

    def finish(self):
        """Stops listening and returns once every connection has ended and every datagram
        queued before this call has been taken (an empty datagram behind them ends each loop).
        Later calls only answer again."""
        if self.stopping.is_set():
            return not any(t.is_alive() for t in self.threads)
        self.stopping.set()
        for s in (self.data, self.sync):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as wake:
                wake.sendto(b"", s.getsockname())
        for s in (self.control, self.mirror, self.mirror_data):
            s.shutdown(socket.SHUT_RDWR)
            s.close()
        for t in self.threads:
            t.join(30)
        for s in (self.data, self.sync):
            s.close()
        return not any(t.is_alive() for t in self.threads)

    @staticmethod
    def read_request(conn, buffer):
        """(method, target, headers, body, rest of the buffer), or None at the end."""
        while b"\r\n\r\n" not in buffer:
            data = conn.recv(65536)
            if not data:
                return None
            buffer += data
        head, buffer = buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip()] = value.strip()
        length = int(headers.get("Content-Length", "0"))
        while len(buffer) < length:
            data = conn.recv(65536)
            if not data:
                return None
            buffer += data
        return method, target, version, headers, buffer[:length], buffer[length:]

    @staticmethod
    def write_reply(conn, version, cseq, reply):
        reasons = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 470: "Connection Authorization Required"}
        lines = [f"{version} {reply.status} {reasons[reply.status]}", f"CSeq: {cseq}"]
        lines += [f"{k}: {v}" for k, v in reply.headers.items()]
        lines.append(f"Content-Length: {len(reply.body)}")
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + reply.body)

    # --- the control connection --------------------------------------------------------------

    def serve_control(self, conn):
        with self.lock:
            self.state = state = ControlState(self.code)
            self.peers.append(conn.getpeername()[0])
        buffer = b""
        with conn:
            while True:
                request = self.read_request(conn, buffer)
                if request is None:
                    return
                method, target, version, headers, body, buffer = request
                with self.lock:
                    self.requests.append((method, target))
                if f"{method} {target}" in self.refuse or method in self.refuse:
                    continue
                reply = self.answer(state, method, target, headers, body)
                if reply.send:
                    self.write_reply(conn, version, headers.get("CSeq", ""), reply)

    def answer(self, st, method, target, headers, body):
        if method == "GET" and target == "/info":
            return Reply(200, {"Content-Type": PLIST}, plistlib.dumps(
                {"pk": base64.b64encode(self.identity_public), "name": self.name, "model": "Model1,1",
                 "deviceID": "11:22:33:44:55:66", "features": 53057945591}, fmt=plistlib.FMT_BINARY))
        if method == "OPTIONS":
            return self.challenge(st, "itunes") if not st.authorized else Reply(200, {"Public": "SETUP, TEARDOWN"})
        if method == "POST" and target == "/pair-pin-start":
            self.show_code()
            return Reply(200)
        if method == "POST" and target == "/pair-setup-pin":
            return self.pair_setup(st, plistlib.loads(body))
        if method == "POST" and target == "/pair-verify":
            with self.lock:
                self.session_ids["pair-verify"] = headers.get("X-Apple-Session-ID")
            return self.pair_verify(st, body)
        if method == "SETUP":
            if not st.authorized and not self.digest_holds(st, headers.get("Authorization", ""), method, target):
                return self.challenge(st, "airplay")
            return self.setup(st, plistlib.loads(body))
        if method == "POST" and target == "/feedback":
            return Reply(200)
        if method == "RECORD":
            return Reply(200, {"Audio-Latency": "12"})
        if method == "SET_PARAMETER":
            with self.lock:
                self.parameters.append((headers.get("Content-Type"), body))
            return Reply(200)
        if method == "TEARDOWN":
            kind = None
            if headers.get("Content-Type", "").lower() == PLIST:
                kind = plistlib.loads(body)["streams"][0]["type"]
            with self.lock:
                self.teardowns.append(kind)
            return Reply(200)
        return Reply(200, send=False)

    def show_code(self):
        if self.code is not None and self.on_code:
            self.on_code(self.code)

    def challenge(self, st, realm):
        st.nonce = os.urandom(16).hex().upper()
        self.show_code()
        return Reply(401, {"WWW-Authenticate": f'Digest realm="{realm}", nonce="{st.nonce}"'})

    @staticmethod
    def digest_holds(st, header, method, target):
        if not header.startswith("Digest ") or st.nonce is None:
            return False
        fields = dict(part.strip().split("=", 1) for part in header[7:].split(","))
        fields = {k: v.strip('"') for k, v in fields.items()}

        def md5(text):
            return hashlib.md5(text.encode()).hexdigest()

        ha1 = md5(f"{fields['username']}:{fields['realm']}:{st.code}")
        expected = md5(f"{ha1}:{st.nonce}:{md5(f'{method}:{target}')}")
        st.authorized = fields.get("nonce") == st.nonce and fields.get("response") == expected
        return st.authorized

    def pair_setup(self, st, request):
        if "user" in request:
            st.srp = SrpServer(request["user"].encode(), (st.code or "").encode())
            return Reply(200, {"Content-Type": PLIST}, plistlib.dumps(
                {"pk": be(st.srp.B, 256), "salt": st.srp.salt}, fmt=plistlib.FMT_BINARY))
        if "proof" in request:
            proof = st.srp.verify(request["pk"], request["proof"]) if st.srp else None
            if proof is None:
                return Reply(470)
            return Reply(200, {"Content-Type": PLIST}, plistlib.dumps({"proof": proof}, fmt=plistlib.FMT_BINARY))
        if "authTag" in request and st.srp and st.srp.K:
            key = H512(b"Pair-Setup-AES-Key", st.srp.K)[:16]
            iv = bytearray(H512(b"Pair-Setup-AES-IV", st.srp.K)[:16])
            iv[-1] = (iv[-1] + 2) & 0xFF
            sealed = AESGCM(key).encrypt(bytes(iv), self.identity_public, None)
            return Reply(200, {"Content-Type": PLIST}, plistlib.dumps(
                {"epk": sealed[:32], "authTag": sealed[32:]}, fmt=plistlib.FMT_BINARY))
        return Reply(470)

    def pair_verify(self, st, body):
        if len(body) != 68:
            st.verify_step = 0
            return Reply(400)
        if st.verify_step == 0:
            own = x25519.X25519PrivateKey.generate()
            own_public = own.public_key().public_bytes(*RAW)
            peer_public = body[4:36]
            st.peer_identity = body[36:68]
            st.shared = own.exchange(x25519.X25519PublicKey.from_public_bytes(peer_public))
            st.keys = (own_public, peer_public)
            key, iv = H512(b"Pair-Verify-AES-Key", st.shared)[:16], H512(b"Pair-Verify-AES-IV", st.shared)[:16]
            st.stream = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
            signature = st.stream.update(self.identity.sign(own_public + peer_public))
            st.verify_step = 1
            return Reply(200, {"Content-Type": "application/octet-stream"}, own_public + signature)
        st.verify_step = 0
        own_public, peer_public = st.keys
        signature = st.stream.update(body[4:])  # the key stream runs on behind the receiver's 64 bytes
        try:
            ed25519.Ed25519PublicKey.from_public_bytes(st.peer_identity).verify(signature, peer_public + own_public)
        except InvalidSignature:
            return Reply(400)
        return Reply(200)

    def unwrap(self, st, material):
        assert len(material) == 72 and material[:4] == b"TKW1" and material[28:] == bytes(44), "not a TKW1 envelope"
        return aes_key_unwrap(H512(b"TKW1-KEK", st.shared)[:16], material[4:28])

    def stream_keys(self, st, iv):
        """(mixed key, plain) from the model and build rule; then the mirroring key and IV."""
        digits = ""
        for c in st.build[:2]:
            if not c.isdigit():
                break
            digits += c
        v = int(digits or 0)
        plain = with_secret = False
        if "Mac" in st.model:
            with_secret = v >= 15
        elif any(n in st.model for n in ("iPad", "iPhone", "iPod")):
            plain, with_secret = v <= 10, v >= 13
        mixed = H512(st.session_key, st.shared)[:16] if with_secret else st.session_key
        st.audio_key = st.session_key if plain else mixed
        if plain or st.connection_id == 0:
            return st.session_key, iv
        label = str(st.connection_id % (1 << 64)).encode()
        return H512(b"AirPlayStreamKey" + label, mixed)[:16], H512(b"AirPlayStreamIV" + label, mixed)[:16]

    def setup(self, st, request):
        streams = request.get("streams")
        if "ekey" in request:
            st.session_key = self.unwrap(st, request["ekey"])
        if "eiv" in request:
            st.audio_iv = request["eiv"]
        st.model = request.get("model", st.model)
        st.build = request.get("osBuildVersion", st.build)
        reply = {}
        if streams and streams[0].get("type") == 96:
            st.codec = streams[0].get("ct")
            self.stream_keys(st, None)
            if st.first_setup:
                reply.update(eventPort=self.ports["sync"], timingPort=self.ports["sync"])
            reply["streams"] = [{"controlPort": self.ports["sync"], "dataPort": self.ports["data"], "type": 96}]
        else:
            st.connection_id = streams[0].get("streamConnectionID", 0) if streams else 0
            if st.first_setup:
                reply["eventPort"] = self.ports["sync"]
            if st.connection_id:
                reply["streams"] = [{"dataPort": self.ports["mirror_data"], "type": 110}]
            reply["timingPort"] = self.ports["sync"]
        st.first_setup = False
        return Reply(200, {"Content-Type": PLIST}, plistlib.dumps(reply, fmt=plistlib.FMT_BINARY))

    # --- the mirroring connection ------------------------------------------------------------

    def serve_mirror(self, conn):
        with conn:
            request = self.read_request(conn, b"")
            if request is None:
                return
            method, target, _, headers, body, rest = request
            with self.lock:
                self.requests.append((method, target))
                st = self.state
            assert (method, target) == ("POST", "/stream"), f"{method} {target} on the mirroring connection"
            with self.lock:
                self.session_ids["stream"] = headers.get("X-Apple-Session-ID")
            fields = plistlib.loads(body)
            st.session_key = self.unwrap(st, fields["param1"])
            self.read_stream(conn, rest, *self.stream_keys(st, fields["param2"]))

    def serve_mirror_data(self, conn):
        """The stream alone, under the keys of the session's SETUP ("eiv" as its IV)."""
        with conn:
            with self.lock:
                self.requests.append(("STREAM", "data port"))
                st = self.state
            self.read_stream(conn, b"", *self.stream_keys(st, st.audio_iv))

    def read_stream(self, conn, buffer, key, iv):
        decipher = Cipher(algorithms.AES(key), modes.CTR(iv)).decryptor()
        pending = b""
        while True:
            while len(buffer) >= 128:
                size, kind, _, ntp = struct.unpack_from("<IHHQ", buffer, 0)
                if len(buffer) < 128 + size:
                    break
                payload, buffer = buffer[128:128 + size], buffer[128 + size:]
                if kind == 1:
                    sps_len = struct.unpack_from(">H", payload, 6)[0]
                    sps = payload[8:8 + sps_len]
                    pps_len = struct.unpack_from(">H", payload, 9 + sps_len)[0]
                    pps = payload[11 + sps_len:11 + sps_len + pps_len]
                    pending += b"\0\0\0\1" + sps + b"\0\0\0\1" + pps
                elif kind == 0:
                    clear, frame = decipher.update(payload), b""
                    while clear:
                        n = struct.unpack_from(">I", clear, 0)[0]
                        frame += b"\0\0\0\1" + clear[4:4 + n]
                        clear = clear[4 + n:]
                    with self.lock:
                        self.frames.append((pending + frame, ntp))
                    pending = b""
            data = conn.recv(65536)
            if not data:
                return
            buffer += data

    # --- audio ---------------------------------------------------------------------------------

    def on_audio(self, packet):
        st = self.state
        if len(packet) < 12 or packet[1] & 0x7F != 96:
            return
        sequence, timestamp = struct.unpack_from(">HI", packet, 2)
        payload = packet[12:]
        whole = len(payload) & ~15
        clear = payload
        if whole:
            d = Cipher(algorithms.AES(st.audio_key), modes.CBC(st.audio_iv)).decryptor()
            clear = d.update(payload[:whole]) + d.finalize() + payload[whole:]
        with self.lock:
            self.audio.append((sequence, timestamp, clear))

    def on_sync(self, packet):
        with self.lock:
            self.syncs.append(packet)
