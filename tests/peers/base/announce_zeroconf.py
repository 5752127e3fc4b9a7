"""The announcement as python-zeroconf sees it, on a link inside the netns fixture's namespace:
the in-process responder answers on one end of a veth pair (the tool finds no avahi-daemon, its
bus address leading nowhere), the browser listens on the other. Both services resolve to the
control port with the TXT keys and values of the published tables, with and without a pairing
code, in their order; the bytes on the wire are the ones the module kept, and dns-txt reads
them the same. A withdrawal and the responder's stop send goodbyes: the services leave the
browser. The other way round, a service zeroconf announces from a namespace of its own is
browsed, resolved and queried (SRV, then A) through the in-process responder. Exit 0 when all
agree, 1 when not, 77 when no namespace or peer can be had."""
import os
import socket
import subprocess
import sys
import threading

from announce_common import (AIRPLAY, MAC_HEX, PEER_NAME, PEER_PORT, PEER_TXT, PORT, RAOP, Tally, Tool,
                             check_discovery, dns_txt, env_of, expected_airplay, expected_raop, skip)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

LINK, PEER = "mdz0", "mdz1"
PEER_ADDRESS = "10.82.0.2"
# Discovery's link: its far end lies in a namespace of its own, since Avahi drops answers that
# another mDNS stack of the same host sends.
DISCOVERY_LINK, DISCOVERY_PEER = "mdd0", "mdd1"
DISCOVERY_PEER_ADDRESS = "10.83.0.2"
DISCOVERY_HOST = "miravon-peer.local."


def outside(tool, state):
    ns = env_of(state, "netns")["MIRAVON_NETNS"]

    def ip(*args):
        subprocess.run(["ip", "-n", ns, *args], check=True, capture_output=True, timeout=30)

    ip("link", "add", LINK, "type", "veth", "peer", "name", PEER)
    try:
        ip("addr", "add", "10.82.0.1/24", "dev", LINK)
        ip("addr", "add", PEER_ADDRESS + "/24", "dev", PEER)
        ip("link", "set", LINK, "up")
        ip("link", "set", PEER, "up")
        inner = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inside",
                                tool], timeout=240)
    finally:
        subprocess.run(["ip", "-n", ns, "link", "del", LINK], capture_output=True, timeout=30)
    if inner.returncode not in (0, 1):
        return inner.returncode
    return max(inner.returncode, discovery(tool, ns))


