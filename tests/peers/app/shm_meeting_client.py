#!/usr/bin/python3
"""Reads the shared-memory channel as the meeting client does, with Python's own
multiprocessing.shared_memory and struct: the writer tool puts two 1280x720 frames and three
audio items into the mappings it announces, and every field is checked where the client
reads it."""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from multiprocessing import resource_tracker, shared_memory
except ImportError as e:
    not_installed(f"python3's multiprocessing.shared_memory ({e})")

tool = sys.argv[1]
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def attach(name):
    shm = shared_memory.SharedMemory(name=name, create=False)
    # The writer owns the mapping: this reader must not remove it when it exits.
    resource_tracker.unregister(shm._name, "shared_memory")
    return shm


proc = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
lines = []
for line in proc.stdout:
    line = line.strip()
    if line == "ready":
        break
    lines.append(line)

notifies = [l.split() for l in lines if l.startswith("notify")]
datas = [bytes.fromhex(l.split()[1]) for l in lines if l.startswith("data")]
names = {int(n[1]): bytes.fromhex(n[3]) for n in notifies}
check("notifications", [int(n[1]) for n in notifies], [1000, 1002])

W, H = 1280, 720
image = W * H * 2
total = 109 + 48 + image

video_name_bytes = names.get(1000, b"")
check("video name ends with a UTF-16 NUL", video_name_bytes[-2:], b"\0\0")
video_name = video_name_bytes[:-2].decode("utf-16-le")
check("video name", video_name, f"miravonasshm{proc.pid}")

# Records sent through on_data: 203, 200, the first total, the second total, the audio notice.
check("record 203", datas[0], struct.pack("<IIiiI", 20, 203, -32000, -32000, 12345678))
check("record 200", struct.unpack("<IIf4i4i4i", datas[1]), (60, 200, 1.0, 0, 0, W, H, 0, 0, W, H, 0, 0, W, H))
check("totals", [struct.unpack("<I", d)[0] for d in datas[2:4]], [total, total])
check("total of a 1280x720 frame", total, 1843357)
check("first audio item notice", datas[4], b"\x00\x00\x04")
check("nothing else sent", len(datas), 5)

video = attach(video_name)
v = video.buf
check("video mapping size", video.size >= 64 * 1024 * 1024, True)
header = struct.unpack_from("<II4iIIIiiHHII", v, 0)
check("frame header", header, (total, 201, 0, 0, W, H, 0, 0, 40, W, H, 1, 16, 100, image))
check("bytes 56 to 75", bytes(v[56:76]), bytes(20))
check("section sizes and sequence", struct.unpack_from("<IIIII", v, 76), (48, 0, 0, 0, 1))
check("bytes 96 to 107", bytes(v[96:108]), bytes(12))
check("second block", struct.unpack_from("<IIII4i4i", v, 108), (32, 1, 1, 0, 0, 0, W, H, 0, 0, W, H))
expected_pixels = bytes((i * 7 + 5) & 0xFF for i in range(4096))
check("pixels from byte 156 (start)", bytes(v[156:156 + 4096]), expected_pixels)
last = image - 1
check("last pixel byte", v[156 + last], (last * 7 + 5) & 0xFF)

audio_name_bytes = names.get(1002, b"")
audio_name = audio_name_bytes[:-2].decode("utf-16-le")
check("audio name", audio_name, f"miravonaudioshm{proc.pid}")
audio = attach(audio_name)
a = audio.buf
check("audio mapping size", audio.size, 256 * 1024)
# Three items were written: the write offset is on the fourth slot.
check("ring header", struct.unpack_from("<IIII", a, 0), (16 + 3 * 2048, 16, 1920 * 1000 // (16 * 2 // 8 * 44100), 16))
sequences = []
for item in range(3):
    slot = 16 + item * 2048
    size16, state, seq, size32, kind, one, rate, ch, bits, z1, z2 = struct.unpack_from("<HHIIIIIIIII", a, slot + 16)
    check(f"slot {item} fields", (size16, state, size32, kind, one, rate, ch, bits, z1, z2),
          (1964, 1, 1953, 204, 1, 44100, 2, 16, 0, 0))
    check(f"slot {item} untouched head", bytes(a[slot:slot + 16]), bytes(16))
    check(f"slot {item} samples", bytes(a[slot + 56:slot + 56 + 1920]), bytes((i * 13 + item) & 0xFF for i in range(1920)))
    sequences.append(seq)
check("item sequence numbers count up", [s - sequences[0] for s in sequences], [0, 1, 2])
check("next slot still free", struct.unpack_from("<H", a, 16 + 3 * 2048 + 18)[0], 0)

del v, a
video.close()
audio.close()
out, _ = proc.communicate("quit\n", timeout=60)
check("release notifications", [l.split()[1] for l in out.split("\n") if l.startswith("notify")], ["1001", "1003"])
check("writer exit", proc.returncode, 0)

for f in failures:
    print("DIFFER:", f)
sys.exit(1 if failures else 0)
