// A buffer callback that hands out heap buffers and counts their references, for tests of
// pictures and reference lists.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "codec/util/krv_buffer_pool.h"

struct counting_callback final : ns_util::krvIBufferCallBack {
    std::map<void*, int> refs;
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    int unsplit = 0;
    ns_util::krv_result GetBuffer(void** buffer, int* out_unsplit, int size, int) override {
        storage.push_back(std::make_unique<uint8_t[]>(static_cast<size_t>(size)));
        *buffer = storage.back().get();
        *out_unsplit = unsplit;
        refs[*buffer] = 1;
        return 0;
    }
    ns_util::krv_result AddRefBuffer(void* buffer) override {
        ++refs[buffer];
        return 0;
    }
    ns_util::krv_result ReleaseBuffer(void* buffer) override {
        --refs[buffer];
        return 0;
    }
    int live() const {
        int n = 0;
        for (const auto& [b, r] : refs)
            n += r;
        return n;
    }
};
