"""The receiver's control server against independent clients: curl's HTTP and RTSP clients
(curl's own digest authentication among them) and a Python raw-socket client, whose digest
answers are computed here with hashlib (RFC 2617 without quality of protection). Replies are
compared byte for byte; a "Date:" line is compared with Python's asctime of the UTC time.
Exit 0 when they agree, 1 when not, 77 when curl is missing."""
import base64
import hashlib
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

from control_server_client import Client, Server, check, failures

TOOL = sys.argv[1]
SERVER = b"Server: AirTunes/220.68\r\n"
PUBLIC = (b"Public: ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, "
          b"GET_PARAMETER, SET_PARAMETER, POST, GET\r\n")
CODE = "3141"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest(user, realm, code, method, uri, nonce):
    return md5(f"{md5(f'{user}:{realm}:{code}')}:{nonce}:{md5(f'{method}:{uri}')}")


def authorization(nonce, response, uri="*", realm="airplay"):
    return (f'Digest username="iPhone", realm="{realm}", nonce="{nonce}", uri="{uri}", '
            f'response="{response}"')


def nonce_of(reply):
    found = re.search(rb'nonce="([0-9A-F]{32})"', reply)
    return found.group(1).decode() if found else ""


def dates_now():
    """The Date texts of this second and the ones around it."""
    now = int(time.time())
    return [time.asctime(time.gmtime(now + d)).encode() for d in (-2, -1, 0, 1, 2)]


def curl(*args):
    done = subprocess.run(["curl", "-s", "-i", "--max-time", "20", *args], capture_output=True, timeout=60)
    return done.returncode, done.stdout


