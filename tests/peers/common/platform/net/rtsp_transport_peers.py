"""The AirPlay protocol transport (over the server given) against independent clients: curl's
RTSP client (OPTIONS through --request, with its own CSeq check), and a Python client that pipelines requests
with bodies in one write, sends the one rewritten info request and a negative Content-Length.
Exit 0 when they agree, 1 when not, 77 when curl is missing."""
import shutil
import socket
import subprocess
import sys

TOOL = sys.argv[1]
failures = []


def check(what, ok, detail=""):
    print(f"{'ok' if ok else 'DIFFER'} {what}" + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reader:
    """Responses off one connection, bytes beyond a response kept for the next."""

    def __init__(self, conn):
        self.conn = conn
        self.data = b""

    def more(self):
        chunk = self.conn.recv(4096)
        if not chunk:
            raise EOFError("closed before a whole response")
        self.data += chunk

    def response(self):
        """(headers with the status line under '', body)."""
        while b"\r\n\r\n" not in self.data:
            self.more()
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {"": lines[0]}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip()] = value.strip()
        length = int(headers.get("Content-Length", "0"))
        while len(self.data) < length:
            self.more()
        body, self.data = self.data[:length], self.data[length:]
        return headers, body


if not shutil.which("curl"):
    print("skipped: curl is not installed")
    sys.exit(77)

port = free_port()
server = subprocess.Popen([TOOL, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
try:
    line = server.stdout.readline().strip()
    if line != "listening":
        print(f"the server did not start: {line!r}")
        sys.exit(1)

    curl = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "--request", "OPTIONS",
                           f"rtsp://127.0.0.1:{port}/"], capture_output=True, text=True, timeout=60)
    check("curl OPTIONS is answered with its CSeq", curl.returncode == 0 and "RTSP/1.0 200 OK" in curl.stdout
          and "CSeq: 1" in curl.stdout, f"rc {curl.returncode} {curl.stdout!r} {curl.stderr!r}")
    check("curl's request line reached the handler", "X-Request: OPTIONS * RTSP/1.0" in curl.stdout,
          curl.stdout)

    with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
        first = b"POST /fp-setup RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 6\r\n\r\nabcdef"
        second = b"SET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 11\r\n\r\nvolume: -20"
        conn.sendall(first + second)  # one write
        reader = Reader(conn)
        h1, b1 = reader.response()
        check("first pipelined request answered alone", (h1.get("CSeq"), h1.get("X-Request"), b1) ==
              ("2", "POST /fp-setup RTSP/1.0", b"abcdef"), f"{h1} {b1!r}")
        h2, b2 = reader.response()
        check("second pipelined request answered with its own body",
              (h2.get("CSeq"), h2.get("X-Request"), b2) == ("3", "SET_PARAMETER rtsp://x RTSP/1.0", b"volume: -20"),
              f"{h2} {b2!r}")

        conn.sendall(b"GET /info?txtAirPlay&txtRAOP RTSP/1.0\r\n\r\n")
        h3, b3 = reader.response()
        check("the info request is rewritten", h3.get("X-Request") == "GET /info RTSP/1.0" and b3 == b"", f"{h3}")

    with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
        conn.sendall(b"POST / RTSP/1.0\r\nCSeq: 9\r\nContent-Length: -5\r\n\r\nhello")
        try:
            got = conn.recv(4096)
        except ConnectionResetError:
            got = b""
        check("a negative Content-Length closes the connection unanswered", got == b"", repr(got))
finally:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
            conn.sendall(b"QUIT * RTSP/1.0\r\nCSeq: 0\r\n\r\n")
            conn.recv(4096)
    except OSError:
        pass
    server.stdin.close()
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        failures.append("the server did not stop")

sys.exit(1 if failures else 0)
