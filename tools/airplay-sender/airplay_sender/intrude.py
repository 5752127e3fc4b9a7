"""What hosts that never had the pairing code do to a receiver, played from loopback addresses
of their own, for trying the receiver's defences:

- occupy: control connections that ask for /info again and again and never prove anything,
  each printed when it is first answered and when the receiver closes it;
- guess: wrong proofs of the code, the proof step of /pair-setup-pin with codes tried in turn,
  each printed with the answer it got and how long that took."""
import ipaddress
import os
import plistlib
import select
import time

from . import keys
from .errors import BAD_ARGUMENTS, PROTOCOL, UNREACHABLE, SenderError
from .rtsp import PLIST_TYPE, Connection

DEFAULT_FIRST_HOST = "127.0.0.2"


def hosts(opts):
    """The addresses played: --hosts of them, from --from on (127.0.0.2 when it is not given)."""
    first = ipaddress.IPv4Address(opts.source or DEFAULT_FIRST_HOST)
    last = first + (opts.hosts - 1)
    if not first.is_loopback or not last.is_loopback:
        raise SenderError(BAD_ARGUMENTS, f"--from and --hosts name {first} to {last}: loopback addresses only")
    return [str(first + i) for i in range(opts.hosts)]


class Occupier:
    """One connection that asks for /info every `every` seconds."""

    def __init__(self, opts, host, index, trace):
        self.host, self.index = host, index
        self.connection = Connection(opts.host, opts.port, opts.timeout, trace, f"occupy {host} #{index}", host)
        self.opened = time.monotonic()

    def ask(self):
        return self.connection.request("GET", "/info").status


def occupy(opts, say, trace):
    """Holds --occupy connections from each host for --for seconds; 0, or the failure's code
    when not one connection was answered."""
    occupiers, answered = [], 0
    for host in hosts(opts):
        for index in range(1, opts.occupy + 1):
            try:
                o = Occupier(opts, host, index, trace)
                status = o.ask()
            except SenderError as e:
                say(f"occupy host={host} connection={index} refused ({e})")
                continue
            say(f"occupy host={host} connection={index} status={status}")
            answered += 1
            occupiers.append(o)
    if not answered:
        raise SenderError(UNREACHABLE, "the receiver answered none of the connections")
    end = time.monotonic() + opts.duration
    next_ask = time.monotonic() + opts.ask_every
    while occupiers and time.monotonic() < end:
        wait = max(0.0, min(end, next_ask) - time.monotonic())
        readable, _, _ = select.select([o.connection.sock for o in occupiers], [], [], wait)
        gone = []
        for o in occupiers:
            if o.connection.sock in readable:
                try:
                    data = o.connection.sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    gone.append(o)
        if time.monotonic() >= next_ask:
            for o in occupiers:
                if o in gone:
                    continue
                try:
                    o.ask()
                except SenderError:
                    gone.append(o)
            next_ask += opts.ask_every
        for o in gone:
            say(f"occupy host={o.host} connection={o.index} closed after={time.monotonic() - o.opened:.1f}s")
            o.connection.close()
            occupiers.remove(o)
    say(f"occupy done open={len(occupiers)}")
    for o in occupiers:
        o.connection.close()
    return 0


def wrong_proof(opts, connection, code):
    """One /pair-setup-pin exchange with `code`: the status of its proof step (or of the first
    step, when that is refused)."""
    user = os.urandom(8).hex().upper().encode()
    reply = connection.request("POST", "/pair-setup-pin", {"Content-Type": PLIST_TYPE},
                               plistlib.dumps({"method": "pin", "user": user.decode()}, fmt=plistlib.FMT_BINARY))
    if reply.status != 200:
        return reply.status
    first = reply.plist("pair-setup step 1")
    salt, B = first.get("salt"), first.get("pk")
    if not isinstance(salt, bytes) or not isinstance(B, bytes) or len(B) != 256:
        raise SenderError(PROTOCOL, "pair-setup step 1: the answer lacks a salt or a 256-byte public value")
    A, M1 = keys.SrpClient(user, code.encode()).answer(salt, B)
    return connection.request("POST", "/pair-setup-pin", {"Content-Type": PLIST_TYPE},
                              plistlib.dumps({"pk": A, "proof": M1}, fmt=plistlib.FMT_BINARY)).status


def guess(opts, say, trace):
    """--guess proofs with the codes from --first-guess on, the hosts in turn, each host on a
    connection of its own while the receiver keeps it; 0 whatever the receiver answered."""
    addresses = hosts(opts)
    connections = {}
    for index in range(opts.guess):
        host = addresses[index % len(addresses)]
        code = f"{(opts.first_guess + index) % 10000:04d}"
        started = time.monotonic()
        try:
            if host not in connections:
                connections[host] = Connection(opts.host, opts.port, opts.timeout, trace, f"guess {host}", host)
            status = wrong_proof(opts, connections[host], code)
        except SenderError as e:
            status = "closed"
            trace(f"= guess {index} from {host}: {e}")
            if host in connections:
                connections.pop(host).close()
        say(f"guess index={index} host={host} code={code} status={status} "
            f"seconds={time.monotonic() - started:.2f}")
        if status == 200:
            say(f"guess found code={code}")
            break
    for connection in connections.values():
        connection.close()
    return 0
