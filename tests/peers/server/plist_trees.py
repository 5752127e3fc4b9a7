"""Random property-list trees for the peer checks, and a strict comparison of two trees.

The trees keep to what every implementation involved can carry both ways: signed 64-bit
integers, dates in whole seconds of ordinary years, XML-safe text (no control characters and
no CR, which XML readers turn into LF)."""
import datetime
import math
import random

INT_EDGES = [0, 1, 14, 15, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
             2**63 - 1, -1, -255, -256, -2**31, -2**63]
TEXT_POOLS = [
    "abcdefghijklmnopqrstuvwxyz ABC0123456789<&>'\"\t\n",
    "\u00e9\u00fc\u00df\u00e6\u00f8\u00e5\u00f1",          # Latin-1 supplement
    "\u4e2d\u6587\u65e5\u672c\u8a9e\u0416\u03a9\u05d0",      # CJK, Cyrillic, Greek, Hebrew
    "\U0001F600\U0001F680\U00010348",                        # beyond the BMP: surrogate pairs
]


def random_text(rng, max_len=40):
    pools = rng.sample(TEXT_POOLS, rng.randrange(1, len(TEXT_POOLS) + 1))
    alphabet = "".join(pools)
    n = rng.choice([0, 1, 14, 15, rng.randrange(max_len + 1)])
    return "".join(rng.choice(alphabet) for _ in range(n))


def random_scalar(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return rng.random() < 0.5
    if kind == 1:
        return rng.choice(INT_EDGES) if rng.random() < 0.5 else rng.randrange(-2**63, 2**63)
    if kind == 2:
        return rng.choice([0.0, -0.0, 1.0, 0.5, -2.25, 1e-7, 3.1415927, 1e300, -1e-300,
                           rng.uniform(-1e6, 1e6), rng.uniform(-1, 1) * 10 ** rng.randrange(-30, 30)])
    if kind == 3:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 3, 14, 15, 54, 55, 300])))
    if kind == 4:
        return datetime.datetime(2001, 1, 1) + datetime.timedelta(
            seconds=rng.randrange(-3 * 10**9, 3 * 10**9))
    return random_text(rng)


def random_tree(rng, depth=0):
    kind = rng.randrange(10) if depth < 4 else 9
    if kind < 2:
        return [random_tree(rng, depth + 1) for _ in range(rng.choice([0, 1, 3, 14, 15, 20]))]
    if kind < 4:
        return {random_text(rng, 12): random_tree(rng, depth + 1) for _ in range(rng.choice([0, 1, 4, 15]))}
    return random_scalar(rng)


def long_strings():
    """Strings of more than 255 UTF-16 units, ASCII and not."""
    return {"ascii": "a" * 300, "latin": "\u00e9" * 256, "mixed": "x\u4e2d" * 200,
            "astral": "\U0001F600" * 130}


def same(a, b, xml_reals=False, zero_sign=True):
    """Strict equality: bool is not int, and reals written as XML carry six significant
    digits (the writer's %g form). zero_sign False lets -0.0 equal 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k], xml_reals, zero_sign) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y, xml_reals, zero_sign) for x, y in zip(a, b))
    if isinstance(a, float):
        if xml_reals:
            a = float(format(a, ".6g"))
        return a == b and (not zero_sign or math.copysign(1, a) == math.copysign(1, b))
    return a == b


def first_difference(a, b, xml_reals=False, zero_sign=True, path="top"):
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} {a!r:.60} vs {type(b).__name__} {b!r:.60}"
    if isinstance(a, dict):
        if a.keys() != b.keys():
            return f"{path}: keys {sorted(a)!r:.80} vs {sorted(b)!r:.80}"
        for k in a:
            d = first_difference(a[k], b[k], xml_reals, zero_sign, f"{path}[{k!r}]")
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{path}: {len(a)} vs {len(b)} elements"
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, xml_reals, zero_sign, f"{path}[{i}]")
            if d:
                return d
        return None
    return None if same(a, b, xml_reals, zero_sign) else f"{path}: {a!r:.80} vs {b!r:.80}"
