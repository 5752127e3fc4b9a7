"""Opus packets out of an Ogg Opus file (RFC 7845), timed for RTP (RFC 7587).

The Ogg pages are read in order (capture pattern, version 0, CRC-32 checked), packets are
joined across lacing values of 255, and the first two packets of the stream (OpusHead and
OpusTags) are skipped. Each packet's duration comes from its TOC byte (RFC 6716 section 3.1):
the frame size of its configuration times its frame count; RTP timestamps run at 48 kHz from
0. The header's pre-skip is not carried: RTP has no place for it.
"""
import struct

# Frame sizes in 48 kHz samples by configuration number (RFC 6716 table 2).
_SIZES = [480, 960, 1920, 2880] * 3 + [480, 960] * 2 + [120, 240, 480, 960] * 4


def _crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = (r << 1) ^ 0x04C11DB7 if r & 0x80000000 else r << 1
        table.append(r & 0xFFFFFFFF)
    return table


_TABLE = _crc_table()


def ogg_crc(data):
    crc = 0
    for b in data:
        crc = (crc << 8 & 0xFFFFFFFF) ^ _TABLE[(crc >> 24) ^ b]
    return crc


def ogg_packets(data):
    """The packets of the first logical stream of an Ogg file, in order."""
    at, packets, partial, serial = 0, [], b"", None
    while at < len(data):
        if data[at:at + 4] != b"OggS" or len(data) < at + 27:
            raise ValueError("not an Ogg page at byte %d" % at)
        version, flags, granule, page_serial, seq, crc, nseg = struct.unpack_from("<BBqIIIB", data, at + 4)
        lacing = data[at + 27:at + 27 + nseg]
        size = 27 + nseg + sum(lacing)
        page = data[at:at + size]
        if version != 0 or len(page) < size:
            raise ValueError("bad Ogg page at byte %d" % at)
        if ogg_crc(page[:22] + b"\0\0\0\0" + page[26:]) != crc:
            raise ValueError("Ogg page CRC mismatch at byte %d" % at)
        if serial is None:
            serial = page_serial
        if page_serial == serial:
            body = 27 + nseg
            for n in lacing:
                partial += page[body:body + n]
                body += n
                if n < 255:
                    packets.append(partial)
                    partial = b""
        at += size
    return packets


def samples(packet):
    """The 48 kHz samples of one Opus packet."""
    if not packet:
        raise ValueError("an empty Opus packet")
    toc = packet[0]
    code = toc & 3
    frames = 1 if code == 0 else 2 if code in (1, 2) else (packet[1] & 0x3F if len(packet) > 1 else 0)
    return _SIZES[toc >> 3] * frames


def opus_packets(data):
    """[(RTP timestamp at 48 kHz, packet)] of an Ogg Opus file."""
    packets = ogg_packets(data)
    if not packets or not packets[0].startswith(b"OpusHead"):
        raise ValueError("not an Ogg Opus stream")
    out, ts = [], 0
    for p in packets[2:]:
        out.append((ts, p))
        ts += samples(p)
    return out
