/*
 * Asks services on the D-Bus system bus whether an mDNS daemon answers and which Wi-Fi networks
 * are connected, and also looks for the DNS-SD library and the user's login name. Each bus query
 * opens its own connection, which bus_ptr closes on return, and blocks the caller while it waits
 * for replies. For Wi-Fi, connected_wifi_networks lists the devices and device_network follows
 * each one from device to active connection to access point, reading every step through
 * get_property.
 */
#include "os/system_services.h"

#include <pwd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <sys/stat.h>
#include <memory>

#include "os/module.h"

namespace os {

namespace {

// The limit of 2 seconds holds for a single call, not for a whole query: device_network makes up
// to six calls per device.
constexpr uint64_t kCallTimeoutUs = 2 * 1000 * 1000;

constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
constexpr uint32_t kDeviceTypeWifi = 2;
constexpr uint32_t kDeviceStateActivated = 100;

struct bus_closer {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct message_unref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using bus_ptr = std::unique_ptr<sd_bus, bus_closer>;
using message_ptr = std::unique_ptr<sd_bus_message, message_unref>;

// sd_bus_open_system makes a new connection, not a shared one, so the returned pointer may close
// it without disturbing other users of the bus.
bus_ptr open_system_bus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
    return bus_ptr(bus);
}

// A property's value message, positioned inside its variant of type `contents`.
message_ptr get_property(sd_bus* bus, const char* service, const char* path, const char* interface,
                         const char* name, const char* contents) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, service, path, "org.freedesktop.DBus.Properties", "Get", &error,
                                     &reply, "ss", interface, name);
    // Failure is judged by `r` alone, so the error's details can be freed at once.
    sd_bus_error_free(&error);
    if (r < 0) return nullptr;
    // Ownership passes to `m` before the variant is entered, so the reply is released on the
    // failing path too. A variant holding another type than `contents` cannot be entered and gives
    // null.
    message_ptr m(reply);
    if (sd_bus_message_enter_container(reply, 'v', contents) <= 0) return nullptr;
    return m;
}

bool get_u32(sd_bus* bus, const char* path, const char* interface, const char* name, uint32_t* out) {
    auto m = get_property(bus, kNetworkManager, path, interface, name, "u");
    return m && sd_bus_message_read_basic(m.get(), 'u', out) > 0;
}

bool get_path(sd_bus* bus, const char* path, const char* interface, const char* name, std::string* out) {
    auto m = get_property(bus, kNetworkManager, path, interface, name, "o");
    const char* value = nullptr;
    // `value` points into the message, so it is copied into `out` while `m` still holds it.
    if (!m || sd_bus_message_read_basic(m.get(), 'o', &value) <= 0 || value == nullptr) return false;
    *out = value;
    return true;
}

// The access point a connected Wi-Fi device uses (its active connection's specific object):
// its SSID and signal strength.
bool device_network(sd_bus* bus, const std::string& device, wifi_network* network) {
    uint32_t type = 0, state = 0;
    if (!get_u32(bus, device.c_str(), kDeviceInterface, "DeviceType", &type) || type != kDeviceTypeWifi)
        return false;
    if (!get_u32(bus, device.c_str(), kDeviceInterface, "State", &state) || state != kDeviceStateActivated)
        return false;
    std::string active, access_point;
    // NetworkManager writes "/" where an object path property refers to nothing.
    if (!get_path(bus, device.c_str(), kDeviceInterface, "ActiveConnection", &active) || active == "/")
        return false;
    if (!get_path(bus, active.c_str(), "org.freedesktop.NetworkManager.Connection.Active", "SpecificObject",
                  &access_point) ||
        access_point == "/")
        return false;
    auto m = get_property(bus, kNetworkManager, access_point.c_str(),
                          "org.freedesktop.NetworkManager.AccessPoint", "Ssid", "ay");
    const void* bytes = nullptr;
    size_t size = 0;
    if (!m || sd_bus_message_read_array(m.get(), 'y', &bytes, &size) < 0) return false;
    // An SSID is 1 to 32 raw bytes, not necessarily text, and may contain zeros, so it is copied
    // by length. Nothing is written to `network` before this check has passed.
    if (size < 1 || size > 32) return false;
    network->ssid.assign(static_cast<const char*>(bytes), size);
    auto strength = get_property(bus, kNetworkManager, access_point.c_str(),
                                 "org.freedesktop.NetworkManager.AccessPoint", "Strength", "y");
    uint8_t percent = 0;
    // The signal strength is optional: without it the network still counts and `quality` stays as
    // the caller had it.
    if (strength && sd_bus_message_read_basic(strength.get(), 'y', &percent) > 0)
        network->quality = percent > 100 ? 100 : percent;
    return true;
}

}  // namespace

bool mdns_daemon_answers() {
    auto bus = open_system_bus();
    if (!bus) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server",
                                     "GetVersionString", &error, &reply, "");
    sd_bus_error_free(&error);
    // Takes ownership of the reply, which is null when the call failed; testing `r` first keeps
    // the read below from running on it.
    message_ptr m(reply);
    const char* version = nullptr;
    return r >= 0 && sd_bus_message_read_basic(reply, 's', &version) > 0;
}

std::string dnssd_library_path() {
    constexpr const char* kName = "libdns_sd.so.1";
    for (const auto& folder : system_library_folders()) {
        // The name is appended without a separator, so a folder has to end in '/'. stat follows
        // symbolic links, so a link to a regular file is accepted.
        const std::string path = folder + kName;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return {};
}

bool dnssd_library_loads() {
    const std::string path = dnssd_library_path();
    return !path.empty() && module::load(path) != nullptr;  // unloaded again as the module goes
}

bool system_dnssd_available() {
    // The daemon is asked first, so the library, whose initialisers run on loading, is not loaded
    // when nobody answers.
    return mdns_daemon_answers() && dnssd_library_loads();
}

std::vector<wifi_network> connected_wifi_networks(bool* service_found) {
    std::vector<wifi_network> out;
    // Cleared up front so that the early returns report false. It turns true once the device list
    // was read, so an empty result with true means that no connected Wi-Fi network was found.
    if (service_found) *service_found = false;
    auto bus = open_system_bus();
    if (!bus) return out;
    auto devices = get_property(bus.get(), kNetworkManager, "/org/freedesktop/NetworkManager",
                                kNetworkManager, "Devices", "ao");
    if (!devices) return out;
    if (service_found) *service_found = true;
    std::vector<std::string> paths;
    if (sd_bus_message_enter_container(devices.get(), 'a', "o") > 0) {
        // The paths point into the `devices` message and are copied into strings here.
        const char* path = nullptr;
        while (sd_bus_message_read_basic(devices.get(), 'o', &path) > 0)
            paths.emplace_back(path);
    }
    // A device that is not connected Wi-Fi, or whose data cannot be read, is skipped without
    // failing the rest. Two devices on one network yield two entries.
    for (const auto& device : paths) {
        wifi_network network;
        if (device_network(bus.get(), device, &network)) out.push_back(std::move(network));
    }
    return out;
}

std::vector<std::string> connected_wifi_ssids(bool* service_found) {
    std::vector<std::string> out;
    for (auto& n : connected_wifi_networks(service_found))
        out.push_back(std::move(n.ssid));
    return out;
}

std::string user_name() {
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    // A missing user entry returns 0 with `found` null, hence both tests. An entry too large for
    // the buffer is an error and gives an empty name. pw_name points into `buffer`, so it is
    // returned as a copy.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
    return found->pw_name ? found->pw_name : "";
}

}  // namespace os
