"""The shared-memory reader (shm_reader.py) against the application's own writer and the
meeting client's callbacks (shm_channel_tool): pictures of an odd visible size in padded
I420 buffers come out with the MD5s that ffmpeg's framemd5 gives for the same pictures, and
300 audio items (the ring holds 127) come out whole and in order.

Usage: shm_reader_check.py SHM_CHANNEL_TOOL"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = None
WIDTH, HEIGHT, FRAMES, ITEMS = 322, 242, 4, 300


def ffmpeg(*args):
    done = subprocess.run(["ffmpeg", "-v", "error", "-y", *args], capture_output=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"ffmpeg: {done.stderr.decode(errors='replace')}")
    return done.stdout


class Reader(unittest.TestCase):
    def test_frames_and_sound_come_out_as_written(self):
        with tempfile.TemporaryDirectory(prefix="shm-reader-check-") as folder:
            raw, pcm_out = os.path.join(folder, "pictures.yuv"), os.path.join(folder, "sound.pcm")
            ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate=25", "-frames:v", str(FRAMES),
                   "-pix_fmt", "yuv420p", "-f", "rawvideo", raw)
            expected = [line.rsplit(",", 1)[1].strip() for line in ffmpeg(
                "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{WIDTH}x{HEIGHT}", "-i", raw,
                "-f", "framemd5", "-").decode().splitlines() if line and not line.startswith("#")]
            self.assertEqual(len(expected), FRAMES)

            reader = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "shm_reader.py"), "--pcm-out", pcm_out,
                                       "--", TOOL, raw, str(WIDTH), str(HEIGHT), str(ITEMS)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            lines = []
            for line in reader.stdout:
                lines.append(line.rstrip("\n"))
                if lines[-1] == "ready":
                    reader.stdin.write("\n")
                    reader.stdin.flush()
            self.assertEqual(reader.wait(timeout=60), 0, "\n".join(lines))
            text = "\n".join(lines)
            for bad in ("reader error", "frame not acknowledged", "audio ring stayed full"):
                self.assertNotIn(bad, text)

            frames = [line for line in lines if line.startswith("reader frame ")]
            self.assertEqual(frames, [f"reader frame sequence={i} width={WIDTH} height={HEIGHT} md5={md5}"
                                      for i, md5 in enumerate(expected)])
            items = [bytes((i * 13 + k) & 0xFF for i in range(1408)) for k in range(ITEMS)]
            pcm = b"".join(items)
            self.assertIn(f"reader audio items={ITEMS} bytes={len(pcm)} rate=44100 channels=2 bits=16 "
                          f"md5={hashlib.md5(pcm).hexdigest()} lost=0", lines)
            with open(pcm_out, "rb") as f:
                self.assertEqual(f.read(), pcm)
            self.assertIn("released", lines)
            notifies = [line.split()[2] for line in lines if line.startswith("notify ")]
            self.assertEqual(notifies, ["code=1000", "code=1002", "code=1001", "code=1003"])


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from setup_skip import not_installed  # noqa: E402

if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        print("usage: shm_reader_check.py SHM_CHANNEL_TOOL")
        sys.exit(2)
    TOOL = sys.argv.pop(1)
    if not shutil.which("ffmpeg"):
        not_installed("ffmpeg")
    unittest.main(verbosity=2)
