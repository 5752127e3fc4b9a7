"""Finding the receiver the way a sender does: by its AirPlay service announcement over
multicast DNS (DNS-SD service type "_airplay._tcp"), browsed and resolved with
python3-zeroconf. The announcement gives the control port and, in its TXT record, the
receiver's identity key ("pk", 64 hexadecimal digits), which the session later holds against
the key that /info and pairing give."""
import threading
import time

from .errors import UNREACHABLE, SenderError

SERVICE = "_airplay._tcp.local."


class Announcement:
    def __init__(self, instance, host, port, txt):
        self.instance, self.host, self.port, self.txt = instance, host, port, txt

    def identity(self):
        """The 32-byte key of the "pk" entry, or None when it is missing or not 64 hex digits."""
        try:
            key = bytes.fromhex(self.txt.get("pk", ""))
        except ValueError:
            return None
        return key if len(key) == 32 else None


def instance_of(full_name):
    """The instance part of "<instance>._airplay._tcp.local."."""
    return full_name[:-len(SERVICE) - 1] if full_name.endswith("." + SERVICE) else full_name


def text_entries(properties):
    entries = {}
    for key, value in (properties or {}).items():
        name = key.decode("utf-8", "replace") if isinstance(key, bytes) else str(key)
        entries[name] = value.decode("utf-8", "replace") if isinstance(value, bytes) else ""
    return entries


def discover(name, interface, timeout):
    """The announcement of the receiver called `name` (any receiver when `name` is empty),
    browsed on the interface with the IPv4 address `interface` (every interface when None)."""
    try:
        from zeroconf import IPVersion, InterfaceChoice, ServiceBrowser, ServiceStateChange, Zeroconf
    except ImportError as e:
        raise SenderError(UNREACHABLE, f"python3-zeroconf is not installed (run scripts/setup): {e}")

    seen, arrived = [], threading.Condition()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            with arrived:
                seen.append(name)
                arrived.notify_all()

    deadline = time.monotonic() + timeout
    try:
        zc = Zeroconf(interfaces=[interface] if interface else InterfaceChoice.All, ip_version=IPVersion.V4Only)
    except OSError as e:
        raise SenderError(UNREACHABLE, f"cannot browse for receivers on {interface or 'any interface'}: {e}")
    browser = ServiceBrowser(zc, SERVICE, handlers=[on_change])
    try:
        while True:
            with arrived:
                candidates = [n for n in seen if not name or instance_of(n) == name]
                left = deadline - time.monotonic()
                if not candidates:
                    if left <= 0:
                        wanted = f"'{name}'" if name else "any receiver"
                        raise SenderError(UNREACHABLE, f"no announcement of {wanted} within {timeout:g} s")
                    arrived.wait(left)
                    continue
            full = candidates[0]
            info = zc.get_service_info(SERVICE, full, timeout=max(100, int(left * 1000)))
            addresses = info.parsed_addresses(IPVersion.V4Only) if info else []
            if not info or not addresses or not info.port:
                raise SenderError(UNREACHABLE, f"the announcement of '{instance_of(full)}' did not resolve "
                                               f"to an IPv4 address and port within {timeout:g} s")
            return Announcement(instance_of(full), addresses[0], info.port, text_entries(info.properties))
    finally:
        browser.cancel()
        zc.close()
