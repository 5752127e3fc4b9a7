"""Whole share sessions from the independent test share client (tools/share-client, written
from the protocol alone) into the share server with its receive pipeline, run in server_tool
--pipeline over loopback. The pictures the pipeline shows are compared with what
`ffmpeg -f framemd5` decodes from the same x264 clip, and the client's own report (what it
dropped, what it was asked for again, the receiver reports and recovery requests it got) is
held against the receiver's behaviour:

- under 5 % loss with bursts, FEC 8 + 2 and NACKs, paced by the pictures shown (at most 8
  ahead), at least 95 % of the pictures arrive, in order, each equal to ffmpeg's (a few may
  be passed over: one still incomplete when the next key picture is whole, or one the live
  view replaced by a newer one while it was handing on the one before, as a receiver slower
  than the client does under the sanitizers; the end-to-end session test, paced one picture
  at a time without loss, has every one arrive); NACKs are asked up to 10 times: loss control
  that gives a packet up releases what it held behind it only when the next packet comes, and
  a client waiting for acknowledgements sends none; every dropped media
  packet is asked for again and none that arrived; the receiver reports a loss near the one
  injected; the faulty messages the client injects (a wrong token, media before the bind, a
  second bind, an unknown channel, an undecryptable datagram, a message shorter than the QoS
  header) change nothing; events 113 at the bind, 104 once, 107 at "bye", 111 at the stop;
  neither the access code nor the share key reaches the log, raw or in hex;
- with NACKs off and no FEC, lost pictures are asked for on channel 4 (recovery requests) and
  no picture shown is a corrupted one;
- under a share key, both connections take the cipher scheme of the client's first message:
  a client of the authenticated scheme and one of the legacy block scheme both show every
  picture of a short clip;
- the authenticated session recorded by the client and sent again by one that holds neither
  the key nor the code: both connections are closed at their first message, unanswered, no
  bind and no "message" reaches the meeting client, and a session with the key after it shows
  every picture as before.
"""
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

TOOL, CLIENT = sys.argv[1], sys.argv[2]
SHARE_CLIENT = os.path.join(CLIENT, "share-client")
FRAMES = 120
CODE = "harbour-light-42"
KEY = bytes(range(0x21, 0x41))
IV = bytes(range(0x61, 0x6D))

passed, failures = 0, []


