#!/usr/bin/python3
"""The local RPC link against impacket's DCE/RPC v5, an independent implementation.

impacket's client (DCERPC_v5 over a small AF_UNIX transport) binds to our server (the peer
program's "serve" mode: the server interface over a fake core and the callback interface over
a fake sink) and calls every procedure with impacket's own NDR encoding; the server prints
what each procedure decoded, and impacket decodes what it answered. Then our client (the
"call" mode) calls the callback interface served by impacket's DCERPCServer.

Usage: rpc_impacket.py <vx_os_rpc_peer>. Exit 0 agree, 1 differ, 77 impacket missing.
"""
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    from impacket.dcerpc.v5 import rpcrt
    from impacket.dcerpc.v5.dtypes import BOOLEAN, LONG, NULL, ULONG
    from impacket.dcerpc.v5.ndr import NDRCALL, NDRPOINTER, NDRSTRUCT, NDRUniConformantArray
    from impacket.uuid import uuidtup_to_bin
except ImportError as e:
    not_installed(f"python3-impacket ({e})")

SERVER_IF = ("738f55c6-0607-41ad-a00e-1ffd721e8588", "1.0")
CALLBACK_IF = ("b8a6bc21-bbb7-4070-8965-c96324d25e80", "1.0")
failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: got {got!r:.300}, expected {expected!r:.300}")


# --- the two interfaces in impacket's NDR -----------------------------------------------

class BYTES(NDRUniConformantArray):
    item = "c"


class PBYTES(NDRPOINTER):
    referent = (("Data", BYTES),)


class CONTEXT(NDRSTRUCT):
    structure = (("Data", '20s=b""'),)

    def getAlignment(self):
        return 4


class Connect(NDRCALL):
    opnum = 0
    structure = (("cookie", LONG),)


class ConnectResponse(NDRCALL):
    structure = (("context", CONTEXT),)


def int_call(number):
    class IntCall(NDRCALL):
        opnum = number
        structure = (("context", CONTEXT), ("value", LONG))
    return IntCall


Start, SetFlag, SetDisplayMode = int_call(1), int_call(3), int_call(4)


class Stop(NDRCALL):
    opnum = 2
    structure = (("context", CONTEXT),)


def data_call(number):
    class DataCall(NDRCALL):
        opnum = number
        structure = (("context", CONTEXT), ("key", LONG), ("data", PBYTES), ("len", LONG))
    return DataCall


SetParams, SendData = data_call(5), data_call(7)


class Command(NDRCALL):
    opnum = 6
    structure = (("context", CONTEXT), ("record", BYTES), ("len", LONG))


class CommandResponse(NDRCALL):
    structure = (("record", BYTES), ("result", BOOLEAN))


class Disconnect(NDRCALL):
    opnum = 8
    structure = (("context", CONTEXT),)


class DisconnectResponse(NDRCALL):
    structure = (("context", CONTEXT), ("result", BOOLEAN))


class Unknown(NDRCALL):
    opnum = 9
    structure = (("context", CONTEXT),)


class BoolResponse(NDRCALL):
    structure = (("result", BOOLEAN),)


class Data(NDRCALL):
    opnum = 0
    structure = (("cookie", LONG), ("data", BYTES), ("len", ULONG))


class Notify(NDRCALL):
    opnum = 1
    structure = (("cookie", LONG), ("code", LONG), ("value", LONG), ("data", PBYTES), ("len", ULONG))


class IntResponse(NDRCALL):
    structure = (("result", LONG),)


# impacket finds a request's reply class by name in the request's module.
StopResponse = BoolResponse
IntCallResponse = BoolResponse
DataCallResponse = BoolResponse
UnknownResponse = BoolResponse
DataResponse = IntResponse
NotifyResponse = IntResponse


# --- impacket's client over AF_UNIX ------------------------------------------------------

class UnixTransport:
    """The transport calls DCERPC_v5 makes, over a Unix-domain stream socket."""

    def __init__(self, path):
        self.path = path
        self.sock = None

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.path)
        return 1

    def disconnect(self):
        self.sock.close()
        return 1

    def send(self, data, forceWriteAndx=0, forceRecv=0):
        self.sock.sendall(data)

    def recv(self, forceRecv=0, count=0):
        if not count:
            return self.sock.recv(8192)
        buf = b""
        while len(buf) < count:
            chunk = self.sock.recv(count - len(buf))
            if not chunk:
                raise ConnectionError("connection closed")
            buf += chunk
        return buf


