"""Cursor messages of the share stream: shapes and positions, plain or Huffman-coded, cut into
cursor packets.

A cursor payload is a compression byte (0 none, 1 Huffman) and then the message, or its
Huffman stream. Messages (32-bit fields big-endian):
- kind 0, shape: x, y, cursor id, hotspot x and y, width, height, stride, visible (byte),
  bits per pixel (byte), mask length and mask, colour length and colour;
- kind 2, shape with display size: as kind 0 with the display width and height after the id;
- kinds 1 and 3, position: x, y and a 32-bit value (0).

The Huffman stream: the symbol count N and the uncoded length S (32-bit each), N entries in
ascending symbol order (symbol, code length n, the code in (n + 7) / 8 bytes), then the coded
bytes. Bit i of a code is the branch taken at depth i (0 the zero branch); codes and data are
packed from the least significant bit of each byte up. The code is built by merging the two
rarest slots repeatedly, the first taken becoming the zero branch.

A cursor packet (channel 3) is an 8-byte header and a piece of the payload: flags (bit 5 the
message's first packet, bit 4 its last), a byte 0, the 16-bit packet index (counting on from
message to message) and the 32-bit message time in ms, which tells messages apart: every
message gets a later time than the one before.
"""
import struct

PLAIN, HUFFMAN = 0, 1
# The receiver copies a cursor packet into a 2048-byte buffer.
PIECE = 1000


# ---- the Huffman stream

def huffman_codes(data):
    """{symbol: code as a string of '0'/'1', root branch first} for the bytes of data."""
    counts = [0] * 256
    for b in data:
        counts[b] += 1
    # a slot: (count, leaf symbol or (zero branch, one branch))
    slots = sorted(((c, s) for s, c in enumerate(counts) if c), key=lambda e: e[0])
    if not slots:
        return {}
    while len(slots) > 1:
        (ca, a), (cb, b) = slots[0], slots[1]
        slots = sorted([(ca + cb, (a, b))] + slots[2:], key=lambda e: e[0])
    codes = {}

    def walk(node, path):
        if isinstance(node, tuple):
            walk(node[0], path + "0")
            walk(node[1], path + "1")
        else:
            codes[node] = path

    walk(slots[0][1], "")
    return codes


def _pack_bits(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        if bit == "1":
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def huffman_encode(data):
    codes = huffman_codes(data)
    out = struct.pack(">II", len(codes), len(data))
    for symbol in sorted(codes):
        out += bytes([symbol, len(codes[symbol])]) + _pack_bits(codes[symbol])
    return out + _pack_bits("".join(codes[b] for b in data))


def huffman_decode(stream):
    """The bytes of a Huffman stream; ValueError when it is cut short or inconsistent. Coded
    data that ends early gives the shorter output, as a receiver reads it."""
    def need(at, n):
        # every header and table read ends before the stream's last byte
        if at + n >= len(stream):
            raise ValueError("Huffman table cut short")

    need(0, 8)
    count, size = struct.unpack_from(">II", stream)
    at = 8
    root = [None, None, None]  # zero branch, one branch, symbol (a leaf has a symbol)
    for _ in range(count):
        need(at, 2)
        symbol, n = stream[at], stream[at + 1]
        need(at + 2, (n + 7) // 8)
        node = root
        for i in range(n):
            if node[2] is not None:
                raise ValueError("a code passes through a leaf")
            bit = stream[at + 2 + i // 8] >> (i % 8) & 1
            if node[bit] is None:
                node[bit] = [None, None, symbol if i == n - 1 else None]
            node = node[bit]
        at += 2 + (n + 7) // 8
    out, node = bytearray(), root
    for byte in stream[at:]:
        for bit in range(8):
            if len(out) == size:
                return bytes(out)
            node = node[byte >> bit & 1]
            if node is None:
                raise ValueError("coded data takes a missing branch")
            if node[2] is not None:
                out.append(node[2])
                node = root
    return bytes(out)


# ---- messages

def shape(x, y, cursor_id, hotspot, size, bpp, mask, colour, stride=None, display=None, visible=1):
    """A shape message: kind 2 when a display size is given, else kind 0."""
    width, height = size
    if stride is None:
        stride = width * 4 if bpp == 32 else (width + 31) // 32 * 4
    head = struct.pack(">BIII", 2 if display else 0, x & 0xFFFFFFFF, y & 0xFFFFFFFF, cursor_id & 0xFFFFFFFF)
    if display:
        head += struct.pack(">II", *display)
    head += struct.pack(">IIIIIBB", hotspot[0], hotspot[1], width, height, stride, visible, bpp)
    return head + struct.pack(">I", len(mask)) + mask + struct.pack(">I", len(colour)) + colour


def position(x, y, kind=1):
    return struct.pack(">BIII", kind, x & 0xFFFFFFFF, y & 0xFFFFFFFF, 0)


def payload(message, compression=PLAIN):
    if compression == HUFFMAN:
        return bytes([HUFFMAN]) + huffman_encode(message)
    return bytes([PLAIN]) + message


def packets(body, first_index, time_ms, piece=PIECE):
    """The cursor packets of one payload; the next free index is first_index + len(result)."""
    pieces = [body[i:i + piece] for i in range(0, len(body), piece)] or [b""]
    out = []
    for i, p in enumerate(pieces):
        flags = (0x20 if i == 0 else 0) | (0x10 if i == len(pieces) - 1 else 0)
        out.append(struct.pack(">BBHI", flags, 0, (first_index + i) & 0xFFFF, time_ms & 0xFFFFFFFF) + p)
    return out


def arrow_shape(x, y):
    """A 32 x 32 monochrome arrow (kind 0): mask 0 where the arrow is drawn, colour 1 on its
    white inside."""
    mask, colour = bytearray(), bytearray()
    for row in range(32):
        width = row + 1 if row < 20 else 0
        m = (0xFFFFFFFF >> width) if width else 0xFFFFFFFF
        inside = ((1 << max(width - 2, 0)) - 1) << (32 - width + 1) if width > 2 else 0
        mask += struct.pack(">I", m)
        colour += struct.pack(">I", inside & 0xFFFFFFFF)
    return shape(x, y, 1, (0, 0), (32, 32), 1, bytes(mask), bytes(colour))


def disc_shape(x, y, size=32, display=(48, 48)):
    """A 32-bit colour disc with its own display size (kind 2): opaque pixels in a ring of
    colours, transparent corners (mask bits set there)."""
    mask, colour = bytearray(), bytearray()
    r = size // 2
    for row in range(size):
        bits = 0
        for col in range(size):
            dx, dy = col - r + 0.5, row - r + 0.5
            inside = dx * dx + dy * dy <= r * r
            if not inside:
                bits |= 1 << (31 - col)
            shade = (row * 8) & 0xFF
            colour += bytes([shade, 0x40, 0xFF - shade, 0xFF if inside else 0]) if inside else bytes(4)
        mask += struct.pack(">I", bits)
    return shape(x, y, 2, (r, r), (size, size), 32, bytes(mask), bytes(colour), display=display)
