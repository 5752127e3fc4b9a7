"""Audio RTP as a sender makes it: a sync packet, then audio packets whose payloads are
enciphered by python3-cryptography's AES-CBC, each from the stream's IV afresh, with the tail
shorter than a block left clear; two packets carry the same payload. The receiver must give
back every plaintext with its sequence number and the presentation time the sync point sets
(milliseconds of the sync second, plus the samples since, rounded half up); sync packets and
a datagram shorter than an RTP header make no item. Keys of 16 and 32 bytes."""
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError as e:
    not_installed(f"python3-cryptography ({e})")

RATE = 44100
ALAC = 1
NTP_UNIX_EPOCH = 2208988800
LENGTHS = (0, 1, 15, 16, 17, 31, 32, 33, 100, 1408, 2048, 2049, 3000)


def encrypt(key, iv, plain):
    whole = len(plain) // 16 * 16
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(plain[:whole]) + enc.finalize() + plain[whole:]


def run(key_size):
    key, iv = os.urandom(key_size), os.urandom(16)
    first_rtp = random.randrange(2**32 - 2**20)  # no wrap: every packet is past the sync point
    second = random.randrange(1_600_000_000, 1_800_000_000)
    sync = struct.pack(">BBHIIII", 0x80, 0xD4, 7, first_rtp, second + NTP_UNIX_EPOCH, 0, first_rtp)
    datagrams, expected = [sync], ["0"]
    datagrams.append(b"\x80\x60\x00\x01" + bytes(7))  # 11 bytes: no RTP header
    expected.append("0")
    repeated = os.urandom(48)
    payloads = [os.urandom(n) for n in LENGTHS] + [repeated, repeated]
    sequence = random.randrange(2**16)
    rtp = first_rtp
    for plain in payloads:
        sequence = (sequence + 1) % 2**16
        rtp = (rtp + random.randrange(1, 4096)) % 2**32
        header = struct.pack(">BBHII", 0x80, 0x60, sequence, rtp, 0x1234)
        datagrams.append(header + encrypt(key, iv, plain))
        samples = (rtp - first_rtp) % 2**32
        pts = (second * 1000 + (2 * samples * 1000 + RATE) // (2 * RATE)) % 2**32
        expected.append(f"0 1 8 {sequence} {pts} {plain.hex()}")

    with tempfile.NamedTemporaryFile(prefix="miravon-audio-", delete=False) as f:
        for d in datagrams:
            f.write(struct.pack("<I", len(d)) + d)
        path = f.name
    try:
        r = subprocess.run([sys.argv[1], "audio", key.hex(), iv.hex(), str(ALAC), str(RATE), path],
                           capture_output=True, text=True)
    finally:
        os.unlink(path)
    got = r.stdout.splitlines()
    if r.returncode != 0:
        print(f"driver failed: {r.returncode} {r.stderr}")
        return False
    differ = [i for i in range(max(len(got), len(expected)))
              if (got[i] if i < len(got) else None) != (expected[i] if i < len(expected) else None)]
    for i in differ[:5]:
        print(f"datagram {i}:\n  ours {got[i][:120] if i < len(got) else '(none)'}\n"
              f"  expected {expected[i][:120] if i < len(expected) else '(none)'}")
    print(f"key of {key_size} bytes: {len(expected) - len(differ)} datagrams agree, {len(differ)} differ")
    return not differ


ok = all([run(16), run(32)])
sys.exit(0 if ok else 1)
