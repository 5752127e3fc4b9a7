"""One whole session against a receiver, in the order a sender runs it:
/info, (when a code is in force) /pair-pin-start and the three /pair-setup-pin steps,
/pair-verify, the SETUPs, RECORD, the mirroring stream on its own connection and the audio
over RTP at the same time, SET_PARAMETER, and TEARDOWN."""
import base64
import os
import plistlib
import socket
import struct
import threading
import time
import uuid

from cryptography.hazmat.primitives.asymmetric import ed25519

from . import audio, keys, media, mirror
from .errors import PAIRING, PROTOCOL, UNREACHABLE, NO_CODE, SenderError
from .rtsp import PLIST_TYPE, Connection, digest_authorization

OCTETS = "application/octet-stream"
DMAP_TYPE = "application/x-dmap-tagged"
MIRRORING_TYPE, AUDIO_TYPE = 110, 96
CODEC_TYPES = {"alac": 2, "l16": 1}  # "ct": a bit per codec, the receiver takes its logarithm
SYNC_EVERY = 1.0  # seconds of audio between time-synchronisation packets
HEARTBEAT_EVERY = 1.0  # seconds of video between heartbeats
FEEDBACK_EVERY = 2.0  # seconds between keep-alive requests on the control connection
STREAM_ANSWER_WAIT = 1.0  # seconds to wait for a refusal of the stream request (--skip-pairing)


class Output:
    """The lines that say what was sent, on standard output, one whole line at a time."""

    def __init__(self):
        self.lock = threading.Lock()

    def __call__(self, line):
        with self.lock:
            print(line, flush=True)


def plist(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY)


def dmap_field(code, value):
    return code.encode() + struct.pack(">I", len(value)) + value


def dmap_now_playing(title, artist, album):
    items = b"".join(dmap_field(code, text.encode()) for code, text in
                     (("minm", title), ("asar", artist), ("asal", album)) if text)
    return dmap_field("mlit", items)


def receiver_key(info):
    """The receiver's Ed25519 key from "/info": data holding its base64 text, or raw bytes."""
    pk = info.get("pk")
    if isinstance(pk, bytes) and len(pk) == 32:
        return pk
    if isinstance(pk, bytes):
        try:
            raw = base64.b64decode(pk, validate=True)
        except ValueError:
            raw = b""
        if len(raw) == 32:
            return raw
    return None


def port_of(reply, key, what):
    value = reply.get(key)
    if not isinstance(value, int) or not 0 < value < 65536:
        raise SenderError(PROTOCOL, f"{what}: the answer gives no usable '{key}' ({value!r})")
    return value


class Media:
    """What will be streamed, prepared before any connection is made."""

    def __init__(self, opts, scratch, say):
        self.frames, self.fps, self.audio_payloads, self.pcm = [], 0, [], b""
        if opts.video != "none":
            clip = opts.video
            if clip is None:
                clip = os.path.join(scratch, "clip.h264")
                width, height = opts.size
                media.make_clip(clip, width, height, opts.fps or 30, opts.seconds)
            self.fps = opts.fps or media.probe_fps(clip) or 30
            self.frames = mirror.plan(media.read_clip(clip))
            say(f"media video frames={len(self.frames)} fps={self.fps:g} clip={clip}")
        if opts.audio != "none":
            sound = opts.sound
            if sound is None:
                sound = os.path.join(scratch, "sound.wav")
                media.make_sound(sound, opts.seconds)
            self.pcm = media.read_pcm(sound)
            if opts.audio == "alac":
                self.audio_payloads = media.encode_alac(self.pcm)
            else:
                self.audio_payloads = media.split_frames(self.pcm)
            say(f"media audio codec={opts.audio} packets={len(self.audio_payloads)} "
                f"pcm_bytes={len(self.pcm)} pcm_md5={media.md5(self.pcm)} sound={sound}")


