"""QoS pdus of the share data connection: header, tagged values, parameter tables and the pdu
catalogue. Everything big-endian.

A pdu is a dict: {"type": n, "flags": f, "table": {key: value}, ...body fields}. A value is
(type code, scalar) or (type code, [elements]); type codes 1-4 are 8, 16, 32 and 64 bits.
encode(pdu) gives bytes; decode(data) gives (pdu, bytes consumed) or raises QosError with the
code the receiver would give (-1 for a limit, 11 for a short pdu).
"""
import struct

WIDTH = {1: 1, 2: 2, 3: 4, 4: 8}
FMT = {1: ">B", 2: ">H", 3: ">I", 4: ">Q"}
MAX_STREAM = 6


class QosError(Exception):
    def __init__(self, code, what):
        super().__init__("%s (%d)" % (what, code))
        self.code = code


class Reader:
    def __init__(self, data):
        self.data, self.at = bytes(data), 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise QosError(11, "short pdu")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def left(self):
        return len(self.data) - self.at


def _limit(ok, what):
    if not ok:
        raise QosError(-1, what)


# -- header, values, tables ------------------------------------------------------------------

def encode_header(pdu_type, flags):
    if pdu_type & 0x8000:
        pdu_type = 32767
    if pdu_type < 128:
        return bytes([pdu_type, flags])
    return bytes([(pdu_type >> 8) | 0x80, pdu_type & 0xff, flags])


def decode_header(r):
    first = r.u8()
    pdu_type = ((first & 0x7f) << 8) | r.u8() if first & 0x80 else first
    return pdu_type, r.u8()


def encode_value(value):
    code, v = value
    if code not in WIDTH:
        return struct.pack(">BH", code, 0)
    if isinstance(v, list):
        return struct.pack(">BH", code, len(v)) + b"".join(struct.pack(FMT[code], x) for x in v)
    return struct.pack(">BH", code, 0) + struct.pack(FMT[code], v)


def decode_value(r):
    code, count = r.u8(), r.u16()
    if code not in WIDTH:
        return None  # an unknown code: nothing more is read
    read = {1: r.u8, 2: r.u16, 3: r.u32, 4: r.u64}[code]
    if count == 0:
        return (code, read())
    return (code, [read() for _ in range(count)])


def encode_table(table):
    out = struct.pack(">I", len(table))
    for key in sorted(table, key=lambda k: k.encode()):
        raw = key.encode()
        out += struct.pack(">I", len(raw)) + raw + encode_value(table[key])
    return out


def decode_table(r):
    table = {}
    for _ in range(r.u32()):
        key = r.take(r.u32()).decode("latin-1")
        value = decode_value(r)
        if key not in table:  # a key that comes again keeps its first value
            table[key] = value if value is not None else (0, 0)
    return table


def table_u8(table, key):
    """255 when the key is missing, 0 when it holds anything but an 8-bit scalar."""
    if key not in table:
        return 255
    code, v = table[key]
    return v if code == 1 and not isinstance(v, list) else 0


# -- the catalogue ---------------------------------------------------------------------------

REPORT_FIELDS = ("kind", "duration", "bit_rate", "expected", "lost", "delay_trend", "jitter",
                 "last_timestamp", "since_last", "rr", "rl", "lr", "ll")


def _encode_record(e):
    _limit(e["class"] <= MAX_STREAM and e["stream"] <= MAX_STREAM, "report class or stream")
    m = e.get("map", b"")
    _limit(e.get("map_bits", 0) < 10000 and len(m) < 1400, "report map")
    return (struct.pack(">BBB", e["class"], e["stream"], e["kind"])
            + struct.pack(">8I", *[e[f] for f in REPORT_FIELDS[1:9]])
            + struct.pack(">4H", *[e[f] for f in REPORT_FIELDS[9:]])
            + struct.pack(">HH", e.get("map_bits", 0), len(m)) + m)


def _decode_record(r, many):
    e = {"class": r.u8(), "stream": r.u8()}
    _limit(e["class"] <= MAX_STREAM and e["stream"] <= MAX_STREAM, "report class or stream")
    e["kind"] = r.u8()
    for f in REPORT_FIELDS[1:9]:
        e[f] = r.u32()
    for f in REPORT_FIELDS[9:]:
        e[f] = r.u16()
    e["map_bits"], n = r.u16(), r.u16()
    if many:
        _limit(e["map_bits"] < 10000 and n < 1400, "report map")
    e["map"] = r.take(n) if n < 1400 else b""
    e["map_bytes"] = n
    return e


