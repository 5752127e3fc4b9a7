"""The share server over loopback against the share client's command side
(tools/share-client/share_client/command.py: xml.etree, its own package module, AES-GCM from
python3-cryptography), written apart from the server. The server runs in server_tool with an
injected clock; every command it sends is parsed by xml.etree and checked by xmllint.
"""
import base64
import queue
import re
import select
import selectors
import socket
import subprocess
import sys
import threading
import time

TOOL, CLIENT = sys.argv[1], sys.argv[2]
sys.path.insert(0, CLIENT)
from share_client import command, package  # noqa: E402
from share_client.command import CommandConnection, build  # noqa: E402
from share_client.command import DataConnection  # noqa: E402

CODE = "k3yPassW0rd"
KEY = bytes(range(0x40, 0x60))
IV = bytes(range(0xA0, 0xAC))
PERMIT = "ask the host"
BLOCK = b"welcome to the room \x00\x01\x02"

passed, failures = 0, []
all_commands = []


def check(cond, what):
    global passed
    if cond:
        passed += 1
    else:
        failures.append(what)
        print("FAILED:", what)


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Tool:
    def __init__(self):
        self.cmd_port, self.data_port = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
        self.p = subprocess.Popen([TOOL, str(self.cmd_port), str(self.data_port)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines, self.events = queue.Queue(), []
        self.cv = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        assert self.lines.get(timeout=10) == "ready"

    def read(self):
        for line in self.p.stdout:
            line = line.rstrip("\n")
            if line.startswith("event "):
                with self.cv:
                    self.events.append(tuple(line.split(" ")[1:4]) + (("",) if line.count(" ") < 3 else ()))
                    self.cv.notify_all()
            else:
                self.lines.put(line)

    def do(self, line):
        """The lines the tool printed for the command, up to its "ok"."""
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        out = []
        while True:
            got = self.lines.get(timeout=20)
            if got == "ok":
                return out
            out.append(got)

    def take_events(self):
        with self.cv:
            e, self.events = self.events, []
        return [(int(c), int(k), h) for c, k, h in (x[:3] for x in e)]

    def wait_events(self, n, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self.cv:
            while len(self.events) < n and time.monotonic() < deadline:
                self.cv.wait(deadline - time.monotonic())
        return self.take_events()

    def state(self):
        line = self.do("state")[0]
        return dict(kv.split("=") for kv in line.split()[1:])

    def close(self):
        self.p.stdin.write("quit\n")
        self.p.stdin.flush()
        self.p.wait(timeout=20)


def connect(tool, key=None):
    c = CommandConnection("127.0.0.1", tool.cmd_port, key)
    return c


def recv(c, timeout=5.0, monitor=False):
    """The next command; "monitor" ones are skipped unless asked for."""
    while True:
        got = c.recv(timeout)
        if got is not None:
            all_commands.append(got.text)
        if monitor or got is None or got.cmd != "monitor":
            return got


def quiet(c, timeout=0.3):
    """True when nothing but "monitor" comes within timeout and the connection stays open."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            got = c.recv_raw(max(0.01, deadline - time.monotonic()))
        except socket.timeout:
            return True
        if got is None or b'cmd="monitor"' not in got:
            return False
    return True


def welcomed(tool, share_audio=0, codecs="opus;silk;", profile=3, ext_ver=1, password=None, key=None):
    """A client through negotiate (and the password) up to its answer: (connection, answer)."""
    c = connect(tool, key)
    if key:
        c.negotiate(share_audio, codecs, profile, ext_ver)
        recv(c)
    else:
        recv(c)
        c.negotiate(share_audio, codecs, profile, ext_ver)
    reply = recv(c)
    if reply is not None and reply.cmd == "authenticate" and password is not None:
        c.authenticate(password)
        reply = recv(c)
    return c, reply


def paired(tool, **kw):
    c, w = welcomed(tool, **kw)
    assert w is not None and w.cmd == "welcome", w
    d = DataConnection("127.0.0.1", int(w.ele("data port")), kw.get("key"))
    answer = d.bind(w.ele("bind token"))
    assert answer == 1, answer
    return c, w, d


def closed_without_bye(c, timeout=3.0):
    """True when the server closes the connection without sending anything first."""
    try:
        return c.recv_raw(timeout) is None
    except (socket.timeout, OSError):
        return False


def told_locked_out(c, reply):
    """True when the reply is the lock-out's "bye" and the server then closes the connection."""
    return (reply is not None and reply.cmd == "bye" and reply.attrs.get("reason") == "too many attempts"
            and "permit" not in reply.attrs and closed_without_bye(c, 2.0))


def negotiate_and_welcome(tool):
    t = tool
    t.do("size 1920 1080")
    t.do("block " + BLOCK.hex())
    t.do("start")

    c = connect(t)
    hello = recv(c)
    check(hello is not None and hello.cmd == "negotiate", "negotiate comes at once without a key")
    raw = all_commands[-1]
    check("\n" not in raw and not raw.startswith("<?xml"), "negotiate is compact XML without a declaration")
    check(hello.attrs == {"name": "asp", "ver": "1", "cmd": "negotiate"}, "negotiate's protocol attributes")
    info = hello.nodes.get("device info", {})
    check(set(info) == {"cpu num", "cpu freqx100", "hw info type"} and int(info["cpu num"]) >= 1
          and info["hw info type"] == "0", "negotiate's device info node: %r" % info)
    check([k for k, _ in hello.eles] == ["as profile", "audio codec", "client ver", "ext ver"],
          "negotiate's elements in order")
    check(hello.ele("as profile") == "3" and hello.ele("audio codec") == "opus;silk;" and hello.ele("ext ver") == "1",
          "negotiate's values")
    check(re.fullmatch(r"\d+\.\d+\.\d+\.\d+", hello.ele("client ver") or "") is not None,
          "client ver is a four-part version")

    # The listener of the data connections opens with the first command connection, on its
    # local address.
    ss = subprocess.run(["ss", "-lun"], capture_output=True, text=True).stdout
    check(f"127.0.0.1:{t.data_port}" in ss, "the data listener is on the command connection's address (ss -lun)")

    c.negotiate(share_audio=0, profile=7)
    w = recv(c)
    check(w is not None and w.cmd == "welcome", "welcomed without a password")
    names = [k for k, _ in w.eles]
    check(names == ["data ip", "data port", "bind token", "asdata ssrc", "adata ssrc", "as profile", "srn rsln",
                    "wel msg data"], "welcome's elements in order: %r" % names)
    check(w.ele("data ip") == "" and w.ele("data port") == str(t.data_port), "welcome's data address")
    check(re.fullmatch(r"token\.[0-9a-f]{32}", w.ele("bind token") or "") is not None,
          "the bind token is token. and 32 hex digits: %r" % w.ele("bind token"))
    check(w.ele("asdata ssrc") == "4660" and w.ele("adata ssrc") == "17185", "welcome's ssrcs")
    check(w.ele("as profile") == "3", "as profile 7 is answered 3")
    check(w.ele("srn rsln") == "1920,1080,", "srn rsln")
    check("<![CDATA[" in all_commands[-1] and base64.b64decode(w.ele("wel msg data")) == BLOCK,
          "wel msg data holds the data block's base64 in CDATA")
    c.send("bye")
    check(recv(c).attrs.get("reason") == "echo", "bye echo")
    c.close()

    c, w = welcomed(t, profile=2)
    check(w.ele("as profile") == "2", "as profile 2 stays 2")
    c.close()
    t.do("end 2")
    t.take_events()


def codec_check(t):
    for codecs, audio, ok in [("opus;", 1, True), ("silk;opus;", 1, True), ("opus", 1, False), ("aac;", 1, False),
                              ("", 1, False), ("aac", 0, True), ("", 0, True)]:
        c, reply = welcomed(t, share_audio=audio, codecs=codecs)
        if ok:
            check(reply.cmd == "welcome", "codecs %r with share audio %d pass" % (codecs, audio))
        else:
            check(reply.cmd == "bye" and reply.attrs.get("reason") == "unsupport audio codec"
                  and "permit" not in reply.attrs, "codecs %r with share audio %d end with bye" % (codecs, audio))
        c.close()
        t.do("end 2")
    t.take_events()


def passwords(t):
    t.do("code abcdefgh")
    # Wrong codes add up over the connections of an address: the right one halfway clears them.
    for pwd, ok in [("abcdef", False), ("bcdefgh", False), ("abcdefgh", True), (None, False), ("", False),
                    ("abcdefghi", False)]:
        c, reply = welcomed(t)
        check(reply.cmd == "authenticate" and reply.attrs == {"name": "asp", "ver": "1", "cmd": "authenticate",
                                                              "pwd": ""}, "the password is asked for")
        c.authenticate(pwd)
        reply = recv(c)
        want = "welcome" if ok else "reauthenticate"
        check(reply.cmd == want and (ok or reply.attrs.get("pwd") == ""), "password %r: %s" % (pwd, want))
        c.close()
        t.do("end 2")
    t.do("code abcde")
    c, reply = welcomed(t)
    c.authenticate("abcde")
    check(recv(c).cmd == "reauthenticate", "a code under 6 characters never matches")
    c.close()
    t.do("code ")
    t.do("end 2")
    t.do("advance 30000")  # the wrong codes lapse
    t.take_events()


def admission(t):
    t.do("permit " + PERMIT)
    t.do("refuse 1")
    c1, _, d1 = paired(t)
    check(t.wait_events(1) == [(113, 3, "")], "a bind raises event 113 kind 3")
    c2, reply = welcomed(t)
    check(reply.cmd == "bye" and reply.attrs.get("reason") == "server full up" and reply.attrs.get("permit") == PERMIT,
          "busy with refuse 1: the second gets bye server full up with the permit")
    check(t.state()["pairs"] == "1" and quiet(c1), "the first keeps sharing")
    c2.close()

    t.do("refuse 0")
    c3, reply = welcomed(t)
    first = recv(c1)
    check(first is not None and first.cmd == "bye" and first.attrs.get("reason") == ""
          and first.attrs.get("permit") == PERMIT, "refuse 0: the first gets bye with an empty reason and the permit")
    check(reply.cmd == "welcome", "refuse 0: the second is welcomed")
    check(t.wait_events(1) == [(107, 2, "")], "the pair ended by the take-over raises event 107 (2)")
    t.do("refuse 1")
    c4, reply = welcomed(t, ext_ver=0)
    gone = recv(c3)
    check(reply.cmd == "welcome" and gone.cmd == "bye" and gone.attrs.get("reason") == "",
          "ext ver 0 always takes over")
    for x in (c1, d1, c3, c4):
        x.close()
    t.do("end 2")
    t.take_events()


def binding(t):
    c, w = welcomed(t)
    token = w.ele("bind token")
    other = DataConnection("127.0.0.1", t.data_port, source="127.0.0.2")
    check(other.bind(token) == 0, "a token presented from another address is refused")
    for bad in ("", "token.0", token + "x"):
        d = DataConnection("127.0.0.1", t.data_port)
        check(d.bind(bad) == 0, "bind token %r is refused" % bad)
        d.close()
    d = DataConnection("127.0.0.1", t.data_port)
    check(d.bind(token) == 1 and t.wait_events(1) == [(113, 3, "")], "the valid token binds once refused elsewhere")
    check(d.bind(token) == 1, "a second bind on a bound connection gets 1 again")
    thief = DataConnection("127.0.0.1", t.data_port)
    check(thief.bind(token) == 0, "a token binds once")
    # Refused data connections close after the closing delay.
    t.do("advance 10240")
    try:
        gone = thief.recv(3.0) is None
    except (socket.timeout, OSError):
        gone = False
    check(gone, "a refused data connection is closed after the delay")

    # Messages: from the client to the meeting client, and back to every pair.
    c.message(b"hello \x00 there")
    check(t.wait_events(1) == [(122, 0, b"hello \x00 there".hex())], "message gives event 122 with its bytes")
    t.do("broadcast " + b"to all".hex())
    m = recv(c)
    check(m.cmd == "message" and base64.b64decode(m.ele("data")) == b"to all" and "<![CDATA[" in all_commands[-1],
          "broadcast_data reaches the pair")
    # The monitor timer runs on the server's own clock: the load comes within two periods.
    m = recv(c, 4.0, monitor=True)
    check(m is not None and m.cmd == "monitor" and (m.ele("cpu") or "").isdigit(), "monitor carries the CPU load")
    c.send("bye")
    bye = recv(c)
    check(bye.cmd == "bye" and bye.attrs.get("reason") == "echo" and "permit" not in bye.attrs,
          "a client bye gets bye echo without permit")
    check(t.wait_events(1) == [(107, 0, "")], "and event 107 (0)")
    for x in (c, d, other, thief):
        x.close()
    t.take_events()


def reliable_binding(t):
    """A data connection in mode 2 binds and carries messages both ways through the reliable layer."""
    c, w = welcomed(t)
    d = DataConnection("127.0.0.1", int(w.ele("data port")), reliable=True)
    check(d.bind(w.ele("bind token")) == 1 and t.wait_events(1) == [(113, 3, "")],
          "a mode-2 data connection binds")
    check(d.link.flush(5.0), "the server acknowledges the mode-2 bind message")
    # The bound channel is pinned to its sender: a request that would resume it from another
    # port of the same address, with the channel's id and the client's own identifier, is refused.
    moved = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    moved.bind(("127.0.0.1", 0))
    moved.connect(("127.0.0.1", int(w.ele("data port"))))
    nonce = 11
    moved.send(bytes([package.REQUEST]) + package.pack_request(
        2, d.pkg.uid, d.pkg.channel, 2, nonce, nonce, package.request_digest(nonce, d.pkg.uid, 2), retries=-1))
    moved.settimeout(5)
    try:
        answer = moved.recv(65536)
        result = package.unpack_response(answer[1:], False)["result"] if answer[:1] == bytes([package.RESPONSE]) else None
    except socket.timeout:
        result = None
    moved.close()
    check(d.pkg.channel != 0 and result == 513, "a bound mode-2 channel is not resumed from another port (%s)" % result)
    c.send("bye")
    recv(c)
    t.wait_events(1)
    for x in (c, d):
        x.close()
    t.take_events()


def sweep_and_stop(t):
    c, w = welcomed(t)
    t.do("advance 5120")
    check(quiet(c), "a welcomed client is still open after 5 s")
    t.do("advance 5120")
    check(closed_without_bye(c), "a welcomed client that never binds is closed after 10 s without bye")
    c.close()

    # Nothing from a client before it is welcomed reaches the meeting client.
    c = connect(t)
    recv(c)
    c.message(b"early")
    check(quiet(c) and t.take_events() == [], "message before welcome is ignored")
    c.close()
    t.do("advance 20480")

    c, w, d = paired(t)
    # The bind's event reaches the sink after the bind answer reaches the client: take it too
    # before the stop's events are counted.
    seen = t.take_events()
    while (113, 3, "") not in seen:
        more = t.wait_events(1)
        if not more:
            break
        seen += more
    t.do("permit " + PERMIT)
    t.do("stop")
    bye = recv(c)
    check(bye.cmd == "bye" and bye.attrs.get("reason") == "server shut down" and "permit" not in bye.attrs,
          "stop: bye server shut down without permit")
    check(t.wait_events(2) == [(107, 0, ""), (111, 0, "")], "stop: events 107 then 111")
    c.close()
    d.close()
    t.do("start")
    c2, w = welcomed(t)
    check(w is not None and w.cmd == "welcome", "a later start works")
    c2.close()
    t.do("end 2")
    t.take_events()


def closed_by_server(socks, want, timeout=20.0):
    """The indices of the sockets the server closed, once `want` of them are (or the time is up)."""
    chooser, gone = selectors.DefaultSelector(), set()
    for i, s in enumerate(socks):
        s.setblocking(False)
        chooser.register(s, selectors.EVENT_READ, i)
    deadline = time.monotonic() + timeout
    while len(gone) < want and time.monotonic() < deadline:
        for key, _ in chooser.select(max(0.0, deadline - time.monotonic())):
            try:
                ended = not key.fileobj.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                ended = True
            if ended:
                chooser.unregister(key.fileobj)
                gone.add(key.data)
    chooser.close()
    return gone


def handshake_request():
    """A datagram with a package handshake request (version 2, a new channel): the first thing
    a data connection sends, and all that these senders ever send."""
    uid, nonce = bytes(range(16)), 7
    return bytes([package.REQUEST]) + package.pack_request(2, uid, 0, 0, nonce, nonce,
                                                           package.request_digest(nonce, uid, 0))


def answered(sock):
    try:
        return bool(sock.recv(65536, socket.MSG_DONTWAIT))
    except (BlockingIOError, OSError):
        return False


def flood(t):
    """300 idle connections and 300 datagram senders from one address are cut to 8 on each
    listener and closed after the time-out on the server's clock; a pair made before them goes
    on as it was."""
    c, w, d = paired(t)
    t.wait_events(1)
    idle = [socket.create_connection(("127.0.0.1", t.cmd_port), timeout=5, source_address=("127.0.0.2", 0))
            for _ in range(300)]
    gone = closed_by_server(idle, 292)
    check(len(gone) == 292 and min(gone) == 8, "300 idle connections of one address are cut to 8 (%d closed, "
          "the first %s)" % (len(gone), min(gone) if gone else None))
    request = handshake_request()
    senders = []
    for _ in range(300):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", t.data_port))
        s.send(request)
        senders.append(s)
    # Datagrams are taken in order: once another address's request is answered, all 300 have been.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.3", 0))
    probe.connect(("127.0.0.1", t.data_port))
    probe.send(request)
    probe.settimeout(10)
    check(bool(probe.recv(65536)), "another address's data connection is answered during the flood")
    heard = [i for i, s in enumerate(senders) if answered(s)]
    check(heard == list(range(8)), "300 datagram senders of one address are cut to 8 sessions (%s)" % heard[:10])
    c.message(b"during the flood")
    check(t.wait_events(1) == [(122, 0, b"during the flood".hex())], "the pair carries on during the flood")

    t.do("advance %d" % 10001)
    kept = [s for i, s in enumerate(idle) if i not in gone]
    check(len(closed_by_server(kept, len(kept))) == 8, "the 8 idle connections are closed after 10 s")
    later = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    later.bind(("127.0.0.2", 0))
    later.connect(("127.0.0.1", t.data_port))
    again = False
    for _ in range(40):
        later.send(request)
        if select.select([later], [], [], 0.5)[0]:
            again = answered(later)
            if again:
                break
    check(again, "after 10 s the address's silent senders are gone and a new one is answered")
    check(d.bind(w.ele("bind token")) == 1, "the pair's data connection is still bound")
    c.message(b"after the flood")
    check(t.wait_events(1) == [(122, 0, b"after the flood".hex())], "and the pair carries on after it")
    for x in idle + senders + [probe, later, c, d]:
        x.close()
    t.do("end 2")
    t.take_events()


def refused_and_rebound(t, rounds=50):
    """Round after round of data connections that end every way a package session can before
    and after its hand-over: a handshake refused (a wrong digest); version-3 connections whose
    token is refused, and bound and bound again; reliable channels resumed on a new socket,
    refused for a bound one and taken for one not bound. The tool's end (under LeakSanitizer in
    the sanitized run) shows that none of them outlives the server."""
    bad = bytearray(handshake_request())
    bad[1 + 2 + 16 + 16 + 4] ^= 1  # the first byte of the digest (type, version, uid, four words, length)

    def answer_to(request):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.connect(("127.0.0.1", t.data_port))
        s.send(request)
        s.settimeout(5)
        try:
            return package.unpack_response(s.recv(65536)[1:], False)["result"]
        except socket.timeout:
            return None
        finally:
            s.close()

    def resumed_elsewhere(conn):
        nonce = 5
        return answer_to(bytes([package.REQUEST]) + package.pack_request(
            2, conn.pkg.uid, conn.pkg.channel, 2, nonce, nonce, package.request_digest(nonce, conn.pkg.uid, 2),
            retries=-1))

    def session(share):
        c, w = welcomed(t)
        share(w.ele("bind token"))
        c.send("bye")
        recv(c)
        c.close()

    answers = set()
    for _ in range(rounds):
        def version_3(token):
            wrong = DataConnection("127.0.0.1", t.data_port)
            bound = DataConnection("127.0.0.1", t.data_port)
            answers.add(("refused handshake", answer_to(bytes(bad))))
            answers.add(("wrong token", wrong.bind("token.wrong")))
            answers.add(("bound", bound.bind(token), bound.bind(token)))
            wrong.close()
            bound.close()

        def reliable(token):
            bound = DataConnection("127.0.0.1", t.data_port, reliable=True)
            unbound = DataConnection("127.0.0.1", t.data_port, reliable=True)
            answers.add(("reliable bound", bound.bind(token)))
            answers.add(("bound channel resumed elsewhere", resumed_elsewhere(bound)))
            answers.add(("unbound channel resumed elsewhere", resumed_elsewhere(unbound)))
            bound.close()
            unbound.close()

        session(version_3)
        session(reliable)
        t.do("advance 10240")
        t.take_events()
    check(answers == {("refused handshake", 507), ("wrong token", 0), ("bound", 1, 1), ("reliable bound", 1),
                      ("bound channel resumed elsewhere", 513), ("unbound channel resumed elsewhere", 0)},
          "%d rounds of refused, bound, bound again and resumed data connections: %s" % (rounds, sorted(answers)))
    t.do("end 2")
    t.take_events()


def ignored(t):
    cases = [
        ("ver 0", build("negotiate", ver="0")),
        ("no ver", build("negotiate", ver=None)),
        ("name xsp", build("negotiate", name="xsp")),
        ("unknown cmd", build("dance")),
        ("no cmd", build(None)),
        ("unparsable", b"<protocol name='asp' ver='1' cmd='negotiate'\0"),
        ("not protocol", b"<other name='asp' ver='1' cmd='negotiate'/>\0"),
    ]
    c = connect(t)
    recv(c)
    for name, payload in cases:
        c.send_raw(payload)
        check(quiet(c, 0.2), "%s is ignored" % name)
    c.negotiate()
    check(recv(c).cmd == "welcome", "after the ignored commands the client is welcomed as before")
    c.close()
    t.do("end 2")
    t.take_events()


def share_key(t):
    t.do("key %s %s" % (KEY.hex(), IV.hex()))
    t.do("code " + CODE)
    c = connect(t, KEY)
    check(quiet(c), "with a share key negotiate waits for the client's first message")
    c.negotiate()
    hello = recv(c)
    check(hello is not None and hello.cmd == "negotiate", "the encrypted first message brings negotiate")
    check(recv(c).cmd == "authenticate", "then the password question, encrypted")
    c.authenticate(CODE)
    w = recv(c)
    check(w.cmd == "welcome", "welcomed under the key")
    d = DataConnection("127.0.0.1", t.data_port, KEY)
    check(d.bind(w.ele("bind token")) == 1, "the data connection binds under the data key")
    c.close()
    d.close()
    t.do("end 2")

    # Under the key a locked-out address hears of it in answer to its first message.
    c, reply = welcomed(t, key=KEY)
    answers = []
    for i in range(5):
        c.authenticate("wrong-%d" % i)
        answers.append(recv(c))
    check([a.cmd for a in answers[:4]] == ["reauthenticate"] * 4, "four wrong codes are asked again")
    check(told_locked_out(c, answers[4]), "the fifth ends the connection, locked out")
    c.close()
    c = connect(t, KEY)
    c.negotiate()
    reply = recv(c)
    check(told_locked_out(c, reply),
          "under the key the first message of a locked-out address is answered bye and the connection closed")
    c.close()
    t.do("advance 30000")
    c, reply = welcomed(t, key=KEY)
    check(reply.cmd == "authenticate", "after 30 s it is asked again")
    c.close()
    t.do("end 2")
    t.do("key ")
    t.do("code ")

    check(t.do("block " + "00" * 32769) == ["refused"], "a data block above 32 KiB is refused")
    check(t.do("broadcast " + "00" * 32769) == ["refused"], "broadcast data above 32 KiB is refused")
    check(t.do("block " + "00" * 32768) == [], "32 KiB of data block are kept")
    c, w = welcomed(t)
    check(len(base64.b64decode(w.ele("wel msg data"))) == 32768, "and fit in welcome")
    c.close()
    t.do("end 2")

    log = "\n".join(t.do("log"))
    check(CODE not in log and KEY.hex() not in log and KEY.hex().upper() not in log
          and base64.b64encode(KEY).decode() not in log, "neither the access code nor the share key is logged")
    t.take_events()


def lock_out(t):
    """1,000 wrong codes over fresh connections from one address: four are asked again, the
    fifth locks the address out for 30 s, and every other connection is told so at once and
    closed; one opened before cannot guess either; the right code works after."""
    t.do("code " + CODE)
    early, reply = welcomed(t)
    check(reply.cmd == "authenticate", "a connection is asked for the code before the lock-out")
    asked_again, locked, at_once, other = 0, 0, 0, []
    for i in range(1000):
        c = connect(t)
        hello = c.recv()
        if hello is None:
            other.append("closed at once")
        elif hello.cmd == "bye":
            at_once += told_locked_out(c, hello)
        else:
            c.negotiate()
            c.recv()
            c.authenticate("wrong-%d" % i)
            answer = c.recv()
            if answer is None:
                other.append("closed")
            elif answer.cmd == "reauthenticate":
                asked_again += 1
            elif answer.cmd == "bye" and answer.attrs.get("reason") == "too many attempts":
                locked += 1
            else:
                other.append(answer.text)
        c.close()
    check((asked_again, locked, at_once, other) == (4, 1, 995, []),
          "1,000 wrong codes: asked again %d, locked out %d, refused at once %d, other %r"
          % (asked_again, locked, at_once, other[:3]))
    early.authenticate(CODE)
    reply = recv(early)
    check(told_locked_out(early, reply), "the connection opened before cannot give the code during the lock-out")
    early.close()
    t.do("advance 30000")
    c, reply = welcomed(t, password=CODE)
    check(reply.cmd == "welcome", "after the lock-out the right code is welcomed")
    c.close()
    t.do("end 2")
    t.do("code ")
    t.take_events()


def xmllint():
    bad = 0
    for text in all_commands:
        r = subprocess.run(["xmllint", "--noout", "-"], input=text.encode(), capture_output=True)
        bad += r.returncode != 0
    check(all_commands and bad == 0, "xmllint takes all %d commands the server sent" % len(all_commands))


def main():
    t = Tool()
    try:
        for step in (negotiate_and_welcome, codec_check, passwords, admission, binding, reliable_binding,
                     sweep_and_stop, flood, refused_and_rebound, ignored, share_key, lock_out):
            step(t)
        xmllint()
    finally:
        t.close()
    check(t.p.returncode == 0, "the server tool ends cleanly (%s)" % t.p.returncode)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
