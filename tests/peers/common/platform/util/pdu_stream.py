#!/usr/bin/python3
"""Checks the pdu byte stream against a model of its layout written here with Python's struct
(big-endian fields, a string as a 32-bit count and its bytes, an identifier as two 64-bit
halves): random records are encoded into blocks of random sizes and compared with the model's
packing, and model-packed records, whole or cut short, are decoded and compared with what the
model reads from them. The layout is our own, so this is a unit check, not a peer."""
import random
import struct
import sys

from tool_cases import run_cases

tool = sys.argv[1]
rng = random.Random(20260105)

FIELDS = [">B", ">H", ">I", ">Q", ">Q", ">Q"]  # u8 u16 u32 u64, identifier high and low


def random_record():
    values = [rng.randrange(1 << (8 * struct.calcsize(f))) for f in FIELDS]
    text = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 5, rng.randrange(0, 200)])))
    return values, text


def pack(values, text):
    return b"".join(struct.pack(f, v) for f, v in zip(FIELDS, values)) + struct.pack(">I", len(text)) + text


def unpack_prefix(data):
    """What a reader gets from data: the fields it holds whole, then 0 (11 when cut)."""
    values, pos = [], 0
    for f in [">B", ">H", ">I", ">Q", ">QQ"]:  # the identifier is one field
        size = struct.calcsize(f)
        if pos + size > len(data):
            return values + [0] * (len(FIELDS) - len(values)), b"", 11
        values.extend(struct.unpack_from(f, data, pos))
        pos += size
    if pos + 4 > len(data):
        return values, b"", 11
    (count,) = struct.unpack_from(">I", data, pos)
    pos += 4
    if pos + count > len(data):
        return values, b"", 11
    return values, data[pos:pos + count], 0


cases = []
for _ in range(150):
    values, text = random_record()
    room = rng.choice([1, 2, 3, 7, 16, 300])
    line = f"pdu_enc {room} {' '.join(map(str, values))} {text.hex() or '-'}"
    cases.append((line, f"{pack(values, text).hex()} 0"))
for _ in range(150):
    values, text = random_record()
    data = pack(values, text)
    if rng.random() < 0.4:
        data = data[:rng.randrange(len(data))]
    room = rng.choice([1, 2, 5, 64])
    got_values, got_text, rc = unpack_prefix(data)
    want = f"{' '.join(map(str, got_values))} {got_text.hex() or '-'} {rc}"
    cases.append((f"pdu_dec {room} {data.hex() or '-'}", want))

run_cases(tool, cases)
