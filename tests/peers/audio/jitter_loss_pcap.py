#!/usr/bin/python3
"""Writes a pcap of one RTP stream of L16 audio (payload type 96, 8 kHz mono, big-endian) in
20 ms packets: a steady two-tone signal, each packet lost with the given probability, and
each arrival delayed by a uniformly random network delay of 0 to JITTER ms, so packets also
arrive out of order. Capture times lie on whole 8 kHz samples.

usage: jitter_loss_pcap.py OUT.pcap LOSS_PERCENT JITTER_MS SEED
"""
import math
import random
import struct
import sys

from scapy.all import IP, UDP, Ether, Raw, wrpcap

out, loss, jitter, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)

PACKETS, SAMPLES = 500, 160
packets = []
for n in range(PACKETS):
    if n > 5 and rng.random() < loss / 100:
        continue
    ts = 8000 + SAMPLES * n
    samples = [int(4000 * math.sin(2 * math.pi * 300 * (ts + i) / 8000) +
                   2000 * math.sin(2 * math.pi * 1100 * (ts + i) / 8000)) for i in range(SAMPLES)]
    rtp = bytes([0x80, 96]) + n.to_bytes(2, "big") + ts.to_bytes(4, "big") + (0x4242).to_bytes(4, "big")
    p = Ether() / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=4000, dport=5004) / \
        Raw(rtp + struct.pack(">%dh" % SAMPLES, *samples))
    arrival = SAMPLES * n + rng.randint(0, jitter * 8)
    p.time = 1 + arrival / 8000
    packets.append((arrival, p))
packets.sort(key=lambda a: a[0])
wrpcap(out, [p for _, p in packets])
