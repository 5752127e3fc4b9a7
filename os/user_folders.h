// Per-user folders: where this user's settings and cached files live.
#pragma once

#include <string>

namespace os {

// The user's configuration folder (the roaming application-data folder of the design):
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, else the home folder
// of the user's account + "/.config". Empty when none of them is known. The folder need
// not exist yet.
std::string user_config_folder();

// The user's cache folder, for files the program may lose at any time: $XDG_CACHE_HOME when
// it is an absolute path, else $HOME/.cache, else the account's home folder + "/.cache".
// Empty when none of them is known. The folder need not exist yet.
std::string user_cache_folder();

}  // namespace os