def bound(path, iface):
    transport = UnixTransport(path)
    dce = rpcrt.DCERPC_v5(transport)
    dce.connect()
    dce.bind(uuidtup_to_bin(iface))
    return dce, transport


def request(dce, cls, **fields):
    req = cls()
    for k, v in fields.items():
        req[k] = v
    return dce.request(req, checkError=False)


# --- our server, in the peer program -----------------------------------------------------

class PeerProcess:
    """A peer program whose output is read line by line (also by the application's check)."""

    def __init__(self, args, runtime):
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=10):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None


class Server(PeerProcess):
    def __init__(self, peer, runtime, endpoint, admitted):
        super().__init__([peer, "serve", endpoint, str(admitted)], runtime)
        self.path = os.path.join(runtime, "miravon", endpoint)
        first = self.next_line()
        if first != "listening":
            raise RuntimeError(f"server did not start: {first!r}")

    def expect(self, line):
        check("server line", self.next_line(), line)

    def stop(self):
        self.proc.stdin.close()
        self.expect("stopped")
        self.proc.wait(timeout=10)


def drive_server_interface(server):
    me = os.getpid()
    exe = os.readlink("/proc/self/exe")
    dce, transport = bound(server.path, SERVER_IF)

    # The security callback saw this very process.
    line = server.next_line() or ""
    prefix = f"caller pid={me} uid={os.geteuid()} exe={exe} pidfd="
    check("caller facts", line[:len(prefix)], prefix)

    ctx = request(dce, Connect, cookie=7)["context"]
    server.expect(f"connect cookie=7 pid={me}")
    check("context is not null", ctx != b"\0" * 20, True)

    for cls, value, result, name in ((Start, 3, 1, "start"), (SetFlag, 0, 1, "set_flag"),
                                     (SetDisplayMode, 2, 1, "set_display_mode"),
                                     (SetDisplayMode, 4, 0, "set_display_mode")):
        got = request(dce, cls, context=ctx, value=value)["result"]
        server.expect(f"{name} cookie=7 value={value}")
        check(f"{name}({value})", got, result)
    check("stop", request(dce, Stop, context=ctx)["result"], 1)
    server.expect("stop cookie=7")

    name = "miravonasshm4242".encode("utf-16-le") + b"\0\0"
    big = bytes((i * 13) & 0xff for i in range(10000))  # more than impacket's 4280-byte fragments
    for cls, key, data, result, label in ((SetParams, 58, name, 1, "set_params"), (SetParams, 58, None, 1, "set_params"),
                                          (SetParams, 57, big, 1, "set_params"), (SendData, 1, b"\x01\x02", 1, "send_data"),
                                          (SendData, 3, b"\x09", 0, "send_data")):
        got = request(dce, cls, context=ctx, key=key, data=NULL if data is None else data,
                      len=0 if data is None else len(data))["result"]
        text = "null" if data is None else data.hex()
        server.expect(f"{label} cookie=7 key={key} data={text} len={0 if data is None else len(data)}")
        check(f"{label} key {key}", got, result)

    # The command record goes in and comes back; a large one comes back in several fragments.
    for size in (28, 9000):
        record = bytes((i * 7 + 1) & 0xff for i in range(size))
        resp = request(dce, Command, context=ctx, record=record, len=size)
        server.expect(f"command cookie=7 record={record.hex()}")
        check(f"command record of {size}", b"".join(resp["record"]), bytes(b ^ 0x5A for b in record))
        check(f"command result of {size}", resp["result"], 1)

    # An unknown procedure is a fault; the connection goes on.
    try:
        request(dce, Unknown, context=ctx)
        failures.append("procedure 9 did not fault")
    except rpcrt.DCERPCException as e:
        check("procedure 9 fault", "nca_s_op_rng_error" in str(e), True)

    resp = request(dce, Disconnect, context=ctx)
    server.expect("disconnect cookie=7")
    check("disconnect result", resp["result"], 1)
    check("disconnect context", resp["context"], b"\0" * 20)
    transport.disconnect()

    # A connection that ends with its context open runs it down.
    dce, transport = bound(server.path, SERVER_IF)
    server.next_line()  # the caller line of this connection
    request(dce, Connect, cookie=8)
    server.expect(f"connect cookie=8 pid={me}")
    transport.disconnect()
    server.expect("rundown cookie=8")