def discovery(tool_path, ns):
    """The module browses, resolves and queries a service zeroconf announces: 0 when all agree."""
    peer_ns = f"miravon-zc-{os.getpid()}"

    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)

    ip("netns", "add", peer_ns)
    try:
        ip("-n", ns, "link", "add", DISCOVERY_LINK, "type", "veth", "peer", "name", DISCOVERY_PEER, "netns", peer_ns)
        ip("-n", ns, "addr", "add", "10.83.0.1/24", "dev", DISCOVERY_LINK)
        ip("-n", peer_ns, "addr", "add", DISCOVERY_PEER_ADDRESS + "/24", "dev", DISCOVERY_PEER)
        ip("-n", ns, "link", "set", DISCOVERY_LINK, "up")
        ip("-n", peer_ns, "link", "set", DISCOVERY_PEER, "up")
        ip("-n", peer_ns, "link", "set", "lo", "up")
        announcer = subprocess.Popen(["ip", "netns", "exec", peer_ns, sys.executable, os.path.abspath(__file__),
                                      "--announce"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        tally = Tally()
        try:
            tally.check("zeroconf announces the peer", announcer.stdout.readline().strip(), "announced")
            env = dict(os.environ, MIRAVON_MDNS_INTERFACES=DISCOVERY_LINK,
                       DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/miravon-no-bus")
            tool = Tool(["ip", "netns", "exec", ns, tool_path], env)
            try:
                tally.check("in-process responder started", tool.expect("responder"), "1")
                check_discovery(tool, tally, DISCOVERY_HOST, DISCOVERY_PEER_ADDRESS)
            finally:
                tool.close()
        finally:
            announcer.stdin.close()
            announcer.wait(timeout=30)
        print(f"{len(tally.failures)} difference(s) in discovery" if tally.failures else "discovery: all agree")
        return 1 if tally.failures else 0
    finally:
        subprocess.run(["ip", "netns", "del", peer_ns], capture_output=True, timeout=30)


def announce():
    """Announces the peer's service until standard input ends."""
    from zeroconf import IPVersion, ServiceInfo, Zeroconf
    zc = Zeroconf(interfaces=[DISCOVERY_PEER_ADDRESS], ip_version=IPVersion.V4Only)
    info = ServiceInfo(AIRPLAY + ".local.", f"{PEER_NAME}.{AIRPLAY}.local.", port=PEER_PORT,
                       properties=dict(PEER_TXT), server=DISCOVERY_HOST,
                       addresses=[socket.inet_aton(DISCOVERY_PEER_ADDRESS)])
    zc.register_service(info)
    print("announced", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


def inside(tool_path):
    try:
        from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
    except ImportError:
        not_installed("python3-zeroconf")

    tally = Tally()
    zc = Zeroconf(interfaces=[PEER_ADDRESS], ip_version=IPVersion.V4Only)
    present = {}
    changed = threading.Condition()

    def on_change(zeroconf, service_type, name, state_change):
        with changed:
            present[name.lower()] = state_change is ServiceStateChange.Added
            changed.notify_all()

    def wait_for(names, added, seconds):
        with changed:
            return changed.wait_for(lambda: all(present.get(n.lower(), False) == added for n in names), seconds)

    browser = ServiceBrowser(zc, [AIRPLAY + ".local.", RAOP + ".local."], handlers=[on_change])
    env = dict(os.environ, MIRAVON_MDNS_INTERFACES=LINK,
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/miravon-no-bus")
    tool = Tool([tool_path], env)
    try:
        tally.check("in-process responder started (no avahi-daemon answers)", tool.expect("responder"), "1")
        for name, code, end in (("Vexo-zc-code", True, "unregister"), ("Vexo-zc-open", False, "exit")):
            print(f"-- {name}: pairing code {'in force' if code else 'not in force'}, then {end}")
            raop_ok, airplay_ok, airplay_hex, raop_hex = tool.register(name, code)
            tally.check("RAOP registered", raop_ok, True)
            tally.check("AirPlay registered", airplay_ok, True)
            services = {AIRPLAY: (f"{name}.{AIRPLAY}.local.", expected_airplay(code), airplay_hex),
                        RAOP: (f"{MAC_HEX}@{name}.{RAOP}.local.", expected_raop(code), raop_hex)}
            names = [full for full, _, _ in services.values()]
            tally.check("both services appear", wait_for(names, True, 20), True)
            for kind, (full, want, kept) in services.items():
                info = zc.get_service_info(kind + ".local.", full, timeout=5000)
                if info is None:
                    tally.check(f"{kind} resolves", None, full)
                    continue
                tally.check(f"{kind} port", info.port, PORT)
                got = [(k.decode(), v.decode() if v is not None else None) for k, v in info.properties.items()]
                tally.check(f"{kind} TXT pairs in order", got, want)
                tally.check(f"{kind} TXT bytes on the wire are the ones kept", info.text.hex(), kept)
                tally.check(f"{kind} TXT bytes read by dns-txt", dns_txt(kept)[0], want)
            tool.send(end)
            tool.expect("unregistered" if end == "unregister" else "stopped")
            tally.check(f"goodbyes after '{end}': both services leave", wait_for(names, False, 15), True)
    finally:
        tool.close()
        browser.cancel()
        zc.close()
    tally.exit()


if __name__ == "__main__":
    if sys.argv[1] == "--announce":
        sys.exit(announce())
    if sys.argv[1] == "--inside":
        inside(sys.argv[2])
    sys.exit(outside(sys.argv[1], sys.argv[2]))
