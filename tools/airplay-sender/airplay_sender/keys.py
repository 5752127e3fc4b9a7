"""The sender's side of pairing and of the stream keys.

SRP-6a runs on Python integers (the 2048-bit group of RFC 5054 with SHA-1, the proofs of
RFC 2945 and a 40-byte session key made of two SHA-1 digests); X25519, Ed25519, AES-GCM,
AES-CTR and the RFC 3394 key wrap come from python3-cryptography.
"""
import hashlib
import os

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.keywrap import aes_key_wrap

from .errors import PAIRING, SenderError

RAW = serialization.Encoding.Raw
RAW_PUBLIC = serialization.PublicFormat.Raw


def sha1(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def sha512(*parts):
    return hashlib.sha512(b"".join(parts)).digest()


def minimal(n):
    """Big-endian bytes of `n` without leading zero bytes."""
    return n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")


# --- SRP-6a ----------------------------------------------------------------------------------


class SrpGroup:
    def __init__(self, n_hex, g):
        self.N = int(n_hex, 16)
        self.g = g
        self.size = (self.N.bit_length() + 7) // 8

    def pad(self, n):
        return n.to_bytes(self.size, "big")


RFC5054_2048 = SrpGroup(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
    "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
    "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
    "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
    "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73", 2)


def srp_k(group):
    return int.from_bytes(sha1(minimal(group.N), group.pad(group.g)), "big")


def srp_x(salt, user, password):
    return int.from_bytes(sha1(minimal(int.from_bytes(salt, "big")), sha1(user + b":" + password)), "big")


def srp_u(group, A, B):
    return int.from_bytes(sha1(group.pad(A), group.pad(B)), "big")


def srp_premaster(group, a, B, x, u):
    """S on the user's side: (B - k * g^x) ^ (a + u * x) mod N."""
    base = (B - srp_k(group) * pow(group.g, x, group.N)) % group.N
    return pow(base, a + u * x, group.N)


def srp_session_key(S):
    return sha1(minimal(S), b"\0\0\0\0") + sha1(minimal(S), b"\0\0\0\1")


def srp_client_proof(group, user, salt, A, B, K):
    hn, hg = sha1(minimal(group.N)), sha1(minimal(group.g))
    mixed = bytes(p ^ q for p, q in zip(hn, hg))
    return sha1(mixed, sha1(user), minimal(int.from_bytes(salt, "big")), minimal(A), minimal(B), K)


def srp_server_proof(A, M1, K):
    return sha1(minimal(A), M1, K)


class SrpClient:
    """The user's side of one exchange: the receiver's salt and B in, A and the proof out."""

    def __init__(self, user, password, group=RFC5054_2048, private=None):
        self.user, self.password, self.group = user, password, group
        self.private = private
        self.K = None
        self.expected_server_proof = None

    def answer(self, salt, B_bytes):
        """(A as `group.size` bytes, M1), or SenderError when the challenge is unusable."""
        g = self.group
        B = int.from_bytes(B_bytes, "big")
        if B % g.N == 0:
            raise SenderError(PAIRING, "the receiver's SRP public value is 0 modulo N")
        a = self.private
        while a is None or len(minimal(pow(g.g, a, g.N))) != g.size:
            # A must fill the whole field: the receiver takes exactly that many bytes.
            a = int.from_bytes(os.urandom(32), "big") | (1 << 255)
        A = pow(g.g, a, g.N)
        u = srp_u(g, A, B)
        if u == 0:
            raise SenderError(PAIRING, "the SRP scrambling value is 0")
        x = srp_x(salt, self.user, self.password)
        self.K = srp_session_key(srp_premaster(g, a, B, x, u))
        M1 = srp_client_proof(g, self.user, salt, A, B, self.K)
        self.expected_server_proof = srp_server_proof(A, M1, self.K)
        return g.pad(A), M1

    def server_proof_holds(self, M2):
        return self.expected_server_proof is not None and M2 == self.expected_server_proof


# --- pair-setup cipher -----------------------------------------------------------------------

TO_RECEIVER, FROM_RECEIVER = 1, 2  # what is added to the last IV byte in each direction


def pair_setup_key_iv(K, direction):
    key = sha512(b"Pair-Setup-AES-Key", K)[:16]
    iv = bytearray(sha512(b"Pair-Setup-AES-IV", K)[:16])
    iv[-1] = (iv[-1] + direction) & 0xFF
    return key, bytes(iv)


def pair_setup_seal(K, plaintext):
    """(ciphertext, 16-byte tag) of a message to the receiver."""
    key, iv = pair_setup_key_iv(K, TO_RECEIVER)
    sealed = AESGCM(key).encrypt(iv, plaintext, None)
    return sealed[:-16], sealed[-16:]


def pair_setup_open(K, ciphertext, tag):
    """The plaintext of a message from the receiver; SenderError when it does not authenticate."""
    key, iv = pair_setup_key_iv(K, FROM_RECEIVER)
    try:
        return AESGCM(key).decrypt(iv, ciphertext + tag, None)
    except InvalidTag:
        raise SenderError(PAIRING, "the receiver's key in the last pairing step does not authenticate")


# --- pair-verify -----------------------------------------------------------------------------


def public_bytes(key):
    return key.public_key().public_bytes(RAW, RAW_PUBLIC)


def pair_verify_key_iv(shared):
    return sha512(b"Pair-Verify-AES-Key", shared)[:16], sha512(b"Pair-Verify-AES-IV", shared)[:16]


class PairVerify:
    """One pair-verify exchange: a fresh X25519 key, the sender's long-term Ed25519 identity."""

    STEP1_HEADER = b"\x01\x00\x00\x00"
    STEP2_HEADER = b"\x00\x00\x00\x00"

    def __init__(self, identity):
        self.identity = identity
        self.ephemeral = x25519.X25519PrivateKey.generate()
        self.shared_secret = None

    def step1_body(self):
        return self.STEP1_HEADER + public_bytes(self.ephemeral) + public_bytes(self.identity)

    def step2_body(self, reply, receiver_identity):
        """Checks the receiver's 96-byte answer and returns the sender's proof."""
        if len(reply) != 96:
            raise SenderError(PAIRING, f"pair-verify answer of {len(reply)} bytes, not 96")
        receiver_public = reply[:32]
        own_public = public_bytes(self.ephemeral)
        self.shared_secret = self.ephemeral.exchange(x25519.X25519PublicKey.from_public_bytes(receiver_public))
        key, iv = pair_verify_key_iv(self.shared_secret)
        # One key stream for both signatures: the receiver's takes its first 64 bytes, the
        # sender's the next 64.
        stream = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        receiver_signature = stream.update(reply[32:96])
        try:
            ed25519.Ed25519PublicKey.from_public_bytes(receiver_identity).verify(
                receiver_signature, receiver_public + own_public)
        except (InvalidSignature, ValueError):
            raise SenderError(PAIRING, "the receiver's pair-verify signature does not hold for its identity key")
        own_signature = self.identity.sign(own_public + receiver_public)
        return self.STEP2_HEADER + stream.update(own_signature)


# --- session key and stream keys -------------------------------------------------------------


def envelope_kek(shared_secret):
    return sha512(b"TKW1-KEK", shared_secret)[:16]


def tkw1_material(session_key, shared_secret):
    """The 72 bytes that carry the session key to a receiver with the test-envelope module:
    "TKW1", the RFC 3394 wrap of the key under a key-encryption key bound to pair-verify, and
    44 zero bytes."""
    wrapped = aes_key_wrap(envelope_kek(shared_secret), session_key)
    return b"TKW1" + wrapped + bytes(44)


def build_number(build):
    """The number that the first two characters of a build text start with (0 without a digit)."""
    digits = ""
    for c in build[:2]:
        if not c.isdigit():
            break
        digits += c
    return int(digits) if digits else 0


def key_mode(model, build):
    """(plain, with_secret) as the receiver chooses it from the sender's model and build."""
    v = build_number(build)
    if "Mac" in model:
        return False, v >= 15
    if any(name in model for name in ("iPad", "iPhone", "iPod")):
        return v <= 10, v >= 13
    return False, False


class StreamKeys:
    """The keys of one session's streams, as the receiver derives them."""

    def __init__(self, session_key, shared_secret, model, build):
        self.session_key = session_key
        self.plain, with_secret = key_mode(model, build)
        self.mixed = sha512(session_key, shared_secret)[:16] if with_secret else session_key

    def audio_key(self):
        return self.session_key if self.plain else self.mixed

    def mirror_key_iv(self, iv, connection_id):
        if self.plain or connection_id == 0:
            return self.session_key, iv
        digits = str(connection_id % (1 << 64)).encode()
        return (sha512(b"AirPlayStreamKey" + digits, self.mixed)[:16],
                sha512(b"AirPlayStreamIV" + digits, self.mixed)[:16])
