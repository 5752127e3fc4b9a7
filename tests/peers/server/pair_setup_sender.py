"""Pair-setup with the on-screen code against a test sender: property lists by plistlib, the
step-3 cipher by python3-cryptography's AESGCM, the receiver's key by its Ed25519, and the
sender's SRP-6a side (SHA-1, the RFC 5054 2048-bit group) either in Python integers with
hashlib or, given "--fast-srp-hap RUN_NODE HELPER", run by npm's fast-srp-hap.

Senders hash A and S into M1, M2 and K either in their minimal form or padded to 256 bytes
(fast-srp-hap pads); the receiver accepts both. Fixed private values are searched here so
that A, or S, has a leading zero byte, where the two forms differ. A wrong code is refused
(no reply), and the right code then succeeds against the same step-1 values."""
import hashlib
import os
import plistlib
import random
import sys

from pairing_driver import Driver

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
except ImportError as e:
    not_installed(f"python3-cryptography ({e})")

# RFC 5054 appendix A, 2048-bit group.
N = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73",
    16)
g = 2
WIDTH = 256
USER = b"Pair-Setup"
CODE = b"0417"
rng = random.Random(57)


def H(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def minimal(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def pad(n):
    return n.to_bytes(WIDTH, "big")


def number(b):
    return int.from_bytes(b, "big")


def secret(bits):
    return rng.getrandbits(bits) | (1 << (bits - 1))


k = number(H(minimal(N), pad(g)))
HNg = bytes(x ^ y for x, y in zip(H(minimal(N)), H(minimal(g))))


def verifier(salt, code):
    return pow(g, number(H(salt, H(USER, b":", code))), N)


def server_values(salt, b):
    return (k * verifier(salt, CODE) + pow(g, b, N)) % N


def premaster(salt, b, a):
    """S as the receiver computes it from its side."""
    A = pow(g, a, N)
    u = number(H(pad(A), pad(server_values(salt, b))))
    return pow(A * pow(verifier(salt, CODE), u, N) % N, b, N)


class Sender:
    """The SRP side in Python integers, hashing A and S minimal or padded."""

    def __init__(self, a, code, padded):
        self.a, self.code, self.padded = a, code, padded

    def form(self, n):
        return pad(n) if self.padded else minimal(n)

    def answer(self, salt, B_bytes):
        B = number(B_bytes)
        A = pow(g, self.a, N)
        u = number(H(pad(A), pad(B)))
        x = number(H(salt, H(USER, b":", self.code)))
        S = pow((B - k * pow(g, x, N)) % N, self.a + u * x, N)
        self.K = H(self.form(S), b"\0\0\0\0") + H(self.form(S), b"\0\0\0\1")
        M1 = H(HNg, H(USER), salt, self.form(A), B_bytes, self.K)
        self.M2 = H(self.form(A), M1, self.K)
        return pad(A), M1

    def check(self, M2):
        return M2 == self.M2


class FastSrpSender:
    """The SRP side run by fast-srp-hap in a node helper."""

    helper = None

    def __init__(self, a, code, padded=True):
        self.a, self.code = a, code

    @classmethod
    def start(cls, run_node, script):
        cls.helper = Driver(run_node, script)
        first = cls.helper.process.stdout.readline().strip()
        if first != "ready":
            print(first or "fast-srp-hap helper did not start")
            sys.exit(77 if first.startswith("peer unavailable") else 1)

    def answer(self, salt, B_bytes):
        A, M1, K = self.helper.ask("answer", salt.hex(), B_bytes.hex(), minimal(self.a).hex(), self.code.hex()).split()
        self.K = bytes.fromhex(K)
        return bytes.fromhex(A), bytes.fromhex(M1)

    def check(self, M2):
        return self.helper.ask("check", M2.hex()) == "ok"


def open_epk(K, epk, tag, add):
    key = hashlib.sha512(b"Pair-Setup-AES-Key" + K).digest()[:16]
    iv = bytearray(hashlib.sha512(b"Pair-Setup-AES-IV" + K).digest()[:16])
    iv[15] = (iv[15] + add) & 255
    try:
        return AESGCM(key).decrypt(bytes(iv), epk + tag, None)
    except InvalidTag:
        return None


class SetupDriver(Driver):
    def step(self, body):
        reply = self.ask("pin-setup", CODE.hex(), plistlib.dumps(body, fmt=plistlib.FMT_BINARY).hex())
        return None if reply == "fail" else plistlib.loads(bytes.fromhex(reply))


def find(predicate, bits=256):
    for _ in range(5000):
        v = secret(bits)
        if predicate(v):
            return v
    raise RuntimeError("no value found")


def full(n):
    return len(minimal(n)) == WIDTH


def main():
    driver = SetupDriver(sys.argv[1])
    forms = (False, True)
    sender_class = Sender
    if len(sys.argv) == 5 and sys.argv[2] == "--fast-srp-hap":
        FastSrpSender.start(sys.argv[3], sys.argv[4])
        sender_class = FastSrpSender
        forms = (True,)
    seed = rng.randbytes(32)
    identity = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    if driver.ask("identity", seed.hex()) != identity.hex():
        print("the receiver's identity key differs from python3-cryptography's")
        sys.exit(1)

    failures = []

    def pair(label, salt, b, sender, expect_ok=True):
        driver.ask("pin-random", salt.hex(), minimal(b).hex())
        r1 = driver.step({"user": USER.decode()})
        if r1 is None or set(r1) != {"pk", "salt"} or r1["salt"] != salt or number(r1["pk"]) != server_values(salt, b):
            failures.append(f"{label}: step 1 answered {r1}")
            return None
        A, M1 = sender.answer(r1["salt"], r1["pk"])
        r2 = driver.step({"pk": A, "proof": M1})
        if not expect_ok:
            r3 = driver.step({"authTag": bytes(16)})
            if r2 is not None or r3 is not None:
                failures.append(f"{label}: a wrong code was answered")
            return r1
        if r2 is None or not sender.check(r2.get("proof", b"")):
            failures.append(f"{label}: step 2 answered {r2}, which the sender does not accept")
            return r1
        r3 = driver.step({"authTag": bytes(16), "epk": bytes(32)})
        if (r3 is None or open_epk(sender.K, r3["epk"], r3["authTag"], 2) != identity
                or open_epk(sender.K, r3["epk"], r3["authTag"], 1)):
            failures.append(f"{label}: step 3 does not open to the identity key (with 2 added to the IV only)")
        return r1

    def fixed_server():
        salt = bytes([0x80 | rng.randrange(128)]) + rng.randbytes(15)
        b = find(lambda b: full(server_values(salt, b)))
        return salt, b

    salt, b = fixed_server()
    a_short = find(lambda a: not full(pow(g, a, N)))
    a_short_s = find(lambda a: full(pow(g, a, N)) and not full(premaster(salt, b, a)))
    a_plain = find(lambda a: full(pow(g, a, N)) and full(premaster(salt, b, a)))
    for padded in forms:
        form = "padded" if padded else "minimal"
        pair(f"{form}, A and S full", salt, b, sender_class(a_plain, CODE, padded))
        pair(f"{form}, A with a leading zero", salt, b, sender_class(a_short, CODE, padded))
        pair(f"{form}, S with a leading zero", salt, b, sender_class(a_short_s, CODE, padded))
        for i in range(8):
            s2, b2 = fixed_server()
            pair(f"{form}, random {i}", s2, b2, sender_class(secret(256), CODE, padded))

    # A wrong code gets no reply; the right one then passes against the same step-1 values.
    r1 = pair("wrong code", salt, b, sender_class(a_plain, b"7140", forms[0]), expect_ok=False)
    right = sender_class(a_plain, CODE, True)
    A, M1 = right.answer(r1["salt"], r1["pk"])
    r2 = driver.step({"pk": A, "proof": M1})
    if r2 is None or not right.check(r2["proof"]):
        failures.append("the retry with the right code was refused")

    for f in failures:
        print(f)
    print(f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
