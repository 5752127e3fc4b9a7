"""RTCP sender reports (RFC 3550) as the client sends them: an SR without report blocks
followed by an SDES packet with the CNAME, in one compound packet."""
import struct
import time

NTP_EPOCH = 2208988800  # seconds from 1900 to 1970


def ntp_now(now=None):
    """Wall-clock time as a 64-bit NTP 32.32 value."""
    t = time.time() if now is None else now
    return (int(t) + NTP_EPOCH) << 32 | int((t % 1) * (1 << 32)) & 0xFFFFFFFF


def sender_report(ssrc, ntp, rtp_timestamp, packets, octets):
    return struct.pack(">BBHIIIIII", 0x80, 200, 6, ssrc, ntp >> 32 & 0xFFFFFFFF, ntp & 0xFFFFFFFF,
                       rtp_timestamp & 0xFFFFFFFF, packets & 0xFFFFFFFF, octets & 0xFFFFFFFF)


def sdes_cname(ssrc, cname):
    items = bytes([1, len(cname)]) + cname
    chunk = struct.pack(">I", ssrc) + items
    chunk += bytes(4 - len(chunk) % 4)  # the closing 0 and padding: 1 to 4 bytes
    return struct.pack(">BBH", 0x81, 202, len(chunk) // 4) + chunk


def compound(ssrc, ntp, rtp_timestamp, packets, octets, cname=b"share-client"):
    return sender_report(ssrc, ntp, rtp_timestamp, packets, octets) + sdes_cname(ssrc, cname)
