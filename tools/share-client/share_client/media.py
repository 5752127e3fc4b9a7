"""The media side of the share stream: an H.264 Annex-B stream cut into RTP packets with the
share header extension, and FEC packets over them.

Written from the protocol description alone:
- RTP version 2, payload type 99, SSRC 0x1234, a 90 kHz clock; the marker on a frame's last
  packet. One NAL unit is one frame under its own timestamp: a NAL unit up to the fragment
  size goes whole in one packet, a longer one in fragmentation units of type A (an indicator
  byte with the NAL header's F and NRI bits and type 28, a header byte with start, end and the
  NAL type, then a piece of the NAL unit without its header byte).
- Every media packet carries a one-byte-header extension block (0xBE 0xDE, its length in
  words, the elements, zero fill to a word) with three elements:
  3 (7 bytes, 0x35): byte 1 FEC-protected (bit 7), first and last packet of its FEC group
    (bits 3 and 2); byte 2 frame start (bit 7), frame end (bit 6), type (bit 5), flags (bit 4),
    layer (bits 2-0); then the 16-bit frame id and reference id.
  6 (5 bytes, 0x63): the source width and height, 16 bits each.
  4 (9 bytes, 0x47): byte 1 as element 3's; byte 2 frame start, frame end, type and flag in
    bits 7-4; then the frame id, the reference id and a third value (0).
- Frame ids count from 1, one per NAL unit. Parameter sets, SEI and IDR slices are type 1
  with the reference id equal to their own id (flags 1: decodable under backlog); other slices
  are type 0 and refer to the frame before. Access unit delimiters are not sent.
- FEC (payload type 110, the same SSRC, sequence numbers of their own): a frame's packets are
  split into groups of at most k, so that no group waits on a later frame; each group gets m
  FEC packets of the systematic Vandermonde Reed-Solomon code over GF(2^8) that zfec computes.
  The code runs over two block sets per group: the media packets' lengths (2 bytes each,
  big-endian) and the whole media packets, zero-extended to the longest. FEC packet j's
  payload is j, the group's first sequence number (16 bits), k, m, its coded length block and
  its coded data block.
"""
import struct

PT_MEDIA, PT_FEC, SSRC = 99, 110, 0x1234
NAL_AUD, NAL_FU_A = 9, 28
CLOCK = 90000


def nal_units(stream):
    """The NAL units of an Annex-B byte stream, without start codes or trailing zero bytes."""
    starts, at = [], 0
    while True:
        at = stream.find(b"\x00\x00\x01", at)
        if at < 0:
            break
        starts.append(at + 3)
        at += 3
    units = []
    for i, start in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(stream)
        unit = stream[start:end].rstrip(b"\x00")
        if unit:
            units.append(unit)
    return units


def is_slice(nal_type):
    return nal_type in (1, 2, 3, 4, 5)


class Frame:
    """One NAL unit as a frame: its timestamp and header extension fields."""

    def __init__(self, nal, frame_id, reference_id, timestamp):
        self.nal, self.frame_id, self.reference_id, self.timestamp = nal, frame_id, reference_id, timestamp
        self.key = reference_id == frame_id


def frames_of(units, first_timestamp, fps):
    step = CLOCK // fps
    frames, timestamp, frame_id, previous = [], first_timestamp, 1, None
    for nal in units:
        nal_type = nal[0] & 0x1F
        if nal_type == NAL_AUD:
            continue
        predicted = is_slice(nal_type) and nal_type != 5 and previous is not None
        frames.append(Frame(nal, frame_id, previous if predicted else frame_id, timestamp & 0xFFFFFFFF))
        previous = frame_id
        frame_id = (frame_id + 1) & 0xFFFF or 1
        timestamp += step if is_slice(nal_type) else 1
    return frames


def payloads_of(nal, fragment):
    """The RTP payloads of one NAL unit: itself, or its FU-A fragments."""
    if len(nal) <= fragment:
        return [nal]
    indicator = (nal[0] & 0xE0) | NAL_FU_A
    body, pieces, at = nal[1:], [], 0
    room = fragment - 2
    while at < len(body):
        piece = body[at:at + room]
        header = nal[0] & 0x1F
        if at == 0:
            header |= 0x80
        if at + room >= len(body):
            header |= 0x40
        pieces.append(bytes([indicator, header]) + piece)
        at += room
    return pieces


def fec_byte(protected, group_start, group_end):
    return (0x80 if protected else 0) | (0x08 if group_start else 0) | (0x04 if group_end else 0)


def extension_block(frame, first, last, fec, width, height):
    frame_byte = (0x80 if first else 0) | (0x40 if last else 0) | (0x20 if frame.key else 0)
    e3 = struct.pack(">BBBHH", 0x35, fec, frame_byte | (0x10 if frame.key else 0), frame.frame_id,
                     frame.reference_id)
    e6 = struct.pack(">BHH", 0x63, width, height)
    e4 = struct.pack(">BBBHHH", 0x47, fec, frame_byte | (0x10 if frame.key else 0), frame.frame_id,
                     frame.reference_id, 0)
    elements = e3 + e6 + e4
    words = (len(elements) + 3) // 4
    return struct.pack(">BBH", 0xBE, 0xDE, words) + elements + bytes(4 * words - len(elements))


def rtp_header(payload_type, marker, sequence, timestamp, extension):
    return struct.pack(">BBHII", 0x90 if extension else 0x80, (0x80 if marker else 0) | payload_type,
                       sequence & 0xFFFF, timestamp & 0xFFFFFFFF, SSRC)


