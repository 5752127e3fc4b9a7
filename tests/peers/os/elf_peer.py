#!/usr/bin/env python3
"""ELF images: the libraries they need and their version notes, ours against readelf.

Compares, for real images of the system, the test plug-in and small images our test
builder makes (64- and 32-bit), the DT_NEEDED list in order and the descriptors of the
"Miravon" notes.

Usage: elf_peer.py <os_probe> <test_plugin>      exit 0 agree, 1 differ, 77 readelf missing
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def readelf_needed(path):
    out = run("readelf", "-dW", path)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)


# readelf names the types of notes whose owner it does not know by the generic names.
GENERIC_TYPES = {"NT_VERSION": 1, "NT_ARCH": 2}


def readelf_notes(path, owner):
    """Descriptors of the owner's notes of types 1 and 2 as {type: hex}."""
    out = run("readelf", "-nW", path)
    notes = {}
    for line in out.splitlines():
        m = re.match(r"^\s+(\S+)\s+0x[0-9a-f]+\s+(\S+).*?description data: (.*)$", line)
        if m and m.group(1) == owner and m.group(2) in GENERIC_TYPES:
            notes[GENERIC_TYPES[m.group(2)]] = m.group(3).replace(" ", "")
    return notes


def ours_needed(probe, path):
    out = run(probe, "needed", path).splitlines()
    return out


def ours_notes(probe, path, owner):
    notes = {}
    for note_type in GENERIC_TYPES.values():
        out = run(probe, "note", path, owner, str(note_type)).strip()
        if out != "none":
            notes[note_type] = out
    return notes


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    probe, plugin = sys.argv[1], sys.argv[2]
    if shutil.which("readelf") is None:
        print("readelf not available")
        return 77
    with tempfile.TemporaryDirectory() as d:
        built64, built32 = f"{d}/built64.so", f"{d}/built32.so"
        run(probe, "build-elf", built64, "64", "libc.so.6", "libtp.so", "libavcodec.so.59")
        run(probe, "build-elf", built32, "32", "libm.so.6", "libutil.so")
        images = [plugin, built64, built32, "/bin/ls", "/bin/sh"]
        images += sorted(glob.glob("/usr/lib/x86_64-linux-gnu/libssl.so.3"))
        images += sorted(glob.glob("/usr/lib/x86_64-linux-gnu/libcrypto.so.3"))
        differ = 0
        for image in images:
            if not os.path.exists(image):
                continue
            for what, ours, theirs in (
                    ("needed", ours_needed(probe, image), readelf_needed(image)),
                    ("notes", ours_notes(probe, image, "Miravon"), readelf_notes(image, "Miravon"))):
                same = ours == theirs
                differ += not same
                print(f"{'ok  ' if same else 'DIFF'} {what:6} {image}: ours={ours} readelf={theirs}")
        return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