def _body_encoders():
    def report_many(p):
        _limit(len(p["entries"]) <= 7, "report entries")
        return bytes([len(p["entries"])]) + b"".join(b"\xaa" + _encode_record(e) for e in p["entries"])

    def report_one(p):
        return _encode_record(p["entries"][0])

    def stream_list(p, limit, pack):
        _limit(p["stream"] <= MAX_STREAM, "stream")
        items = p["items"][:limit]
        return struct.pack(">BH", p["stream"], len(items)) + b"".join(pack(i) for i in items)

    def stream_byte(p):
        _limit(p["stream"] <= MAX_STREAM, "stream")
        return struct.pack(">BB", p["stream"], p["value"])

    def stream_word(p):
        _limit(p["stream"] <= MAX_STREAM, "stream")
        return struct.pack(">BI", p["stream"], p["value"])

    def probe_end(p):
        _limit(p["class"] <= MAX_STREAM, "probe class")
        return struct.pack(">BHH", p["class"], p["value1"], p["value2"])

    def dummy(p):
        _limit(p["filler"] <= 1600, "filler")
        h = p["header"]
        return struct.pack(">BBHIBI", h[0], h[1], h[2], h[3], h[4], p["filler"])

    def monitor(p):
        raw = p["text"].encode()
        return struct.pack(">BI", p["kind"], len(raw)) + raw

    def network(p):
        _limit(len(p["entries"]) <= 6, "network entries")
        for e in p["entries"]:
            _limit(e[0] <= MAX_STREAM, "network stream")
        return bytes([len(p["entries"])]) + b"".join(struct.pack(">BIIB", *e) for e in p["entries"])

    return {
        0: report_many, 1: report_one,
        2: lambda p: stream_list(p, 512, lambda s: struct.pack(">H", s)),
        3: lambda p: stream_list(p, 170, lambda g: struct.pack(">HI", *g)),
        50: probe_end, 51: dummy, 52: monitor, 53: network,
        54: stream_word, 55: stream_byte, 56: stream_byte, 57: stream_word, 58: stream_word,
    }


ENCODERS = _body_encoders()


def encode(pdu):
    body = ENCODERS[pdu["type"]](pdu)
    out = encode_header(pdu["type"], pdu.get("flags", 1)) + body + encode_table(pdu.get("table", {}))
    if pdu["type"] == 51:
        out += bytes(pdu["filler"])
    return out


def _decode_body(t, r):
    p = {}
    if t in (0, 1):
        count = 1
        if t == 0:
            count = r.u8()
            _limit(count <= 6, "report entries")
        p["entries"] = []
        for _ in range(count):
            if t == 0:
                r.u8()  # the marker
            p["entries"].append(_decode_record(r, t == 0))
    elif t in (2, 3):
        p["stream"], count = r.u8(), r.u16()
        _limit(p["stream"] <= MAX_STREAM, "stream")
        count = min(count, 512 if t == 2 else 170)
        p["items"] = [r.u16() if t == 2 else (r.u16(), r.u32()) for _ in range(count)]
    elif t == 50:
        p["class"] = r.u8()
        _limit(p["class"] <= MAX_STREAM, "probe class")
        p["value1"], p["value2"] = r.u16(), r.u16()
    elif t == 51:
        p["header"] = (r.u8(), r.u8(), r.u16(), r.u32(), r.u8())
        p["filler"] = r.u32()
        _limit(p["filler"] <= 1600, "filler")
    elif t == 52:
        p["kind"] = r.u8()
        p["text"] = r.take(r.u32()).decode("latin-1")
    elif t == 53:
        count = r.u8()
        _limit(count <= 6, "network entries")
        p["entries"] = []
        for _ in range(count):
            s = r.u8()
            _limit(s <= MAX_STREAM, "network stream")
            p["entries"].append((s, r.u32(), r.u32(), r.u8()))
    elif t in (55, 56):
        p["stream"] = r.u8()
        _limit(p["stream"] <= MAX_STREAM, "stream")
        p["value"] = r.u8()
    elif t in (54, 57, 58):
        p["stream"] = r.u8()
        _limit(p["stream"] <= MAX_STREAM, "stream")
        p["value"] = r.u32()
    else:
        raise QosError(-1, "unknown pdu type %d" % t)
    return p


def decode(data):
    r = Reader(data)
    t, flags = decode_header(r)
    p = _decode_body(t, r)
    p["type"], p["flags"] = t, flags
    p["table"] = decode_table(r) if flags & 0x1f else {}
    return p, r.at
