#!/usr/bin/python3
"""The package key agreement's arithmetic and payload cipher against independent peers:
modular powers and generated groups against Python's own integers (pow, and a Miller-Rabin
written here), and a payload captured from a key-agreeing session decrypted with
python3-cryptography's AESGCM under SHA-256 of the shared block, the session id's text as IV."""
import hashlib
import random
import subprocess
import sys

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    print("peer unavailable: python3-cryptography is not installed")
    sys.exit(77)

tool = sys.argv[1]
rng = random.Random(20261217)
bad, cases = 0, 0


def ask(lines):
    out = subprocess.run([tool], input="".join(l + "\n" for l in lines), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert len(out) == len(lines)
    return out


def is_prime(n):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


pows = [(rng.randrange(1 << 64), rng.randrange(1 << 64), rng.randrange(2, 1 << 64)) for _ in range(200)]
pows += [(2, (1 << 64) - 1, (1 << 64) - 59), ((1 << 64) - 1, (1 << 64) - 1, (1 << 64) - 1), (5, 0, 7)]
for (b, e, m), got in zip(pows, ask([f"dhpow {b} {e} {m}" for b, e, m in pows])):
    cases += 1
    if int(got) != pow(b, e, m):
        bad += 1
        print(f"pow differs: {b}^{e} mod {m}: ours {got}, python {pow(b, e, m)}")

for line in ask(["dhgroup"] * 10):
    p, g, x, y = map(int, line.split())
    cases += 1
    if not (p >> 63 and is_prime(p) and is_prime((p - 1) // 2) and g == 2 and 2 <= x <= p - 2 and y == pow(g, x, p)):
        bad += 1
        print(f"group not as it should be: {line}")

for n in (1, 16, 100, 1200):
    block = bytes(rng.randrange(256) for _ in range(32))
    plain = bytes(rng.randrange(256) for _ in range(n))
    uid, wire = ask([f"capture {block.hex()} {plain.hex()}"])[0].split()
    wire = bytes.fromhex(wire)
    # type, length, data sequence, channel id, the empty extension, then cipher text and tag
    sealed = wire[10:]
    cases += 1
    try:
        got = AESGCM(hashlib.sha256(block).digest()).decrypt(uid.encode(), sealed, None)
    except Exception as e:
        got = repr(e)
    if got != plain:
        bad += 1
        print(f"captured payload of {n} bytes does not decrypt: {got!r:.60}")

print(f"{cases - bad} passed, {bad} failed")
sys.exit(1 if bad else 0)
