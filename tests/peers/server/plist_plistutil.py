#!/usr/bin/python3
"""Checks our property lists against libplist's plistutil: we read the binary and XML lists
that plistutil writes, and plistutil reads the binary lists we write back to the same tree
(compared through Python's plistlib)."""
import os
import plistlib
import random
import shutil
import subprocess
import sys
import tempfile

import plist_trees

tool = sys.argv[1]
plistutil = shutil.which("plistutil")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

if not plistutil:
    not_installed("plistutil (libplist-utils)")

rng = random.Random(20240619)
failures = []


def plistutil_convert(src, dst, fmt):
    subprocess.run([plistutil, "-i", src, "-o", dst, "-f", fmt], check=True, capture_output=True)


def load(path):
    with open(path, "rb") as f:
        return plistlib.loads(f.read())


with tempfile.TemporaryDirectory() as tmp:
    trees = [plist_trees.random_tree(rng) for _ in range(80)]
    trees += [{"long": plist_trees.long_strings()}, {"k%03d" % i: [i] for i in range(300)}]
    cases = []  # (plistutil's list, the tree plistlib reads from it)
    for i, tree in enumerate(trees):
        xml = os.path.join(tmp, f"{i}.xml")
        binary = os.path.join(tmp, f"{i}.bin")
        with open(os.path.join(tmp, f"{i}.plistlib.bin"), "wb") as f:
            f.write(plistlib.dumps(tree, fmt=plistlib.FMT_BINARY))
        with open(os.path.join(tmp, f"{i}.plistlib.xml"), "wb") as f:
            f.write(plistlib.dumps(tree, fmt=plistlib.FMT_XML))
        plistutil_convert(os.path.join(tmp, f"{i}.plistlib.xml"), binary, "bin")
        plistutil_convert(os.path.join(tmp, f"{i}.plistlib.bin"), xml, "xml")
        cases += [(binary, load(binary)), (xml, load(xml))]

    pairs = [(src, src + ".ours.bin") for src, _ in cases]
    subprocess.run([tool, "binary"] + [p for pair in pairs for p in pair], capture_output=True)
    for (src, expected), (_, ours) in zip(cases, pairs):
        if not os.path.exists(ours):
            failures.append(f"{os.path.basename(src)}: we could not read plistutil's list")
            continue
        back = ours + ".xml"
        try:
            plistutil_convert(ours, back, "xml")
            # plistutil's XML writes -0.0 as 0.0, so the sign of a zero is not compared.
            diff = plist_trees.first_difference(expected, load(back), zero_sign=False)
        except (subprocess.CalledProcessError, plistlib.InvalidFileException) as e:
            diff = f"plistutil cannot read it: {e}"
        if diff:
            failures.append(f"{os.path.basename(src)}: {diff}")

for f in failures[:15]:
    print("differs:", f)
print(f"{len(cases)} lists from plistutil: {len(failures)} differences")
sys.exit(1 if failures else 0)
