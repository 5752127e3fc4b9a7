"""The connected Wi-Fi network's name and signal quality against python3-dbusmock's model of
NetworkManager on a private system bus: nothing without NetworkManager or a connected device,
else the later connected device's SSID and its access point's strength."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import dbus
    import dbusmock
    from dbusmock.templates.networkmanager import DeviceState, NMActiveConnectionState
except ImportError as e:
    not_installed(f"python3-dbusmock ({e})")

TOOL = sys.argv[1]
failures = []


def check(name, want):
    got = subprocess.run([TOOL, "wifi"], capture_output=True, text=True, check=True, timeout=60).stdout.strip()
    print(f"{'ok' if got == want else 'DIFFER'} {name}: {got}")
    if got != want:
        failures.append(name)


def connected(mock, device, ssid, strength):
    dev = mock.AddWiFiDevice(device, device, DeviceState.ACTIVATED)
    ap = mock.AddAccessPoint(dev, device + "_ap", ssid, "00:11:22:33:44:55", 2, 2437, 54000, strength, 0)
    con = mock.AddWiFiConnection(dev, device + "_con", ssid, "wpa-psk")
    mock.AddActiveConnection([dev], con, ap, device + "_active", NMActiveConnectionState.NM_ACTIVE_CONNECTION_STATE_ACTIVATED)


try:
    dbusmock.DBusTestCase.start_system_bus()
except Exception as e:  # no dbus-daemon here
    print(f"cannot start a private system bus: {e}")
    sys.exit(77)

try:
    check("no NetworkManager", "-1")
    proc, obj = dbusmock.DBusTestCase.spawn_server_template("networkmanager", {}, subprocess.DEVNULL)
    mock = dbus.Interface(obj, dbusmock.MOCK_IFACE)
    mock.AddWiFiDevice("wlan9", "wlan9", DeviceState.DISCONNECTED)
    check("a disconnected device", "-1")
    connected(mock, "wlan0", "Miravon Lab", 80)
    check("one connected device", "80 " + "Miravon Lab".encode().hex())
    connected(mock, "wlan1", "x" * 32, 35)
    check("the later connected device wins", "35 " + ("x" * 32).encode().hex())
    proc.terminate()
    proc.wait(timeout=30)
finally:
    dbusmock.DBusTestCase.stop_dbus(dbusmock.DBusTestCase.system_bus_pid)

sys.exit(1 if failures else 0)
