"""Checks of the test share client (tools/share-client) against independent tools: ffmpeg
and ffprobe make and read the media, tshark reads what the client says it sent, openssl and
python3-cryptography check the ciphers, and a small model server (model_server.py) asks for
lost packets the way a share receiver does.

Run one group with -k NAME (see CMakeLists.txt); exit code 77 when a tool is missing.
"""
import collections
import heapq
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DIR = os.path.join(HERE, "../../../tools/share-client")
CLIENT = os.path.join(CLIENT_DIR, "share-client")
sys.path.insert(0, CLIENT_DIR)
sys.path.insert(0, HERE)
from share_client import command, cursor, loss, media, opus, package, qos, sender  # noqa: E402
from model_server import ModelServer  # noqa: E402

PYTHON = "/usr/bin/python3"
CODE, KEY = "ac93-d17x", bytes(range(0x40, 0x60))


def need(*tools):
    for t in tools:
        if not shutil.which(t):
            raise unittest.SkipTest("%s is not installed" % t)


class Media:
    """A small clip made once: H.264 baseline with one large key picture (so that it is
    fragmented) and a one-second Ogg Opus tone."""
    dir = None

    @classmethod
    def get(cls):
        if cls.dir is None:
            need("ffmpeg")
            cls.dir = tempfile.mkdtemp(prefix="share-client-")
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                            "-frames:v", "20", "-c:v", "libx264", "-profile:v", "baseline", "-g", "10",
                            "-bsf:v", "h264_mp4toannexb", "-f", "h264", cls.path("clip.264")], check=True)
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                            "-c:a", "libopus", "-b:a", "48k", cls.path("tone.opus")], check=True)
        return cls

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)


def annexb_units(data):
    """The NAL units of an Annex-B stream, split at every 00 00 01 (written apart from the
    client's own splitter)."""
    parts = re.split(b"\x00\x00\x01", data)[1:]
    return [p.rstrip(b"\x00") for p in parts if p.rstrip(b"\x00")]


def run_client(server, *extra, env=None):
    args = [PYTHON, CLIENT, "--host", "127.0.0.1", "--port", str(server.port), "--linger", "0.1"] + list(extra)
    return subprocess.run(args, capture_output=True, text=True, timeout=120, env=env)


class Huffman(unittest.TestCase):
    def test_cases_from_the_protocol(self):
        # "abc": three symbols of count 1 give codes of 1 or 2 bits: 8 header bytes, three
        # entries of 3 bytes and one data byte.
        coded = cursor.huffman_encode(b"abc")
        self.assertEqual(len(coded), 8 + 3 * 3 + 1)
        self.assertEqual(coded[:8], bytes.fromhex("0000000300000003"))
        self.assertEqual(sorted(len(c) for c in cursor.huffman_codes(b"abc").values()), [1, 2, 2])
        self.assertEqual(cursor.huffman_decode(coded), b"abc")
        # One repeated value: one entry with a 0-bit code and no coded data, which a buffer
        # decoder refuses because the table ends at the end of the input.
        coded = cursor.huffman_encode(b"zzzz")
        self.assertEqual(coded, bytes.fromhex("00000001000000047a00"))
        with self.assertRaises(ValueError):
            cursor.huffman_decode(coded)
        # Coded data that ends before S symbols gives the shorter output.
        coded = cursor.huffman_encode(b"abcabcabcabcabcabc")
        short = coded[:-1] + b""
        self.assertTrue(b"abcabcabcabcabcabc".startswith(cursor.huffman_decode(short[:len(short) - 1])))

    def test_bad_streams_are_refused(self):
        good = cursor.huffman_encode(b"abcd" * 8)
        for name, stream in [("cut header", good[:7]),
                             ("cut table", good[:12]),
                             ("code through a leaf", bytes.fromhex("00000002 00000004 61 01 00 62 02 00 00")),
                             ("missing branch", bytes.fromhex("00000001 00000004 61 01 00 ff"))]:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    cursor.huffman_decode(stream)

    def test_codes_are_optimal(self):
        # The total coded length equals an optimal prefix code's, computed apart with heapq.
        # the default arrow's mask as the protocol tabulates it: rows 0 to 18, then 13 rows of FF
        arrow_mask = bytes.fromhex(
            "3FFFFFFF 1FFFFFFF 0FFFFFFF 07FFFFFF 03FFFFFF 01FFFFFF 00FFFFFF 007FFFFF 003FFFFF 001FFFFF"
            "000FFFFF 000FFFFF 000FFFFF 007FFFFF 007FFFFF 083FFFFF 183FFFFF FC3FFFFF FC3FFFFF") + b"\xff" * 52
        for data in [b"hello cursor world" * 7, bytes(range(256)) + bytes(300), cursor.disc_shape(3, 4), arrow_mask]:
            with self.subTest(size=len(data)):
                heap = list(collections.Counter(data).values())
                heapq.heapify(heap)
                cost = 0
                while len(heap) > 1:
                    merged = heapq.heappop(heap) + heapq.heappop(heap)
                    cost += merged
                    heapq.heappush(heap, merged)
                codes = cursor.huffman_codes(data)
                self.assertEqual(sum(len(codes[b]) for b in data), cost)
                self.assertEqual(cursor.huffman_decode(cursor.huffman_encode(data)), data)


