#include "common/platform/util/fast_memcpy.h"

#include <array>
#include <cstring>
#include <utility>

namespace tvn {

namespace {

using copy_fn = void (*)(void*, const void*);

// A constant length lets the compiler emit the fixed sequence of word, half-word and byte
// moves for each entry.
template <size_t N>
void copy_exact(void* d, const void* s) {
    if constexpr (N > 0) std::memcpy(d, s, N);
}

template <size_t... N>
constexpr std::array<copy_fn, sizeof...(N)> make_table(std::index_sequence<N...>) {
    return {&copy_exact<N>...};
}

constexpr auto kSmallCopies = make_table(std::make_index_sequence<65>());

}  // namespace

void fast_memcpy(void* destination, const void* source, size_t length) {
    if (length < kSmallCopies.size()) {
        kSmallCopies[length](destination, source);
    } else {
        memcpy_checked(source, destination, length);
    }
}

void memcpy_checked(const void* source, void* destination, size_t length) {
    if (length == 0 || !source || !destination) return;
    std::memcpy(destination, source, length);
}

}  // namespace tvn
