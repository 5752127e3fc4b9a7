"""The receiver's SRP-6a server against a client built with python3-srp (its pure-Python
module) in its RFC 5054 mode with the 2048-bit group and SHA-1. That mode pads g in
H(N) xor H(g) and keys the session with H(S); the client's own A, x, v, u and S are used
as they are, and its proof is formed with python3-srp's M formula in its plain mode over
the receiver's session key H(S | 0) | H(S | 1), all numbers in minimal form, as the
receiver defines them. Any A, with or without a leading zero byte, must then verify.

One difference cannot be configured away: python3-srp hashes the inner digest of
x = H(s | H(I | ":" | P)) as a number, dropping a leading zero byte, where the receiver (like
fast-srp-hap) hashes all 20 bytes. For a code whose H(I | ":" | P) begins with 0 ("3035"
with the user "Pair-Setup") the two compute different verifiers, and the receiver must
refuse the python3-srp client."""
import hashlib
import os
import random
import sys

from pairing_driver import drive, hx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import srp._pysrp as pysrp
except ImportError as e:
    not_installed(f"python3-srp ({e})")

RUNS = 30
USER = b"Pair-Setup"


def receiver_key(S):
    s = pysrp.long_to_bytes(S)
    return hashlib.sha1(s + b"\0\0\0\0").digest() + hashlib.sha1(s + b"\0\0\0\1").digest()


cases = []
cases.append((b"3035", bytes([0x80]) + os.urandom(31), False))  # H(I:P) starts with 0
# a = 2^255 + 4: A has a leading zero byte (sent here as 256 bytes, the way pair-setup carries it).
cases.append((b"1234", bytes([0x80]) + bytes(31)[:-1] + b"\x04", True))
for _ in range(RUNS):
    cases.append(((b"%04d" % random.randrange(10000)), bytes([0x80 | random.randrange(256)]) + os.urandom(31), False))

first, runs = [], []
for pin, a, _ in cases:
    salt = bytes([0x80 | random.randrange(256)]) + os.urandom(15)
    b = bytes([0x80 | random.randrange(256)]) + os.urandom(31)
    first.append(f"srp-start {hx(USER)} {hx(pin)} {hx(salt)} {hx(b)}")
    runs.append((pin, a, salt, b))


starts = drive(sys.argv[1], first)
lines, checks = [], []
for (pin, a, salt, b), (_, _, leading_zero), start in zip(runs, cases, starts):
    if start == "fail":
        continue  # B shorter than 256 bytes: the receiver does not hand it out
    s_hex, B_hex = start.split(" ")
    pysrp.rfc5054_enable(True)
    user = pysrp.User(USER, pin, hash_alg=pysrp.SHA1, ng_type=pysrp.NG_2048, bytes_a=a)
    _, A = user.start_authentication()
    user.process_challenge(bytes.fromhex(s_hex), bytes.fromhex(B_hex))
    pysrp.rfc5054_enable(False)
    K = receiver_key(user.S)
    M1 = pysrp.calculate_M(hashlib.sha1, user.N, user.g, USER, user.s, user.A, user.B, K)
    M2 = pysrp.calculate_H_AMK(hashlib.sha1, user.A, M1, K)
    A_wire = A.rjust(256, b"\0")
    short_inner = hashlib.sha1(USER + b":" + pin).digest()[0] == 0
    if leading_zero and A_wire[0] != 0:
        print("the leading-zero case lost its leading zero")
        sys.exit(1)
    lines += [f"srp-start {hx(USER)} {hx(pin)} {hx(salt)} {hx(b)}", f"srp-verify {hx(A_wire)} {hx(M1)}"]
    checks.append((pin, "fail" if short_inner else f"{hx(M2)} {hx(K)}"))

got = drive(sys.argv[1], lines)
differ = 0
for i, (pin, expected) in enumerate(checks):
    if got[2 * i + 1] != expected:
        differ += 1
        print(f"pin {pin}: ours {got[2 * i + 1]}\n  python3-srp {expected}")
print(f"{len(checks) - differ} agree, {differ} differ")
sys.exit(1 if differ or not checks else 0)
