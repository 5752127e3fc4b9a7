"""Stream keys against a reference written here from the key-mode table with hashlib's
SHA-512: for senders of every kind (Mac, phone and tablet builds on either side of the
thresholds, other models, legacy senders), stream connection ids up to 2^64 - 1, random
session keys and shared secrets, the receiver's key-mode flags, audio key, mirroring IVs
and the first 32 bytes of its mirroring key stream (checked with python3-cryptography's
AES-CTR) are the reference's."""
import hashlib
import os
import random
import sys

from pairing_driver import drive, hx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError as e:
    not_installed(f"python3-cryptography ({e})")

SENDERS = [("MacBookPro16,1", "15A5"), ("Macmini9,1", "14F6"), ("iMac21,1", "9"), ("iPhone12,1", "13A"),
           ("iPhone9,3", "12B"), ("iPad8,1", "11D"), ("iPod9,1", "10A"), ("iPhone5,1", "9B"),
           ("iPad2,1", ""), ("iPhone7,2", "A1"), ("AppleTV6,2", "17K"), ("iphone", "15A"), ("", "")]
IDS = [0, 1, 1234, 2**32, 2**63 - 1, 2**63, 2**64 - 1]


def major(build):
    """The leading digits among the first two characters."""
    digits = ""
    for c in build[:2]:
        if not c.isdigit():
            break
        digits += c
    return int(digits) if digits else 0


def key_mode(model, build, legacy):
    """(mix in the shared secret, plain keys) of a fresh record."""
    if legacy:
        return 0, 1
    if "Mac" in model:
        return (1 if major(build) >= 15 else 0), 0
    if any(name in model for name in ("iPad", "iPhone", "iPod")):
        v = major(build)
        return (1, 0) if v >= 13 else (0, 0) if v >= 11 else (0, 1)
    return 0, 0


def first16(*parts):
    return hashlib.sha512(b"".join(parts)).digest()[:16]


def key_stream(key, iv):
    return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor().update(bytes(32))


rng = random.Random(57)
cases = []
for model, build in SENDERS:
    for ident in IDS + [rng.getrandbits(64)]:
        for legacy in (0, 1):
            cases.append((os.urandom(16), os.urandom(32), model, build, ident, legacy, os.urandom(16)))

lines = [f"stream-keys {hx(k)} {hx(s)} {hx(m.encode())} {hx(b.encode())} {i} {l} {hx(iv)}"
         for k, s, m, b, i, l, iv in cases]
got = drive(sys.argv[1], lines)
failures = 0
for n, (key, secret, model, build, ident, legacy, iv) in enumerate(cases):
    mix, plain = key_mode(model, build, legacy)
    mixed = first16(key, secret) if mix else key
    audio = key if plain else mixed
    if plain or ident == 0:
        mirror_key, mirror_iv = key, iv
    else:
        mirror_key = first16(b"AirPlayStreamKey%d" % ident, mixed)
        mirror_iv = first16(b"AirPlayStreamIV%d" % ident, mixed)
    expected = f"{mix} {plain} {audio.hex()} {mirror_iv.hex()} {mirror_iv.hex()} {key_stream(mirror_key, mirror_iv).hex()}"
    if got[n] != expected:
        failures += 1
        if failures <= 10:
            print(f"{model!r} {build!r} id {ident} legacy {legacy}\n  ours      {got[n]}\n  reference {expected}")
print(f"{len(cases)} cases, {failures} differ")
sys.exit(1 if failures else 0)
