#!/usr/bin/python3
"""The application's RPC server against a meeting client made of impacket's DCE/RPC v5.

This script plays the meeting client: impacket's DCERPCServer serves the callback interface on
the script's own "gmvhostsink<session><pid>" endpoint, and impacket's client drives the
application's real server interface (the peer program's "serve" mode, with fake cores behind
it): connect with a cookie gives a context and a 769 notification on the script's endpoint,
every procedure reaches the core of its context, a disconnect releases the core without
ending the process, a connection dropped with a context open runs it down and sets the exit
event, and a caller that is not admitted is refused before any procedure runs.

Usage: rpc_meeting_client_impacket.py <vx_app_rpc_peer>. Exit 0 agree, 1 differ, 77 impacket
missing.
"""
import os
import queue
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "os"))
# The interfaces in impacket's NDR and the AF_UNIX transports; exits 77 without impacket.
from rpc_impacket import (CALLBACK_IF, NULL, SERVER_IF, Command, Connect, Data, Disconnect,  # noqa: E402
                          Notify, PeerProcess, SendData, SetDisplayMode, SetFlag, SetParams, Start,
                          Stop, UnixDCERPCServer, bound, request, rpcrt)

failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: got {got!r:.300}, expected {expected!r:.300}")


class Server(PeerProcess):
    """The application's server interface in the peer program."""

    def __init__(self, peer, runtime, admitted):
        super().__init__([peer, "serve", str(admitted)], runtime)
        first = self.next_line() or ""
        if not first.startswith("listening "):
            raise RuntimeError(f"server did not start: {first!r}")
        self.endpoint = first.split(" ", 1)[1]
        self.path = os.path.join(runtime, "miravon", self.endpoint)

    def expect(self, *lines):
        for line in lines:
            check("server line", self.next_line(), line)

    def stop(self):
        """Stops the server and returns the lines it printed on the way."""
        self.proc.stdin.close()
        rest = []
        while (line := self.next_line()) not in (None, "stopped"):
            rest.append(line)
        self.proc.wait(timeout=10)
        return rest


def session_id():
    """The login session of this process, else its user id (how endpoint names are made)."""
    try:
        with open("/proc/self/sessionid") as f:
            value = int(f.read())
        if value < 0xFFFFFFFF:
            return value
    except (OSError, ValueError):
        pass
    return os.geteuid()


class Sink:
    """The meeting client's callback endpoint, served by impacket."""

    def __init__(self, runtime):
        self.endpoint = f"gmvhostsink{session_id()}{os.getpid()}"
        self.seen = queue.Queue()
        server = UnixDCERPCServer(os.path.join(runtime, "miravon", self.endpoint))
        server.addCallbacks(CALLBACK_IF, "", {0: self.on_data, 1: self.on_notify})
        server.daemon = True
        server.start()

    def on_data(self, stub):
        req = Data(stub)
        self.seen.put(("data", req["cookie"], b"".join(req["data"]), req["len"]))
        return (0).to_bytes(4, "little", signed=True)

    def on_notify(self, stub):
        req = Notify(stub)
        data = b"".join(req["data"]) if isinstance(req["data"], list) else None
        self.seen.put(("notify", req["cookie"], req["code"], req["value"], data, req["len"]))
        return (0).to_bytes(4, "little", signed=True)

    def expect(self, what, *calls):
        for call in calls:
            try:
                got = self.seen.get(timeout=10)
            except queue.Empty:
                got = None
            check(what, got, call)

    def expect_nothing(self, what):
        check(what, self.seen.empty(), True)


def record(*fields):
    return b"".join(int(f).to_bytes(4, "little", signed=f < 0) for f in fields)


