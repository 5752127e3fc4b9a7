"""The sending side of a bound share data connection: the clip's video and FEC packets on
channel 1, Opus audio on channel 5, cursor packets on channel 3, RTCP sender reports on
channels 2 and 6 and QoS pdus on channel 7; what the receiver sends back (QoS pdus on channel
8, recovery requests on channel 4, RTCP on channel 2) is read on a thread of its own.

Choices where the protocol leaves the sender free, after the standards it builds on:
- Video goes as QoS stream 2 (the shared screen), audio as stream 1, both in class 0 with the
  stream report selected, NACK interval unit 1. Media packets are loss-controlled (QoS flags
  bit 1) under their RTP sequence number, so that a negative acknowledgement names RTP
  packets; FEC packets travel in the same stream without loss control, under their own RTP
  sequence numbers (the receiver keeps the two sequence spaces apart in its reports). With
  NACKs off, media packets go without loss control too: the receiver neither reorders them
  nor asks for them again.
- A negative acknowledgement resends each named packet that is still cached (2 s, at least the
  last 512 packets), with QoS flags bit 0 set, at most once per 35 ms per packet. Group
  acknowledgements are recorded.
- Pictures are paced by their frame rate (times --speed) or by acknowledgements read from a
  file (then the session ends only once all pictures are acknowledged), audio by its
  timestamps; sender reports go out before the first packet (or later when asked) and then
  every second, mapping the wall clock (NTP) to each stream's RTP clock.
- A receiver asks for a lost packet only once it has seen packets behind it, so lost packets
  at the end of the clip would never be asked for: after the last picture the client resends
  its last three loss-controlled packets of each stream as retransmissions, three times 100 ms
  apart (a tail-loss probe); the receiver drops the copies it already holds. It then waits
  until no negative acknowledgement came for 500 ms (at most 5 s).
- The loss model (share_client.loss) applies to channels 1 and 5, resends included.
"""
import collections
import json
import os
import socket
import stat
import struct
import threading
import time

from . import cursor as cursor_codec
from . import media, qos, rtcp

VIDEO_CHANNEL, AUDIO_CHANNEL = 1, 5
CURSOR_CHANNEL, VIDEO_RTCP, RECOVERY, AUDIO_RTCP, QOS_OUT, QOS_IN = 3, 2, 4, 6, 7, 8
VIDEO_STREAM, AUDIO_STREAM = 2, 1
PT_OPUS, AUDIO_CLOCK = 113, 48000
NACK_UNIT = 1
UNKNOWN_CHANNEL = 9
# Faulty messages for a receiver's checks: those sent before the bind, and those after it.
BEFORE_BIND = ("wrong-token", "early-media")
AFTER_BIND = ("second-bind", "unknown-channel", "undecryptable", "short-qos")
LOSS_CONTROLLED, RETRANSMITTED = 0x02, 0x01
CACHE_SECONDS, CACHE_KEEP, RESEND_GAP = 2.0, 512, 0.035


class AckTimeout(Exception):
    pass


class Acks:
    """Picture acknowledgements read from a file or named pipe: every line is one. A regular
    file is followed as it grows; a pipe is read until its writer closes it."""

    def __init__(self, path):
        self.path, self.lines = path, 0
        self.follow = not stat.S_ISFIFO(os.stat(path).st_mode)
        self.done = False
        threading.Thread(target=self._read, name="share-client acks", daemon=True).start()

    def _read(self):
        with open(self.path, "rb", buffering=0) as f:
            pending = b""
            while not self.done:
                chunk = f.read(4096)
                if chunk:
                    pending += chunk
                    self.lines += pending.count(b"\n")
                    pending = pending[pending.rfind(b"\n") + 1:]
                elif self.follow:
                    time.sleep(0.01)
                else:
                    break

    def count(self):
        return self.lines


class Cached:
    __slots__ = ("rtp", "number", "attempts", "last_resend", "sent")

    def __init__(self, rtp, number, sent):
        self.rtp, self.number, self.attempts, self.last_resend, self.sent = rtp, number, 0, None, sent