class LossModel(unittest.TestCase):
    def decisions(self, seed, resend_between=False):
        m = loss.LossModel(5, (10, 4), seed)
        out = []
        for i in range(3000):
            out.append(m.first_send(1)[1])
            if resend_between and i % 7 == 0:
                m.resend_dropped(1, i, 1)
                m.first_send(5)  # another channel's traffic in between
        return out

    def test_seed_reproduces_the_run(self):
        a = self.decisions(7)
        self.assertEqual(a, self.decisions(7, resend_between=True))
        self.assertNotEqual(a, self.decisions(8))
        # 5 % independent loss plus 10 bursts of 4 per 1000: about 9 % in all
        self.assertTrue(0.06 < sum(a) / len(a) < 0.12, sum(a) / len(a))
        runs = [len(r) for r in re.findall("1+", "".join("1" if d else "0" for d in a))]
        self.assertGreaterEqual(max(runs), 4)

    def test_limits(self):
        for args in [(100, (0, 0)), (-1, (0, 0)), (5, (10, 41)), (5, (10, 0)), (5, (1001, 4))]:
            with self.subTest(args=args):
                with self.assertRaises(ValueError):
                    loss.LossModel(*args)
        self.assertFalse(any(loss.LossModel(0, (0, 0), 1).first_send(1)[1] for _ in range(500)))


class Ciphers(unittest.TestCase):
    def test_legacy_block_against_openssl(self):
        need("openssl")
        c = command.LegacyBlock(KEY)
        sealed = c.seal(bytes(range(16)))
        self.assertEqual(len(sealed), 32)
        plain = subprocess.run(["openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", KEY.hex()],
                               input=sealed, capture_output=True, check=True).stdout
        self.assertEqual(plain, bytes(range(16)) + bytes([16]) * 16)
        self.assertEqual(c.open(sealed), bytes(range(16)))
        for bad in [sealed[:17], c.aes.encryptor().update(bytes(15) + bytes([17]))]:
            with self.assertRaises(command.CommandError):
                c.open(bad)

    def test_legacy_stream_is_untagged_gcm_running_on(self):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        iv = bytes(range(12))
        c = command.LegacyStream(KEY, iv)
        messages = [b"<protocol/>\0", b"x" * 37, b"third"]
        sealed = b"".join(c.seal(m) for m in messages)
        self.assertEqual(sealed, AESGCM(KEY).encrypt(iv, b"".join(messages), None)[:-16])
        d = command.LegacyStream(KEY, iv)
        self.assertEqual(d.open(sealed[:5]) + d.open(sealed[5:]), b"".join(messages))

    def test_authenticated_iv_counts_with_carry(self):
        c = command.Cipher(KEY)
        c.iv = bytearray(bytes(4) + b"\xff\xff\xff\xff" * 2)
        first = c.seal(b"same")
        second = c.seal(b"same")
        self.assertEqual(first[:12], bytes([1, 0, 0, 0]) + bytes(8))
        self.assertEqual(second[:12], bytes([1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0]))
        self.assertNotEqual(first[12:], second[12:])
        self.assertEqual(command.Cipher(KEY).open(second), b"same")