def drive(server, sink):
    server_pid = server.proc.pid
    dce, transport = bound(server.path, SERVER_IF)

    ctx = request(dce, Connect, cookie=7)["context"]
    check("context is not null", ctx != b"\0" * 20, True)
    sink.expect("connect notification", ("notify", 7, 769, server_pid, None, 0))
    server.expect("core1 init client=yes")

    # Each procedure reaches the core; the core's own notification reaches our sink.
    check("start", request(dce, Start, context=ctx, value=3)["result"], 1)
    server.expect("core1 start flags=3")
    sink.expect("the core's notification", ("notify", 7, 772, 1, None, 0))
    for cls, value, result, line in ((SetFlag, 2, 1, "core1 set_flag announce=1"),
                                     (SetDisplayMode, 4, 0, "core1 set_display_mode mode=4"),
                                     (SetDisplayMode, 1, 1, "core1 set_display_mode mode=1")):
        check(line, request(dce, cls, context=ctx, value=value)["result"], result)
        server.expect(line)
    check("stop", request(dce, Stop, context=ctx)["result"], 1)
    server.expect("core1 stop")

    name = "miravonasshm4242".encode("utf-16-le") + b"\0\0"
    for cls, key, data, result, line in (
            (SetParams, 58, name, 1, f"core1 set_params key=58 data={name.hex()} len={len(name)}"),
            (SetParams, 49, None, 1, "core1 set_params key=49 data=null len=0"),
            (SendData, 2, b"\x01\x02\x03", 1, "core1 send_data type=2 data=010203 len=3"),
            (SendData, 5, b"\x09", 0, "core1 send_data type=5 data=09 len=1")):
        got = request(dce, cls, context=ctx, key=key, data=NULL if data is None else data,
                      len=0 if data is None else len(data))["result"]
        check(line, got, result)
        server.expect(line)

    # The command record goes in, the core writes the window id, and it comes back.
    resp = request(dce, Command, context=ctx, record=record(1, 5, 6, 640, 480, 0, 0), len=28)
    check("command record", b"".join(resp["record"]), record(1, 5, 6, 640, 480, 0, 105))
    check("command result", resp["result"], 1)
    server.expect("core1 command kind=1 x=5 y=6 width=640 height=480 window=0")
    short = bytes(range(20))
    resp = request(dce, Command, context=ctx, record=short, len=len(short))
    check("short record back untouched", b"".join(resp["record"]), short)
    check("short record result", resp["result"], 0)

    # A disconnect releases the core and leaves the process running.
    resp = request(dce, Disconnect, context=ctx)
    check("disconnect result", resp["result"], 1)
    check("disconnect context", resp["context"], b"\0" * 20)
    server.expect("core1 uninit", "core1 destroyed")
    check("null context", request(dce, Start, context=b"\0" * 20, value=1)["result"], 0)

    # A connection dropped with its context open is run down: stop, disconnect, exit event.
    ctx = request(dce, Connect, cookie=8)["context"]
    sink.expect("second connect notification", ("notify", 8, 769, server_pid, None, 0))
    server.expect("core2 init client=yes")
    transport.disconnect()
    server.expect("core2 stop", "core2 uninit", "core2 destroyed", "exit event")


def refused(server, sink):
    dce, transport = bound(server.path, SERVER_IF)
    try:
        request(dce, Connect, cookie=7)
        failures.append("a caller that is not admitted was served")
    except rpcrt.DCERPCException as e:
        check("refusal", "rpc_s_access_denied" in str(e), True)
    transport.disconnect()
    check("lines of a refused caller", server.stop(), [])
    sink.expect_nothing("no notification to a refused caller")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    peer = sys.argv[1]
    with tempfile.TemporaryDirectory() as runtime:
        os.chmod(runtime, 0o700)
        os.makedirs(os.path.join(runtime, "miravon"), mode=0o700)
        sink = Sink(runtime)
        server = Server(peer, runtime, 0)
        try:
            drive(server, sink)
        finally:
            check("lines after the last", server.stop(), [])
        # Admitting another process (pid 1) refuses this one before any procedure.
        refused(Server(peer, runtime, 1), sink)
    for f in failures:
        print("DIFFERS:", f)
    print("impacket agrees" if not failures else f"{len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
