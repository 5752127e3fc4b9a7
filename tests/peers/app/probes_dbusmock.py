#!/usr/bin/python3
"""Checks the bus probes against python3-dbusmock on a private system bus: the Wi-Fi name
comes from NetworkManager's model of connected devices (its networkmanager template), and
"Bonjour available" follows whether an avahi-daemon answers on the bus."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import dbus
    import dbusmock
    from dbusmock.templates.networkmanager import DeviceState, NMActiveConnectionState
except ImportError as e:
    not_installed(f"python3-dbusmock ({e})")

tool = sys.argv[1]
failures = []


def probe(what):
    return subprocess.run([tool, what], capture_output=True, text=True, check=True, timeout=60).stdout.strip()


def check(name, what, want):
    got = probe(what)
    print(f"{'ok' if got == want else 'DIFFER'} {name}: {got}")
    if got != want:
        failures.append(f"{name}: got {got}, want {want}")


def nm_mock():
    proc, obj = dbusmock.DBusTestCase.spawn_server_template("networkmanager", {}, subprocess.DEVNULL)
    return proc, dbus.Interface(obj, dbusmock.MOCK_IFACE)


def connected(mock, device, ssid):
    dev = mock.AddWiFiDevice(device, device, DeviceState.ACTIVATED)
    ap = mock.AddAccessPoint(dev, device + "_ap", ssid, "00:11:22:33:44:55", 2, 2437, 54000, 80, 0)
    con = mock.AddWiFiConnection(dev, device + "_con", ssid, "wpa-psk")
    mock.AddActiveConnection([dev], con, ap, device + "_active", NMActiveConnectionState.NM_ACTIVE_CONNECTION_STATE_ACTIVATED)


def avahi_mock(code):
    """A stand-in avahi-daemon whose GetVersionString runs `code`."""
    proc = dbusmock.DBusTestCase.spawn_server("org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server",
                                              system_bus=True, stdout=subprocess.DEVNULL)
    obj = dbusmock.DBusTestCase.get_dbus(system_bus=True).get_object("org.freedesktop.Avahi", "/")
    obj.AddMethod("org.freedesktop.Avahi.Server", "GetVersionString", "", "s", code,
                  dbus_interface=dbusmock.MOCK_IFACE)
    return proc


def stop(proc):
    proc.terminate()
    proc.wait(timeout=30)


try:
    dbusmock.DBusTestCase.start_system_bus()
except Exception as e:  # no dbus-daemon here
    print(f"cannot start a private system bus: {e}")
    sys.exit(77)

try:
    check("no NetworkManager", "wifi", "untouched")

    proc, mock = nm_mock()
    check("NetworkManager without devices", "wifi", "untouched")
    dev = mock.AddWiFiDevice("wlan9", "wlan9", DeviceState.DISCONNECTED)
    mock.AddAccessPoint(dev, "seen_ap", "Visible Only", "00:11:22:33:44:66", 2, 2412, 54000, 60, 0)
    check("a disconnected device", "wifi", "untouched")
    connected(mock, "wlan0", "Miravon Lab")
    check("one connected device", "wifi", "Miravon Lab".encode().hex())
    connected(mock, "wlan1", "Caf\u00e9 5G")
    check("the later connected device wins", "wifi", "Caf\u00e9 5G".encode().hex())
    stop(proc)

    proc, mock = nm_mock()
    mock.AddEthernetDevice("eth0", "eth0", DeviceState.ACTIVATED)
    connected(mock, "wlan2", "x" * 32)
    check("32-byte SSID beside a wired device", "wifi", ("x" * 32).encode().hex())
    stop(proc)

    have_library = any(os.path.exists(os.path.join(d, "libdns_sd.so.1"))
                       for d in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib"))
    check("no avahi-daemon", "bonjour", "0")
    proc = avahi_mock('ret = "avahi 0.8"')
    check("avahi-daemon answers", "bonjour", "1" if have_library else "0")
    if not have_library:
        print("note: libdns_sd is not installed, so Bonjour stays unavailable (scripts/setup installs it)")
    stop(proc)
    proc = avahi_mock('raise dbus.exceptions.DBusException("not running", name="org.freedesktop.Avahi.NotSupportedError")')
    check("avahi answers with an error", "bonjour", "0")
    stop(proc)
finally:
    dbusmock.DBusTestCase.stop_dbus(dbusmock.DBusTestCase.system_bus_pid)

for f in failures:
    print("DIFFER:", f)
sys.exit(1 if failures else 0)