class OggOpus(unittest.TestCase):
    def test_packets_and_timestamps_agree_with_ffprobe(self):
        need("ffprobe")
        m = Media.get()
        with open(m.path("tone.opus"), "rb") as f:
            ours = opus.opus_packets(f.read())
        rows = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                               "packet=pts,size", "-of", "csv=p=0", m.path("tone.opus")],
                              capture_output=True, text=True, check=True).stdout.split()
        theirs = [tuple(int(v) for v in r.strip(",").split(",")) for r in rows]
        self.assertEqual([len(p) for _, p in ours], [s for _, s in theirs])
        self.assertEqual([t for t, _ in ours], [p - theirs[0][0] for p, _ in theirs])

    def test_damage_is_refused(self):
        m = Media.get()
        with open(m.path("tone.opus"), "rb") as f:
            data = bytearray(f.read())
        data[200] ^= 1
        with self.assertRaises(ValueError):
            opus.opus_packets(bytes(data))
        with self.assertRaises(ValueError):
            opus.opus_packets(b"RIFF" + bytes(60))


class FakeLink:
    """A data connection that keeps what is sent and hands the session nothing."""

    def __init__(self):
        self.sent, self.quiet = [], threading.Event()

    def send(self, channel, payload):
        self.sent.append((channel, payload))

    def recv(self, timeout):
        self.quiet.wait(timeout)
        raise socket.timeout()


class Resends(unittest.TestCase):
    def setUp(self):
        self.link = FakeLink()
        self.session = sender.Session(self.link, loss.LossModel(0, (0, 0), 1))
        for seq in range(3):
            self.session.send_supervised(self.session.video, seq, bytes([0x80, 99, 0, seq]) + bytes(8))
        self.link.sent.clear()

    def tearDown(self):
        self.session.stop()

    def resent(self):
        out = [(c, int.from_bytes(p[2:4], "big"), p[8]) for c, p in self.link.sent]
        self.link.sent.clear()
        return out

    def test_a_nack_resends_once_per_35_ms(self):
        nack = {"type": 2, "stream": 2, "items": [1, 1, 2, 77]}
        self.session._on_pdu(nack)
        self.assertEqual(self.resent(), [(1, 1, 3), (1, 2, 3)])  # channel, number, flags: resent
        self.session._on_pdu(nack)
        self.assertEqual(self.resent(), [])
        with self.session.lock:
            self.session.video.cache[1].last_resend -= 0.036
        self.session._on_pdu(nack)
        self.assertEqual(self.resent(), [(1, 1, 3)])
        s = self.session.summary()["video"]
        self.assertEqual((s["nacked"], s["resent"], s["not_cached"]), ([1, 2, 77], 3, 3))
        # another stream's NACK names other packets
        self.session._on_pdu({"type": 2, "stream": 1, "items": [1]})
        self.assertEqual(self.resent(), [])

    def test_acks_and_reports_are_recorded(self):
        self.session._on_pdu({"type": 3, "stream": 2, "items": [(0, 0x1234), (8, 0x1234)]})
        entry = dict(zip(qos.REPORT_FIELDS, [0] * len(qos.REPORT_FIELDS)), **{"class": 0, "stream": 2})
        for expected, lost in [(100, 5), (100, 7)]:
            entry.update(expected=expected, lost=lost)
            pdu, _ = qos.decode(qos.encode({"type": 0, "entries": [dict(entry)]}))
            self.session._on_pdu(pdu)
        s = self.session.summary()
        self.assertEqual(s["group_acks"], [[2, 0, 0x1234], [2, 8, 0x1234]])
        self.assertEqual(s["reports"]["2"], {"expected": 200, "lost": 12, "loss_per_mille": 60})


