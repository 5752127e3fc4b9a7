#!/usr/bin/python3
"""Checks the base library's address-text helpers against Python's ipaddress (literals,
address bytes, address texts, zero-group expansion, CIDR matching) and its wildcard
matching against fnmatch, on a fixed table of edge cases and on random ones."""
import fnmatch
import ipaddress
import random
import subprocess
import sys

tool = sys.argv[1]
rng = random.Random(1126)


def v4(text):
    try:
        ipaddress.IPv4Address(text)
        return True
    except ValueError:
        return False


def v6(text):
    try:
        ipaddress.IPv6Address(text)
        return True
    except ValueError:
        return False


def v6_text(packed):
    """The address text the helpers promise: RFC 5952 compression (as ipaddress writes it),
    except that IPv4-mapped and IPv4-compatible addresses end in dotted decimal."""
    a = ipaddress.IPv6Address(packed)
    words = [int.from_bytes(packed[i:i + 2], "big") for i in range(0, 16, 2)]
    tail = str(ipaddress.IPv4Address(packed[12:]))
    if words[:5] == [0] * 5 and words[5] == 0xFFFF:
        return "::ffff:" + tail
    if words[:6] == [0] * 6 and words[6] != 0:
        return "::" + tail
    return str(a)


def random_v6():
    words = [rng.choice([0, 0, 0, 1, 0xFFFF, rng.randrange(1 << 16)]) for _ in range(8)]
    return b"".join(w.to_bytes(2, "big") for w in words)


v4_texts = ["0.0.0.0", "255.255.255.255", "10.1.2.3", "1.2.3", "1.2.3.4.5", "010.1.1.1", "1.2.3.256",
            "0x1.2.3.4", " 1.2.3.4", "1.2.3.4 ", "", "1..2.3", "01.2.3.4", "1.2.3.-4", "a.b.c.d", "::1"]
v6_texts = ["::", "::1", "1::", "fe80::1%12", "fe80::1%eth0", "fe80::1%", "fe80::1%a%b", "[::1]",
            "::ffff:1.2.3.4", "::1.2.3.4", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::",
            "::2:3:4:5:6:7:8", "1::2::3", "12345::", "g::1", "1:2:3:4:5:6:1.2.3.4", "", ":1", "1:",
            "2001:DB8::Ab", "::ffff:1.2.3", "0:0:0:0:0:0:0:0"]
v4_texts += [".".join(str(rng.randrange(300)) for _ in range(4)) for _ in range(100)]
v6_texts += [str(ipaddress.IPv6Address(random_v6())) for _ in range(100)]
v6_texts += [ipaddress.IPv6Address(random_v6()).exploded for _ in range(30)]

cases = []  # (request, expected answer)
for t in v4_texts + v6_texts:
    cases.append((f"v4\t{t}", "1" if v4(t) else "0"))
    cases.append((f"v6\t{t}", "1" if v6(t) and len(t) > 0 else "0"))
    if len(t) <= 65:
        cases.append((f"p4\t{t}", ipaddress.IPv4Address(t).packed.hex() if v4(t) else "-"))
        cases.append((f"p6\t{t}", ipaddress.IPv6Address(t).packed.hex() if v6(t) else "-"))

for packed in [bytes(16), bytes(15) + b"\x01", bytes(10) + b"\xff\xff" + bytes([1, 2, 3, 4]),
               bytes(12) + bytes([1, 2, 3, 4]), b"\x20\x01\x0d\xb8" + bytes(12)] + [random_v6() for _ in range(200)]:
    cases.append((f"s6\t{packed.hex()}", v6_text(packed)))
for _ in range(50):
    packed = bytes(rng.randrange(256) for _ in range(4))
    cases.append((f"s4\t{packed.hex()}", str(ipaddress.IPv4Address(packed))))

# Zero-group expansion: the answer must denote the same address and zone as the input.
norm_inputs = ["::", "::1", "1::", "[fe80::1%12]", "::ffff:1.2.3.4", "1:2:3:4:5:6::8", "::2:3:4:5:6:7:8",
               "1:2:3:4:5:6:7::", "[2001:db8::7]:8080", "fe80::1%eth0"]
norm_inputs += [ipaddress.IPv6Address(random_v6()).compressed for _ in range(150)]
norm_checks = []
for t in norm_inputs:
    inner = t[t.find("[") + 1:] if "[" in t else t
    inner = inner[:inner.find("]")] if "]" in inner else inner
    address, _, zone = inner.partition("%")
    norm_checks.append((f"n6\t{t}", int(ipaddress.IPv6Address(address)), zone))

for _ in range(300):
    addr = ipaddress.IPv4Address(rng.randrange(1 << 32))
    n = rng.randrange(33)
    base = ipaddress.IPv4Address(int(addr) ^ (rng.choice([0, 1, 1 << rng.randrange(32)])))
    net = ipaddress.IPv4Network(f"{base}/{n}", strict=False)
    cases.append((f"m4\t{addr}\t{base}/{n}", "1" if addr in net else "0"))
for a, p in [("10.1.2.3", "10.0.0.0/8"), ("10.1.2.3", "10.0.0.0/0"), ("10.1.2.3", "10.1.2.4/32"),
             ("255.255.255.255", "255.255.255.0/24"), ("0.0.0.0", "128.0.0.0/1")]:
    addr = ipaddress.IPv4Address(a)
    cases.append((f"m4\t{a}\t{p}", "1" if addr in ipaddress.IPv4Network(p, strict=False) else "0"))

# Wildcards: "*" everywhere; "?" only in patterns without "*", where both read it as one
# character.
alphabet = "ab."
for _ in range(600):
    text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(7)))
    if rng.random() < 0.7:
        pattern = "".join(rng.choice(alphabet + "**") for _ in range(rng.randrange(1, 6)))
    else:
        pattern = "".join(rng.choice(alphabet + "?") for _ in range(rng.randrange(7)))
    if not pattern:
        continue
    cases.append((f"wc\t{text}\t{pattern}", "1" if fnmatch.fnmatchcase(text, pattern) else "0"))

requests = [r for r, _ in cases] + [r for r, _, _ in norm_checks]
out = subprocess.run([tool], input="".join(r + "\n" for r in requests), capture_output=True, text=True,
                     check=True).stdout.split("\n")
answers = out[:len(cases)]
bad = 0
for (request, want), got in zip(cases, answers):
    if got != want:
        bad += 1
        if bad <= 5:
            print(f"differs: {request!r}\n  ours   {got!r}\n  python {want!r}")
for (request, value, zone), got in zip(norm_checks, out[len(cases):]):
    address, _, got_zone = got.partition("\t")
    try:
        same = len(address.split(":")) + address.count(".") // 3 == 8 and \
            int(ipaddress.IPv6Address(address)) == value and got_zone == zone
    except ValueError:
        same = False
    if not same:
        bad += 1
        if bad <= 5:
            print(f"differs: {request!r}\n  ours   {got!r}")
if len(out) < len(requests):
    bad += 1
print(f"{len(requests)} cases, {bad} differ")
sys.exit(1 if bad else 0)
