"""An HTTP tunnel endpoint written from the protocol alone, on loopback, against the socket
library's tunnel client (driven by tunnel_tool):

- a CONNECT tunnel: the endpoint reads "CONNECT host:port", checks the request, connects to
  that (loopback) destination, answers 200 and relays; the destination echoes;
- a two-leg tunnel: a GET and a POST naming the same id and session_id (in the query and
  the cookie) are paired; the GET leg is answered 200 at once together with a greeting, and
  what arrives on the POST leg is echoed back on the GET leg. The client must report its
  tunnel before any of the greeting, and lose none of it;
- both again as sockets of the socket factory, whose local context's kind makes the tunnel.

Exit 0 when everything agrees, 1 when not, 77 when the tool is missing."""
import os
import re
import socket
import subprocess
import sys
import threading

TOOL = sys.argv[1] if len(sys.argv) > 1 else ""
GREETING = b"early"
UUID = r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"
problems = []


def problem(text):
    problems.append(text)


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    s.settimeout(30)
    return s


def read_header(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > 8192:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def relay(src, dst):
    try:
        while True:
            chunk = src.recv(4096)
            if not chunk:
                break
            dst.sendall(chunk)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def echo_server(lsock):
    while True:
        try:
            conn, _ = lsock.accept()
        except OSError:
            return
        threading.Thread(target=relay, args=(conn, conn), daemon=True).start()


def cookie_ids(head):
    m = re.search(r"^Cookie: uuid=(" + UUID + r")(?:;session-id=(" + UUID + r"))?;", head, re.M)
    return (m.group(1).upper(), (m.group(2) or "").upper()) if m else (None, None)


def answer(uid, sid):
    return (f"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: application/octet-stream\r\n"
            f"Cookie: uuid={uid};session-id={sid}\r\n\r\n").encode()


legs = {}
legs_lock = threading.Lock()


def pair(key, kind, conn, rest):
    with legs_lock:
        entry = legs.setdefault(key, {})
        entry[kind] = (conn, rest)
        if "GET" not in entry or "POST" not in entry:
            return
        (get_conn, _), (post_conn, early) = entry["GET"], entry["POST"]
        del legs[key]
    if early:
        get_conn.sendall(early)
    relay(post_conn, get_conn)


def serve(conn):
    head, rest = read_header(conn)
    if head is None:
        problem("a connection without a complete header")
        conn.close()
        return
    first = head.split("\r\n", 1)[0]
    uid, sid = cookie_ids(head)
    if "User-Agent: Mozilla/5.0 Vexo.App" not in head:
        problem(f"no user agent in {first!r}")
    m = re.fullmatch(r"CONNECT (127\.\d+\.\d+\.\d+):(\d+)", first)
    if m:
        if not uid:
            problem(f"CONNECT without a uuid cookie: {head!r}")
        dest = socket.create_connection((m.group(1), int(m.group(2))), timeout=10)
        conn.sendall(answer(uid, "00000000-0000-0000-0000-000000000000"))
        if rest:
            dest.sendall(rest)
        threading.Thread(target=relay, args=(dest, conn), daemon=True).start()
        relay(conn, dest)
        return
    m = re.fullmatch(r"(GET) /meeting/__get__\?id=(" + UUID + r")&session_id=(" + UUID + r")&post=0 HTTP/1\.1",
                     first) or re.fullmatch(
        r"(POST) /__post__\?id=(" + UUID + r")&session_id=(" + UUID + r")&post=1 HTTP/1\.1", first)
    if not m:
        problem(f"unexpected request line {first!r}")
        conn.close()
        return
    kind, qid, qsid = m.group(1), m.group(2).upper(), m.group(3).upper()
    if (uid, sid) != (qid, qsid):
        problem(f"cookie ids {uid}/{sid} differ from the query's {qid}/{qsid}")
    if kind == "POST" and "Content-Length: 2147483647" not in head:
        problem("the POST leg does not announce its endless body")
    if kind == "GET":
        conn.sendall(answer(uid, sid) + GREETING)
    pair((qid, qsid), kind, conn, rest)


def endpoint(lsock):
    while True:
        try:
            conn, _ = lsock.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def run_tool(args):
    out = subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout.splitlines()


def data_of(lines):
    return "".join(line[5:] for line in lines if line.startswith("data "))


def main():
    if not TOOL or not os.access(TOOL, os.X_OK):
        print("skipped: tunnel_tool is not built")
        sys.exit(77)
    dest, ep = listener(), listener()
    threading.Thread(target=echo_server, args=(dest,), daemon=True).start()
    threading.Thread(target=endpoint, args=(ep,), daemon=True).start()
    ep_port, dest_port = str(ep.getsockname()[1]), str(dest.getsockname()[1])

    greeting = GREETING.decode()
    # The tunnels built by hand, then as sockets of the socket factory, made by the kind of
    # their context.
    cases = [
        ("CONNECT tunnel", ["connect", ep_port, "127.0.0.1", dest_port, "through-connect", "15"],
         "through-connect"),
        ("two-leg tunnel", ["dual", ep_port, "ping", str(len(greeting) + 4)], greeting + "ping"),
        ("CONNECT tunnel from the factory",
         ["factory-connect", ep_port, "127.0.0.1", dest_port, "through-factory", "15"], "through-factory"),
        ("two-leg tunnel from the factory", ["factory-dual", ep_port, "pong", str(len(greeting) + 4)],
         greeting + "pong"),
    ]
    for what, args, expected in cases:
        rc, lines = run_tool(args)
        if rc != 0 or not lines or lines[0] != "connect 0" or data_of(lines) != expected:
            problem(f"{what}: rc {rc}, events {lines}")

    for p in problems:
        print("DIFFER:", p)
    sys.exit(1 if problems else 0)


main()
