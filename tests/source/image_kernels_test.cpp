// The pixel routines on small pictures whose every byte is known. Sources live in buffers
// of their exact size, so a read past a picture's edge is caught by the sanitizer build;
// destinations are larger and pre-filled, so a write outside the expected area shows.
#include "source/image_kernels.h"

#include <gtest/gtest.h>

#include <vector>

namespace Corvane {
namespace {

using Rows = std::vector<std::vector<uint8_t>>;
constexpr uint8_t kUntouched = 0xEE;

// Rows packed into one buffer of exactly their size (all rows as long as the first).
struct Picture {
    explicit Picture(const Rows& rows) : stride(rows.empty() ? 0 : static_cast<int32_t>(rows[0].size())) {
        for (const auto& r : rows)
            bytes.insert(bytes.end(), r.begin(), r.end());
    }
    const uint8_t* data() const { return bytes.empty() ? nullptr : bytes.data(); }
    std::vector<uint8_t> bytes;
    int32_t stride;
};

// A destination of `rows` rows of `stride` bytes, all kUntouched.
struct Canvas {
    Canvas(int32_t strideBytes, uint32_t rowCount)
        : bytes(static_cast<size_t>(strideBytes) * rowCount, kUntouched), stride(strideBytes) {}
    // Every expected row at the start of its canvas row; everything else untouched.
    void ExpectHolds(const Rows& expected) const {
        for (size_t y = 0; y * stride < bytes.size(); ++y) {
            for (size_t x = 0; x < static_cast<size_t>(stride); ++x) {
                const bool inside = y < expected.size() && x < expected[y].size();
                const uint8_t want = inside ? expected[y][x] : kUntouched;
                ASSERT_EQ(bytes[y * stride + x], want) << "row " << y << " column " << x;
            }
        }
    }
    std::vector<uint8_t> bytes;
    int32_t stride;
};

using PaddedCopy = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, uint32_t,
                            uint32_t);

struct PaddedCase {
    const char* name;
    PaddedCopy copy;
    Rows source;
    uint32_t width, height, padRight, padBottom;
    Rows expected;
};

const PaddedCase kPaddedCases[] = {
    {"plane: last column and row repeat",
     CopyPlanePadded,
     {{1, 2, 3}, {4, 5, 6}},
     3,
     2,
     2,
     1,
     {{1, 2, 3, 3, 3}, {4, 5, 6, 6, 6}, {4, 5, 6, 6, 6}}},
    {"plane: no padding is a copy",
     CopyPlanePadded,
     {{1, 2, 3}, {4, 5, 6}},
     3,
     2,
     0,
     0,
     {{1, 2, 3}, {4, 5, 6}}},
    {"plane: row bytes 0 writes nothing", CopyPlanePadded, {{1, 2, 3}}, 0, 1, 2, 2, {}},
    {"plane: height 0 writes nothing", CopyPlanePadded, {{1, 2, 3}}, 3, 0, 2, 2, {}},
    {"chroma: sizes and paddings halved",
     CopyChromaPlanePadded,
     {{10, 11}, {12, 13}},
     4,
     4,
     4,
     2,
     {{10, 11, 11, 11}, {12, 13, 13, 13}, {12, 13, 13, 13}}},
    {"chroma: odd luma sizes lose the last chroma column and row",
     CopyChromaPlanePadded,
     {{10, 11, 99}, {12, 13, 99}},
     5,
     5,
     2,
     2,
     {{10, 11, 11}, {12, 13, 13}, {12, 13, 13}}},
    {"chroma: height 1 copies the one row",
     CopyChromaPlanePadded,
     {{10, 11}},
     4,
     1,
     2,
     2,
     {{10, 11, 11}, {10, 11, 11}}},
    {"chroma: a 1 x 1 picture keeps its one sample",
     CopyChromaPlanePadded,
     {{7}},
     1,
     1,
     2,
     2,
     {{7, 7}, {7, 7}}},
    {"interleaved: the last chroma pair repeats",
     CopyInterleavedChromaPadded,
     {{1, 2, 3, 4}, {5, 6, 7, 8}},
     4,
     4,
     4,
     2,
     {{1, 2, 3, 4, 3, 4, 3, 4}, {5, 6, 7, 8, 7, 8, 7, 8}, {5, 6, 7, 8, 7, 8, 7, 8}}},
    {"interleaved: height 1 copies the one row",
     CopyInterleavedChromaPadded,
     {{1, 2}},
     2,
     1,
     2,
     2,
     {{1, 2, 1, 2}, {1, 2, 1, 2}}},
    {"yuy2: the last pair with both lumas the second",
     CopyPacked422Padded,
     {{16, 128, 32, 129, 48, 130, 64, 131}},
     4,
     1,
     4,
     1,
     {{16, 128, 32, 129, 48, 130, 64, 131, 64, 130, 64, 131, 64, 130, 64, 131},
      {16, 128, 32, 129, 48, 130, 64, 131, 64, 130, 64, 131, 64, 130, 64, 131}}},
    {"yuy2: an odd padding leaves its last column",
     CopyPacked422Padded,
     {{16, 128, 32, 129}},
     2,
     1,
     3,
     0,
     {{16, 128, 32, 129, 32, 128, 32, 129}}},
    {"yuy2: one pixel is no pair, nothing to its right",
     CopyPacked422Padded,
     {{16, 128}},
     1,
     1,
     2,
     1,
     {{16, 128}, {16, 128}}},
    {"uyvy: the last pair with both lumas the second",
     CopyPacked422PaddedAlt,
     {{128, 16, 129, 32, 130, 48, 131, 64}},
     4,
     1,
     2,
     0,
     {{128, 16, 129, 32, 130, 48, 131, 64, 130, 64, 131, 64}}},
};

TEST(padded_copies, repeat_the_edge_into_the_margin) {
    for (const auto& c : kPaddedCases) {
        SCOPED_TRACE(c.name);
        const Picture src(c.source);
        Canvas dst(16, 4);
        c.copy(src.data(), src.stride, dst.bytes.data(), dst.stride, c.width, c.height, c.padRight,
               c.padBottom);
        dst.ExpectHolds(c.expected);
    }
}

TEST(padded_copies, whole_pictures_pad_every_plane) {
    // I420 4 x 2, padded by 2 x 2: chroma planes 2 x 1, padded by 1 x 1.
    const Picture y(Rows{{1, 2, 3, 4}, {5, 6, 7, 8}}), u(Rows{{20, 21}}), v(Rows{{30, 31}});
    Canvas dy(8, 5), du(8, 3), dv(8, 3);
    CopyI420Padded(y.data(), y.stride, u.data(), u.stride, v.data(), v.stride, dy.bytes.data(), dy.stride,
                   du.bytes.data(), du.stride, dv.bytes.data(), dv.stride, 4, 2, 2, 2);
    dy.ExpectHolds({{1, 2, 3, 4, 4, 4}, {5, 6, 7, 8, 8, 8}, {5, 6, 7, 8, 8, 8}, {5, 6, 7, 8, 8, 8}});
    du.ExpectHolds({{20, 21, 21}, {20, 21, 21}});
    dv.ExpectHolds({{30, 31, 31}, {30, 31, 31}});

    const Picture uv(Rows{{20, 30, 21, 31}});
    Canvas ny(8, 5), nuv(8, 3);
    CopyNV12Padded(y.data(), y.stride, uv.data(), uv.stride, ny.bytes.data(), ny.stride, nuv.bytes.data(),
                   nuv.stride, 4, 2, 2, 2);
    ny.ExpectHolds({{1, 2, 3, 4, 4, 4}, {5, 6, 7, 8, 8, 8}, {5, 6, 7, 8, 8, 8}, {5, 6, 7, 8, 8, 8}});
    nuv.ExpectHolds({{20, 30, 21, 31, 21, 31}, {20, 30, 21, 31, 21, 31}});
}

TEST(plane_copies, copy_only_the_samples_the_format_has) {
    // 3 x 3 I420: 3 x 3 luma, 1 x 1 per chroma plane.
    const Picture y(Rows{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}), u(Rows{{20}}), v(Rows{{30}});
    Canvas dy(4, 4), du(4, 2), dv(4, 2);
    CopyI420(y.data(), y.stride, u.data(), u.stride, v.data(), v.stride, dy.bytes.data(), dy.stride,
             du.bytes.data(), du.stride, dv.bytes.data(), dv.stride, 3, 3);
    dy.ExpectHolds({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    du.ExpectHolds({{20}});
    dv.ExpectHolds({{30}});

    // NV12 3 x 3: the interleaved plane is 3 bytes by 1 row.
    const Picture uv(Rows{{20, 30, 21}});
    Canvas ny(4, 4), nuv(4, 2);
    CopyNV12(y.data(), y.stride, uv.data(), uv.stride, ny.bytes.data(), ny.stride, nuv.bytes.data(),
             nuv.stride, 3, 3);
    ny.ExpectHolds({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    nuv.ExpectHolds({{20, 30, 21}});

    // Packed 4:2:2, two pixels a row.
    const Picture p(Rows{{1, 2, 3, 4}, {5, 6, 7, 8}});
    Canvas dp(6, 3);
    CopyPackedRows16(p.data(), p.stride, dp.bytes.data(), dp.stride, 2, 2);
    dp.ExpectHolds({{1, 2, 3, 4}, {5, 6, 7, 8}});
}

TEST(plane_copies, negative_strides_walk_bottom_up) {
    const Picture src(Rows{{1, 2}, {3, 4}, {5, 6}});
    Canvas dst(2, 3);
    // Start at the last source row and step upwards: the copy is flipped.
    CopyPlaneRows(src.data() + 2 * src.stride, -src.stride, dst.bytes.data(), dst.stride, 2, 3);
    dst.ExpectHolds({{5, 6}, {3, 4}, {1, 2}});
}

}  // namespace
}  // namespace Corvane