class PictureSize(unittest.TestCase):
    def test_sequence_parameter_sets_agree_with_ffprobe(self):
        need("ffmpeg", "ffprobe")
        m = Media.get()
        for name, size, extra in [("baseline", "320x240", ["-profile:v", "baseline"]),
                                  ("cropped", "640x360", ["-profile:v", "main"]),
                                  ("4:4:4 with scaling lists", "322x182",
                                   ["-pix_fmt", "yuv444p", "-profile:v", "high444", "-x264-params", "cqm=jvt"]),
                                  ("interlaced", "352x288", ["-flags", "+ildct", "-x264-params", "interlaced=1"])]:
            with self.subTest(name):
                path = m.path(name.replace(" ", "_") + ".264")
                subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % size,
                                "-frames:v", "1", "-c:v", "libx264"] + extra + ["-f", "h264", path], check=True)
                probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height",
                                        "-of", "csv=p=0", path], capture_output=True, text=True, check=True)
                with open(path, "rb") as f:
                    self.assertEqual(media.picture_size(f.read()),
                                     tuple(int(v) for v in probe.stdout.strip().split(",")))
        self.assertEqual(media.picture_size(b"\x00\x00\x01\x65\x88"), (0, 0))


class Session(unittest.TestCase):
    """Whole runs of the program against the model server."""

    def lossy_run(self, seed, **kw):
        m = Media.get()
        server = ModelServer(access_code=CODE, share_key=KEY)
        report = m.path("report-%d.json" % seed)
        env = dict(os.environ, SHARE_CLIENT_KEY=KEY.hex(), SHARE_CLIENT_ACCESS_CODE=CODE)
        r = run_client(server, "--video", m.path("clip.264"), "--audio", m.path("tone.opus"), "--cursor",
                       "--loss", "5", "--bursts", "10,4", "--seed", str(seed), "--fec", "8,2", "--retry", "3",
                       "--message", "one message", "--speed", "4", "--report", report, env=env, **kw)
        server.close()
        with open(report) as f:
            return r, server, json.load(f)

    def test_lost_packets_come_again_and_the_seed_repeats_the_run(self):
        r, server, rep = self.lossy_run(3)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(server.errors, [])
        self.assertEqual(server.messages, [b"one message"])
        self.assertEqual(server.retry, {1: 3, 2: 3})
        for channel, stream, name, count in [(1, 2, "video", rep["video"]["packets"]),
                                             (5, 1, "audio", rep["audio"]["packets"])]:
            with self.subTest(name):
                media_seqs = {seq for (c, s, controlled, seq) in server.packets
                              if c == channel and s == stream and controlled}
                dropped = set(rep[name]["dropped"])
                self.assertTrue(dropped, "the model dropped nothing")
                self.assertEqual(media_seqs, set(range(count)), "a media packet never arrived")
                # every number the server asked for again was resent (or its resend dropped)
                asked = server.nacked[stream]
                self.assertTrue(asked)
                self.assertLessEqual(set(rep[name]["nacked"]), asked)
                for seq in asked:
                    copies = server.packets.get((channel, stream, True, seq), [])
                    self.assertTrue(any(f & 1 for f, _ in copies) or seq not in dropped or
                                    rep[name]["resends_dropped"], seq)
        # a second run with the same seed drops the same numbers
        _, _, again = self.lossy_run(3)
        self.assertEqual(again["video"]["dropped"], rep["video"]["dropped"])
        self.assertEqual(again["audio"]["dropped"], rep["audio"]["dropped"])
        self.assertNotIn(CODE, r.stdout + r.stderr)
        self.assertNotIn(KEY.hex(), r.stdout + r.stderr + json.dumps(rep))

    def test_without_nack_lost_packets_stay_lost(self):
        m = Media.get()
        server = ModelServer()
        r = run_client(server, "--video", m.path("clip.264"), "--loss", "10", "--no-nack", "--speed", "4",
                       "--report", m.path("no-nack.json"))
        server.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(m.path("no-nack.json")) as f:
            rep = json.load(f)
        arrived = {seq for (c, s, controlled, seq), v in server.packets.items() if c == 1 and v[0][1][1] & 0x7F == 99}
        self.assertTrue(rep["video"]["dropped"])
        self.assertEqual(arrived, set(range(rep["video"]["packets"])) - set(rep["video"]["dropped"]))
        self.assertFalse(any(controlled for (_, _, controlled, _) in server.packets))
        self.assertEqual(server.nacked[2], set())

    def test_cursor_messages_decode(self):
        m = Media.get()
        server = ModelServer()
        r = run_client(server, "--video", m.path("clip.264"), "--cursor", "both", "--speed", "4")
        server.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        messages = collections.OrderedDict()
        for p in server.cursor:
            flags, index, time_ms = p[0], int.from_bytes(p[2:4], "big"), int.from_bytes(p[4:8], "big")
            messages.setdefault(time_ms, []).append((index, flags, p[8:]))
        kinds = []
        for time_ms, parts in messages.items():
            parts.sort()
            self.assertTrue(parts[0][1] & 0x20 and parts[-1][1] & 0x10, time_ms)
            self.assertEqual([i for i, _, _ in parts], list(range(parts[0][0], parts[0][0] + len(parts))))
            body = b"".join(b for _, _, b in parts)
            message = body[1:] if body[0] == 0 else cursor.huffman_decode(body[1:])
            kinds.append((message[0], body[0]))
        self.assertEqual(sorted(set(kinds)), [(0, 0), (1, 0), (2, 1)])
        self.assertEqual(list(messages), sorted(messages))

    def test_share_key_schemes_and_access_code(self):
        for name, extra, key, iv in [("no key", [], None, None),
                                     ("authenticated", ["--key", KEY.hex()], KEY, None),
                                     ("legacy", ["--key", KEY.hex(), "--key-iv", "00112233445566778899aabb",
                                                 "--scheme", "legacy"], KEY, bytes.fromhex("00112233445566778899aabb"))]:
            with self.subTest(name):
                server = ModelServer(access_code=CODE, share_key=key, key_iv=iv)
                r = run_client(server, "--access-code", CODE, "--message", "hi", *extra)
                server.close()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("share-client: bound", r.stdout)
                self.assertEqual((server.bound, server.messages, server.errors), (True, [b"hi"], []))
                # package transport version 3 on both, with the check value on the datagrams
                self.assertEqual((server.command_extended, server.data_extended, server.data_check),
                                 (True, True, True))
                self.assertIn('reason="echo"', r.stdout)
        for given, said in [(None, "asks for an access code"), ("wrong-code", "refused the access code")]:
            with self.subTest(given=given):
                server = ModelServer(access_code=CODE)
                r = run_client(server, *(["--access-code", given] if given else []))
                server.done.set()
                server.close()
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(said, r.stderr)
                self.assertFalse(server.bound)

    def test_ack_pacing(self):
        m = Media.get()
        acks = m.path("acks")
        open(acks, "w").close()
        server = ModelServer()
        written = []  # (time, acknowledgements written by then)
        stop = threading.Event()

        def acknowledge():
            while not stop.wait(0.03):
                # noted before it is written, so that the client can never be seen ahead of it
                written.append((time.monotonic(), len(written) + 1))
                with open(acks, "a") as f:
                    f.write("ack\n")

        writer = threading.Thread(target=acknowledge)
        writer.start()
        r = run_client(server, "--video", m.path("clip.264"), "--wait-acks", acks, "--ack-window", "2",
                       "--speed", "8")
        stop.set()
        writer.join()
        server.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        # the n-th picture's first packet left only once n - 1 pictures were acknowledged
        firsts = sorted((t, seq) for (c, s, controlled, seq), t in server.first_arrival.items()
                        if c == 1 and controlled)
        starts = [t for t, seq in firsts if server.picture_starts.get(seq)]
        self.assertEqual(len(starts), 20)
        for n, t in enumerate(starts):
            acked = max([a for when, a in written if when < t], default=0)
            self.assertGreaterEqual(acked, n - 1, "picture %d went out early" % n)
        # without acknowledgements the client gives up, and says so
        server = ModelServer()
        r = run_client(server, "--video", m.path("clip.264"), "--wait-acks", acks + ".none", "--speed", "8")
        server.close()
        self.assertNotEqual(r.returncode, 0)
        open(acks, "w").close()
        server = ModelServer()
        r = run_client(server, "--video", m.path("clip.264"), "--wait-acks", acks, "--ack-timeout", "0.3")
        server.close()
        self.assertEqual(r.returncode, 1)
        self.assertIn("no acknowledgement of picture 0", r.stderr)

    def test_bye_waits_for_the_last_acks(self):
        m = Media.get()
        acks = m.path("late-acks")
        for name, lines, late, timeout in [("all acknowledged late", 20, 1.0, "10"),
                                           ("the last never", 19, 0.2, "0.5")]:
            with self.subTest(name):
                open(acks, "w").close()
                server = ModelServer()
                done = []  # when the last acknowledgement was written
                stop = threading.Event()

                def acknowledge():
                    # a slow receiver: it shows the pictures well after all of them came
                    while sum(map(bool, server.picture_starts.values())) < 20:
                        if stop.wait(0.01):
                            return
                    if stop.wait(late):
                        return
                    with open(acks, "a") as f:
                        f.write("shown\n" * lines)
                    done.append(time.monotonic())

                writer = threading.Thread(target=acknowledge)
                writer.start()
                r = run_client(server, "--video", m.path("clip.264"), "--wait-acks", acks, "--ack-window", "20",
                               "--speed", "8", "--ack-timeout", timeout)
                stop.set()
                writer.join()
                server.close()
                self.assertEqual(len(done), 1, r.stderr)
                self.assertIsNotNone(server.bye_at, r.stdout)
                self.assertGreater(server.bye_at, done[0], "bye before the last acknowledgement")
                if lines == 20:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("no acknowledgement of picture 19 within 0.5 s", r.stderr)

    def test_injected_faults(self):
        # (a wrong token needs a second data connection, which the model does not serve)
        m = Media.get()
        server = ModelServer(share_key=KEY)
        faults = ["early-media", "second-bind", "unknown-channel", "undecryptable", "short-qos"]
        r = run_client(server, "--key", KEY.hex(), "--video", m.path("clip.264"), "--speed", "4", "--message", "m",
                       *[a for f in faults for a in ("--inject", f)])
        server.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((server.errors, server.messages), ([], [b"m"]))
        for f in faults:
            self.assertIn("injected %s: sent" % f, r.stdout)
        self.assertIn("later bind answers 1", r.stdout)
        # dropped: the packet before the bind, channel 9, the datagram without the key's
        # cipher and the 5 bytes on channel 1
        self.assertEqual(len(server.dropped), 4)
        self.assertEqual(server.dropped[0][0], 1)

    def test_bad_arguments(self):
        for args in [["--host", "127.0.0.1", "--retry", "11"], ["--host", "127.0.0.1", "--fec", "65,2"],
                     ["--host", "127.0.0.1", "--bursts", "10,60"], ["--host", "127.0.0.1", "--key", "xyz"],
                     ["--host", "127.0.0.1", "--video", "/nonexistent.264"]]:
            with self.subTest(args=args):
                r = subprocess.run([PYTHON, CLIENT] + args, capture_output=True, text=True, timeout=30)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("share-client", r.stderr)


