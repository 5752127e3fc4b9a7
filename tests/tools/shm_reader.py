#!/usr/bin/python3
"""Reads what the receiver hands the meeting client through shared memory, the way the
meeting client reads it, with Python's own multiprocessing.shared_memory and struct (as
tests/peers/app/shm_meeting_client.py does):

    shm_reader.py [--pcm-out FILE] [--frames-out DIR] -- MEETING_CLIENT [ARGS...]

It runs the stand-in meeting client (or anything that speaks its lines) with
"--frame-ack <pipe>" added, passes every line of it through to standard output and its own
standard input to it, and
- for every frame the client reports ("data ... len=4"), takes the frame record from the
  video mapping named by notification 1000 while the client still holds the receiver's call,
  then lets the call go by a byte on the pipe; it prints
      reader frame sequence=<n> width=<w> height=<h> md5=<md5>
  with the MD5 of the visible I420 planes packed one after the other (what ffmpeg's framemd5
  gives for the same picture), the visible part being the region of the last record 200, and
  with --frames-out writes those planes to DIR/00000.yuv, 00001.yuv, ... in the order taken;
- drains the audio ring of the mapping named by notification 1002 as it fills, freeing each
  slot it took, and at the end prints
      reader audio items=<n> bytes=<b> rate=<r> channels=<c> bits=<b> md5=<md5> lost=<n>
  (lost: items whose sequence numbers are missing), writing the samples to --pcm-out;
- ends with the client's exit status.
"""
import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from multiprocessing import resource_tracker, shared_memory
except ImportError as e:
    not_installed(f"python3's multiprocessing.shared_memory ({e})")

FRAME_TYPE = 201
PICTURE_RECORD = 200
PIXELS_AT = 156
AUDIO_TYPE = 204
RING_START, SLOT_BYTES, SLOT_DATA = 16, 2048, 56
SLOT_FREE, SLOT_READY = 0, 1
AUDIO_POLL_SECONDS = 0.002  # 127 slots hold about a second of sound: ample room


def attach(name):
    shm = shared_memory.SharedMemory(name=name, create=False)
    # The receiver owns the mapping: this reader must not remove it when it ends.
    resource_tracker.unregister(shm._name, "shared_memory")
    return shm


