#!/usr/bin/python3
"""Checks our property lists against Python's plistlib: random trees written by plistlib
(binary, with its shared objects, and XML) are read by us and written back in both forms,
and plistlib must read back the same tree. Also: strings longer than 255 UTF-16 units,
UTF-8 that is not valid (each ill-formed part becomes U+FFFD, as Python's "replace" does),
and base64 against Python's base64 module."""
import base64
import os
import plistlib
import random
import re
import subprocess
import sys
import tempfile

import plist_trees

tool = sys.argv[1]
rng = random.Random(20240618)
failures = []


def run(mode, pairs):
    args = [tool, mode]
    for src, dst in pairs:
        args += [src, dst]
    return subprocess.run(args, capture_output=True, text=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


with tempfile.TemporaryDirectory() as tmp:
    # Trees written by plistlib, read and written again by us.
    trees = [plist_trees.random_tree(rng) for _ in range(300)]
    trees += [{"long": plist_trees.long_strings()}, list(plist_trees.long_strings().values())]
    trees += [{"k%03d" % i: i for i in range(300)}, list(range(70000)), {}, [], "top string", 7]
    inputs, outputs = [], []
    for i, tree in enumerate(trees):
        for fmt, name in ((plistlib.FMT_BINARY, "bin"), (plistlib.FMT_XML, "xml")):
            src = os.path.join(tmp, f"{i}.{name}")
            write(src, plistlib.dumps(tree, fmt=fmt))
            inputs.append((i, src))
    for mode in ("binary", "xml"):
        pairs = [(src, f"{src}.to-{mode}") for _, src in inputs]
        result = run(mode, pairs)
        if result.returncode != 0:
            failures.append(f"{mode}: {result.stderr.strip()[:300]}")
        for (i, src), (_, dst) in zip(inputs, pairs):
            if not os.path.exists(dst):
                continue
            data = read(dst)
            if mode == "binary" and not data.startswith(b"bplist00"):
                failures.append(f"{dst}: not a binary list")
            try:
                back = plistlib.loads(data)
            except Exception as e:  # noqa: BLE001 - any failure of the peer is a difference
                failures.append(f"{dst}: plistlib cannot read it: {e}")
                continue
            # What plistlib itself reads from its own list is the reference: its sharing
            # already merges equal values such as 0.0 and -0.0.
            expected = plistlib.loads(read(src))
            diff = plist_trees.first_difference(expected, back, xml_reals=(mode == "xml"))
            if diff:
                failures.append(f"{os.path.basename(dst)}: {diff}")

    # UTF-8 that is not valid, stored unchanged in a one-byte string object: we write it as
    # UTF-16 with U+FFFD for each ill-formed part.
    pool = list(range(0x20, 0x7F)) + list(range(0x80, 0xC0)) * 2 + list(range(0xC0, 0x100)) * 2
    raw_cases = [b"\xc3\xa9", b"a\x80z", b"\xe4\xb8", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80"]
    raw_cases += [bytes(rng.choice(pool) for _ in range(rng.randrange(1, 40))) for _ in range(200)]
    pairs = []
    for i, raw in enumerate(raw_cases):
        # "bplist00", one string object, a one-byte offset table and the trailer.
        count = bytes([0x50 | len(raw)]) if len(raw) < 15 else bytes([0x5F, 0x10, len(raw)])
        obj = count + raw
        table = 8 + len(obj)
        data = b"bplist00" + obj + bytes([8]) + bytes(6) + bytes([1, 1]) + (1).to_bytes(8, "big") \
            + bytes(8) + table.to_bytes(8, "big")
        src = os.path.join(tmp, f"raw{i}.bin")
        write(src, data)
        pairs.append((src, src + ".out"))
    run("binary", pairs)
    for raw, (_, dst) in zip(raw_cases, pairs):
        want = raw.decode("utf-8", errors="replace")
        got = plistlib.loads(read(dst)) if os.path.exists(dst) else None
        if got != want:
            failures.append(f"UTF-8 {raw.hex()}: ours {got!r} python {want!r}")

    # Base64: the same characters as Python's once the line breaks are taken out, a CR LF
    # after every 72 characters, and decoding that skips blanks and line breaks.
    lengths = list(range(0, 120)) + [161, 162, 163, 216, 1000] + [rng.randrange(1, 5000) for _ in range(30)]
    blobs = [bytes(rng.randrange(256) for _ in range(n)) for n in lengths]
    enc_pairs, dec_pairs = [], []
    for i, blob in enumerate(blobs):
        src = os.path.join(tmp, f"blob{i}")
        write(src, blob)
        enc_pairs.append((src, src + ".b64"))
        text = base64.b64encode(blob).decode()
        spaced = "".join(c + rng.choice(["", "", " ", "\r\n", "\t"]) for c in text)
        write(src + ".txt", spaced.encode())
        dec_pairs.append((src + ".txt", src + ".dec"))
    run("b64enc", enc_pairs)
    run("b64dec", dec_pairs)
    for blob, (_, enc), (_, dec) in zip(blobs, enc_pairs, dec_pairs):
        ours = read(enc).decode() if os.path.exists(enc) else ""
        plain = base64.b64encode(blob).decode()
        # A CR LF ends every 72 characters of full groups; a final partial group has none.
        whole = len(blob) // 3 * 3
        lines = re.findall(".{1,72}", base64.b64encode(blob[:whole]).decode())
        layout = "".join(line + ("\r\n" if len(line) == 72 else "") for line in lines)
        layout += base64.b64encode(blob[whole:]).decode()
        if ours.replace("\r\n", "") != plain or ours != layout:
            failures.append(f"base64 of {len(blob)} bytes: {ours[-20:]!r} vs {layout[-20:]!r}")
        if not os.path.exists(dec) or read(dec) != blob:
            failures.append(f"base64 decode of {len(blob)} bytes differs")

for f in failures[:15]:
    print("differs:", f)
print(f"{len(trees)} trees, {len(raw_cases)} UTF-8 strings, {len(blobs)} base64 blobs: {len(failures)} differences")
sys.exit(1 if failures else 0)
