// The byte copy used for every small copy of the library (dictionary texts, message-block
// headers, small packets): up to 64 bytes through a table of fixed-length routines, one
// indirect call and no loop; longer copies through the standard copy.
#pragma once

#include <cstddef>

namespace tvn {

void fast_memcpy(void* destination, const void* source, size_t length);
// Always the standard copy, with the destination size equal to the length: a null pointer
// with a non-zero length copies nothing.
void memcpy_checked(const void* source, void* destination, size_t length);

}  // namespace tvn