class KeepAlives(unittest.TestCase):
    def test_interval_follows_alive_time(self):
        # a tick must come well within the alive time, twice which the receiver waits
        for alive, reliable, seconds in [(10000, False, 3.0), (30000, False, 7.5), (40000, False, 10.0),
                                         (3600000, False, 10.0), (30000, True, 3.75), (60000, True, 7.5)]:
            with self.subTest(alive=alive, reliable=reliable):
                self.assertEqual(package.keepalive_interval(alive, reliable), seconds)
        for alive in (9999, 3600001):
            with self.subTest(alive=alive):
                self.assertRaises(ValueError, package.keepalive_interval, alive)

    def test_idle_connections_stay_up(self):
        # The model drops a connection after 0.5 s of silence; the client ticks every 0.1 s.
        server = ModelServer(alive=0.5)
        c, _, d = command.session("127.0.0.1", server.port, log=lambda _: None, keepalive=0.1)
        try:
            time.sleep(1.5)  # idle on both connections, three times the model's patience
            self.assertEqual(c.poll(), [])
            c.bye()
            reply = c.recv(2.0)
        finally:
            d.close()
            c.close()
            server.close()
        self.assertEqual(server.silent, [])
        self.assertEqual(reply.cmd if reply else None, "bye")
        self.assertGreaterEqual(server.command_conn.keepalives_in, 5)
        self.assertGreaterEqual(server.conn.keepalives_in, 5)
        self.assertIsNotNone(c.pkg.rtt, "no keep-alive response was measured")
        self.assertEqual(server.errors, [])


