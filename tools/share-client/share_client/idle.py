"""Idle connections: what a receiver must bound before its handshake. Opens TCP connections
to a port that never send a byte, holds them, and tells how many the server has closed (the
end of the stream, or a reset), as it sees them go.

Only the standard library.
"""
import selectors
import socket
import sys
import time


def open_idle(host, port, count, source=None, timeout=30.0):
    """(sockets opened, connections that failed). One after the other: a burst would overflow
    a small listen backlog, and the server would then take them in only as the kernel retries."""
    opened, failed = [], 0
    for _ in range(count):
        try:
            s = socket.create_connection((host, port), timeout=timeout,
                                         source_address=(source, 0) if source else None)
        except OSError:
            failed += 1
            continue
        s.setblocking(False)
        opened.append(s)
    return opened, failed


def hold(host, port, count, source=None, seconds=None, out=print, stdin=sys.stdin):
    """Holds `count` idle connections until `seconds` passed (None: until standard input ends),
    printing "share-client: idle N opened, F failed" once they are open, then "share-client:
    idle held H closed C" at first and each time the server closed some, and "share-client: idle
    done held H closed C" at the end. Answers (held, closed, failed)."""
    sockets, failed = open_idle(host, port, count, source)
    out("share-client: idle %d opened, %d failed" % (len(sockets), failed), flush=True)
    held, closed = set(sockets), 0
    chooser = selectors.DefaultSelector()
    for s in sockets:
        chooser.register(s, selectors.EVENT_READ)
    watching_stdin = seconds is None and stdin is not None
    if watching_stdin:
        chooser.register(stdin, selectors.EVENT_READ)
    deadline = None if seconds is None else time.monotonic() + seconds
    out("share-client: idle held %d closed %d" % (len(held), closed), flush=True)
    try:
        while True:
            wait = None if deadline is None else deadline - time.monotonic()
            if wait is not None and wait <= 0:
                break
            gone = 0
            stop = False
            for key, _ in chooser.select(wait):
                if key.fileobj is stdin:
                    if not stdin.readline():
                        stop = True
                    continue
                s = key.fileobj
                try:
                    ended = not s.recv(4096)  # bytes from the server are read and let be
                except BlockingIOError:
                    continue
                except OSError:
                    ended = True
                if ended:
                    chooser.unregister(s)
                    s.close()
                    held.discard(s)
                    closed += 1
                    gone += 1
            if gone:
                out("share-client: idle held %d closed %d" % (len(held), closed), flush=True)
            if stop:
                break
    finally:
        for s in held:
            s.close()
        chooser.close()
    out("share-client: idle done held %d closed %d" % (len(held), closed), flush=True)
    return len(held), closed, failed
