// Clearing a secret (a pairing code, a key) where a copy of it is let go, with stores the
// compiler may not drop as dead.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>

namespace tvn {

inline void wipe(void* data, size_t size) {
    if (data && size > 0) explicit_bzero(data, size);
}

// The string's whole buffer, past its length too, then empty. Assigning another value over a
// secret would leave the old bytes behind, so a secret held in a string is wiped first.
inline void wipe(std::string& text) {
    wipe(text.data(), text.capacity());
    text.clear();
}

}  // namespace tvn
