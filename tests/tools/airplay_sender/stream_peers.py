"""The test sender's media against independent decoders and the receiver's stream paths:
- clips made by ffmpeg/libx264, cut into access units and packetised by the sender, go
  through the receiver's mirroring reassembly (the stream driver, C++ over OpenSSL), and the
  frames it pushes decode, with ffmpeg, to the same pictures as the clips themselves;
- the sender's ALAC frames, described by the receiver's own ALAC configuration, decode with
  ffmpeg's ALAC decoder to the source sound;
- the sender's RTP audio packets and sync packets give, through the receiver's audio path,
  the frames that were sent and the presentation times the sync packets promise.

Usage: stream_peers.py STREAM_DRIVER"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import support
from airplay_sender import audio, media, mirror

DRIVER = None
KEY, IV = bytes(range(16)), bytes(range(100, 116))


def stream_driver(*args):
    done = subprocess.run([DRIVER, *args], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"stream driver failed ({done.returncode}): {done.stderr}")
    return done.stdout.splitlines()


class Mirroring(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="sender-mirroring-")
        # Two clips of different sizes (the second one at an odd width in macroblocks) one
        # behind the other: the parameter sets change between them.
        cls.clips = []
        for name, size, frames in (("a", (162, 122), 7), ("b", (96, 64), 5)):
            path = os.path.join(cls.folder.name, f"{name}.h264")
            support.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size[0]}x{size[1]}:rate=25", "-frames:v",
                           str(frames), "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                           "-pix_fmt", "yuv420p", "-g", "4", "-f", "h264", path)
            cls.clips.append(path)
        joined = b""
        for path in cls.clips:
            with open(path, "rb") as f:
                joined += f.read()
        cls.units = media.access_units(joined)
        cls.frames = mirror.plan(cls.units)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def stream(self, times):
        packets = mirror.Packetiser(KEY, IV)
        out = b""
        for frame, ntp in zip(self.frames, times):
            if frame.index % 3 == 1:
                out += packets.heartbeat(ntp)
            if frame.config:
                out += packets.config(*frame.config, ntp)
            out += packets.picture(frame.payload, ntp)
        path = os.path.join(self.folder.name, "stream.bin")
        with open(path, "wb") as f:
            f.write(out)
        return path

    def test_access_units_are_the_clips_pictures(self):
        self.assertEqual(len(self.units), 12)
        self.assertEqual([f.index for f in self.frames if f.config], [0, 7],
                         "a codec configuration before the first picture and where the parameter sets change")

    def test_the_receivers_frames_decode_to_the_clips_pictures(self):
        start = 3_900_000_000.25
        times = [mirror.ntp_time(start - mirror.NTP_EPOCH_OFFSET + i / 25) for i in range(len(self.frames))]
        path = self.stream(times)
        by_step = {}
        for step in ("0", "7", "1000"):
            lines = stream_driver("mirror", KEY.hex(), IV.hex(), path, step)
            with self.subTest(step=step):
                self.assertFalse([l for l in lines if l.startswith("result")], "no delivery failed")
                self.assertEqual(len(lines), len(self.frames), "one item per picture")
            by_step[step] = lines
        self.assertEqual(by_step["7"], by_step["0"], "the same items whatever the deliveries")
        self.assertEqual(by_step["1000"], by_step["0"])

        items = [line.split() for line in by_step["0"]]
        for i, (kind, bits, sequence, timestamp, _) in enumerate(items):
            self.assertEqual((kind, bits, sequence), ("256", "8", "0"))
            # On the audio clock's scale: milliseconds since 1970.
            self.assertEqual(int(timestamp), (support.ntp64_to_ms(times[i]) - 2208988800000) & 0xFFFFFFFF,
                             f"frame {i}")
        data = [bytes.fromhex(item[4]) for item in items]
        for i in (0, 7):
            sps, pps = self.frames[i].config
            self.assertTrue(data[i].startswith(b"\0\0\0\1" + sps + b"\0\0\0\1" + pps),
                            f"frame {i} begins with its configuration")
        for clip, frames in ((self.clips[0], data[:7]), (self.clips[1], data[7:])):
            received = os.path.join(self.folder.name, "received.h264")
            with open(received, "wb") as f:
                f.write(b"".join(frames))
            with self.subTest(clip=os.path.basename(clip)):
                self.assertEqual(support.frame_md5s(received), support.frame_md5s(clip))


class Sound(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="sender-sound-")
        wav = os.path.join(cls.folder.name, "sound.wav")
        media.make_sound(wav, 0.5)
        cls.pcm = media.read_pcm(wav)
        cls.frames = media.encode_alac(cls.pcm)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_alac_frames_decode_to_the_source_under_the_receivers_configuration(self):
        samples = len(self.pcm) // media.BYTES_PER_FRAME
        self.assertEqual(len(self.frames), -(-samples // media.ALAC_FRAMES))
        self.assertEqual([media.alac_frame_samples(f) for f in self.frames[:-1]],
                         [media.ALAC_FRAMES] * (len(self.frames) - 1))
        self.assertEqual(support.decode_alac(self.frames, samples), self.pcm)

    def datagrams(self, payloads, rtp0, ntp0, sync_every):
        """(packets in sending order, NTP time and RTP time of each sync)."""
        packets, syncs = [], []
        for i, payload in enumerate(payloads):
            rtp = (rtp0 + i * media.ALAC_FRAMES) & 0xFFFFFFFF
            if i % sync_every == 0:
                ntp = ntp0 + (i * media.ALAC_FRAMES << 32) // media.RATE
                packets.append(audio.sync_packet(rtp, ntp, first=i == 0))
                syncs.append((ntp, rtp))
            packets.append(audio.audio_packet(0xFFF0 + i, rtp, 0x11223344,
                                              audio.encrypt_payload(KEY, IV, payload), first=i == 0))
        path = os.path.join(self.folder.name, "datagrams.bin")
        with open(path, "wb") as f:
            f.write(b"".join(struct.pack("<I", len(p)) + p for p in packets))
        return path, syncs

    def test_the_receivers_audio_path_gives_the_frames_at_the_promised_times(self):
        for codec, name, payloads in ((1, "alac", self.frames), (0, "l16", media.split_frames(self.pcm))):
            # Within the session the RTP time does not wrap: a sync point applies only to
            # timestamps at or above its own.
            rtp0, ntp0 = 0x7FFFF000, (3_900_000_000 << 32) + (1 << 31)
            path, syncs = self.datagrams(payloads, rtp0, ntp0, 40)
            lines = stream_driver("audio", KEY.hex(), IV.hex(), str(codec), str(media.RATE), path)
            items = [line.split() for line in lines if len(line.split()) > 1]
            with self.subTest(codec=name):
                self.assertEqual(len(lines), len(payloads) + len(syncs))
                self.assertEqual([bytes.fromhex(item[5]) for item in items], payloads)
                self.assertEqual({item[1] for item in items}, {"1" if codec == 1 else "4"})
                self.assertEqual([int(item[3]) for item in items],
                                 [(0xFFF0 + i) & 0xFFFF for i in range(len(payloads))])
                for i, item in enumerate(items):
                    ntp, sync_rtp = syncs[i // 40]
                    sync_ms = (support.ntp64_to_ms(ntp) - 2208988800000) & 0xFFFFFFFF
                    elapsed = (((rtp0 + i * media.ALAC_FRAMES) - sync_rtp) * 1000) & 0xFFFFFFFF
                    self.assertEqual(int(item[4]), (sync_ms + int(elapsed / media.RATE + 0.5)) & 0xFFFFFFFF,
                                     f"packet {i}")


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        print("usage: stream_peers.py STREAM_DRIVER")
        sys.exit(2)
    DRIVER = sys.argv.pop(1)
    support.need("ffmpeg")
    unittest.main(verbosity=2)
