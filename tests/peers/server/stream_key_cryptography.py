"""The test senders' key envelope against python3-cryptography: "TKW1", the RFC 3394 AES-128
key wrap of the session key made by aes_key_wrap, and 44 zero bytes. The key-encryption key
is the first 16 bytes of SHA-512("TKW1-KEK" | the pair-verify secret), or the run's test key
for a sender without pair-verify. The receiver must give back every session key, and refuse
what aes_key_unwrap refuses (a flipped bit, another secret), a missing test key and an
envelope whose frame is wrong. The RFC 3394 section 4.1 vector comes first."""
import hashlib
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from cryptography.hazmat.primitives.keywrap import InvalidUnwrap, aes_key_unwrap, aes_key_wrap
except ImportError as e:
    not_installed(f"python3-cryptography ({e})")

CASES = 200
RFC_KEK = bytes.fromhex("000102030405060708090A0B0C0D0E0F")
RFC_KEY = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
RFC_WRAPPED = bytes.fromhex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5")


def envelope(wrapped):
    return b"TKW1" + wrapped + bytes(44)


def kek_of(secret):
    return hashlib.sha512(b"TKW1-KEK" + secret).digest()[:16]


def hx(b):
    return b.hex() if b else "-"


if aes_key_wrap(RFC_KEK, RFC_KEY) != RFC_WRAPPED:
    print("python3-cryptography does not reproduce RFC 3394 4.1")
    sys.exit(1)

lines, expected = [], []


def case(test_kek, secret, material, answer):
    lines.append(f"{hx(test_kek)} {hx(secret)} {material.hex()}")
    expected.append(answer)


def unwraps(kek, material):
    try:
        return aes_key_unwrap(kek, material[4:28]).hex()
    except InvalidUnwrap:
        return "refused"


case(RFC_KEK, None, envelope(RFC_WRAPPED), RFC_KEY.hex())
test_kek = os.urandom(16)
for i in range(CASES):
    key = os.urandom(16)
    secret = os.urandom(32) if i % 2 else None
    kek = kek_of(secret) if secret else test_kek
    material = envelope(aes_key_wrap(kek, key))
    case(test_kek, secret, material, key.hex())
    if i % 4 == 1:  # another secret
        other = os.urandom(32)
        case(test_kek, other, material, unwraps(kek_of(other), material))
    if i % 4 == 2:  # a flipped bit in the wrap
        bad = bytearray(material)
        bad[random.randrange(4, 28)] ^= 1 << random.randrange(8)
        case(test_kek, secret, bytes(bad), unwraps(kek, bytes(bad)))
    if i % 4 == 3:  # no pair-verify and no test key
        case(None, None, material, "refused")
    if i % 8 == 0:  # a frame that is not the envelope's
        frame = bytearray(material)
        frame[random.choice((0, 3, 28, 71))] ^= 0x20
        case(test_kek, secret, bytes(frame), "refused")

r = subprocess.run([sys.argv[1], "keys"], input="\n".join(lines) + "\n", capture_output=True, text=True)
if r.returncode != 0:
    print(f"driver failed: {r.returncode} {r.stderr}")
    sys.exit(1)
got = r.stdout.split("\n")
differ = [i for i in range(len(lines)) if got[i] != expected[i]]
for i in differ[:10]:
    print(f"{lines[i]}\n  ours {got[i]}\n  cryptography {expected[i]}")
print(f"{len(lines) - len(differ)} agree, {len(differ)} differ")
sys.exit(1 if differ else 0)
