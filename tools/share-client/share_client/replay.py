"""What a client sent, recorded and sent again by one that holds neither the share key nor the
access code: the messages as they went into the package transport (sealed under the key when
there is one), each sent on a fresh connection of the replayer's own.

A recording is text, one line per message in the order sent: "command" or "data", a space,
and the message in hexadecimal.
"""
import socket
import threading

from . import command, package

KINDS = ("command", "data")


class Recorder:
    """Writes the messages of a session's command and data connections to a recording."""

    def __init__(self, path):
        self.f = open(path, "w")
        self.lock = threading.Lock()  # resends go out from a thread of their own

    def write(self, kind, message):
        with self.lock:
            if not self.f.closed:
                self.f.write("%s %s\n" % (kind, message.hex()))

    def command(self, message):
        self.write("command", message)

    def data(self, message):
        self.write("data", message)

    def close(self):
        with self.lock:
            self.f.close()


def load(path):
    """{kind: [message, ...]} of a recording; ValueError for a line that is none."""
    out = {k: [] for k in KINDS}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            parts = line.split()
            if not parts:
                continue
            if len(parts) != 2 or parts[0] not in KINDS:
                raise ValueError("%s:%d: expected \"command HEX\" or \"data HEX\"" % (path, number))
            try:
                out[parts[0]].append(bytes.fromhex(parts[1]))
            except ValueError:
                raise ValueError("%s:%d: not hexadecimal" % (path, number))
    return out


def _answers(link, timeout):
    """(messages that came within timeout, whether the server closed): nothing after a close."""
    got = 0
    while True:
        try:
            m = link.recv(timeout)
        except socket.timeout:
            return got, False
        except (OSError, package.PackageError):
            return got, True
        if m is None:
            return got, True
        got += 1
        timeout = 0


def replay_one(kind, messages, host, port, wait, log):
    """Sends the messages on a new connection: a summary {sent, answers, closed}. The server
    is given `wait` s to answer the first message and the last, and none in between."""
    summary = {"sent": 0, "answers": 0, "closed": False}
    if kind == "command":
        conn = command.CommandConnection(host, port)
        link, send = conn.pkg, conn.pkg.send
    else:
        conn = command.DataConnection(host, port)
        link, send = conn.link, conn.send_unsealed
    try:
        for i, m in enumerate(messages):
            try:
                send(m)
            except OSError:
                summary["closed"] = True
                break
            summary["sent"] += 1
            got, closed = _answers(link, wait if i in (0, len(messages) - 1) else 0)
            summary["answers"] += got
            if got:
                log("<- %d answer%s on the %s connection" % (got, "" if got == 1 else "s", kind))
            if closed:
                summary["closed"] = True
                break
    finally:
        conn.close()
    log("share-client: replay %s: %d of %d messages sent, %d answered, %s"
        % (kind, summary["sent"], len(messages), summary["answers"],
           "closed by the server" if summary["closed"] else "left open"))
    return summary


def replay(host, port, data_port, path, wait=1.0, log=print):
    """Replays a recording's command messages to host:port and its data messages to
    host:data_port: {kind: summary} of the kinds it holds."""
    recorded = load(path)
    return {kind: replay_one(kind, recorded[kind], host, port if kind == "command" else data_port, wait, log)
            for kind in KINDS if recorded[kind]}