def drive_callback_interface(server):
    dce, transport = bound(server.path, CALLBACK_IF)
    name = "miravonaudioshm4242".encode("utf-16-le") + b"\0\0"
    got = request(dce, Notify, cookie=5, code=1002, value=0, data=name, len=len(name))["result"]
    server.expect(f"notify cookie=5 code=1002 value=0 data={name.hex()} len={len(name)}")
    check("notify result", got, 1002)
    got = request(dce, Notify, cookie=-1, code=769, value=4242, data=NULL, len=0)["result"]
    server.expect("notify cookie=-1 code=769 value=4242 data=null len=0")
    check("notify null result", got, 5011)
    got = request(dce, Data, cookie=9, data=b"\x04\x00\x00", len=3)["result"]
    server.expect("data cookie=9 data=040000 len=3")
    check("data result", got, 12)
    transport.disconnect()

    try:
        bound(server.path, ("00000000-1111-2222-3333-444444444444", "1.0"))
        failures.append("an unknown interface was bound")
    except rpcrt.DCERPCException:
        pass


def refused_caller(server):
    dce, transport = bound(server.path, SERVER_IF)
    server.next_line()  # the caller line
    try:
        request(dce, Connect, cookie=7)
        failures.append("a caller that is not admitted was served")
    except rpcrt.DCERPCException as e:
        check("refusal", "rpc_s_access_denied" in str(e), True)
    # The server closed the connection.
    try:
        check("connection closed after refusal", transport.sock.recv(1), b"")
    except OSError:
        pass


# --- impacket's server, our client -------------------------------------------------------

class UnixDCERPCServer(rpcrt.DCERPCServer):
    def __init__(self, path):
        super().__init__()
        self._sock.close()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(path)


def our_client_against_impacket_server(peer, runtime):
    endpoint = f"gmvhostsink1{os.getpid()}"
    path = os.path.join(runtime, "miravon", endpoint)
    seen = []

    def on_data(stub):
        req = Data(stub)
        seen.append(("data", req["cookie"], b"".join(req["data"]), req["len"]))
        return (req["cookie"] * 3 + req["len"]).to_bytes(4, "little", signed=True)

    def on_notify(stub):
        req = Notify(stub)
        # impacket gives the array's items, or b"" for a null pointer.
        data = b"".join(req["data"]) if isinstance(req["data"], list) else None
        seen.append(("notify", req["cookie"], req["code"], req["value"], data, req["len"]))
        return (req["code"] * 2 - req["value"]).to_bytes(4, "little", signed=True)

    server = UnixDCERPCServer(path)
    server.addCallbacks(CALLBACK_IF, "", {0: on_data, 1: on_notify})
    server.daemon = True
    server.start()

    # Odd lengths, so that the length after each array needs padding.
    big = bytes(i & 0xff for i in range(3001))
    ops = ["notify:5:1000:0:6d0069", "notify:-1:769:4242:null", "data:9:040000", f"data:7:{big.hex()}"]
    out = subprocess.run([peer, "call", endpoint] + ops, capture_output=True, text=True, timeout=30,
                         env=dict(os.environ, XDG_RUNTIME_DIR=runtime)).stdout.split()
    check("our client's results", out, ["result=2000", "result=-2704", "result=30", "result=3022"])
    check("what impacket's server decoded", seen, [
        ("notify", 5, 1000, 0, b"m\0i", 3),
        ("notify", -1, 769, 4242, None, 0),
        ("data", 9, b"\x04\0\0", 3),
        ("data", 7, big, 3001),
    ])


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    peer = sys.argv[1]
    with tempfile.TemporaryDirectory() as runtime:
        os.chmod(runtime, 0o700)
        endpoint = f"miravon1{os.getpid()}"
        server = Server(peer, runtime, endpoint, os.getpid())
        try:
            drive_server_interface(server)
            drive_callback_interface(server)
        finally:
            server.stop()
        server = Server(peer, runtime, endpoint, 1)
        try:
            refused_caller(server)
        finally:
            server.stop()
        our_client_against_impacket_server(peer, runtime)
    for f in failures:
        print("DIFFERS:", f)
    print("impacket agrees" if not failures else f"{len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
