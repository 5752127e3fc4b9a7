#!/usr/bin/python3
"""Writes a pcap of one RTP stream for the jitter buffer's reception check: payload type 0 at
8 kHz, 20 ms packets with loss, reordering and network jitter. Arrival times lie on whole
samples of the 8 kHz clock (125 us steps), so that the receiver's arrival count is exact.

With "events" instead of a seed it writes RFC 2198 packets (payload type 100, one redundant
block of payload type 103 with varied timestamp offsets and block lengths) and RFC 4733
telephone events (payload type 101) instead.

usage: jitter_rtp_pcap.py OUT.pcap [SEED | events]
"""
import random
import sys

from scapy.all import IP, UDP, Ether, Raw, wrpcap

out = sys.argv[1]
events = len(sys.argv) > 2 and sys.argv[2] == "events"
rng = random.Random(7 if events or len(sys.argv) < 3 else int(sys.argv[2]))


def udp(rtp):
    return Ether() / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=4000, dport=5004) / Raw(rtp)


def header(pt, seq, ts, ssrc):
    return bytes([0x80, pt]) + seq.to_bytes(2, "big") + ts.to_bytes(4, "big") + ssrc.to_bytes(4, "big")


if events:
    packets = []
    for n in range(40):
        ts = 20000 + 1000 * n
        if n % 2 == 0:
            offset, block, primary = rng.randint(0, 16383), rng.randint(1, 300), rng.randint(1, 300)
            red = bytes([0x80 | 103, offset >> 6, ((offset & 0x3F) << 2) | (block >> 8), block & 0xFF, 103])
            packets.append(udp(header(100, n, ts, 0x55) + red + bytes(rng.randrange(256) for _ in range(block + primary))))
        else:
            event, end, volume, duration = rng.randint(0, 15), rng.randint(0, 1), rng.randint(0, 36), rng.randint(1, 4000)
            payload = bytes([event, (end << 7) | volume]) + duration.to_bytes(2, "big")
            packets.append(udp(header(101, n, ts, 0x55) + payload))
    wrpcap(out, packets)
    sys.exit(0)

packets = []
base_seq, base_ts, ssrc = 65500, 123456, 0x11223344  # the sequence numbers wrap
arrivals = []
for n in range(400):
    if rng.random() < 0.03:
        continue  # lost
    seq = (base_seq + n) & 0xFFFF
    ts = (base_ts + 160 * n) & 0xFFFFFFFF
    arrival = 8000 * 10 + 160 * n + rng.randint(0, 240)  # in samples
    arrivals.append((arrival, seq, ts))
# A few neighbours arrive in swapped order.
arrivals.sort()
for i in range(10, len(arrivals) - 1, 37):
    a, b = arrivals[i], arrivals[i + 1]
    arrivals[i], arrivals[i + 1] = (a[0], b[1], b[2]), (b[0], a[1], a[2])
for arrival, seq, ts in arrivals:
    rtp = bytes([0x80, 0x00]) + seq.to_bytes(2, "big") + ts.to_bytes(4, "big") + ssrc.to_bytes(4, "big")
    p = Ether() / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=4000, dport=5004) / Raw(rtp + bytes(160))
    p.time = arrival / 8000
    packets.append(p)
wrpcap(out, packets)
