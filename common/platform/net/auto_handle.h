// Small helpers of the socket library: a scoped handle that runs its close function once, and
// the integer logarithms the library sizes its tables with.
#pragma once

#include <cstdint>

namespace tvn {

class auto_handle_t {
public:
    using close_fn = int (*)(intptr_t handle);

    // Armed when the handle is not 0.
    auto_handle_t(intptr_t handle, close_fn close) : handle_(handle), close_(close), armed_(handle != 0) {}
    ~auto_handle_t() { close(); }
    auto_handle_t(const auto_handle_t&) = delete;
    auto_handle_t& operator=(const auto_handle_t&) = delete;

    // The close function's result when armed (once only), else 0.
    int close() {
        if (!armed_ || !close_) return 0;
        armed_ = false;
        return close_(handle_);
    }
    intptr_t get() const { return handle_; }
    bool armed() const { return armed_; }

private:
    intptr_t handle_;
    close_fn close_;
    bool armed_;
};

// The index of the highest set bit of (x | 1).
constexpr uint32_t floor_log2(uint32_t x) {
    return 31u - static_cast<uint32_t>(__builtin_clz(x | 1u));
}
// The smallest n with 2^n >= x for x >= 2 (1 for x = 1): floor_log2 of (x - 1) | 1, plus 1.
constexpr uint32_t ceil_log2(uint32_t x) {
    return floor_log2((x - 1u) | 1u) + 1u;
}

}  // namespace tvn
