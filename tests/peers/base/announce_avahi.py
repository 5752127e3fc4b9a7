"""The announcement through avahi-daemon, where one runs (the avahi fixture: a daemon of its own
in a namespace of its own, on a bus of its own): the program starts no responder of its own,
registers through the daemon's DNS-SD compatibility library, and avahi-browse resolves both
services to the control port with the TXT keys and values of the published tables; dns-txt
reads the bytes handed to the daemon the same. Withdrawn, the services leave the daemon. The
other way round, a service avahi-publish-service announces is browsed, resolved and queried
(SRV, then A) through the same library, as avahi-browse resolves it.
Exit 0 when all agree, 1 when not, 77 when the daemon cannot run here."""
import os
import re
import subprocess
import sys
import time

from announce_common import (AIRPLAY, MAC_HEX, PEER_NAME, PEER_PORT, PEER_TXT, PORT, RAOP, Tally, Tool,
                             check_discovery, dns_txt, env_of, expected_airplay, expected_raop)

TOOL, STATE = sys.argv[1], sys.argv[2]


def unescape(text):
    """avahi-browse's parsable output writes some bytes as a backslash and three decimal digits."""
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text).replace("\\\\", "\\")


def browse(env, kind):
    """{instance name: (port, {key: value})} of the services of `kind` the daemon resolves."""
    out = subprocess.run(["avahi-browse", "-rptk", kind], capture_output=True, text=True, env=env, timeout=30).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split(";", 9)
        if len(fields) < 10 or fields[0] != "=":
            continue
        pairs = dict(item.split("=", 1) for item in re.findall(r'"((?:[^"\\]|\\.)*)"', fields[9]))
        found[unescape(fields[3])] = (int(fields[8]), pairs)
    return found


def until(seconds, condition):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)


env_vars = env_of(STATE, "avahi")
ns = env_vars["MIRAVON_AVAHI_NETNS"]
env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=env_vars["DBUS_SYSTEM_BUS_ADDRESS"],
           MIRAVON_MDNS_INTERFACES=env_vars["MIRAVON_AVAHI_PEER_INTERFACE"])
tally = Tally()
tool = Tool(["ip", "netns", "exec", ns, TOOL], env)
try:
    tally.check("no in-process responder where avahi-daemon answers", tool.expect("responder"), "0")
    name = "Vexo-avahi"
    raop_ok, airplay_ok, airplay_hex, raop_hex = tool.register(name, True)
    tally.check("RAOP registered", raop_ok, True)
    tally.check("AirPlay registered", airplay_ok, True)
    services = {AIRPLAY: (name, expected_airplay(True), airplay_hex),
                RAOP: (f"{MAC_HEX}@{name}", expected_raop(True), raop_hex)}
    seen = {}

    def resolved():
        for kind in services:
            seen[kind] = browse(env, kind)
        return all(instance in seen[kind] for kind, (instance, _, _) in services.items())

    until(20, resolved)
    for kind, (instance, want, kept) in services.items():
        got = seen.get(kind, {}).get(instance)
        tally.check(f"{kind} resolves through avahi-daemon", got is not None, True)
        if got is None:
            continue
        tally.check(f"{kind} port", got[0], PORT)
        tally.check(f"{kind} TXT", got[1], dict(want))
        tally.check(f"{kind} TXT bytes read by dns-txt", dns_txt(kept)[0], want)
    tool.send("unregister")
    tool.expect("unregistered")
    tally.check("withdrawn: both services leave", until(15, lambda: all(
        instance not in browse(env, kind) for kind, (instance, _, _) in services.items())), True)

    # Discovery through the daemon's library: avahi-publish-service announces, the module
    # browses and resolves; avahi-browse tells the host and address the daemon announces.
    publisher = subprocess.Popen(["avahi-publish-service", PEER_NAME, AIRPLAY, str(PEER_PORT),
                                  *[f"{k}={v}" for k, v in PEER_TXT]], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
    try:
        rows = []

        def peer_resolved():
            out = subprocess.run(["avahi-browse", "-rptk", AIRPLAY], capture_output=True, text=True, env=env,
                                 timeout=30).stdout
            rows[:] = [line.split(";", 9) for line in out.splitlines()
                       if line.startswith("=;") and ";IPv4;" in line and f";{PEER_NAME};" in line]
            return bool(rows)

        found = until(20, peer_resolved)
        tally.check("avahi-browse resolves the published peer", found, True)
        if found:
            check_discovery(tool, tally, rows[0][6] + ".", rows[0][7])
    finally:
        publisher.kill()
        publisher.wait()
finally:
    tool.close()
tally.exit()