class IdleConnections(unittest.TestCase):
    def test_held_and_closed_as_the_server_decides(self):
        # A listener that closes all but the first 8 connections of its address as it takes them,
        # and those 8 once told to: the client sees each go, and holds the rest until its input ends.
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(64)
        kept, release = [], threading.Event()

        def serve():
            while len(kept) < 8 or not release.is_set():
                lsock.settimeout(0.1)
                try:
                    conn, peer = lsock.accept()
                except socket.timeout:
                    continue
                if peer[0] == "127.0.0.2" and len(kept) < 8:
                    kept.append(conn)
                else:
                    conn.close()
            for conn in kept:
                conn.close()

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        p = subprocess.Popen([PYTHON, CLIENT, "--host", "127.0.0.1", "--port", str(lsock.getsockname()[1]),
                              "--idle", "30", "--source", "127.0.0.2"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(p.stdout.readline().strip(), "share-client: idle 30 opened, 0 failed")
            lines = []
            while "share-client: idle held 8 closed 22" not in lines:
                lines.append(p.stdout.readline().strip())
                self.assertTrue(lines[-1].startswith("share-client: idle held "), lines)
            release.set()
            while "share-client: idle held 0 closed 30" not in lines:
                lines.append(p.stdout.readline().strip())
                self.assertTrue(lines[-1].startswith("share-client: idle held "), lines)
            p.stdin.close()
            self.assertEqual(p.stdout.readline().strip(), "share-client: idle done held 0 closed 30")
            self.assertEqual(p.wait(timeout=30), 0)
        finally:
            if p.poll() is None:
                p.kill()
            server.join(timeout=10)
            lsock.close()

    def test_bad_arguments(self):
        for args in [["--idle", "0"], ["--idle", "3", "--hold", "0"]]:
            with self.subTest(args=args):
                r = subprocess.run([PYTHON, CLIENT, "--host", "127.0.0.1"] + args, capture_output=True, text=True,
                                   timeout=30)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("share-client", r.stderr)


class Capture(unittest.TestCase):
    def test_tshark_reads_what_was_sent(self):
        need("tshark")
        m = Media.get()
        server = ModelServer()
        cap = m.path("sent.pcap")
        r = run_client(server, "--video", m.path("clip.264"), "--audio", m.path("tone.opus"), "--fragment", "400",
                       "--fec", "4,1", "--pcap", cap, "--speed", "4")
        server.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        fields = ["udp.dstport", "rtp.p_type", "rtp.seq", "rtp.timestamp", "rtp.marker", "rtp.ssrc",
                  "rtp.ext.rfc5285.id", "h264.start.bit", "h264.end.bit", "rtp.payload", "rtcp.pt",
                  "rtcp.senderssrc", "rtcp.timestamp.rtp", "rtcp.sdes.text"]
        cmd = ["tshark", "-r", cap, "-d", "udp.port==5001,rtp", "-d", "udp.port==5005,rtp",
               "-d", "udp.port==5002,rtcp", "-d", "udp.port==5006,rtcp", "-d", "rtp.pt==99,h264", "-T", "fields",
               "-E", "separator=/t", "-E", "occurrence=a"]
        for f in fields:
            cmd += ["-e", f]
        out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        rows = [dict(zip(fields, line.split("\t"))) for line in out.splitlines()]
        video = {}
        for row in rows:
            if row["udp.dstport"] == "5001" and row["rtp.p_type"] == "99":
                video.setdefault(int(row["rtp.seq"]), row)
        self.assertEqual(sorted(video), list(range(len(video))))
        ext_ids = {r["rtp.ext.rfc5285.id"] for r in video.values()}
        self.assertEqual(ext_ids, {"3,6,4"})
        self.assertEqual({int(r["rtp.ssrc"], 16) for r in video.values()}, {0x1234})
        # Rebuild the NAL units from tshark's payloads and its FU-A bits.
        units, current, fragments = [], None, 0
        for seq in sorted(video):
            row = video[seq]
            payload = bytes.fromhex(row["rtp.payload"].replace(":", ""))
            if payload[0] & 0x1F == 28:
                fragments += 1
                start, end = row["h264.start.bit"] == "1", row["h264.end.bit"] == "1"
                self.assertEqual(start, current is None, seq)
                if start:
                    current = bytes([payload[0] & 0xE0 | payload[1] & 0x1F])
                current += payload[2:]
                if end:
                    units.append(current)
                    current = None
                self.assertEqual(row["rtp.marker"] == "1", end, seq)
            else:
                self.assertIsNone(current)
                self.assertEqual(row["rtp.marker"], "1")
                units.append(payload)
        self.assertGreater(fragments, 2, "the clip was not fragmented")
        with open(m.path("clip.264"), "rb") as f:
            self.assertEqual(units, [u for u in annexb_units(f.read()) if u[0] & 0x1F != 9])
        audio = [r for r in rows if r["udp.dstport"] == "5005"]
        self.assertEqual({r["rtp.p_type"] for r in audio}, {"113"})
        self.assertEqual({int(r["rtp.ssrc"], 16) for r in audio}, {17185})
        stamps = sorted({int(r["rtp.timestamp"]) for r in audio})
        self.assertEqual(stamps, [960 * i for i in range(len(stamps))])
        fec = [r for r in rows if r["udp.dstport"] == "5001" and r["rtp.p_type"] == "110"]
        self.assertTrue(fec)
        for port, ssrc in (("5002", 0x1234), ("5006", 17185)):
            reports = [r for r in rows if r["udp.dstport"] == port]
            self.assertEqual({r["rtcp.pt"] for r in reports}, {"200,202"})
            self.assertEqual({int(r["rtcp.senderssrc"], 16) for r in reports}, {ssrc})
            self.assertEqual({r["rtcp.sdes.text"] for r in reports}, {"share-client"})
            stamps = [int(r["rtcp.timestamp.rtp"]) for r in reports]
            self.assertEqual(stamps, sorted(stamps))
            self.assertTrue(stamps)
        # the first sender report goes out before the first media packet
        ports = [r["udp.dstport"] for r in rows]
        self.assertLess(ports.index("5002"), ports.index("5001"))
        self.assertLess(ports.index("5006"), ports.index("5005"))

    def test_first_report_can_come_late(self):
        need("tshark")
        m = Media.get()
        server = ModelServer()
        cap = m.path("late.pcap")
        r = run_client(server, "--audio", m.path("tone.opus"), "--first-report", "0.5", "--pcap", cap,
                       "--speed", "2")
        server.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        out = subprocess.run(["tshark", "-r", cap, "-d", "udp.port==5005,rtp", "-d", "udp.port==5006,rtcp",
                              "-T", "fields", "-e", "udp.dstport", "-e", "rtp.timestamp"],
                             capture_output=True, text=True, check=True).stdout.split("\n")
        rows = [line.split("\t") for line in out if line]
        first = [port for port, _ in rows].index("5006")
        # the audio of the first 0.5 s (timestamps below 24000 at 48 kHz) went before it
        self.assertEqual([int(ts) for _, ts in rows[:first]], list(range(0, 24000, 960)))


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    if Media.dir:
        shutil.rmtree(Media.dir, ignore_errors=True)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:  # a check that could not run is not a pass
        sys.exit(77)
