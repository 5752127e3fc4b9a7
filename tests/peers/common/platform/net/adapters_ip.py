"""The adapter list against iproute2's view (`ip -j addr`) of a network namespace set up
here: names, indexes, MAC addresses, IPv4 and IPv6 addresses, interface types and states.
Exit 0 when they agree, 1 when not, 77 when no namespace can be made."""
import json
import os
import subprocess
import sys

TOOL = sys.argv[1]
STATE = sys.argv[2]  # the fixtures' state folder

TYPES = {"ether": 6, "loopback": 24, "ppp": 23}


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


def env_of(service):
    try:
        with open(os.path.join(STATE, service + ".env")) as f:
            return dict(line.strip().split("=", 1) for line in f if "=" in line)
    except OSError:
        try:
            with open(os.path.join(STATE, service + ".skip")) as f:
                skip(f.read().strip())
        except OSError:
            skip("the netns fixture did not run")


ns = env_of("netns")["MIRAVON_NETNS"]


def ip(*args):
    subprocess.run(["ip", "-n", ns, *args], check=True, capture_output=True, timeout=30)


# up, carrying, two addresses of each family (the last one listed is the adapter's);
# its peer m1 down; an alias on m1 as its description
ip("link", "add", "m0", "type", "veth", "peer", "name", "m1")
try:
    ip("link", "set", "m0", "address", "02:11:22:33:44:55")
    ip("link", "set", "m1", "alias", "second port")
    ip("addr", "add", "10.77.0.2/24", "dev", "m0")
    ip("addr", "add", "10.77.1.2/24", "dev", "m0")
    ip("addr", "add", "fd00:77::2/64", "dev", "m0", "nodad")
    ip("addr", "add", "10.78.0.1/24", "dev", "m1")
    ip("link", "set", "m0", "up")
    ip("link", "set", "m1", "up")
    ip("link", "set", "m1", "down")  # m0 loses its carrier

    ours = {}
    out = subprocess.run(["ip", "netns", "exec", ns, TOOL], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    for line in out.splitlines():
        name, index, typ, status, mac, v4, v6, desc = line.split("\t")
        ours[name] = dict(index=int(index), type=int(typ), status=int(status), mac=mac, v4=v4, v6=v6, desc=desc)
    theirs = json.loads(subprocess.run(["ip", "-n", ns, "-j", "addr"], check=True, capture_output=True,
                                       text=True, timeout=30).stdout)
    aliases = {i["ifname"]: i.get("ifalias", "") for i in json.loads(
        subprocess.run(["ip", "-n", ns, "-j", "-d", "link"], check=True, capture_output=True, text=True,
                       timeout=30).stdout)}
finally:
    subprocess.run(["ip", "-n", ns, "link", "del", "m0"], capture_output=True, timeout=30)

failures = []


def check(what, got, want):
    print(f"{'ok' if got == want else 'DIFFER'} {what}: {got!r}" + ("" if got == want else f" (want {want!r})"))
    if got != want:
        failures.append(what)


# Other tests share the namespace: only the links made here (and lo) are compared.
MINE = {"lo", "m0", "m1"}
ours = {k: v for k, v in ours.items() if k in MINE}
theirs = [i for i in theirs if i["ifname"] in MINE]
check("adapter names", sorted(ours), sorted(MINE))
for i in theirs:
    name = i["ifname"]
    a = ours.get(name)
    if not a:
        continue
    check(f"{name} index", a["index"], i["ifindex"])
    mac = bytes.fromhex(i.get("address", "").replace(":", "")) if i.get("link_type") != "none" else b""
    check(f"{name} MAC", a["mac"], (mac + bytes(8 - len(mac))).hex().upper())
    v4 = [x["local"] for x in i["addr_info"] if x["family"] == "inet"]
    v6 = [x["local"] for x in i["addr_info"] if x["family"] == "inet6"]
    check(f"{name} IPv4 (the last listed)", a["v4"], v4[-1] if v4 else "")
    check(f"{name} IPv6 is one of its addresses", a["v6"] in v6 if v6 else a["v6"] == "", True)
    check(f"{name} type", a["type"], TYPES.get(i["link_type"], 1))
    carrying = "UP" in i["flags"] and "LOWER_UP" in i["flags"]
    check(f"{name} up", a["status"] == 1, carrying)
    check(f"{name} description (alias, else name)", a["desc"], aliases.get(name) or name)

check("m0 without carrier is lower-layer-down (7)", ours["m0"]["status"], 7)
sys.exit(1 if failures else 0)
