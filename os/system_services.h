// What the system's own services tell: whether the mDNS daemon runs, whether the DNS-SD
// compatibility library is there, which Wi-Fi networks the computer is connected to,
// and who the user is. The bus services are asked on the system bus
// ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket), each call bounded in time.
#pragma once

#include <string>
#include <vector>

namespace os {

// True when avahi-daemon answers on the system bus.
bool mdns_daemon_answers();

// True when the DNS-SD compatibility library (libdns_sd) loads from a system library
// folder; it is unloaded again at once.
bool dnssd_library_loads();

// The SSID bytes (1 to 32) of every Wi-Fi device NetworkManager reports as connected, in
// its device order. Empty when NetworkManager does not run or nothing is connected.
// `service_found` tells whether NetworkManager answered at all.
std::vector<std::string> connected_wifi_ssids(bool* service_found = nullptr);

// The login name of the process's user, or empty.
std::string user_name();

}  // namespace os
