"""Requests and answers on the receiver's control connections (RTSP/1.0 and HTTP/1.1 framing:
a request line, headers, an empty line and a body of "Content-Length" bytes)."""
import hashlib
import plistlib
import re
import socket
import sys
import threading
import time

from .errors import PROTOCOL, UNREACHABLE, SenderError

PLIST_TYPE = "application/x-apple-binary-plist"
USER_AGENT = "miravon-test-sender/1.0"
MAX_HEADER_BYTES = 64 * 1024
MAX_BODY_BYTES = 16 * 1024 * 1024
# Values that must never reach the trace: key material and anything the pairing code opens.
SECRET_PLIST_KEYS = {"ekey", "eiv", "param1", "param2", "pk", "proof", "epk", "authTag", "salt"}


class Trace:
    """The protocol trace on standard error (only with --verbose); secrets are left out. Each
    call writes its lines as one block, so that the streams' threads do not interleave them."""

    def __init__(self, enabled):
        self.enabled = enabled
        self.lock = threading.Lock()

    def __call__(self, *lines):
        if self.enabled:
            with self.lock:
                print("\n".join(lines), file=sys.stderr, flush=True)


def describe_body(content_type, body):
    if not body:
        return None
    if content_type and content_type.lower() == PLIST_TYPE:
        try:
            root = plistlib.loads(body)
        except Exception:
            return f"({len(body)} bytes, not a property list)"
        return f"({len(body)} bytes) " + describe_value(root)
    if content_type and content_type.lower().startswith("text/"):
        return body.decode("utf-8", "replace").rstrip()
    return f"({len(body)} bytes)"


def describe_value(value, key=None):
    if key in SECRET_PLIST_KEYS:
        return f"<{len(value) if isinstance(value, (bytes, bytearray)) else '?'} bytes, not shown>"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}: {describe_value(v, k)}" for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(describe_value(v) for v in value) + "]"
    if isinstance(value, (bytes, bytearray)):
        return f"<{len(value)} bytes>"
    return repr(value)


class Response:
    def __init__(self, version, status, reason, headers, body):
        self.version, self.status, self.reason = version, status, reason
        self.headers = headers  # lower-case names
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower(), "")

    def plist(self, what):
        if self.header("Content-Type").lower() != PLIST_TYPE:
            raise SenderError(PROTOCOL, f"{what}: the answer is not a binary property list "
                                        f"(Content-Type '{self.header('Content-Type')}')")
        try:
            root = plistlib.loads(self.body)
        except Exception as e:
            raise SenderError(PROTOCOL, f"{what}: the answer's property list cannot be read ({e})")
        if not isinstance(root, dict):
            raise SenderError(PROTOCOL, f"{what}: the answer's property list is not a dictionary")
        return root


class Connection:
    """One TCP connection to the receiver; requests are answered in order."""

    def __init__(self, host, port, timeout, trace, name, source=None):
        """`source`: the address the connection comes from (another loopback address plays
        another host); the system's choice when None."""
        self.name, self.timeout, self.trace = name, timeout, trace
        self.cseq = 0
        self.buffer = b""
        try:
            self.sock = socket.create_connection((host, port), timeout=timeout,
                                                 source_address=(source, 0) if source else None)
        except OSError as e:
            raise SenderError(UNREACHABLE, f"cannot connect to {host}:{port} for the {name} connection: {e}")
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        here = self.sock.getsockname()
        self.trace(f"= {name} connection to {host}:{port} from {here[0]} port {here[1]}")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def encode(self, method, target, headers=None, body=b"", version="RTSP/1.0"):
        """The bytes of one request; each request gets the next CSeq."""
        self.cseq += 1
        lines = [f"{method} {target} {version}", f"CSeq: {self.cseq}", f"User-Agent: {USER_AGENT}"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        lines.append(f"Content-Length: {len(body)}")
        shown = [f"> [{self.name}] {lines[0]}"]
        shown += [f">   {'Authorization: Digest (not shown)' if line.startswith('Authorization:') else line}"
                  for line in lines[1:]]
        summary = describe_body((headers or {}).get("Content-Type"), body)
        if summary:
            shown.append(f">   body {summary}")
        self.trace(*shown)
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    def send(self, data, what):
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise SenderError(UNREACHABLE, f"{what}: sending on the {self.name} connection failed: {e}")

    def request(self, method, target, headers=None, body=b"", version="RTSP/1.0"):
        what = f"{method} {target}"
        self.send(self.encode(method, target, headers, body, version), what)
        return self.read_response(what)

    def read_response_within(self, seconds, what):
        """The next answer when one begins within `seconds`; None when nothing comes."""
        if not self.buffer:
            self.sock.settimeout(seconds)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError as e:
                raise SenderError(UNREACHABLE, f"{what}: the {self.name} connection failed: {e}")
            if not data:
                raise SenderError(UNREACHABLE, f"{what}: the receiver closed the {self.name} connection")
            self.buffer += data
        return self.read_response(what)

    def read_response(self, what):
        deadline = time.monotonic() + self.timeout
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > MAX_HEADER_BYTES:
                raise SenderError(PROTOCOL, f"{what}: the answer's header exceeds {MAX_HEADER_BYTES} bytes")
            self.receive(deadline, what)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        m = re.match(r"^(\S+) (\d{3}) ?(.*)$", lines[0])
        if not m:
            raise SenderError(PROTOCOL, f"{what}: the answer starts with '{lines[0]}', not a status line")
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        length_text = headers.get("content-length", "0") or "0"
        if not length_text.isdigit() or int(length_text) > MAX_BODY_BYTES:
            raise SenderError(PROTOCOL, f"{what}: the answer's Content-Length '{length_text}' is not usable")
        length = int(length_text)
        while len(self.buffer) < length:
            self.receive(deadline, what)
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        response = Response(m.group(1), int(m.group(2)), m.group(3), headers, body)
        shown = [f"< [{self.name}] {lines[0]}"] + [f"<   {line}" for line in lines[1:]]
        summary = describe_body(response.header("Content-Type"), body)
        if summary:
            shown.append(f"<   body {summary}")
        self.trace(*shown)
        return response

    def receive(self, deadline, what):
        left = deadline - time.monotonic()
        if left <= 0:
            raise SenderError(PROTOCOL, f"{what}: no answer within {self.timeout:g} s "
                                        "(the receiver sends none when it refuses a request)")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            data = None
        except OSError as e:
            raise SenderError(UNREACHABLE, f"{what}: the {self.name} connection failed: {e}")
        if data is None:
            return
        if not data:
            raise SenderError(UNREACHABLE, f"{what}: the receiver closed the {self.name} connection")
        self.buffer += data


def digest_authorization(challenge, method, target, password, user="AirPlay"):
    """The "Authorization" value that answers a "WWW-Authenticate: Digest ..." challenge
    (RFC 2617 without its quality-of-protection extension)."""
    params = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
    if not challenge.startswith("Digest") or "nonce" not in params:
        raise SenderError(PROTOCOL, f"the receiver's challenge '{challenge}' is not a Digest challenge with a nonce")
    realm, nonce = params.get("realm", ""), params["nonce"]

    def md5(text):
        return hashlib.md5(text.encode()).hexdigest()

    response = md5(f"{md5(f'{user}:{realm}:{password}')}:{nonce}:{md5(f'{method}:{target}')}")
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{target}", '
            f'response="{response}"')
