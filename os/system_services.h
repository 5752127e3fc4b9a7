// What the system's own services tell: whether the mDNS daemon runs, whether the DNS-SD
// compatibility library is there, which Wi-Fi networks the computer is connected to,
// and who the user is. The bus services are asked on the system bus
// ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket), each call bounded in time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os {

// True when avahi-daemon answers on the system bus.
bool mdns_daemon_answers();

// True when the DNS-SD compatibility library (libdns_sd) loads from a system library
// folder; it is unloaded again at once.
bool dnssd_library_loads();
// Where that library is: its absolute path in the first system library folder that has it,
// or empty.
std::string dnssd_library_path();
// Both of the above: the system's DNS-SD service can be used, so nothing of ours needs to
// answer mDNS.
bool system_dnssd_available();

struct wifi_network {
    std::string ssid;      // 1 to 32 bytes
    uint32_t quality = 0;  // signal strength in percent, 0 to 100
};

// The network of every Wi-Fi device NetworkManager reports as connected, in its device
// order. Empty when NetworkManager does not run or nothing is connected. `service_found`
// tells whether NetworkManager answered at all.
std::vector<wifi_network> connected_wifi_networks(bool* service_found = nullptr);
// Their SSIDs alone.
std::vector<std::string> connected_wifi_ssids(bool* service_found = nullptr);

// The login name of the process's user, or empty.
std::string user_name();

}  // namespace os
