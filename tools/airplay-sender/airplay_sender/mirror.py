"""The mirroring stream: packets of a 128-byte little-endian header (payload size, payload
type, sender time) and a payload. Codec configurations (an AVC decoder configuration record)
and heartbeats travel in the clear; picture payloads (NAL units each behind a 4-byte
big-endian length) are enciphered with AES-128 in counter mode, one key stream running on
across all of them."""
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .media import NAL_AUD, NAL_PPS, NAL_SPS, md5

HEADER_BYTES = 128
VIDEO, CONFIG, HEARTBEAT = 0, 1, 2
NTP_EPOCH_OFFSET = 2208988800  # seconds from 1900-01-01 to 1970-01-01


def ntp_time(unix_seconds):
    """64-bit NTP time: whole seconds since 1900 above, the binary fraction below."""
    whole = int(unix_seconds)
    fraction = int((unix_seconds - whole) * (1 << 32)) & 0xFFFFFFFF
    return ((whole + NTP_EPOCH_OFFSET) & 0xFFFFFFFF) << 32 | fraction


def header(payload_size, kind, ntp):
    return struct.pack("<IHHQ", payload_size, kind, 0, ntp) + bytes(HEADER_BYTES - 16)


def avc_configuration(sps, pps):
    """An AVC decoder configuration record (ISO/IEC 14496-15) with one SPS and one PPS and
    4-byte NAL lengths."""
    return (bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + struct.pack(">H", len(sps)) + sps +
            bytes([1]) + struct.pack(">H", len(pps)) + pps)


def length_prefixed(nals):
    return b"".join(struct.pack(">I", len(n)) + n for n in nals)


def annex_b(nals):
    return b"".join(b"\0\0\0\1" + n for n in nals)


class Frame:
    """One access unit as it goes out: the configuration that must precede it (or None), the
    NAL units of the picture, and what the receiver should rebuild from them."""

    def __init__(self, index, config, nals):
        self.index, self.config, self.nals = index, config, nals
        self.payload = length_prefixed(nals)
        self.annex_b_md5 = md5(annex_b(nals))


def plan(access_units):
    """Frames in order; a configuration goes before the first picture and wherever the
    parameter sets change. Delimiters and parameter sets do not travel in picture payloads."""
    frames, sent = [], None
    for index, unit in enumerate(access_units):
        sps = next((n for n in unit if n[0] & 0x1F == NAL_SPS), None)
        pps = next((n for n in unit if n[0] & 0x1F == NAL_PPS), None)
        config = None
        if sps and pps and (sps, pps) != sent:
            config, sent = (sps, pps), (sps, pps)
        nals = [n for n in unit if n[0] & 0x1F not in (NAL_AUD, NAL_SPS, NAL_PPS)]
        frames.append(Frame(index, config, nals))
    return frames


class Packetiser:
    def __init__(self, key, iv):
        self.stream = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()

    def config(self, sps, pps, ntp):
        record = avc_configuration(sps, pps)
        return header(len(record), CONFIG, ntp) + record

    def picture(self, payload, ntp):
        return header(len(payload), VIDEO, ntp) + self.stream.update(payload)

    @staticmethod
    def heartbeat(ntp):
        return header(0, HEARTBEAT, ntp)
