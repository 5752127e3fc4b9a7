// Per-user folders: where this user's settings live.
#pragma once

#include <string>

namespace os {

// The user's configuration folder (the roaming application-data folder of the design):
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, else the home folder
// of the user's account + "/.config". Empty when none of them is known. The folder need
// not exist yet.
std::string user_config_folder();

}  // namespace os
