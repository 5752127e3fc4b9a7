"""AES-GCM with the IV as long as the key, against python3-cryptography's AESGCM: random keys
of 16, 24 and 32 bytes, messages of 0 to 80 bytes, with and without added data; a flipped
tag bit fails on both sides; a key of 20 bytes is refused."""
import os
import random
import sys

from pairing_driver import compare, hx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError as e:
    not_installed(f"python3-cryptography ({e})")

CASES = 300


lines, expected = [], []
for i in range(CASES):
    size = random.choice((16, 24, 32))
    key, iv = os.urandom(size), os.urandom(size)
    pt = os.urandom(random.randint(0, 80))
    aad = os.urandom(random.randint(1, 40)) if random.random() < 0.5 else b""
    out = AESGCM(key).encrypt(iv, pt, aad or None)
    ct, tag = out[:-16], out[-16:]
    lines.append(f"gcm-encrypt {hx(key)} {hx(iv)} {hx(aad)} {hx(pt)}")
    expected.append(f"{hx(ct)} {hx(tag)}")
    lines.append(f"gcm-decrypt {hx(key)} {hx(iv)} {hx(aad)} {hx(ct)} {hx(tag)}")
    expected.append(hx(pt))
    bad = bytearray(tag)
    bad[random.randrange(16)] ^= 1 << random.randrange(8)
    try:
        AESGCM(key).decrypt(iv, ct + bytes(bad), aad or None)
        verdict = "accepted"
    except InvalidTag:
        verdict = "fail"
    lines.append(f"gcm-decrypt {hx(key)} {hx(iv)} {hx(aad)} {hx(ct)} {hx(bytes(bad))}")
    expected.append(verdict)
lines.append(f"gcm-encrypt {hx(bytes(20))} {hx(bytes(20))} - {hx(bytes(32))}")
expected.append("fail")

compare(sys.argv[1], lines, expected, "cryptography")
