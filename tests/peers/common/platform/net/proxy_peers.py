"""Connections through real proxies, made by the socket library's HTTP-library connector
(driven by tunnel_tool): tinyproxy with Basic authentication and dante's SOCKS server, both
started here as ordinary processes on loopback high ports with generated configurations, and
a loopback echo server as the destination.

- HTTP proxy with Basic auth, the entry holding a wrong password: the proxy answers 407,
  the cached credentials are tried once more with the learned method, then the application
  is asked; its answer opens the tunnel. One connect report, data echoed, no password in the
  process log.
- SOCKS5 through dante: connected, data echoed.
- A chain of a refusing proxy and dante: the first entry ends used up (0), the second worked
  (1), and the sink hears exactly one connect report.
- The application answers with no credentials: the connect fails with 805.
- TLS through the HTTP proxy to `openssl s_server -rev`, its certificate checked against the
  one generated here: the handshake runs on the taken-over connection and the line comes
  back reversed.

Exit 0 when everything agrees, 1 when not, 77 when a proxy or the tool is unavailable."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

TOOL = sys.argv[1] if len(sys.argv) > 1 else ""
USER, PASSWORD, WRONG = "alice", "s3cret-Pw7", "wr0ng-Pw9"
problems = []


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, log):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            skip(f"{log} ended at start: {open(log).read()[-400:]}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    skip(f"{log} did not listen within 10 s")


def echo_server():
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)

    def serve(conn):
        with conn:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                conn.sendall(chunk)

    def accept():
        while True:
            conn, _ = lsock.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return lsock.getsockname()[1]


def start(cmd, log):
    return subprocess.Popen(cmd, stdout=open(log, "w"), stderr=subprocess.STDOUT)


def run(case, args, expect, mode="proxy"):
    out = subprocess.run([TOOL, mode] + args, capture_output=True, text=True, timeout=90)
    lines = out.stdout.splitlines()
    connects = [line for line in lines if line.startswith("connect ")]
    data = "".join(line[5:] for line in lines if line.startswith("data "))
    got = {
        "connects": connects,
        "data": data,
        "states": next((line for line in lines if line.startswith("states")), None),
        "asked": next((line for line in lines if line.startswith("asked")), None),
        "secret": next((line for line in lines if line.startswith("secret")), None),
    }
    for key, want in expect.items():
        if got[key] != want:
            problems.append(f"{case}: {key} is {got[key]!r}, expected {want!r} (rc {out.returncode}, {lines})")


def main():
    if not TOOL or not os.access(TOOL, os.X_OK):
        skip("tunnel_tool is not built")
    tinyproxy = shutil.which("tinyproxy")
    danted = shutil.which("danted") or (os.access("/usr/sbin/danted", os.X_OK) and "/usr/sbin/danted")
    if not tinyproxy or not danted:
        not_installed("tinyproxy or danted")
    with tempfile.TemporaryDirectory() as tmp:
        http_port, socks_port, dest = free_port(), free_port(), echo_server()
        refused = free_port()  # nothing listens there
        with open(f"{tmp}/tinyproxy.conf", "w") as f:
            f.write(f"Port {http_port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n"
                    f"PidFile \"{tmp}/tinyproxy.pid\"\nBasicAuth {USER} {PASSWORD}\nAllow 127.0.0.1\n")
        with open(f"{tmp}/danted.conf", "w") as f:
            f.write(f"logoutput: {tmp}/danted.log\ninternal: 127.0.0.1 port = {socks_port}\n"
                    "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                    "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                    "socks pass {\n from: 127.0.0.0/8 to: 127.0.0.0/8\n command: connect\n}\n")
        tls_port = free_port()
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                               f"{tmp}/key.pem", "-out", f"{tmp}/cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1",
                               "-addext", "subjectAltName=IP:127.0.0.1"], capture_output=True)
        if made.returncode != 0:
            skip("openssl cannot make a test certificate: " + made.stderr.decode()[-300:])
        procs = [start([tinyproxy, "-d", "-c", f"{tmp}/tinyproxy.conf"], f"{tmp}/tinyproxy.out"),
                 start([danted, "-f", f"{tmp}/danted.conf", "-p", f"{tmp}/danted.pid", "-N", "1"],
                       f"{tmp}/danted.out"),
                 start(["openssl", "s_server", "-accept", f"127.0.0.1:{tls_port}", "-cert", f"{tmp}/cert.pem",
                        "-key", f"{tmp}/key.pem", "-rev", "-quiet"], f"{tmp}/s_server.out")]
        try:
            wait_listening(http_port, procs[0], f"{tmp}/tinyproxy.out")
            wait_listening(socks_port, procs[1], f"{tmp}/danted.out")
            wait_listening(tls_port, procs[2], f"{tmp}/s_server.out")
            http = f"http:127.0.0.1:{http_port}"
            socks = f"socks5:127.0.0.1:{socks_port}"
            run("HTTP proxy with Basic auth", [str(dest), "via-http", f"{USER}:{PASSWORD}",
                                               f"{http}:{USER}:{WRONG}"],
                {"connects": ["connect 0"], "data": "via-http", "states": "states 1", "asked": "asked 1",
                 "secret": "secret no"})
            run("SOCKS5", [str(dest), "via-socks", "-", socks],
                {"connects": ["connect 0"], "data": "via-socks", "states": "states 1", "asked": "asked 0"})
            run("refusing proxy, then SOCKS5", [str(dest), "via-chain", "-", f"http:127.0.0.1:{refused}", socks],
                {"connects": ["connect 0"], "data": "via-chain", "states": "states 0 1"})
            run("no credentials from the application", [str(dest), "none", "-", http],
                {"connects": ["connect 805"], "asked": "asked 1"})
            run("TLS through the HTTP proxy", [f"{tmp}/cert.pem", str(tls_port), "tls-line\n", "-",
                                               f"{http}:{USER}:{PASSWORD}"],
                {"connects": ["connect 0"], "data": "enil-slt", "states": "states 1", "asked": "asked 0",
                 "secret": "secret no"}, mode="proxy-tls")
        finally:
            for p in procs:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
    for p in problems:
        print("DIFFER:", p)
    sys.exit(1 if problems else 0)


main()