def fec_packets(group, k, m, base, sequence, timestamp):
    """The m FEC packets of one group of media packets."""
    import zfec  # python3-zfec; only FEC needs it
    longest = max(len(p) for p in group)
    lengths = [struct.pack(">H", len(p)) for p in group]
    data = [p + bytes(longest - len(p)) for p in group]
    wanted = tuple(range(k, k + m))
    encoder = zfec.Encoder(k, k + m)
    coded_lengths = encoder.encode(lengths, wanted)
    coded_data = encoder.encode(data, wanted)
    packets = []
    for j in range(m):
        payload = struct.pack(">BHBB", j, base & 0xFFFF, k, m) + bytes(coded_lengths[j]) + bytes(coded_data[j])
        packets.append(rtp_header(PT_FEC, False, sequence + j, timestamp, False) + payload)
    return packets


class Packet:
    """One datagram of the stream: kind "media" or "fec", its RTP sequence number and bytes,
    and the picture it belongs to (parameter sets and SEI go with the picture after them)."""

    def __init__(self, kind, sequence, data, picture, timestamp):
        self.kind, self.sequence, self.data, self.picture, self.timestamp = kind, sequence, data, picture, timestamp


def packets(stream, first_sequence=0, first_timestamp=0, fps=25, fragment=1200, fec=None, width=0, height=0):
    """The Packets of an Annex-B stream, in sending order."""
    if fec is not None:
        k_max, m = fec
        if not 1 <= k_max <= 64 or not 1 <= m <= 128:
            raise ValueError("FEC needs 1 <= k <= 64 and 1 <= m <= 128")
    sequence, fec_sequence, out, picture = first_sequence, 0, [], 0
    for frame in frames_of(nal_units(stream), first_timestamp, fps):
        pieces = payloads_of(frame.nal, fragment)
        groups = [pieces] if fec is None else [pieces[i:i + k_max] for i in range(0, len(pieces), k_max)]
        index = 0
        for group in groups:
            base, media = sequence, []
            for g, piece in enumerate(group):
                first, last = index == 0, index == len(pieces) - 1
                byte1 = fec_byte(fec is not None, g == 0, g == len(group) - 1)
                packet = rtp_header(PT_MEDIA, last, sequence, frame.timestamp, True) + \
                    extension_block(frame, first, last, byte1, width, height) + piece
                media.append(packet)
                out.append(Packet("media", sequence, packet, picture, frame.timestamp))
                sequence = (sequence + 1) & 0xFFFF
                index += 1
            if fec is not None:
                for j, p in enumerate(fec_packets(media, len(media), fec[1], base, fec_sequence, frame.timestamp)):
                    out.append(Packet("fec", (fec_sequence + j) & 0xFFFF, p, picture, frame.timestamp))
                fec_sequence = (fec_sequence + fec[1]) & 0xFFFF
        if is_slice(frame.nal[0] & 0x1F):
            picture += 1
    return out


def packetize(stream, **kw):
    """The datagrams of an Annex-B stream, in sending order."""
    return [p.data for p in packets(stream, **kw)]


def write_datagrams(path, datagrams):
    """Each datagram as its 16-bit big-endian length, then its bytes."""
    with open(path, "wb") as f:
        for d in datagrams:
            f.write(struct.pack(">H", len(d)) + d)


class _Bits:
    """An RBSP bit reader (emulation prevention bytes removed first)."""

    def __init__(self, nal):
        self.data = nal.replace(b"\x00\x00\x03", b"\x00\x00")
        self.at = 0

    def u(self, n):
        v = 0
        for _ in range(n):
            if self.at >= 8 * len(self.data):
                raise ValueError("sequence parameter set cut short")
            v = v << 1 | self.data[self.at // 8] >> (7 - self.at % 8) & 1
            self.at += 1
        return v

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
            if zeros > 31:
                raise ValueError("bad Exp-Golomb code")
        return (1 << zeros) - 1 + self.u(zeros)

    def se(self):
        v = self.ue()
        return (v + 1) // 2 if v % 2 else -(v // 2)


def picture_size(stream):
    """(width, height) from the first sequence parameter set of an Annex-B stream (H.264
    section 7.3.2.1.1, with the frame cropping of 7.4.2.1.1), or (0, 0) without one."""
    for nal in nal_units(stream):
        if nal[0] & 0x1F != 7:
            continue
        b = _Bits(nal[1:])
        profile = b.u(8)
        b.u(16)  # constraint flags and level
        b.ue()  # its id
        chroma = 1
        if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
            chroma = b.ue()
            if chroma == 3:
                b.u(1)
            b.ue(), b.ue(), b.u(1)
            if b.u(1):  # scaling matrices
                for i in range(8 if chroma != 3 else 12):
                    if b.u(1):
                        last = nxt = 8
                        for _ in range(16 if i < 6 else 64):
                            if nxt:
                                nxt = (last + b.se() + 256) % 256
                            last = nxt or last
        b.ue()  # log2 of the largest frame number
        poc = b.ue()
        if poc == 0:
            b.ue()
        elif poc == 1:
            b.u(1), b.se(), b.se()
            for _ in range(b.ue()):
                b.se()
        b.ue(), b.u(1)  # reference frames, gaps allowed
        width_mbs, height_units = b.ue() + 1, b.ue() + 1
        frames_only = b.u(1)
        if not frames_only:
            b.u(1)
        b.u(1)
        crop = [b.ue() for _ in range(4)] if b.u(1) else [0, 0, 0, 0]
        unit_x = 1 if chroma in (0, 3) else 2
        unit_y = (2 - frames_only) * (2 if chroma == 1 else 1)
        return (width_mbs * 16 - unit_x * (crop[0] + crop[1]),
                (2 - frames_only) * height_units * 16 - unit_y * (crop[2] + crop[3]))
    return (0, 0)
