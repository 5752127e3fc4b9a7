#!/usr/bin/python3
"""The package handshake's crypto against independent implementations: the request digest
(SHA-512 over the nonce little-endian, the identifier in memory order and the mode
little-endian) against hashlib, also as the pkgpdu tool signs a whole request; AES-256-GCM
with the identifier text as a 36-byte IV against python3-cryptography's AESGCM, both ways,
and a wrong tag refused."""
import hashlib
import os
import random
import struct
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.exceptions import InvalidTag
except ImportError:
    not_installed("python3-cryptography")

tool, pkgpdu = sys.argv[1], sys.argv[2]
rng = random.Random(20261217)


def uid_text(hi, lo):
    return str(uuid.UUID(int=(hi << 64) | lo)).upper()


def memory_order(hi, lo):
    # Each 64-bit half as it lies in memory on a little-endian machine, high half first.
    return struct.pack("<QQ", hi, lo)


def ask(lines):
    out = subprocess.run([tool], input="".join(l + "\n" for l in lines), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert len(out) == len(lines), (len(out), len(lines))
    return out


bad = 0
cases = 0

# Digest.
digest_cases = []
for _ in range(100):
    nonce, mode = rng.randrange(1 << 32), rng.choice([0, 2, 4, 6, rng.randrange(1 << 32)])
    hi, lo = rng.randrange(1 << 64), rng.randrange(1 << 64)
    want = hashlib.sha512(struct.pack("<I", nonce) + memory_order(hi, lo) + struct.pack("<I", mode)).hexdigest()
    digest_cases.append((f"digest {nonce} {uid_text(hi, lo)} {mode}", want))
for (line, want), got in zip(digest_cases, ask([l for l, _ in digest_cases])):
    cases += 1
    if got != want:
        bad += 1
        print(f"digest differs: {line}\n  ours {got}\n  hashlib {want}")

# A whole request signed by the pkgpdu tool: the digest field is at a fixed place.
for _ in range(20):
    nonce, mode = rng.randrange(1 << 32), rng.choice([0, 2, 4])
    hi, lo = rng.randrange(1 << 64), rng.randrange(1 << 64)
    line = f"request v=1 uid={uid_text(hi, lo)} channel=0 mode={mode} nonce={nonce} created=1 digest=sign"
    wire = bytes.fromhex(subprocess.run([pkgpdu, "--datagram", "encode", line], capture_output=True, text=True,
                                        check=True).stdout.strip())
    # type, version, uid, channel, mode, nonce, created, digest length
    _, version, whi, wlo, _, wmode, wnonce, _, dlen = struct.unpack_from(">BHQQIIIII", wire)
    want = hashlib.sha512(struct.pack("<I", nonce) + memory_order(hi, lo) + struct.pack("<I", mode)).digest()
    cases += 1
    if (whi, wlo, wmode, wnonce, dlen) != (hi, lo, mode, nonce, 64) or wire[39:39 + 64] != want:
        bad += 1
        print(f"signed request differs: {line}\n  {wire.hex()}")

# AES-256-GCM, the identifier text as IV.
gcm_cases = []
for i in range(60):
    key = bytes(rng.randrange(256) for _ in range(32))
    iv = uid_text(rng.randrange(1 << 64), rng.randrange(1 << 64)).encode()
    plain = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 15, 16, 17, 1200, rng.randrange(3000)])))
    sealed = AESGCM(key).encrypt(iv, plain, None)
    gcm_cases.append((key, iv, plain, sealed[:-16], sealed[-16:]))
lines = [f"gcm {k.hex()} {iv.hex()} {p.hex() or '-'}" for k, iv, p, _, _ in gcm_cases]
lines += [f"gcmdec {k.hex()} {iv.hex()} {c.hex() or '-'} {t.hex()}" for k, iv, _, c, t in gcm_cases]
lines += [f"gcmdec {k.hex()} {iv.hex()} {c.hex() or '-'} {bytes([t[0] ^ 1]).hex() + t[1:].hex()}"
          for k, iv, _, c, t in gcm_cases]
answers = ask(lines)
n = len(gcm_cases)
for i, (k, iv, p, c, t) in enumerate(gcm_cases):
    cases += 3
    if answers[i] != f"{c.hex() or '-'} {t.hex()}":
        bad += 1
        print(f"encryption differs for {len(p)} bytes:\n  ours {answers[i][:80]}\n  AESGCM {c.hex()[:60]} {t.hex()}")
    if answers[n + i] != (p.hex() or "-"):
        bad += 1
        print(f"decryption of AESGCM's output differs for {len(p)} bytes")
    if answers[2 * n + i] != "-1":
        bad += 1
        print(f"a wrong tag was accepted for {len(p)} bytes")
    # Ours decrypted by the peer as well.
    if answers[i] != "-1":
        ours_c, ours_t = answers[i].split()
        ours_c = b"" if ours_c == "-" else bytes.fromhex(ours_c)
        try:
            if AESGCM(k).decrypt(iv, ours_c + bytes.fromhex(ours_t), None) != p:
                bad += 1
        except InvalidTag:
            bad += 1
            print("AESGCM refused our tag")

print(f"{cases - bad} passed, {bad} failed")
sys.exit(1 if bad else 0)
