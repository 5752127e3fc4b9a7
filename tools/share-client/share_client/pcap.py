"""A capture of what the client sends, for tshark and friends: every message after its
channel byte (and, on channels 1 and 5, after its QoS header, so that the RTP packet stands
alone) as one UDP datagram from 127.0.0.1 to 127.0.0.2, destination port 5000 + channel.
Classic pcap, link type 101 (raw IP), microsecond times."""
import struct
import time

BASE_PORT = 5000
SOURCE_PORT = 4999


def _checksum(header):
    s = sum(struct.unpack(">%dH" % (len(header) // 2), header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class Pcap:
    def __init__(self, path):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        self.ident = 0

    def write(self, channel, payload, now=None):
        now = time.time() if now is None else now
        udp = struct.pack(">HHHH", SOURCE_PORT, BASE_PORT + channel, 8 + len(payload), 0) + payload
        self.ident = (self.ident + 1) & 0xFFFF
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), self.ident, 0x4000, 64, 17, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 2]))
        ip = ip[:10] + struct.pack(">H", _checksum(ip)) + ip[12:]
        frame = ip + udp
        self.f.write(struct.pack("<IIII", int(now), int(now % 1 * 1e6), len(frame), len(frame)) + frame)

    def close(self):
        self.f.close()
