#!/usr/bin/python3
"""Writes a pcap of one RTP stream for the jitter buffer's reception check: payload type 0 at
8 kHz, 20 ms packets with loss, reordering and network jitter. Arrival times lie on whole
samples of the 8 kHz clock (125 us steps), so that the receiver's arrival count is exact.

usage: jitter_rtp_pcap.py OUT.pcap [SEED]
"""
import random
import sys

from scapy.all import IP, UDP, Ether, Raw, wrpcap

out = sys.argv[1]
rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7)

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