class Stream:
    """One QoS-supervised stream and the cache of its loss-controlled packets."""

    def __init__(self, name, channel, stream):
        self.name, self.channel, self.stream = name, channel, stream
        self.cache, self.order = {}, collections.deque()
        self.tail = collections.deque(maxlen=3)
        self.stats = {"packets": 0, "fec": 0, "dropped": [], "fec_dropped": [], "nacked": set(),
                      "nack_entries": 0, "resent": 0, "resends_dropped": 0, "not_cached": 0}
        self.rtp_packets, self.rtp_octets = 0, 0

    def store(self, seq, entry, now):
        if seq in self.cache:
            self.order.remove(seq)
        self.cache[seq] = entry
        self.order.append(seq)
        while self.order and (len(self.order) > 4 * CACHE_KEEP or (
                len(self.order) > CACHE_KEEP and now - self.cache[self.order[0]].sent > CACHE_SECONDS)):
            del self.cache[self.order.popleft()]


def rtp_packet(payload_type, marker, sequence, timestamp, ssrc, payload):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | payload_type, sequence & 0xFFFF,
                       timestamp & 0xFFFFFFFF, ssrc) + payload


class Session:
    def __init__(self, conn, loss, pcap=None, log=print, verbose=False, nack=True):
        self.conn, self.loss, self.pcap, self.log, self.verbose = conn, loss, pcap, log, verbose
        self.nack = nack  # media under loss control: the receiver asks for lost packets again
        self.lock = threading.Lock()
        self.video = Stream("video", VIDEO_CHANNEL, VIDEO_STREAM)
        self.audio = Stream("audio", AUDIO_CHANNEL, AUDIO_STREAM)
        self.streams = {VIDEO_STREAM: self.video, AUDIO_STREAM: self.audio}
        self.t0 = time.monotonic()
        self.last_nack = None
        self.stopping, self.closed = False, False
        self.halted = False  # the session ended on the command connection: send nothing more
        self.stats = {"group_acks": [], "reports": collections.defaultdict(lambda: [0, 0]), "recovery_requests": [],
                      "capabilities": [], "rtcp_in": 0, "undecodable": 0, "monitor_lines": 0, "cursor_messages": 0,
                      "cursor_packets": 0, "audio_reports": 0, "video_reports": 0,
                      "bind_answers": [], "injected": {}}
        self.reader = threading.Thread(target=self._receive, name="share-client receive", daemon=True)
        self.reader.start()

    # ---- sending
    def ms(self):
        return int((time.monotonic() - self.t0) * 1000) & 0xFFFFFFFF

    def send(self, channel, payload, bare=None):
        """One message; bare is what the capture shows (the payload behind any QoS header). A
        data port that no longer answers (the server stopped) ends the session as a close does:
        what the command connection said meanwhile, a "bye" among it, is still read."""
        try:
            with self.lock:
                self.conn.send(channel, payload)
        except ConnectionRefusedError:
            self.closed = True
            return
        if self.pcap:
            self.pcap.write(channel, payload if bare is None else bare)

    def _put(self, st, seq, rtp, flags):
        header = struct.pack(">BBHIB", st.stream << 2, NACK_UNIT, seq & 0xFFFF, self.ms(), flags)
        self.send(st.channel, header + rtp, rtp)

    def send_supervised(self, st, seq, rtp, media_packet=True):
        """A media packet (loss-controlled unless NACKs are off, and cached for resends) or an
        FEC packet (neither)."""
        number, dropped = self.loss.first_send(st.channel)
        controlled = media_packet and self.nack
        if media_packet:
            now = time.monotonic()
            if controlled:
                with self.lock:
                    st.store(seq, Cached(rtp, number, now), now)
                st.tail.append(seq)
            st.stats["packets"] += 1
            st.rtp_packets += 1
            st.rtp_octets += len(rtp) - 12
        else:
            st.stats["fec"] += 1
        if dropped:
            st.stats["dropped" if media_packet else "fec_dropped"].append(seq)
            return
        self._put(st, seq, rtp, LOSS_CONTROLLED if controlled else 0)

    def resend(self, st, seq):
        now = time.monotonic()
        with self.lock:
            e = st.cache.get(seq)
            if e is None:
                st.stats["not_cached"] += 1
                return
            if e.last_resend is not None and now - e.last_resend < RESEND_GAP:
                return
            e.attempts += 1
            e.last_resend = now
            dropped = self.loss.resend_dropped(st.channel, e.number, e.attempts)
            st.stats["resends_dropped" if dropped else "resent"] += 1
        if not dropped:
            self._put(st, seq, e.rtp, LOSS_CONTROLLED | RETRANSMITTED)

    def send_pdu(self, pdu):
        self.send(QOS_OUT, qos.encode(pdu))

    def retry_limit(self, limit):
        """The retransmission information pdu for both streams."""
        for stream in (VIDEO_STREAM, AUDIO_STREAM):
            self.send_pdu({"type": 55, "stream": stream, "value": limit})

    def sender_report(self, channel, ssrc, rtp_timestamp, st):
        self.send(channel, rtcp.compound(ssrc, rtcp.ntp_now(), rtp_timestamp, st.rtp_packets, st.rtp_octets))
        self.stats["video_reports" if channel == VIDEO_RTCP else "audio_reports"] += 1

    def inject(self, name, token):
        """One of the faulty messages of AFTER_BIND, which a receiver drops without a change."""
        if name == "second-bind":
            self.send(0, token.encode())
        elif name == "unknown-channel":
            self.send(UNKNOWN_CHANNEL, bytes(16))
        elif name == "short-qos":
            self.send(VIDEO_CHANNEL, bytes(5))
        elif name == "undecryptable":
            # Without a key every datagram is plain: then it names no channel either.
            junk = bytes([UNKNOWN_CHANNEL + 1]) + bytes(range(47))
            with self.lock:
                self.conn.send_unsealed(junk)
        self.stats["injected"][name] = "sent"

    # ---- receiving
    def _receive(self):
        link = getattr(self.conn, "link", None)
        reliable = link is not None and link is not getattr(self.conn, "pkg", link)
        while not self.stopping:
            try:
                if reliable:
                    # The reliable layer keeps state that sends change too; it answers None when
                    # nothing came in time, so only its closed flag tells an end.
                    with self.lock:
                        m = self.conn.recv(0.01)
                    if m is None and not link.closed:
                        time.sleep(0.005)
                        continue
                else:
                    m = self.conn.recv(0.2)
            except socket.timeout:
                continue
            except OSError:
                if self.stopping:
                    break
                self.stats["undecodable"] += 1
                continue
            except Exception:  # a message that does not decrypt or parse
                self.stats["undecodable"] += 1
                continue
            if m is None:
                self.closed = True
                break
            if m:
                self._dispatch(m[0], m[1:])

    def _dispatch(self, channel, body):
        if channel == 0 and len(body) == 1:
            self.stats["bind_answers"].append(body[0])
        elif channel == QOS_IN:
            try:
                pdu, _ = qos.decode(body)
            except (qos.QosError, UnicodeDecodeError):
                self.stats["undecodable"] += 1
                return
            self._on_pdu(pdu)
        elif channel == RECOVERY and len(body) == 6:
            layer, frame, last, flag = struct.unpack(">BHHB", body)
            self.stats["recovery_requests"].append([layer, frame, last, flag])
            if self.verbose:
                self.log("<- recovery request: layer %d, frame %d, last decodable %d, flag %d" % (layer, frame, last, flag))
        elif channel == VIDEO_RTCP:
            self.stats["rtcp_in"] += 1

    def _on_pdu(self, pdu):
        t = pdu["type"]
        if t == 2:
            st = self.streams.get(pdu["stream"])
            if st is None:
                return
            self.last_nack = time.monotonic()
            st.stats["nack_entries"] += len(pdu["items"])
            st.stats["nacked"].update(pdu["items"])
            for seq in pdu["items"]:
                self.resend(st, seq)
        elif t == 3:
            self.stats["group_acks"].extend([pdu["stream"], first, ssrc] for first, ssrc in pdu["items"])
        elif t in (0, 1):
            for e in pdu["entries"]:
                if e["kind"] == 0:
                    r = self.stats["reports"][e["stream"]]
                    r[0] += e["expected"]
                    r[1] += e["lost"]
        elif t == 56:
            self.stats["capabilities"].append([pdu["stream"], pdu["value"]])
        elif t == 52:
            self.stats["monitor_lines"] += 1
            if self.verbose:
                self.log("<- monitor: %s" % pdu["text"])

    # ---- the timeline
    def run(self, video=(), fps=25, audio=(), audio_ssrc=0x4321, cursor_mode=None, speed=1.0, idle=None,
            video_ssrc=media.SSRC, acks=None, window=4, ack_timeout=10.0, first_report=0.0):
        """Sends the clip: video Packets (share_client.media), audio (timestamp, Opus packet)
        pairs and, with cursor_mode "plain", "huffman" or "both", a cursor: a shape at the start
        and half way (the second Huffman-coded with "both") and a position at every picture.
        With acks (an Acks), a picture waits until at most window - 1 pictures before it are
        unacknowledged; the pictures after it keep their spacing; after the last one the run
        waits until all are acknowledged. idle() is called whenever the client waits. Raises
        AckTimeout when no acknowledgement came for ack_timeout s.
        Sender reports start at clip time first_report and follow every second."""
        pictures = collections.OrderedDict()
        for p in video:
            pictures.setdefault(p.picture, []).append(p)
        pictures = [(picture / fps, ps) for picture, ps in pictures.items()]
        first_ts = video[0].timestamp if video else 0
        others = [(ts / AUDIO_CLOCK, 1, n, ("audio", n, ts, packet)) for n, (ts, packet) in enumerate(audio)]
        if cursor_mode:
            count = max(len(pictures), 1)
            others += [(i / fps, 0, i, ("cursor", i, count, cursor_mode)) for i in range(count)]
        others.sort(key=lambda e: e[:3])
        cursor_index, cursor_time = 0, None
        start, shift, next_report = time.monotonic(), 0.0, first_report
        vi, oi, blocked = 0, 0, None
        while not (self.closed or self.halted) and (vi < len(pictures) or oi < len(others)):
            clip = (time.monotonic() - start) * speed
            if clip >= next_report:
                # the wall clock against each stream's RTP clock
                if video:
                    self.sender_report(VIDEO_RTCP, video_ssrc, first_ts + int((clip - shift) * media.CLOCK),
                                       self.video)
                if audio:
                    self.sender_report(AUDIO_RTCP, audio_ssrc, int(clip * AUDIO_CLOCK), self.audio)
                next_report += 1.0
            if oi < len(others) and others[oi][0] <= clip:
                action = others[oi][3]
                oi += 1
                if action[0] == "audio":
                    _, n, ts, packet = action
                    self.send_supervised(self.audio, n & 0xFFFF,
                                         rtp_packet(PT_OPUS, n == 0, n, ts, audio_ssrc, packet))
                else:
                    _, i, count, mode = action
                    cursor_time = self.ms() if cursor_time is None else max(self.ms(), cursor_time + 1)
                    for message, compression in cursor_messages(i, count, mode):
                        for packet in cursor_codec.packets(cursor_codec.payload(message, compression),
                                                           cursor_index, cursor_time):
                            self.send(CURSOR_CHANNEL, packet)
                            self.stats["cursor_packets"] += 1
                            cursor_index += 1
                        self.stats["cursor_messages"] += 1
                        cursor_time += 1
                continue
            wake = [next_report] + ([others[oi][0]] if oi < len(others) else [])
            if vi < len(pictures) and pictures[vi][0] + shift <= clip:
                if acks is None or acks.count() >= vi - window + 1:
                    if blocked is not None:
                        shift += clip - (pictures[vi][0] + shift)
                        blocked = None
                    for p in pictures[vi][1]:
                        self.send_supervised(self.video, p.sequence, p.data, media_packet=p.kind == "media")
                    vi += 1
                    continue
                if blocked is None:
                    blocked = time.monotonic()
                elif time.monotonic() - blocked > ack_timeout:
                    raise AckTimeout("no acknowledgement of picture %d within %g s" % (vi - window, ack_timeout))
            elif vi < len(pictures):
                wake.append(pictures[vi][0] + shift)
            if idle:
                idle()
            time.sleep(max(0.0, min(0.02, (min(wake) - clip) / speed)))
        self.finish(idle)
        if acks is not None:
            self.await_acks(acks, len(pictures), ack_timeout, idle)

    def await_acks(self, acks, pictures, timeout, idle=None):
        """Waits until all pictures are acknowledged, so that "bye" cannot end the session
        before a slow receiver showed the last ones. Raises AckTimeout when no
        acknowledgement came for timeout s."""
        seen, since = acks.count(), time.monotonic()
        while not (self.closed or self.halted) and seen < pictures:
            if acks.count() != seen:
                seen, since = acks.count(), time.monotonic()
            elif time.monotonic() - since > timeout:
                raise AckTimeout("no acknowledgement of picture %d within %g s" % (seen, timeout))
            self.wait(0.01, idle)

    def finish(self, idle=None, rounds=3, gap=0.1, quiet=0.5, longest=5.0):
        """The tail-loss probe, then a wait until the receiver stops asking."""
        for _ in range(rounds):
            if self.closed or self.halted:
                return
            for st in (self.video, self.audio):
                for seq in list(st.tail):
                    with self.lock:
                        e = st.cache.get(seq)
                        if e is not None:
                            e.last_resend = None  # a probe is not a repeat of a requested resend
                    self.resend(st, seq)
            self.wait(gap, idle)
        deadline = time.monotonic() + longest
        while not (self.closed or self.halted) and time.monotonic() < deadline:
            last = self.last_nack
            if last is None or time.monotonic() - last >= quiet:
                break
            self.wait(0.05, idle)

    def wait(self, seconds, idle):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if idle:
                idle()
            time.sleep(min(0.02, max(0.0, end - time.monotonic())))

    def stop(self):
        self.stopping = True
        self.reader.join(timeout=2.0)

    # ---- what happened
    def summary(self):
        out = {}
        for st in (self.video, self.audio):
            s = dict(st.stats)
            s["nacked"] = sorted(s["nacked"])
            out[st.name] = s
        out.update({k: v for k, v in self.stats.items() if k != "reports"})
        out["reports"] = {str(k): {"expected": v[0], "lost": v[1],
                                   "loss_per_mille": (v[1] * 1000 // v[0]) if v[0] else 0}
                          for k, v in self.stats["reports"].items()}
        return out

    def write_summary(self, path):
        with open(path, "w") as f:
            json.dump(self.summary(), f, indent=1, sort_keys=True)


def cursor_messages(i, count, mode):
    """The cursor messages at picture i of count: (message, compression) pairs."""
    x, y = 40 + i * 8 % 1200, 30 + i * 5 % 680
    out = []
    if i == 0:
        out.append((cursor_codec.arrow_shape(x, y), cursor_codec.HUFFMAN if mode == "huffman" else cursor_codec.PLAIN))
    elif i == count // 2:
        out.append((cursor_codec.disc_shape(x, y), cursor_codec.PLAIN if mode == "plain" else cursor_codec.HUFFMAN))
    out.append((cursor_codec.position(x, y), cursor_codec.PLAIN))
    return out
