// The private per-user folder that holds this user's local endpoints and named objects, so
// that another user can neither reach them nor put one in their place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace os {

// "$XDG_RUNTIME_DIR/miravon" when XDG_RUNTIME_DIR names a folder of this user that nobody else
// can enter, else "/tmp/miravon-<uid>". The folder is made with mode 0700 when missing; one
// that exists must be a real folder (not a symbolic link) owned by this user, and loses any
// access that group or others had. False, with nothing written, when no such folder can be had.
bool private_runtime_dir(std::string* path);

// True when `name` can stand as one entry of such a folder: 1 to max_length bytes, no control
// character, no '/', and not starting with '.'.
bool valid_object_name(std::string_view name, size_t max_length);

}  // namespace os
