"""The pictures and the sound the sender streams, made and read with ffmpeg.

Video is an H.264 Annex-B stream cut into access units; sound is 16-bit stereo PCM at
44,100 Hz, sent as it is (L16) or as ALAC frames of 352 samples each.
"""
import concurrent.futures
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile

from .errors import MEDIA, SenderError

RATE = 44100
CHANNELS = 2
BYTES_PER_FRAME = 4  # one stereo sample of 16 bits each
ALAC_FRAMES = 352  # samples per ALAC frame, the receiver's configured frame length
FFMPEG_TIMEOUT = 120


def require(tool):
    if not shutil.which(tool):
        raise SenderError(MEDIA, f"'{tool}' is not installed (run scripts/setup)")


def run_ffmpeg(args, what, stdin=None):
    require("ffmpeg")
    try:
        done = subprocess.run(["ffmpeg", "-v", "error", "-y"] + (["-nostdin"] if stdin is None else []) + args,
                              input=stdin, capture_output=True, timeout=FFMPEG_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise SenderError(MEDIA, f"ffmpeg did not finish {what} within {FFMPEG_TIMEOUT} s")
    if done.returncode != 0:
        raise SenderError(MEDIA, f"ffmpeg failed {what}: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout


# --- video -----------------------------------------------------------------------------------


def make_clip(path, width, height, fps, seconds):
    """A test-pattern clip as a mirroring sender encodes it: no B-frames, one slice per frame."""
    run_ffmpeg(["-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate={fps}", "-t", str(seconds),
                "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                "-g", str(max(1, round(fps))), "-f", "h264", path], "making the clip")


def probe_fps(path):
    """The clip's frame rate as ffprobe reads it, or None."""
    if not shutil.which("ffprobe"):
        return None
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=r_frame_rate", "-of", "default=nw=1:nk=1", path],
                          capture_output=True, text=True, timeout=60)
    num, _, den = done.stdout.strip().partition("/")
    try:
        fps = float(num) / float(den or 1)
    except (ValueError, ZeroDivisionError):
        return None
    return fps if 0 < fps <= 240 else None


def nal_units(stream):
    """The NAL units of an Annex-B stream, without their start codes and trailing zero bytes."""
    units, at = [], stream.find(b"\0\0\1")
    while at >= 0:
        nxt = stream.find(b"\0\0\1", at + 3)
        unit = stream[at + 3:nxt if nxt >= 0 else len(stream)].rstrip(b"\0")
        if unit:
            units.append(unit)
        at = nxt
    return units


NAL_SLICE, NAL_IDR, NAL_SEI, NAL_SPS, NAL_PPS, NAL_AUD = 1, 5, 6, 7, 8, 9


def access_units(stream):
    """The access units of an Annex-B stream, each a list of NAL units.

    A new unit starts at a delimiter, a parameter set or SEI after a picture, or at a slice
    whose first macroblock is 0 after a picture (ITU-T H.264 7.4.1.2.3)."""
    units, current, seen_picture = [], [], False
    for nal in nal_units(stream):
        kind = nal[0] & 0x1F
        picture = kind in (NAL_SLICE, NAL_IDR)
        starts = (kind in (NAL_AUD, NAL_SPS, NAL_PPS, NAL_SEI) or
                  (picture and len(nal) > 1 and nal[1] & 0x80)) and seen_picture
        if starts or (kind == NAL_AUD and current):
            units.append(current)
            current, seen_picture = [], False
        current.append(nal)
        seen_picture = seen_picture or picture
    if current:
        units.append(current)
    return [u for u in units if any(n[0] & 0x1F in (NAL_SLICE, NAL_IDR) for n in u)]


def read_clip(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise SenderError(MEDIA, f"cannot read the clip '{path}': {e}")
    units = access_units(data)
    if not units:
        raise SenderError(MEDIA, f"'{path}' holds no H.264 pictures (an Annex-B stream is needed)")
    return units


# --- sound -----------------------------------------------------------------------------------


def make_sound(path, seconds):
    """Two tones, a different one in each channel, so that swapped channels show."""
    run_ffmpeg(["-f", "lavfi", "-i", f"aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s={RATE}:d={seconds}",
                "-c:a", "pcm_s16le", path], "making the sound")


def read_pcm(path):
    """The sound of any file ffmpeg reads, as 16-bit little-endian stereo at 44,100 Hz."""
    pcm = run_ffmpeg(["-i", path, "-f", "s16le", "-ac", str(CHANNELS), "-ar", str(RATE), "-"],
                     f"reading the sound '{path}'")
    if not pcm:
        raise SenderError(MEDIA, f"'{path}' holds no sound")
    return pcm


def split_frames(pcm, frames=ALAC_FRAMES):
    step = frames * BYTES_PER_FRAME
    return [pcm[i:i + step] for i in range(0, len(pcm), step)]


def encode_alac(pcm, frames=ALAC_FRAMES, workers=4, most_per_run=300):
    """ALAC frames of `frames` samples each, made by ffmpeg's encoder.

    That encoder always frames 4096 samples, and writes a smaller frame (with its own sample
    count) only at the end of a stream: so every frame is encoded as a stream of its own, many
    at once in one ffmpeg run, and taken out of the CAF file ffmpeg writes for it."""
    chunks = split_frames(pcm, frames)
    with tempfile.TemporaryDirectory(prefix="airplay-sender-alac-") as folder:
        # Every ffmpeg run costs its start-up: few runs, side by side, each with few enough
        # output files for the descriptor limit.
        batch = max(1, min(most_per_run, -(-len(chunks) // workers)))
        groups = [range(i, min(i + batch, len(chunks))) for i in range(0, len(chunks), batch)]
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            encoded = pool.map(lambda g: encode_alac_group(chunks, g, folder), groups)
            return [frame for group in encoded for frame in group]


def encode_alac_group(chunks, indices, folder):
    pcm = b"".join(chunks[i] for i in indices)
    filters, outputs, start = [], [], 0
    split = f"[0]asplit={len(indices)}" + "".join(f"[s{i}]" for i in indices)
    for i in indices:
        count = len(chunks[i]) // BYTES_PER_FRAME
        filters.append(f"[s{i}]atrim=start_sample={start}:end_sample={start + count},asetpts=N/SR/TB[a{i}]")
        outputs += ["-map", f"[a{i}]", "-c:a", "alac", "-sample_fmt", "s16p", os.path.join(folder, f"{i}.caf")]
        start += count
    run_ffmpeg(["-f", "s16le", "-ar", str(RATE), "-ac", str(CHANNELS), "-i", "-",
                "-filter_complex", ";".join([split] + filters)] + outputs, "encoding ALAC", stdin=pcm)
    frames = []
    for i in indices:
        with open(os.path.join(folder, f"{i}.caf"), "rb") as f:
            frames.append(caf_single_packet(f.read(), len(chunks[i]) // BYTES_PER_FRAME))
    return frames


def caf_single_packet(data, samples):
    """The one packet of a CAF file that must hold exactly one ALAC frame of `samples` samples."""
    if data[:4] != b"caff":
        raise SenderError(MEDIA, "ffmpeg wrote no CAF file")
    at, packet, table = 8, None, None
    while at + 12 <= len(data):
        kind, size = data[at:at + 4], struct.unpack_from(">q", data, at + 4)[0]
        body = data[at + 12:] if size < 0 else data[at + 12:at + 12 + size]
        if kind == b"data":
            packet = body[4:]  # behind the edit count
        elif kind == b"pakt":
            table = body
        if size < 0:
            break
        at += 12 + size
    if packet is None or table is None or len(table) < 25 or struct.unpack_from(">q", table, 0)[0] != 1:
        raise SenderError(MEDIA, "ffmpeg's CAF file does not hold exactly one packet")
    if vlq(table, 24) != len(packet) or alac_frame_samples(packet) != samples:
        raise SenderError(MEDIA, f"ffmpeg's CAF packet is not one ALAC frame of {samples} samples")
    return packet


def vlq(data, at):
    """A CAF variable-length integer: 7 bits per byte, the high bit set on all but the last."""
    value = 0
    for byte in data[at:at + 5]:
        value = value << 7 | byte & 0x7F
        if not byte & 0x80:
            return value
    return -1


def alac_frame_samples(frame):
    """The sample count an ALAC frame of one channel element declares in its header: 3 bits
    element type, 4 bits tag, 12 unused bits, then has-size, 2 bits of uncompressed bytes and
    not-compressed, then the 32-bit count when has-size is set (else the stream's frame length,
    reported as 0 here)."""
    if len(frame) < 7:
        return 0
    bits = int.from_bytes(frame[:7], "big")  # 56 bits
    has_size = bits >> (56 - 20) & 1
    return bits >> 1 & 0xFFFFFFFF if has_size else 0


def md5(data):
    return hashlib.md5(data).hexdigest()
