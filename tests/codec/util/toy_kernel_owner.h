// A kernel owner as small as can be: slot `wide` has SSE2 and AVX2 forms, slot `narrow` an
// SSE2 form only; `levels` records the order in which the levels were applied.
#pragma once

#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"

struct toy_kernel_owner {
    std::string wide;
    std::string narrow;
    std::vector<uint32_t> levels;

    explicit toy_kernel_owner(uint32_t flags) {
        ns_util::krv_choose_kernels(flags, [this](uint32_t level) {
            levels.push_back(level);
            if (level == 0) wide = narrow = "plain";
            if (level == ns_util::krv_cpu::sse2) wide = narrow = "sse2";
            if (level == ns_util::krv_cpu::avx2) wide = "avx2";
        });
    }
};