class Frame:
    """A frame record as it stands in the video mapping."""

    def __init__(self, view):
        (self.total, self.kind) = struct.unpack_from("<II", view, 0)
        (_, _, self.width, self.height) = struct.unpack_from("<4i", view, 8)
        (self.region_width, self.region_height) = struct.unpack_from("<ii", view, 36)
        (self.sequence,) = struct.unpack_from("<I", view, 92)
        self.view = view

    def visible_md5(self, left, top, width, height):
        """The MD5 of the visible part of the I420 planes (visible_planes)."""
        return hashlib.md5(self.visible_planes(left, top, width, height)).hexdigest()

    def visible_planes(self, left, top, width, height):
        """The visible part of the I420 planes, packed: width x height luma, then each chroma
        plane of half the size rounded up."""
        if self.kind != FRAME_TYPE or self.width <= 0 or self.height <= 0:
            raise ValueError(f"no frame record (type {self.kind}, {self.width}x{self.height})")
        if left < 0 or top < 0 or left + width > self.width or top + height > self.height:
            raise ValueError(f"region {left},{top} {width}x{height} outside the {self.width}x{self.height} picture")
        packed = bytearray()
        planes = ((PIXELS_AT, self.width, left, top, width, height),)
        chroma_w, chroma_h = self.width // 2, self.height // 2
        u = PIXELS_AT + self.width * self.height
        v = u + chroma_w * chroma_h
        if v + chroma_w * chroma_h > len(self.view):
            raise ValueError("the picture runs past the mapping")
        for at in (u, v):
            planes += ((at, chroma_w, left // 2, top // 2, (width + 1) // 2, (height + 1) // 2),)
        for at, stride, x, y, w, h in planes:
            for row in range(y, y + h):
                start = at + row * stride + x
                packed += self.view[start:start + w]
        return bytes(packed)


class AudioRing:
    """The reading side of the audio ring: slots in order from the first-slot offset, each taken
    when ready and then freed for the writer."""

    def __init__(self, view):
        self.view = view
        self.at = None
        self.items = []  # (sequence, rate, channels, bits, samples)

    def take(self):
        view, size = self.view, len(self.view)
        write, first, _, wrap = struct.unpack_from("<IIII", view, 0)
        if write < RING_START:
            return  # no item yet: the header is written with the first one
        if self.at is None:
            self.at = first
        while RING_START <= self.at <= size - SLOT_BYTES:
            slot = self.at
            (state,) = struct.unpack_from("<H", view, slot + 18)
            if state != SLOT_READY:
                return
            sequence, stated, kind, _, rate, channels, bits = struct.unpack_from("<IIIIIII", view, slot + 20)
            length = stated - 33
            if kind == AUDIO_TYPE and 0 <= length <= SLOT_BYTES - SLOT_DATA:
                self.items.append((sequence, rate, channels, bits,
                                   bytes(view[slot + SLOT_DATA:slot + SLOT_DATA + length])))
            struct.pack_into("<H", view, slot + 18, SLOT_FREE)
            # The next slot follows while a whole slot still fits behind it; then the ring wraps.
            self.at = slot + SLOT_BYTES if slot + SLOT_BYTES <= size - SLOT_BYTES else wrap


def hex_field(line, name):
    m = re.search(rf"\b{name}=([0-9a-f]+)\b", line)
    return bytes.fromhex(m.group(1)) if m else None


class Reader:
    def __init__(self, argv, out, pcm_out, frames_out=None):
        self.out, self.pcm_out, self.frames_out = out, pcm_out, frames_out
        self.frames_taken = 0
        self.lock = threading.Lock()
        self.video = self.audio_shm = self.ring = None
        self.region = None
        self.stop_audio = threading.Event()
        folder = tempfile.mkdtemp(prefix="shm-reader-")
        self.pipe_path = os.path.join(folder, "frames")
        os.mkfifo(self.pipe_path, 0o600)
        # Read and write: opening never waits for the client, and a byte waits for it.
        self.pipe = os.open(self.pipe_path, os.O_RDWR)
        self.client = subprocess.Popen(argv + ["--frame-ack", self.pipe_path], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True, bufsize=1)
        self.audio_thread = threading.Thread(target=self.drain_audio, daemon=True)
        self.audio_thread.start()
        threading.Thread(target=self.pass_input, daemon=True).start()

    def say(self, line):
        with self.lock:
            print(line, file=self.out, flush=True)

    def pass_input(self):
        """Our standard input goes on to the client (a line stops it)."""
        for line in sys.stdin:
            try:
                self.client.stdin.write(line)
                self.client.stdin.flush()
            except (BrokenPipeError, ValueError):
                return
        try:
            self.client.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    def run(self):
        for line in self.client.stdout:
            line = line.rstrip("\n")
            self.say(line)
            try:
                self.handle(line)
            except (ValueError, OSError) as e:
                self.say(f"reader error {e}")
        status = self.client.wait()
        self.stop_audio.set()
        self.audio_thread.join()
        self.finish_audio()
        os.close(self.pipe)
        os.unlink(self.pipe_path)
        os.rmdir(os.path.dirname(self.pipe_path))
        return status

    def handle(self, line):
        if line.startswith("notify ") and " code=1000 " in line:
            self.video = attach(line.rsplit("name=", 1)[1])
        elif line.startswith("notify ") and " code=1002 " in line:
            shm = attach(line.rsplit("name=", 1)[1])
            with self.lock:
                self.audio_shm, self.ring = shm, AudioRing(shm.buf)
        elif line.startswith("data "):
            data = hex_field(line, "hex")
            if data is not None and len(data) == 60 and struct.unpack_from("<I", data, 4)[0] == PICTURE_RECORD:
                self.region = struct.unpack_from("<4i", data, 44)
            elif data is not None and len(data) == 4:
                self.take_frame()

    def take_frame(self):
        try:
            if self.video is None:
                raise ValueError("a frame before the video mapping was named")
            frame = Frame(self.video.buf)
            left, top, width, height = self.region or (0, 0, frame.region_width, frame.region_height)
            planes = frame.visible_planes(left, top, width, height)
            md5 = hashlib.md5(planes).hexdigest()
            if self.frames_out:
                with open(os.path.join(self.frames_out, "%05d.yuv" % self.frames_taken), "wb") as f:
                    f.write(planes)
            self.frames_taken += 1
            self.say(f"reader frame sequence={frame.sequence} width={width} height={height} md5={md5}")
        finally:
            os.write(self.pipe, b"\1")  # the receiver is let go even when the read failed

    def drain_audio(self):
        while not self.stop_audio.wait(AUDIO_POLL_SECONDS):
            with self.lock:
                if self.ring is not None:
                    self.ring.take()

    def finish_audio(self):
        if self.ring is None:
            self.say("reader audio items=0")
            return
        self.ring.take()
        items = self.ring.items
        pcm = b"".join(item[4] for item in items)
        sequences = [item[0] for item in items]
        lost = (sequences[-1] - sequences[0] + 1 - len(sequences)) if sequences else 0
        rate, channels, bits = items[0][1:4] if items else (0, 0, 0)
        if self.pcm_out:
            with open(self.pcm_out, "wb") as f:
                f.write(pcm)
        self.say(f"reader audio items={len(items)} bytes={len(pcm)} rate={rate} channels={channels} bits={bits} "
                 f"md5={hashlib.md5(pcm).hexdigest()} lost={lost}")
        self.ring = None
        self.audio_shm.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                usage="shm_reader.py [--pcm-out FILE] [--frames-out DIR] -- MEETING_CLIENT [ARGS...]")
    p.add_argument("--pcm-out", help="write the samples of the audio items here")
    p.add_argument("--frames-out", help="write each frame's visible I420 planes here, as 00000.yuv on")
    p.add_argument("client", nargs=argparse.REMAINDER)
    opts = p.parse_args()
    argv = opts.client[1:] if opts.client[:1] == ["--"] else opts.client
    if not argv:
        p.error("no meeting client to run")
    reader = Reader(argv, sys.stdout, opts.pcm_out, opts.frames_out)
    status = reader.run()
    if reader.video is not None:
        reader.video.close()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