def http_checks(server):
    """curl's HTTP client: replies that carry the request's version."""
    url = f"http://127.0.0.1:{server.port}"
    rc, out = curl("-X", "POST", url + "/audioMode")
    check("curl: /audioMode", rc == 0 and out == b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" + SERVER + b"\r\n",
          f"{rc} {out!r}")
    rc, out = curl("-X", "POST", url + "/pair-pin-start")
    check("curl: /pair-pin-start", rc == 0 and out == b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + SERVER + b"\r\n",
          f"{rc} {out!r}")
    event = server.event()
    check("/pair-pin-start asks the application to show the code", event == "event 118 0", event)
    rc, out = curl("--data-binary", "x", url + "/pair-setup-pin")
    check("curl: /pair-setup-pin without an answer",
          rc == 0 and out == b"HTTP/1.1 470 Connection Authorization Required\r\nContent-Length: 0\r\n" + SERVER +
          b"\r\n", f"{rc} {out!r}")
    server.event()  # 118 again
    rc, out = curl("--data-binary", "v" * 67, url + "/pair-verify")
    check("curl: /pair-verify refused",
          rc == 0 and out == b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n" + SERVER + b"\r\n",
          f"{rc} {out!r}")
    rc, out = curl("--request", "OPTIONS", f"rtsp://127.0.0.1:{server.port}/")
    check("curl RTSP: OPTIONS with its CSeq",
          rc == 0 and out == b"RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + SERVER + PUBLIC + b"\r\n", f"{rc} {out!r}")


def rtsp_checks(server):
    """A raw client: RTSP replies, keep-alive, an unanswered method, the identity key."""
    c = Client(server.port)
    check("OPTIONS", c.ask(b"OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n") ==
          b"RTSP/1.0 200 OK\r\nCSeq: 2\r\n" + SERVER + PUBLIC + b"\r\n")
    check("RECORD", c.ask(b"RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n\r\n") ==
          b"RTSP/1.0 200 OK\r\nAudio-Jack-Status: connected; type=analog\r\nCSeq: 3\r\n" + SERVER +
          b"Content-Length: 0\r\nAudio-Latency: 12\r\n\r\n")
    check("keep-alive", c.ask(b"POST /feedback RTSP/1.0\r\nCSeq: 4\r\n\r\n") ==
          b"RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: 0\r\n" + SERVER + b"\r\n")
    event = server.event()
    check("keep-alive is reported as activity", event == "event 121 2", event)
    # A method the receiver does not carry out is answered 501, its body passed over: the
    # OPTIONS behind it is answered next.
    c.conn.sendall(b"DESCRIBE rtsp://x RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 2\r\n\r\nhi"
                   b"OPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\n")
    reply = c.reply()
    check("an unknown method is answered 501",
          reply == b"RTSP/1.0 501 Not Implemented\r\nCSeq: 5\r\nContent-Length: 0\r\n" + SERVER + b"\r\n",
          repr(reply))
    check("the request behind it is answered", c.reply() == b"RTSP/1.0 200 OK\r\nCSeq: 6\r\n" + SERVER + PUBLIC +
          b"\r\n")
    reply = c.ask(b"POST /pair-setup RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 32\r\n\r\n" + bytes(range(32)))
    check("/pair-setup hands out the announced identity key",
          reply == b"RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 32\r\n" + SERVER +
          b"CSeq: 7\r\n\r\n" + server.public_key, repr(reply))
    info_checks(c, server)
    c.close()


def txt_pairs(record):
    """A TXT record's length-prefixed "key=value" strings as a dictionary."""
    pairs, i = {}, 0
    while i < len(record):
        key, _, value = record[i + 1:i + 1 + record[i]].decode().partition("=")
        pairs[key], i = value, i + 1 + record[i]
    return pairs


def info_checks(c, server):
    """GET "/info" read by plistlib: the identity key and the announced TXT records."""
    head, _, body = c.ask(b"GET /info RTSP/1.0\r\nCSeq: 8\r\n\r\n").partition(b"\r\n\r\n")
    check("/info is a binary property list", head.startswith(
        b"RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: "), repr(head))
    info = plistlib.loads(body)
    airplay, raop = txt_pairs(info.get("txtAirPlay", b"")), txt_pairs(info.get("txtRAOP", b""))
    check("/info carries the identity key (44 base64 characters) that both TXT records announce",
          len(info["pk"]) == 44 and base64.b64decode(info["pk"]) == server.public_key ==
          bytes.fromhex(airplay.get("pk", "")) == bytes.fromhex(raop.get("pk", "")), repr(info["pk"]))
    check("/info repeats the announced TXT values",
          (info.get("deviceID"), info.get("macAddress"), info.get("model"), info.get("sourceVersion"),
           info.get("vv"), info.get("statusFlags"), info.get("name")) ==
          (airplay.get("deviceid"), airplay.get("deviceid"), airplay.get("model"), airplay.get("srcvers"),
           airplay.get("vv"), int(airplay.get("flags", "-1"), 16), "Vexo-peer"), repr(info))


def digest_checks(server):
    """The code required: hashlib's answers and curl's digest client."""
    c = Client(server.port)
    setup = b"SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 1\r\n"
    reply = c.ask(setup + b"\r\nx")
    nonce = nonce_of(reply)
    check("SETUP is challenged", reply == b"RTSP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n" + SERVER +
          b'WWW-Authenticate: Digest realm="airplay", nonce="' + nonce.encode() + b'"\r\nCSeq: 1\r\n\r\n',
          repr(reply))
    event = server.event()
    check("the challenge asks the application to show the code", event == f"event 118 0 {CODE}", event)
    answer = digest("iPhone", "airplay", CODE, "SETUP", "rtsp://127.0.0.1/1", nonce)
    # Accepted: SETUP goes on to its handler, which answers 400 for a body that is no property
    # list, and OPTIONS needs no answer any more.
    c.conn.sendall(setup + f"Authorization: {authorization(nonce, answer, 'rtsp://127.0.0.1/1')}\r\n\r\nx".encode())
    reply = c.reply()
    check("the authorised SETUP reaches its handler", reply.startswith(b"RTSP/1.0 400 Bad Request\r\n"), repr(reply))
    check("a digest from hashlib authorises the connection",
          c.ask(b"OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n") == b"RTSP/1.0 200 OK\r\nCSeq: 2\r\n" + SERVER + PUBLIC +
          b"\r\n")
    c.close()

    c = Client(server.port)
    reply = c.ask(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
    first = nonce_of(reply)
    head, date, rest = reply.partition(b"\r\nDate: ")
    check("OPTIONS is challenged in HTTP form",
          head == b"HTTP/1.1 401 Unauthorized" and date and rest[:24] in dates_now() and
          rest[24:] == b'\r\nContent-Length: 0\r\nWWW-Authenticate: Digest realm="itunes", nonce="' +
          first.encode() + b'"\r\n\r\n', repr(reply))
    wrong_target = digest("iPhone", "itunes", CODE, "OPTIONS", "/elsewhere", first)
    reply = c.ask(f"OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nAuthorization: "
                  f"{authorization(first, wrong_target, '/elsewhere', 'itunes')}\r\n\r\n".encode())
    second = nonce_of(reply)
    check("a digest over another target is refused", reply.startswith(b"HTTP/1.1 401 Unauthorized\r\n") and
          second and second != first, repr(reply))
    stale = digest("iPhone", "itunes", CODE, "OPTIONS", "*", first)
    reply = c.ask(f"OPTIONS * RTSP/1.0\r\nCSeq: 3\r\nAuthorization: "
                  f"{authorization(first, stale, '*', 'itunes')}\r\n\r\n".encode())
    check("a stale nonce is refused", reply.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), repr(reply))
    c.close()

    # curl answers the HTTP challenge of OPTIONS itself. What follows an accepted answer is
    # an RTSP status line, which curl's HTTP client refuses as HTTP/0.9 (it reads on to the
    # end of a connection that stays open); a refused answer is a second 401.
    for _ in range(3):  # the challenges above
        server.event()
    with tempfile.NamedTemporaryFile() as trace:
        rc, out = curl("--digest", "-u", f"iPhone:{CODE}", "-X", "OPTIONS", "--trace-ascii", trace.name,
                       f"http://127.0.0.1:{server.port}/")
        sent = open(trace.name, "rb").read()
    check("curl's digest answer is accepted",
          b"Authorization: Digest" in sent and b"Received HTTP/0.9" in sent and
          out.count(b"HTTP/1.1 401 Unauthorized\r\n") == 1, f"{rc} {out!r}")
    rc, out = curl("--digest", "-u", "iPhone:0000", "-X", "OPTIONS", f"http://127.0.0.1:{server.port}/")
    check("curl's digest answer with another code is refused",
          rc == 0 and out.count(b"HTTP/1.1 401 Unauthorized\r\n") == 2, f"{rc} {out!r}")


if not shutil.which("curl"):
    print("skipped: curl is not installed")
    sys.exit(77)

with tempfile.TemporaryDirectory() as HOME:
    open_server = Server(TOOL, HOME)
    try:
        http_checks(open_server)
        rtsp_checks(open_server)
    finally:
        check("the server stops", open_server.stop())
    code_server = Server(TOOL, HOME, CODE)
    try:
        digest_checks(code_server)
    finally:
        check("the server stops", code_server.stop())
    # One challenge for the accepted curl and two for the refused one, nothing else.
    left = [code_server.events.get() for _ in range(code_server.events.qsize())]
    check("each challenge asked to show the code, nothing more", left == [f"event 118 0 {CODE}"] * 3, left)

sys.exit(1 if failures else 0)
