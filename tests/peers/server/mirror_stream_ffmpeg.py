"""An H.264 clip made by ffmpeg with libx264 is packetised as a mirroring sender does (128-byte
headers, a codec configuration in front of every keyframe, length-prefixed NAL units,
heartbeats and an empty packet between frames), its video payloads enciphered with
python3-cryptography's AES-128-CTR, one key stream across all of them. The receiver's
reassembly, fed in 1-byte, 1448-byte and whole-packet deliveries, must give the same frames
every time: the clip's access units byte for byte in Annex-B, SPS and PPS in front of the
frame that follows a configuration, each timed by its header; and ffmpeg must decode them to
the clip's own pictures."""
import os
import shutil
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
if not shutil.which("ffmpeg"):
    not_installed("ffmpeg")

NTP_UNIX_EPOCH = 2208988800  # seconds from 1900 to 1970
START_SECOND = 3913056000  # NTP seconds of a day in 2024
STEPS = (1, 1448, 0)  # 0: one packet per delivery


def make_clip(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=128x96:rate=8",
                    "-frames:v", "20", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-x264-params", "keyint=8:aud=1:repeat-headers=1", "-f", "h264", path], check=True)


def nal_units(stream):
    """The NAL units of an Annex-B stream, without start codes or the zeros before them."""
    units, at = [], stream.find(b"\0\0\1")
    while at >= 0:
        nxt = stream.find(b"\0\0\1", at + 3)
        units.append(stream[at + 3:nxt if nxt >= 0 else len(stream)].rstrip(b"\0"))
        at = nxt
    return units


def access_units(stream):
    aus = []
    for n in nal_units(stream):
        if n[0] & 0x1F == 9 or not aus:  # an access unit delimiter starts the next one
            aus.append([])
        aus[-1].append(n)
    return aus


def header(size, kind, time):
    return struct.pack("<IH2xQ", size, kind, time) + bytes(range(112))


def annex_b(units):
    return b"".join(b"\0\0\0\1" + n for n in units)


def main():
    tmp = tempfile.mkdtemp(prefix="miravon-mirror-")
    try:
        clip = os.path.join(tmp, "clip.h264")
        make_clip(clip)
        with open(clip, "rb") as f:
            source = f.read()

        key, iv = os.urandom(16), os.urandom(16)
        keys = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        stream, expected = bytearray(), []
        for k, au in enumerate(access_units(source)):
            sps = [n for n in au if n[0] & 0x1F == 7]
            pps = [n for n in au if n[0] & 0x1F == 8]
            video = [n for n in au if n[0] & 0x1F not in (7, 8, 9)]
            frame = b""
            if sps:
                record = (bytes([1, sps[0][1], sps[0][2], sps[0][3], 0xFF, 0xE1]) + struct.pack(">H", len(sps[0])) +
                          sps[0] + b"\1" + struct.pack(">H", len(pps[0])) + pps[0])
                stream += header(len(record), 1, 0) + record
                frame = annex_b([sps[0], pps[0]])
            if k % 3 == 1:
                beat = os.urandom(40)
                stream += header(len(beat), 2, 0) + beat
            if k % 4 == 2:
                stream += header(0, 0, 0)  # an empty video packet takes no key stream
            payload = b"".join(struct.pack(">I", len(n)) + n for n in video)
            seconds, eighth = START_SECOND + k // 8, k % 8
            stream += header(len(payload), 0, seconds << 32 | eighth << 29) + keys.update(payload)
            unix_ms = (seconds - NTP_UNIX_EPOCH) * 1000 + eighth * 125  # on the audio clock's scale
            expected.append(f"256 8 0 {unix_ms % 2**32} {(frame + annex_b(video)).hex()}")

        stream_path = os.path.join(tmp, "stream.bin")
        with open(stream_path, "wb") as f:
            f.write(stream)
        failed = False
        frames = None
        for step in STEPS:
            r = subprocess.run([sys.argv[1], "mirror", key.hex(), iv.hex(), stream_path, str(step)],
                               capture_output=True, text=True)
            got = r.stdout.splitlines()
            if r.returncode != 0 or got != expected:
                failed = True
                print(f"deliveries of {step or 'one packet'}: exit {r.returncode} {r.stderr.strip()}")
                for i in range(max(len(got), len(expected))):
                    g = got[i] if i < len(got) else "(none)"
                    e = expected[i] if i < len(expected) else "(none)"
                    if g != e:
                        print(f"  line {i}: ours {g[:100]}\n          expected {e[:100]}")
                        break
            frames = got
        print(f"{len(expected)} frames, {len(stream)} stream bytes, deliveries of 1, 1448 and whole packets")
        if failed:
            return 1

        ours = os.path.join(tmp, "ours.h264")
        with open(ours, "wb") as f:
            f.write(b"".join(bytes.fromhex(line.split()[4]) for line in frames))

        def pictures(path):
            out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"],
                                 capture_output=True, text=True, check=True).stdout
            return [line.split(",")[-1].strip() for line in out.splitlines() if not line.startswith("#")]

        theirs, mine = pictures(clip), pictures(ours)
        if not theirs or theirs != mine:
            print(f"ffmpeg decodes {len(mine)} pictures of ours, {len(theirs)} of the clip; they differ")
            return 1
        print(f"ffmpeg decodes the same {len(mine)} pictures from ours as from the clip")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


sys.exit(main())