class Session:
    def __init__(self, opts, media_, codes, say, trace, announcement=None):
        self.opts, self.media, self.codes, self.say, self.trace = opts, media_, codes, say, trace
        self.announcement = announcement
        self.identity = ed25519.Ed25519PrivateKey.generate()
        self.device_id = ":".join(f"{b:02X}" for b in os.urandom(6))
        # Named on pair-verify, and by the older stream request to tie itself to this session.
        self.session_id = str(uuid.uuid4()).upper()
        self.target = f"rtsp://{opts.host}/{int.from_bytes(os.urandom(4), 'big')}"
        self.code = None
        self.receiver_identity = None
        self.control = None
        self.mirroring = None
        self.mirror_data_port = None
        self.mirror_set_up = False  # the receiver took the mirroring SETUP
        self.failures = []
        self.refusals = []  # what the receiver refused, with --skip-pairing

    # --- the run ---------------------------------------------------------------------------

    def run(self):
        self.control = Connection(self.opts.host, self.opts.port, self.opts.timeout, self.trace, "control",
                                  self.opts.source)
        try:
            self.get_info()
            if self.opts.skip_pairing:
                self.say("pairing skipped (--skip-pairing)")
            elif self.code_in_force():
                self.pair_with_code()
            else:
                self.say("pairing skipped (no code in force)")
            shared = self.pair_verify()
            self.set_up(shared)
            self.stream_and_steer()
            self.tear_down()
        finally:
            if self.mirroring:
                self.mirroring.close()
            self.control.close()
        if self.refusals:
            raise SenderError(PAIRING, f"the receiver refused {len(self.refusals)} requests: "
                                       + ", ".join(self.refusals))
        self.say("done")

    def get_info(self):
        reply = self.control.request("GET", "/info")
        self.expect(reply, 200, "GET /info")
        info = reply.plist("GET /info")
        self.receiver_identity = receiver_key(info)
        announced = self.announcement.identity() if self.announcement else None
        if announced is not None and self.receiver_identity is not None and announced != self.receiver_identity:
            raise SenderError(PAIRING, "GET /info: the receiver's key differs from the one it announces")
        self.receiver_identity = self.receiver_identity or announced
        pk = self.receiver_identity.hex() if self.receiver_identity else "none"
        self.say(f"info name={info.get('name', '')!r} model={info.get('model', '')!r} "
                 f"deviceID={info.get('deviceID', '')} features={info.get('features', '')} pk={pk}")

    def code_in_force(self):
        if self.opts.pin != "auto":
            return self.opts.pin == "yes"
        # A receiver that wants the code challenges OPTIONS.
        reply = self.control.request("OPTIONS", "*")
        if reply.status not in (200, 401):
            raise SenderError(PROTOCOL, f"OPTIONS: answered {reply.status} {reply.reason}")
        return reply.status == 401

    # --- pairing ---------------------------------------------------------------------------

    def pair_with_code(self):
        if not self.codes.available():
            raise SenderError(NO_CODE, "the receiver asks for its pairing code: give it with --code or --code-from")
        self.codes.mark()
        reply = self.control.request("POST", "/pair-pin-start")
        self.expect(reply, 200, "POST /pair-pin-start")
        self.code = self.codes.wait()
        self.say("pairing code received")

        user = os.urandom(8).hex().upper().encode()
        srp = keys.SrpClient(user, self.code.encode())
        first = self.pair_setup_step({"method": "pin", "user": user.decode()}, "step 1")
        salt, B = first.get("salt"), first.get("pk")
        if not isinstance(salt, bytes) or not isinstance(B, bytes) or len(B) != 256 or not salt:
            raise SenderError(PROTOCOL, "pair-setup step 1: the answer lacks a salt or a 256-byte public value")
        A, M1 = srp.answer(salt, B)
        second = self.pair_setup_step({"pk": A, "proof": M1}, "step 2")
        if not srp.server_proof_holds(second.get("proof")):
            raise SenderError(PAIRING, "pair-setup step 2: the receiver's proof does not match")
        sealed, tag = keys.pair_setup_seal(srp.K, keys.public_bytes(self.identity))
        third = self.pair_setup_step({"epk": sealed, "authTag": tag}, "step 3")
        epk, their_tag = third.get("epk"), third.get("authTag")
        if not isinstance(epk, bytes) or not isinstance(their_tag, bytes) or len(epk) != 32 or len(their_tag) != 16:
            raise SenderError(PROTOCOL, "pair-setup step 3: the answer lacks a 32-byte key and a 16-byte tag")
        key = keys.pair_setup_open(srp.K, epk, their_tag)
        if self.receiver_identity is not None and key != self.receiver_identity:
            raise SenderError(PAIRING, "pair-setup step 3: the receiver's key differs from the one /info gave")
        self.receiver_identity = key
        self.say("pairing ok")

    def pair_setup_step(self, body, what):
        reply = self.control.request("POST", "/pair-setup-pin", {"Content-Type": PLIST_TYPE}, plist(body))
        if reply.status == 470:
            raise SenderError(PAIRING, f"pair-setup {what}: the receiver refused it (470; a wrong code?)")
        self.expect(reply, 200, f"pair-setup {what}")
        return reply.plist(f"pair-setup {what}")

    def pair_verify(self):
        if self.receiver_identity is None:
            raise SenderError(PAIRING, "the receiver gave no identity key to verify against")
        verify = keys.PairVerify(self.identity)
        headers = {"Content-Type": OCTETS, "X-Apple-Session-ID": self.session_id}
        reply = self.control.request("POST", "/pair-verify", headers, verify.step1_body())
        self.expect(reply, 200, "pair-verify step 1")
        proof = verify.step2_body(reply.body, self.receiver_identity)
        reply = self.control.request("POST", "/pair-verify", headers, proof)
        if reply.status == 400:
            raise SenderError(PAIRING, "pair-verify step 2: the receiver did not accept the sender's signature")
        if self.answered(reply, 200, "pair-verify step 2"):
            self.say("verify ok")
        return verify.shared_secret

    # --- stream set-up ---------------------------------------------------------------------

    def set_up(self, shared):
        o = self.opts
        self.session_key = os.urandom(16)
        self.shared = shared
        self.audio_iv = os.urandom(16)
        self.keys = keys.StreamKeys(self.session_key, shared, o.model, o.os_build)
        self.audio_ports = None
        reply = self.setup({"ekey": keys.tkw1_material(self.session_key, shared), "eiv": self.audio_iv,
                            "model": o.model, "osBuildVersion": o.os_build, "deviceID": self.device_id,
                            "sessionUUID": str(uuid.uuid4()).upper(), "name": "miravon test sender",
                            "timingProtocol": "None"}, "SETUP of the session")
        if reply is not None:
            self.say(f"setup session eventPort={reply.get('eventPort')} timingPort={reply.get('timingPort')}")
        if self.media.frames and not o.older_stream:
            what = "SETUP of the mirroring stream"
            reply = self.setup({"streams": [{"type": MIRRORING_TYPE, "streamConnectionID": o.stream_connection_id}]},
                               what)
            if reply is not None:
                self.mirror_set_up = True
                stream = self.stream_of(reply, MIRRORING_TYPE, what)
                if o.mirror_path == "data-port":
                    self.mirror_data_port = port_of(stream, "dataPort", what)
                self.say(f"setup mirroring dataPort={stream.get('dataPort')} timingPort={reply.get('timingPort')} "
                         f"streamConnectionID={o.stream_connection_id}")
        if self.media.audio_payloads:
            what = "SETUP of the audio stream"
            reply = self.setup({"streams": [{"type": AUDIO_TYPE, "ct": CODEC_TYPES[o.audio], "spf": o.spf,
                                             "streamConnectionID": int.from_bytes(os.urandom(4), "big")}]}, what)
            if reply is not None:
                stream = self.stream_of(reply, AUDIO_TYPE, what)
                self.audio_ports = port_of(stream, "dataPort", what), port_of(stream, "controlPort", what)
                self.say(f"setup audio dataPort={self.audio_ports[0]} controlPort={self.audio_ports[1]} "
                         f"ct={CODEC_TYPES[o.audio]} spf={o.spf}")
        reply = self.control.request("RECORD", self.target)
        self.answered(reply, 200, "RECORD")

    def setup(self, body, what):
        """The SETUP's answer as a dictionary; None when the receiver refused it (--skip-pairing)."""
        reply = self.control.request("SETUP", self.target, {"Content-Type": PLIST_TYPE}, plist(body))
        if reply.status == 401 and self.opts.skip_pairing:
            self.refused(what, reply.status)
            return None
        if reply.status == 401:
            if self.code is None:
                raise SenderError(NO_CODE, f"{what}: the receiver asks for its pairing code (run with --pin yes "
                                           "and --code or --code-from)")
            authorization = digest_authorization(reply.header("WWW-Authenticate"), "SETUP", self.target, self.code)
            reply = self.control.request("SETUP", self.target, {"Content-Type": PLIST_TYPE,
                                                                "Authorization": authorization}, plist(body))
            if reply.status == 401:
                raise SenderError(PAIRING, f"{what}: the receiver did not accept the code's digest")
        self.expect(reply, 200, what)
        return reply.plist(what)

    @staticmethod
    def stream_of(reply, kind, what):
        streams = reply.get("streams")
        if not isinstance(streams, list) or not streams or not isinstance(streams[0], dict):
            raise SenderError(PROTOCOL, f"{what}: the answer has no stream")
        if streams[0].get("type") != kind:
            raise SenderError(PROTOCOL, f"{what}: the answer's stream has type {streams[0].get('type')!r}")
        return streams[0]

    # --- streaming -------------------------------------------------------------------------

    def stream_and_steer(self):
        workers = []
        data_port = self.opts.mirror_path == "data-port"
        if self.media.frames and (not data_port or self.mirror_data_port):
            port = self.mirror_data_port if data_port else self.opts.mirror_port
            self.mirroring = Connection(self.opts.host, port, self.opts.timeout, self.trace, "mirroring",
                                        self.opts.source)
            workers.append(threading.Thread(target=self.guarded, args=(self.stream_video,), name="video"))
        if self.media.audio_payloads and self.audio_ports:
            workers.append(threading.Thread(target=self.guarded, args=(self.stream_audio,), name="audio"))
        longest = max(len(self.media.frames) / self.media.fps if self.media.frames else 0,
                      len(self.media.audio_payloads) * media.ALAC_FRAMES / media.RATE)
        bound = longest / self.opts.speed if self.opts.speed > 0 else longest
        deadline = time.monotonic() + bound + 2 * self.opts.timeout
        for w in workers:
            w.start()
        try:
            if self.media.audio_payloads and self.audio_ports:
                self.set_parameters()
            if workers:
                self.keep_alive(deadline, workers)
        finally:
            for w in workers:
                w.join(max(0.0, deadline - time.monotonic()))
                if w.is_alive():
                    self.failures.append(SenderError(PROTOCOL, f"the {w.name} stream did not finish in time"))
        if self.failures:
            raise self.failures[0]
        if self.opts.hold > 0:
            self.say(f"holding the session for {self.opts.hold:g} s")
            self.keep_alive(time.monotonic() + self.opts.hold)

    def keep_alive(self, until, workers=()):
        """Tells the receiver every FEEDBACK_EVERY seconds that the sender is still there, as
        senders do (a receiver closes a session that stays silent on its control connection),
        until `until` or, with `workers`, until they have all finished."""
        next_feedback = time.monotonic() + FEEDBACK_EVERY
        while True:
            alive = [w for w in workers if w.is_alive()]
            now = time.monotonic()
            if (workers and not alive) or now >= until:
                return
            if now >= next_feedback:
                reply = self.control.request("POST", "/feedback")
                self.answered(reply, 200, "POST /feedback")
                next_feedback += FEEDBACK_EVERY
                continue
            wait = min(next_feedback, until) - now
            if alive:
                alive[0].join(wait)
            else:
                time.sleep(wait)

    def guarded(self, work):
        try:
            work()
        except SenderError as e:
            self.failures.append(e)
        except Exception as e:  # a fault of this program: report it as what it is
            self.failures.append(SenderError(PROTOCOL, f"{threading.current_thread().name} stream: {e!r}"))

    def pace(self, start, seconds):
        if self.opts.speed > 0:
            delay = start + seconds / self.opts.speed - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def stream_video(self):
        o, frames = self.opts, self.media.frames
        stream_keys, connection_id = self.keys, o.stream_connection_id
        if o.mirror_path == "data-port":
            # The keys of the session's SETUP: its "eiv" is the stream's IV.
            iv, request = self.audio_iv, b""
        else:
            # The stream names the mirroring SETUP it belongs to. Without one that the receiver
            # took, it is keyed as the receiver keys a stream request alone: no connection id,
            # the session key as it stands.
            iv = os.urandom(16)
            fields = {"param1": keys.tkw1_material(self.session_key, self.shared), "param2": iv,
                      "deviceID": self.device_id, "sessionID": int.from_bytes(os.urandom(4), "big")}
            headers = {"Content-Type": PLIST_TYPE}
            if self.mirror_set_up:
                fields["streamConnectionID"] = o.stream_connection_id
            else:
                stream_keys, connection_id = keys.StreamKeys(self.session_key, self.shared, "", ""), 0
                if o.older_stream:
                    # The older road: the session this stream belongs to is the one of the pair-verify.
                    headers["X-Apple-Session-ID"] = self.session_id
            request = self.mirroring.encode("POST", "/stream", headers, plist(fields), "HTTP/1.1")
            if o.skip_pairing and self.stream_refused(request):
                return
        key, counter = stream_keys.mirror_key_iv(iv, connection_id)
        packets = mirror.Packetiser(key, counter)
        start_unix, start = time.time(), time.monotonic()
        # The request gets no answer: the stream follows at once, in the same write.
        pending, next_heartbeat, sent_bytes = request, HEARTBEAT_EVERY, 0
        for frame in frames:
            at = frame.index / self.media.fps
            ntp = mirror.ntp_time(start_unix + at)
            if at >= next_heartbeat:
                pending += packets.heartbeat(ntp)
                next_heartbeat += HEARTBEAT_EVERY
            if frame.config:
                sps, pps = frame.config
                pending += packets.config(sps, pps, ntp)
                self.say(f"video config index={frame.index} sps={len(sps)} pps={len(pps)}")
            pending += packets.picture(frame.payload, ntp)
            self.pace(start, at)
            self.mirroring.send(pending, "the mirroring stream")
            sent_bytes += len(pending)
            pending = b""
            self.say(f"video frame index={frame.index} bytes={len(frame.payload)} annexb_md5={frame.annex_b_md5}")
        if self.peer_closed(self.mirroring.sock):
            raise SenderError(UNREACHABLE, "the receiver closed the mirroring connection during the stream")
        self.say(f"video done frames={len(frames)} bytes={sent_bytes}")

    def stream_refused(self, request):
        """Sends the stream request alone and looks for a refusal: an accepted one is never
        answered, so a short wait for an answer tells them apart."""
        self.mirroring.send(request, "POST /stream")
        try:
            wait = min(self.opts.timeout, STREAM_ANSWER_WAIT)
            reply = self.mirroring.read_response_within(wait, "POST /stream")
        except SenderError as e:
            self.refused("POST /stream", f"closed ({e})")
            return True
        if reply is None:
            return False
        self.refused("POST /stream", reply.status)
        return True

    @staticmethod
    def peer_closed(sock):
        timeout = sock.gettimeout()
        sock.setblocking(False)
        try:
            return sock.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True
        finally:
            sock.settimeout(timeout)

    def stream_audio(self):
        o, payloads = self.opts, self.media.audio_payloads
        key = self.keys.audio_key()
        data_port, control_port = self.audio_ports
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            if o.source:
                sock.bind((o.source, 0))
            sequence = int.from_bytes(os.urandom(2), "big")
            rtp0 = int.from_bytes(os.urandom(4), "big")
            ssrc = int.from_bytes(os.urandom(4), "big")
            start_unix, start = time.time(), time.monotonic()
            next_sync = 0.0
            for index, payload in enumerate(payloads):
                at = index * media.ALAC_FRAMES / media.RATE
                rtp = rtp0 + index * media.ALAC_FRAMES
                self.pace(start, at)
                if at >= next_sync:
                    sync = audio.sync_packet(rtp, mirror.ntp_time(start_unix + at), first=index == 0)
                    sock.sendto(sync, (o.host, control_port))
                    next_sync += SYNC_EVERY
                packet = audio.audio_packet(sequence + index, rtp, ssrc,
                                            audio.encrypt_payload(key, self.audio_iv, payload), first=index == 0)
                sock.sendto(packet, (o.host, data_port))
                self.say(f"audio packet index={index} seq={(sequence + index) & 0xFFFF} "
                         f"rtptime={rtp & 0xFFFFFFFF} bytes={len(payload)}")
        except OSError as e:
            raise SenderError(UNREACHABLE, f"sending audio to {o.host} failed: {e}")
        finally:
            sock.close()
        self.say(f"audio done packets={len(payloads)} pcm_bytes={len(self.media.pcm)} "
                 f"pcm_md5={media.md5(self.media.pcm)}")

    # --- parameters and the end --------------------------------------------------------------

    def set_parameters(self):
        o = self.opts
        reply = self.control.request("SET_PARAMETER", self.target, {"Content-Type": "text/parameters"},
                                     f"volume: {o.volume:.6f}\r\n".encode())
        self.expect(reply, 200, "SET_PARAMETER volume")
        self.say(f"parameter volume={o.volume:.6f}")
        reply = self.control.request("SET_PARAMETER", self.target, {"Content-Type": DMAP_TYPE},
                                     dmap_now_playing(o.title, o.artist, o.album))
        self.expect(reply, 200, "SET_PARAMETER now playing")
        self.say(f"parameter title={o.title!r} artist={o.artist!r} album={o.album!r}")

    def tear_down(self):
        done = True
        for kind, present in ((MIRRORING_TYPE, self.media.frames), (AUDIO_TYPE, self.media.audio_payloads)):
            if present:
                reply = self.control.request("TEARDOWN", self.target, {"Content-Type": PLIST_TYPE},
                                             plist({"streams": [{"type": kind}]}))
                done = self.answered(reply, 200, f"TEARDOWN of stream type {kind}") and done
        reply = self.control.request("TEARDOWN", self.target)
        if self.answered(reply, 200, "TEARDOWN") and done:
            self.say("teardown ok")

    @staticmethod
    def expect(reply, status, what):
        if reply.status != status:
            raise SenderError(PROTOCOL, f"{what}: answered {reply.status} {reply.reason}, not {status}")

    def answered(self, reply, status, what):
        """True when the request was answered with `status`; with --skip-pairing a refusal for
        want of the code (401, 470) is noted and False, anything else is a protocol failure."""
        if self.opts.skip_pairing and reply.status in (401, 470):
            self.refused(what, reply.status)
            return False
        self.expect(reply, status, what)
        return True

    def refused(self, what, status):
        self.refusals.append(what)
        self.say(f"refused what={what.replace(' ', '_')} status={status}")
