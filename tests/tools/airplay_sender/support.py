"""What the checks of the test sender share: the sender's own package and program, ffmpeg as
the reference decoder of pictures and sound, and a CAF writer that hands ALAC frames to
ffmpeg's decoder under the configuration the receiver decodes with."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SENDER = os.path.join(ROOT, "tools", "airplay-sender", "airplay-sender")
sys.path.insert(0, os.path.dirname(SENDER))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

# The receiver's ALAC configuration for a property-list SETUP: frame length, compatible
# version, bit depth, history multiplier, initial history, Rice limit, channels, maximum run,
# maximum frame bytes, average bit rate, sample rate.
RECEIVER_ALAC = (352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100)
FFMPEG_TIMEOUT = 120


def need(*tools):
    """Ends the script when a tool that scripts/setup installs is missing (see setup_skip)."""
    for tool in tools:
        if not shutil.which(tool):
            not_installed(f"'{tool}'")


def ffmpeg(*args, stdin=None):
    done = subprocess.run(["ffmpeg", "-v", "error", "-y", *args], input=stdin, capture_output=True,
                          timeout=FFMPEG_TIMEOUT)
    if done.returncode != 0:
        raise AssertionError(f"ffmpeg {' '.join(args)}: {done.stderr.decode(errors='replace')}")
    return done.stdout


def frame_md5s(path):
    """The MD5 of every decoded picture of a clip, as ffmpeg's framemd5 muxer gives them."""
    out = ffmpeg("-i", path, "-f", "framemd5", "-").decode()
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def run_sender(args, timeout=120):
    return subprocess.run(["/usr/bin/python3", SENDER, *args], capture_output=True, text=True, timeout=timeout)


def vlq(n):
    """A CAF variable-length integer."""
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def chunk(kind, body):
    return kind + struct.pack(">q", len(body)) + body


def alac_caf(frames, samples):
    """A CAF file of ALAC `frames` that hold `samples` sample frames in all, described by the
    receiver's configuration rather than by the encoder's."""
    (length, version, depth, pb, mb, kb, channels, max_run, max_bytes, bit_rate, rate) = RECEIVER_ALAC
    desc = struct.pack(">d4sIIIII", float(rate), b"alac", 1, 0, length, channels, 0)
    cookie = struct.pack(">IBBBBBBHIII", length, version, depth, pb, mb, kb, channels, max_run, max_bytes,
                         bit_rate, rate)
    remainder = len(frames) * length - samples
    table = struct.pack(">qqii", len(frames), samples, 0, remainder) + b"".join(vlq(len(f)) for f in frames)
    return (b"caff" + struct.pack(">HH", 1, 0) + chunk(b"desc", desc) + chunk(b"kuki", cookie) +
            chunk(b"pakt", table) + chunk(b"data", bytes(4) + b"".join(frames)))


def decode_alac(frames, samples):
    """16-bit little-endian stereo PCM that ffmpeg's ALAC decoder makes of the frames."""
    with tempfile.TemporaryDirectory(prefix="alac-") as folder:
        path = os.path.join(folder, "frames.caf")
        with open(path, "wb") as f:
            f.write(alac_caf(frames, samples))
        return ffmpeg("-i", path, "-f", "s16le", "-ac", "2", "-")


def ntp64_to_ms(x):
    """Milliseconds of a 32.32 NTP time, computed the way the receiver computes them."""
    return (x >> 22) - (x >> 28) - (x >> 29)
