"""Whole runs of the test sender program against the model receiver (model_receiver.py): the
requests in the order a sender makes them, with and without a pairing code in force, the
code taken from a file or a named pipe as the meeting client writes it, both mirroring
routes, the receiver found by its mDNS announcement, the pictures and the sound as they
arrive (checked with ffmpeg's decoders), and the exit code of every kind of failure."""
import os
import socket
import tempfile
import threading
import unittest
import uuid

import support
from airplay_sender import errors, media
from model_receiver import ModelReceiver

CODE = "58203917"  # eight digits: no port number or time in a trace can contain it by chance


class CodeWriter:
    """Writes every code the model shows to `path` as the meeting client does ("pairing-code N"),
    from a thread of its own (a named pipe blocks until the sender opens it)."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def __call__(self, code):
        threading.Thread(target=self.write, args=(code,), daemon=True).start()

    def write(self, code):
        with self.lock, open(self.path, "a") as f:
            f.write(f"pairing-code {code}\n")


class Session(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="sender-session-")
        cls.media = os.path.join(cls.folder.name, "media")
        cls.clip = os.path.join(cls.media, "clip.h264")
        cls.sound = os.path.join(cls.media, "sound.wav")
        os.makedirs(cls.media)
        media.make_clip(cls.clip, 128, 96, 30, 0.5)
        media.make_sound(cls.sound, 0.4)
        cls.clip_md5s = support.frame_md5s(cls.clip)
        cls.pcm = media.read_pcm(cls.sound)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        self.receivers = []

    def tearDown(self):
        for r in self.receivers:
            self.assertTrue(r.finish(), "the model's threads ended")

    def receiver(self, **kwargs):
        r = ModelReceiver(**kwargs)
        self.receivers.append(r)
        return r

    def run_against(self, r, *args, audio="l16", video=True, timeout=120):
        base = ["--port", str(r.ports["control"]), "--mirror-port", str(r.ports["mirror"]), "--speed", "0",
                "--video", self.clip if video else "none", "--sound", self.sound, "--audio", audio]
        return support.run_sender(base + list(args), timeout=timeout)

    def code_file(self):
        path = os.path.join(self.folder.name, f"code-{uuid.uuid4().hex}")
        open(path, "w").close()
        return path

    def check_pictures(self, r):
        received = os.path.join(self.folder.name, f"received-{uuid.uuid4().hex}.h264")
        with open(received, "wb") as f:
            f.write(b"".join(frame for frame, _ in r.frames))
        self.assertEqual(support.frame_md5s(received), self.clip_md5s)

    # --- whole sessions ----------------------------------------------------------------------

    def test_with_a_code_in_force_the_sender_pairs_with_the_code_the_receiver_shows(self):
        path = self.code_file()
        r = self.receiver(code=CODE, on_code=CodeWriter(path))
        done = self.run_against(r, "--code-from", path, audio="alac")
        self.assertEqual(done.returncode, 0, done.stderr)
        r.finish()
        self.assertEqual(r.errors, [])
        self.assertEqual([f"{m} {t}" for m, t in r.requests if not t.startswith("rtsp:") and t != "/feedback"], [
            "GET /info", "OPTIONS *", "POST /pair-pin-start", "POST /pair-setup-pin", "POST /pair-setup-pin",
            "POST /pair-setup-pin", "POST /pair-verify", "POST /pair-verify", "POST /stream"])
        self.assertEqual([m for m, t in r.requests if t.startswith("rtsp:")],
                         ["SETUP"] * 4 + ["RECORD", "SET_PARAMETER", "SET_PARAMETER"] + ["TEARDOWN"] * 3,
                         "the first SETUP is challenged and sent again with the code's digest")
        self.assertIn("pairing ok", done.stdout.splitlines())
        self.check_pictures(r)
        frames = [payload for _, _, payload in sorted(r.audio)]
        self.assertEqual(support.decode_alac(frames, len(self.pcm) // media.BYTES_PER_FRAME), self.pcm)
        self.assertTrue(r.syncs and r.syncs[0][0] == 0x90 and r.syncs[0][1] == 0xD4,
                        "the first sync packet carries the extension bit")
        self.assertEqual(r.teardowns, [110, 96, None])
        kinds = [kind for kind, _ in r.parameters]
        self.assertEqual(kinds, ["text/parameters", "application/x-dmap-tagged"])
        self.assertEqual(r.parameters[0][1], b"volume: -15.000000\r\n")
        self.assertEqual(r.parameters[1][1], b"mlit\0\0\0\x20minm\0\0\0\x09Test Toneasar\0\0\0\x07Miravon")

    def test_without_a_code_the_sender_skips_the_code_steps(self):
        r = self.receiver()
        done = self.run_against(r, "--mirror-path", "data-port")
        self.assertEqual(done.returncode, 0, done.stderr)
        r.finish()
        self.assertEqual(r.errors, [])
        targets = [t for _, t in r.requests]
        self.assertNotIn("/pair-pin-start", targets)
        self.assertNotIn("/pair-setup-pin", targets)
        self.assertNotIn("/stream", targets, "the data-port route sends no stream request")
        self.assertIn("data port", targets)
        self.assertIn("pairing skipped (no code in force)", done.stdout.splitlines())
        self.check_pictures(r)
        self.assertEqual(b"".join(payload for _, _, payload in sorted(r.audio)), self.pcm)

    def test_the_code_arrives_through_a_named_pipe_and_the_session_is_kept_alive(self):
        path = os.path.join(self.folder.name, f"pipe-{uuid.uuid4().hex}")
        os.mkfifo(path, 0o600)
        r = self.receiver(code=CODE, on_code=CodeWriter(path))
        done = self.run_against(r, "--code-from", path, "--hold", "2.2", video=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("pairing ok", done.stdout.splitlines())
        r.finish()
        requests = [f"{m} {t}" for m, t in r.requests]
        self.assertIn("POST /feedback", requests, "a keep-alive within a hold of more than 2 s")
        self.assertLess(requests.index("POST /feedback"), requests.index(next(q for q in requests
                                                                              if q.startswith("TEARDOWN"))))

    def test_the_receiver_is_found_by_its_announcement(self):
        try:
            from zeroconf import IPVersion, ServiceInfo, Zeroconf
        except ImportError as e:
            self.skipTest(f"python3-zeroconf is missing (scripts/setup installs it): {e}")
        r = self.receiver()
        for announced, code in ((r.identity_public, 0), (bytes(32), errors.PAIRING)):
            name = f"Model {uuid.uuid4().hex[:8]}"
            with self.subTest(announced_key="the receiver's" if code == 0 else "another"):
                zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
                info = ServiceInfo("_airplay._tcp.local.", f"{name}._airplay._tcp.local.",
                                   addresses=[socket.inet_aton("127.0.0.1")], port=r.ports["control"],
                                   properties={"deviceid": "11:22:33:44:55:66", "pk": announced.hex(), "vv": "2"},
                                   server=f"model-{uuid.uuid4().hex[:8]}.local.")
                zc.register_service(info)
                try:
                    done = support.run_sender(["--discover", name, "--mdns-interface", "127.0.0.1", "--port", "1",
                                               "--mirror-port", str(r.ports["mirror"]), "--video", "none",
                                               "--sound", self.sound, "--audio", "l16", "--speed", "0"])
                finally:
                    zc.unregister_service(info)
                    zc.close()
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(f"discovered name='{name}' host=127.0.0.1 port={r.ports['control']} pin=0 "
                              f"pk={announced.hex()}", done.stdout.splitlines())

    def test_the_older_stream_road_names_the_session_of_the_pair_verify_and_no_stream_id(self):
        r = self.receiver()
        done = self.run_against(r, "--older-stream")
        self.assertEqual(done.returncode, 0, done.stderr)
        r.finish()
        self.assertEqual(r.errors, [])
        self.assertEqual([m for m, t in r.requests if t.startswith("rtsp:")].count("SETUP"), 2,
                         "the session's and the audio's: none for the mirroring stream")
        self.assertRegex(r.session_ids["pair-verify"] or "", r"^[0-9A-F-]{36}$")
        self.assertEqual(r.session_ids["stream"], r.session_ids["pair-verify"])
        self.check_pictures(r)

    # --- hosts without the code ------------------------------------------------------------------

    def test_hosts_that_occupy_connections_ask_for_info_from_addresses_of_their_own(self):
        r = self.receiver()
        done = support.run_sender(["--port", str(r.ports["control"]), "--hosts", "2", "--occupy", "2",
                                   "--ask-every", "0.2", "--for", "0.7"])
        self.assertEqual(done.returncode, 0, done.stderr)
        r.finish()
        said = done.stdout.splitlines()
        for host in ("127.0.0.2", "127.0.0.3"):
            for index in (1, 2):
                self.assertIn(f"occupy host={host} connection={index} status=200", said)
        self.assertIn("occupy done open=4", said)
        self.assertEqual(sorted(r.peers), ["127.0.0.2"] * 2 + ["127.0.0.3"] * 2)
        self.assertGreaterEqual([t for _, t in r.requests].count("/info"), 4 * 3, "asked again and again")

    def test_guesses_try_codes_in_turn_from_the_hosts_in_turn(self):
        r = self.receiver(code="0042")
        done = support.run_sender(["--port", str(r.ports["control"]), "--from", "127.0.0.5", "--hosts", "2",
                                   "--guess", "5", "--first-guess", "40"])
        self.assertEqual(done.returncode, 0, done.stderr)
        r.finish()
        guesses = [line for line in done.stdout.splitlines() if line.startswith("guess ")]
        self.assertEqual([line.rsplit(" seconds=", 1)[0] for line in guesses], [
            "guess index=0 host=127.0.0.5 code=0040 status=470",
            "guess index=1 host=127.0.0.6 code=0041 status=470",
            "guess index=2 host=127.0.0.5 code=0042 status=200",
            "guess found code=0042"])
        self.assertEqual(r.peers, ["127.0.0.5", "127.0.0.6"], "one connection per host")
        bad = support.run_sender(["--port", str(r.ports["control"]), "--from", "10.0.0.1", "--guess", "1"])
        self.assertEqual(bad.returncode, errors.BAD_ARGUMENTS, bad.stderr)

    # --- failures ------------------------------------------------------------------------------

    def test_skip_pairing_goes_on_past_each_refusal_and_ends_with_its_code(self):
        path = self.code_file()
        r = self.receiver(code=CODE, on_code=CodeWriter(path))
        done = self.run_against(r, "--skip-pairing", "--code-from", path, video=False)
        self.assertEqual(done.returncode, errors.PAIRING, done.stdout + done.stderr)
        r.finish()
        targets = [t for _, t in r.requests]
        self.assertNotIn("/pair-pin-start", targets, "no code steps")
        self.assertEqual(targets.count("/pair-verify"), 2, "pair-verify with a key of its own")
        said = done.stdout.splitlines()
        self.assertIn("pairing skipped (--skip-pairing)", said)
        self.assertIn("refused what=SETUP_of_the_session status=401", said)
        self.assertIn("refused what=SETUP_of_the_audio_stream status=401", said)
        self.assertEqual(r.audio, [], "no audio without its ports")
        self.assertEqual([m for m, t in r.requests if t.startswith("rtsp:")].count("TEARDOWN"), 2,
                         "the run goes on to its end")

    def test_each_failure_ends_the_run_with_its_code(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        free_port = closed.getsockname()[1]
        closed.close()
        cases = [
            ("a wrong code", dict(code=CODE), ["--code", "1234"], errors.PAIRING),
            ("a code in force and none given", dict(code=CODE), [], errors.NO_CODE),
            ("no code arrives", dict(code=CODE), ["--code-from", "{empty}", "--code-timeout", "0.5"],
             errors.NO_CODE),
            ("SETUP is never answered", dict(refuse={"SETUP"}), ["--timeout", "0.5"], errors.PROTOCOL),
            ("nothing listens", None, ["--port", str(free_port)], errors.UNREACHABLE),
            ("nothing to send", dict(), ["--video", "none", "--audio", "none"], errors.BAD_ARGUMENTS),
            ("a code of letters", dict(), ["--code", "12ab"], errors.BAD_ARGUMENTS),
        ]
        for name, model, args, code in cases:
            with self.subTest(name):
                args = [a.replace("{empty}", self.code_file()) for a in args]
                r = self.receiver(**model) if model is not None else None
                if r is None:
                    done = support.run_sender(args + ["--video", "none", "--sound", self.sound, "--audio", "l16"])
                else:
                    done = self.run_against(r, *args, video=False)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertTrue(done.stderr.startswith("airplay-sender: "), done.stderr)

    def test_the_trace_leaves_secrets_out(self):
        path = self.code_file()
        r = self.receiver(code=CODE, on_code=CodeWriter(path))
        done = self.run_against(r, "--code-from", path, "--verbose", video=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("> [control] POST /pair-setup-pin RTSP/1.0", done.stderr)
        self.assertIn("Authorization: Digest (not shown)", done.stderr)
        for key in ("ekey", "eiv", "pk", "proof", "salt"):
            self.assertRegex(done.stderr, rf"{key}: <\d+ bytes, not shown>")
        self.assertNotIn(CODE, done.stderr + done.stdout)


if __name__ == "__main__":
    support.need("ffmpeg")
    unittest.main(verbosity=2)
