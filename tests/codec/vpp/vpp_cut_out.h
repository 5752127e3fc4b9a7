// A cut-out for the matting and blending tests: an xYUV picture (alpha rows, then luma rows,
// then U and V) with its placement record as side data; and the table run that both
// algorithms' checks share, each refused call leaving the output as it was.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "codec/util/krv_result.h"
#include "codec/vpp/krv_vpp_side.h"
#include "vpp_test_picture.h"

namespace ns_vpp {

struct cut_out {
    // `chroma_at_half_stride`: see picture.
    cut_out(int32_t w, int32_t h, bool chroma_at_half_stride = false)
        : p(ns_util::VIDEOFMT_xYUV, w, h, 16, chroma_at_half_stride) {
        p.record.side_info = &at;
        p.record.side_info_size = kKrvPlacementTag;
    }
    cut_out(const cut_out&) = delete;

    void Place(int32_t x, int32_t y, int32_t w, int32_t h) { at = {{0, 0}, x, y, w, h}; }
    uint8_t& alpha(int x, int y) { return p.at(0, x, y); }
    uint8_t& luma(int x, int y) { return p.at(0, x, y + p.record.height); }
    // alpha(x, y), luma(x, y) and chroma(plane, x, y) over the whole picture.
    void Paint(const std::function<uint8_t(int, int)>& a, const std::function<uint8_t(int, int)>& y,
               const std::function<uint8_t(int, int, int)>& c) {
        p.Fill([&](int plane, int x, int row) {
            if (plane > 0) return c(plane, x, row);
            return row < p.record.height ? a(x, row) : y(x, row - p.record.height);
        });
    }

    picture p;
    krvPlacement at{};
};

// A 16 × 16 cut-out placed at (4, 2), edited, into an output picture of 80 × 48 whose region
// is 64 × 48.
struct placement_check {
    const char* name;
    std::function<void(cut_out&)> edit;
    int32_t out_format;
    ns_util::krv_result expect;
};

// Runs every case through `run` and expects its code with the output bytes unchanged.
inline void ExpectChecks(const std::vector<placement_check>& cases, bool chroma_at_half_stride,
                         const std::function<ns_util::krv_result(cut_out&, picture&)>& run) {
    for (const placement_check& c : cases) {
        SCOPED_TRACE(c.name);
        cut_out in(16, 16, chroma_at_half_stride);
        in.p.Random(1);
        in.Place(4, 2, 16, 16);
        c.edit(in);
        picture out(c.out_format, 80, 48, 16, chroma_at_half_stride);
        out.record.region_width = 64;
        out.Random(2);
        const std::vector<uint8_t> before = out.Bytes();
        EXPECT_EQ(run(in, out), c.expect);
        EXPECT_TRUE(out.Bytes() == before) << "the output changed";
        EXPECT_TRUE(out.Guarded());
    }
}

}  // namespace ns_vpp
