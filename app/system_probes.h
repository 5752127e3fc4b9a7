// Small probes of the system that the application core and the windows ask: the DNS-SD
// service, the largest display mode, a writable cache folder, the connected Wi-Fi
// network, the user name and the primary screen size, plus keeping the display awake.
// They keep no state and report failure only through their results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/ui/geometry.h"

// True only when the mDNS daemon answers on the system bus and the DNS-SD library loads.
bool is_apple_bonjour_available();

// The current mode of the display that is larger in either dimension than the one kept
// so far, walking the displays in order (the pair is replaced whole); 0 × 0 without any.
void get_max_display_mode(int* width, int* height);
os::ui::size pick_max_display_mode(const std::vector<os::ui::size>& modes);

// A writable folder for the picture cache, with its trailing '/': the user's
// configuration folder + "/Vexo/data/mvcache/" when a file can be written there, else a
// private folder of this user in the temporary folder ($TMPDIR or /tmp) + "/mvcache-<uid>/".
// False when neither works.
bool find_cache_folder(std::string* path);

// The SSID of the connected Wi-Fi network, zero-terminated, into `out` (at least 33
// bytes); a later connected device overrides an earlier one. Untouched when the network
// service does not answer or nothing is connected.
inline constexpr size_t kWifiNameBytes = 33;
void get_wifi_network_name(char* out);

// Keeps the display on while `on` (for the calling UI thread); answers true.
bool set_display_required(bool on);
// Resets the display's idle time and ends a running screen saver.
void wake_display();

// The user's login name, UTF-16, at most 62 units and a terminator.
inline constexpr int kUserNameUnits = 63;
void get_user_name(char16_t* buffer);

void get_primary_screen_size(int* width, int* height);