def check(cond, what):
    global passed
    if cond:
        passed += 1
    else:
        failures.append(what)
        print("FAIL:", what)


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Tool:
    """server_tool --pipeline: commands on its input; events, pictures and answers apart."""

    def __init__(self):
        self.cmd_port, self.data_port = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
        self.p = subprocess.Popen([TOOL, str(self.cmd_port), str(self.data_port), "--pipeline"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines, self.events, self.frames = queue.Queue(), [], []
        self.lock = threading.Lock()
        self.on_frame = None
        threading.Thread(target=self.read, daemon=True).start()
        assert self.lines.get(timeout=20) == "ready"

    def read(self):
        for line in self.p.stdout:
            line = line.rstrip("\n")
            if line.startswith("event "):
                with self.lock:
                    self.events.append(int(line.split(" ")[1]))
            elif line.startswith("frame "):
                with self.lock:
                    self.frames.append(line.split(" ")[2])
                if self.on_frame:
                    self.on_frame()
            else:
                self.lines.put(line)

    def do(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        out = []
        while True:
            got = self.lines.get(timeout=60)
            if got == "ok":
                return out
            out.append(got)

    def close(self):
        self.p.stdin.write("quit\n")
        self.p.stdin.flush()
        return self.p.wait(timeout=60)


def share(tool, work, name, args, acks=None, secrets=True):
    """Runs the share client against the tool; its exit status and report."""
    report = os.path.join(work, name + ".json")
    env = dict(os.environ, SHARE_CLIENT_ACCESS_CODE=CODE, SHARE_CLIENT_KEY=KEY.hex()) if secrets else dict(os.environ)
    argv = [sys.executable, SHARE_CLIENT, "--host", "127.0.0.1", "--port", str(tool.cmd_port),
            "--report", report] + args
    if acks:
        argv += ["--wait-acks", acks]
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
    if r.returncode != 0:
        print(r.stdout)
    with open(report) as f:
        return r.returncode, json.load(f)


def replay_recorded(tool, recording):
    """A recorded session sent again by a client that holds neither the key nor the code: each
    connection is closed at its first message, unanswered, and nothing reaches the bind or the
    meeting client."""
    with open(recording) as f:
        kinds = [line.split()[0] for line in f if line.strip()]
    check(kinds.count("command") >= 3 and kinds.count("data") >= 10,
          "the recording holds the session's messages: %d command, %d data"
          % (kinds.count("command"), kinds.count("data")))
    r = subprocess.run([sys.executable, SHARE_CLIENT, "--host", "127.0.0.1", "--port", str(tool.cmd_port),
                        "--data-port", str(tool.data_port), "--replay", recording],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    print(r.stdout, end="")
    check(r.returncode == 0, "the replay ran")
    for kind in ("command", "data"):
        want = "share-client: replay %s: 1 of %d messages sent, 0 answered, closed by the server" % (
            kind, kinds.count(kind))
        check(want in r.stdout, "the replayed %s connection is closed at its first message, unanswered" % kind)
    state = tool.do("state")[0]
    check("pairs=0 unbound=0" in state, "the replay holds no connection: %s" % state)
    with tool.lock:
        events = list(tool.events)
    check(events == [], "the replay reached neither a bind nor the meeting client: %s" % events)


def in_clip_order(frames, clip):
    """The clip's index of each picture shown; None for one that is not the clip's."""
    return [clip.index(md5) if md5 in clip else None for md5 in frames]


def main():
    for module in ("cryptography", "zfec"):
        if subprocess.run([sys.executable, "-c", "import " + module]).returncode != 0:
            not_installed("python3-" + module)
    encoders = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], stdout=subprocess.PIPE, text=True)
    if encoders.returncode != 0 or "libx264" not in encoders.stdout:
        not_installed("ffmpeg with libx264")

    work = tempfile.mkdtemp(prefix="share-session-")
    clip = os.path.join(work, "clip.264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                    "-frames:v", str(FRAMES), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-x264-params",
                    "keyint=60:min-keyint=60:scenecut=0:bframes=0:cabac=0:8x8dct=0:weightp=0:slices=1:threads=1",
                    "-f", "h264", clip], check=True)
    md5s = [line.rsplit(",", 1)[1].strip() for line in subprocess.run(
        ["ffmpeg", "-v", "error", "-i", clip, "-f", "framemd5", "-"], stdout=subprocess.PIPE, text=True,
        check=True).stdout.splitlines() if line and not line.startswith("#")]
    assert len(md5s) == FRAMES, len(md5s)

    # ---- loss, FEC, NACKs and the faults the receiver drops, paced by the pictures shown
    tool = Tool()
    tool.do("code " + CODE)
    tool.do("key " + KEY.hex())
    tool.do("start")
    acks = os.path.join(work, "acks")
    os.mkfifo(acks)
    ack_fd = os.open(acks, os.O_RDWR)
    acked = [0]

    def ack_through_the_shown_picture():
        # Loss may take a picture for good (at most 5 % may go): the next picture shown
        # acknowledges it too, as the client says "bye" only once every picture is acknowledged.
        with tool.lock:
            md5 = tool.frames[-1]
        if md5 in md5s:
            through = md5s.index(md5) + 1
            if through > acked[0]:
                os.write(ack_fd, b"\n" * (through - acked[0]))
                acked[0] = through

    tool.on_frame = ack_through_the_shown_picture
    status, report = share(tool, work, "lossy", [
        "--video", clip, "--ack-window", "8", "--loss", "5", "--bursts", "10,4", "--seed", "3",
        "--fec", "8,2", "--retry", "10", "--message", "hello",
        "--inject", "wrong-token", "--inject", "early-media", "--inject", "second-bind",
        "--inject", "unknown-channel", "--inject", "undecryptable", "--inject", "short-qos"], acks)
    check(status == 0, "the lossy session ran to its bye")
    tool.do("stop")
    log = "\n".join(tool.do("log"))
    tool.on_frame = None
    os.close(ack_fd)
    with tool.lock:
        frames, events = list(tool.frames), list(tool.events)
    check(tool.close() == 0, "server_tool ended cleanly")

    order = in_clip_order(frames, md5s)
    print("lossy session: %d of %d pictures shown, missing %s" % (len(frames), FRAMES, sorted(set(range(FRAMES)) - set(order))))
    check(None not in order, "every picture shown is one of the clip's, as ffmpeg decodes it")
    check(all(a < b for a, b in zip(order, order[1:])), "pictures in order, none twice: %s" % order)
    check(len(frames) * 100 >= FRAMES * 95, "%d of %d pictures arrived (at least 95 %%)" % (len(frames), FRAMES))
    check(order[-1:] == [FRAMES - 1], "the last picture arrived")
    video = report["video"]
    dropped, nacked = set(video["dropped"]), set(video["nacked"])
    check(len(dropped) > 0, "the client dropped media packets")
    check(dropped <= nacked, "every dropped media packet was asked for: %s" % sorted(dropped - nacked))
    check(nacked <= dropped, "no packet that arrived was asked for: %s" % sorted(nacked - dropped))
    loss = report["reports"].get("2", {}).get("loss_per_mille", 0)
    check(30 <= loss <= 250, "the receiver reports the injected loss: %d per mille" % loss)
    check(events.count(113) == 1 and events.count(104) == 1, "one bind (113) and one first picture (104): %s"
          % events)
    check([e for e in events if e in (113, 104, 107, 111)] == [113, 104, 107, 111],
          "113 at the bind, 104 at the first picture, 107 at bye, 111 at the stop: %s" % events)
    for secret, what in ((CODE, "access code"), (CODE.encode().hex(), "access code in hex"),
                         (KEY.hex(), "share key in hex"), (KEY.hex().upper(), "share key in hex"),
                         (KEY.decode("latin-1"), "share key")):
        check(secret not in log, "the log does not hold the " + what)

    # ---- no NACKs and no FEC: lost pictures become recovery requests, never corrupted pictures
    tool = Tool()
    tool.do("start")
    status, report = share(tool, work, "no-nack", [
        "--video", clip, "--no-nack", "--loss", "5", "--seed", "5"], secrets=False)
    check(status == 0, "the session without NACKs ran to its bye")
    with tool.lock:
        frames = list(tool.frames)
    tool.do("stop")
    check(tool.close() == 0, "server_tool ended cleanly")
    order = in_clip_order(frames, md5s)
    check(None not in order, "without NACKs, no corrupted picture is shown")
    check(all(a < b for a, b in zip(order, order[1:])), "without NACKs, pictures in order: %s" % order)
    check(0 < len(frames) < FRAMES, "without NACKs, some pictures are lost: %d shown" % len(frames))
    check(len(report["recovery_requests"]) > 0, "lost pictures are asked for on channel 4")
    check(len(report["video"]["nacked"]) == 0, "nothing asked for again without loss control")

    # ---- the reliable data connection (mode 2) shows the pictures the plain one (mode 0) shows
    # Paced by the pictures the tool took, one at a time: a receiver slower than the clip's rate
    # (a sanitized build, a loaded machine) shows only the newest of the pictures that wait for
    # it, so with two in flight a picture could be skipped in one run and not in the other.
    shown = {}
    for name, args in (("mode 0", []), ("mode 2", ["--reliable"])):
        tool = Tool()
        tool.do("start")
        paced = os.path.join(work, name.replace(" ", "-") + "-acks")
        os.mkfifo(paced)
        paced_fd = os.open(paced, os.O_RDWR)
        tool.on_frame = lambda fd=paced_fd: os.write(fd, b"\n")
        status, _ = share(tool, work, name.replace(" ", "-"), ["--video", clip, "--ack-window", "1"] + args,
                          paced, secrets=False)
        check(status == 0, "the %s session ran to its bye" % name)
        tool.do("stop")
        tool.on_frame = None
        os.close(paced_fd)
        with tool.lock:
            shown[name] = list(tool.frames)
        check(tool.close() == 0, "server_tool ended cleanly")
    check(in_clip_order(shown["mode 0"], md5s) == list(range(FRAMES)),
          "mode 0 without loss shows every picture as ffmpeg decodes it")
    check(shown["mode 2"] == shown["mode 0"], "mode 2 shows the same pictures as mode 0: %d against %d"
          % (len(shown["mode 2"]), len(shown["mode 0"])))

    # ---- the share key's two schemes, each taken from the client's first message
    small = os.path.join(work, "small.264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                    "-frames:v", "25", "-c:v", "libx264", "-x264-params",
                    "keyint=60:min-keyint=60:scenecut=0:bframes=0:cabac=0:8x8dct=0:weightp=0:slices=1:threads=1",
                    "-f", "h264", small], check=True)
    small_md5s = [line.rsplit(",", 1)[1].strip() for line in subprocess.run(
        ["ffmpeg", "-v", "error", "-i", small, "-f", "framemd5", "-"], stdout=subprocess.PIPE, text=True,
        check=True).stdout.splitlines() if line and not line.startswith("#")]
    recording = os.path.join(work, "authenticated.rec")
    for scheme, extra in (("authenticated", ["--record", recording, "--message", "hello"]),
                          ("legacy", ["--key-iv", IV.hex()])):
        tool = Tool()
        tool.do("code " + CODE)
        tool.do("key %s %s" % (KEY.hex(), IV.hex()))
        tool.do("start")
        paced = os.path.join(work, scheme + "-acks")
        os.mkfifo(paced)
        paced_fd = os.open(paced, os.O_RDWR)
        tool.on_frame = lambda fd=paced_fd: os.write(fd, b"\n")

        def session(name):
            status, _ = share(tool, work, name, ["--video", small, "--ack-window", "2", "--scheme", scheme] + extra,
                              paced)
            check(status == 0, "the %s session ran to its bye" % name)
            with tool.lock:
                frames, events = list(tool.frames), list(tool.events)
                tool.frames.clear()
                tool.events.clear()
            check(in_clip_order(frames, small_md5s) == list(range(len(small_md5s))),
                  "the %s session shows every picture: %d of %d" % (name, len(frames), len(small_md5s)))
            check(events.count(113) == 1, "the %s data connection bound: %s" % (name, events))
            return events

        events = session(scheme)
        if scheme == "authenticated":
            check(events.count(122) == 1, "the recorded session's message reached the meeting client: %s" % events)
            replay_recorded(tool, recording)
            extra = []
            session("authenticated after the replay")
        tool.do("stop")
        tool.on_frame = None
        os.close(paced_fd)
        check(tool.close() == 0, "server_tool ended cleanly")

    print("%d checks passed, %d failed" % (passed, len(failures)))
    sys.exit(1 if failures else 0)


main()
