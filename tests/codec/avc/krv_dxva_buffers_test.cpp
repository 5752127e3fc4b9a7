// The hardware core's buffers: emulation prevention restored after each start code, the
// padding rule of the short and long slice control, the heap arrays past 20 slices, the
// 1.5-bytes-per-pixel limit, and the matrices flat or in zigzag order.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <span>
#include <vector>

#include "codec/avc/krv_dxva_buffers.h"
#include "codec/avc/krv_pps.h"
#include "codec/avc/krv_scan.h"

namespace ns_avc {
namespace {

using ns_util::krv_error_number;
using bytes = std::vector<uint8_t>;

std::vector<std::span<const uint8_t>> spans(const std::vector<bytes>& nals) {
    return {nals.begin(), nals.end()};
}

TEST(dxva_buffers, emulation_prevention_comes_back_after_the_start_code) {
    const struct {
        bytes nal, written;
    } rows[] = {
        {{0x65, 0, 0, 0, 0, 1}, {0x65, 0, 0, 3, 0, 0, 3, 1}},
        {{0x41, 0, 0, 4, 0, 0}, {0x41, 0, 0, 4, 0, 0}},   // above 3, and two zeros at the end
        {{0x41, 0, 0, 3, 7}, {0x41, 0, 0, 3, 3, 7}},
        {{0x41, 0, 0, 2, 0, 0, 0}, {0x41, 0, 0, 3, 2, 0, 0, 3, 0}},  // up to the last byte
    };
    for (const auto& r : rows) {
        krvCDxvaBuffers b;
        const std::vector<bytes> nals = {r.nal};
        ASSERT_EQ(b.PrepareSlices(spans(nals), 1920, 1080), 0u);
        b.BuildSliceData(spans(nals), false);
        bytes expected = {0, 0, 1};
        expected.insert(expected.end(), r.written.begin(), r.written.end());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.Bitstream()));
        EXPECT_EQ(b.BitstreamLength(), 128u);
        EXPECT_TRUE(std::all_of(b.Bitstream() + expected.size(), b.Bitstream() + 128, [](uint8_t v) { return v == 0; }));
    }
}

TEST(dxva_buffers, padding_counts_in_the_last_short_slice_only) {
    const std::vector<bytes> nals = {bytes(100, 0x11), bytes(60, 0x22), bytes(30, 0x33)};  // 103 + 63 + 33 = 199
    for (const bool long_format : {false, true}) {
        krvCDxvaBuffers b;
        ASSERT_EQ(b.PrepareSlices(spans(nals), 640, 480), 0u);
        b.BuildSliceData(spans(nals), long_format);
        EXPECT_EQ(b.BitstreamLength(), 256u);
        const uint32_t loc[3] = {0, 103, 166}, len[3] = {103, 63, long_format ? 33u : 33u + 57u};
        for (int s = 0; s < 3; ++s) {
            const uint32_t at = long_format ? b.LongSlices()[s].BSNALunitDataLocation : b.ShortSlices()[s].BSNALunitDataLocation;
            const uint32_t n = long_format ? b.LongSlices()[s].SliceBytesInBuffer : b.ShortSlices()[s].SliceBytesInBuffer;
            EXPECT_EQ(at, loc[s]) << "slice " << s << (long_format ? " long" : " short");
            EXPECT_EQ(n, len[s]) << "slice " << s << (long_format ? " long" : " short");
        }
    }
}

TEST(dxva_buffers, limits_and_heap_arrays) {
    krvCDxvaBuffers b;
    EXPECT_EQ(krv_error_number(b.PrepareSlices({}, 1920, 1080)), 128u);
    // 16x16 takes at most 383 bytes: a padded total of 384 is refused, 256 passes.
    const std::vector<bytes> big = {bytes(300, 0x55)}, small = {bytes(200, 0x55)};
    EXPECT_EQ(krv_error_number(b.PrepareSlices(spans(big), 16, 16)), 128u);
    EXPECT_EQ(b.PrepareSlices(spans(small), 16, 16), 0u);
    std::vector<bytes> many(23, bytes{0x41, 0x9a});
    ASSERT_EQ(b.PrepareSlices(spans(many), 1920, 1080), 0u);
    EXPECT_EQ(b.SliceCapacity(), 23);
    b.BuildSliceData(spans(many), true);
    EXPECT_EQ(b.LongSlices()[22].BSNALunitDataLocation, 22u * 5);
    EXPECT_EQ(b.BitstreamLength(), 128u);
}

TEST(dxva_buffers, matrices_flat_or_in_zigzag_order) {
    krvCPpsNal pps;
    krvDxvaQMatrixH264 q;
    krvCDxvaBuffers::FillQMatrix(&q, false, pps);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&q);
    EXPECT_TRUE(std::all_of(raw, raw + sizeof q, [](uint8_t v) { return v == 16; }));

    // Lists whose stored (column-major) byte is its position: the buffer must receive the
    // zigzag positions, 0 4 1 2 5 8 ... for a 4x4 list and 0 8 1 2 9 16 ... for an 8x8 one.
    uint8_t lists[6 * 16 + 6 * 64];
    for (int l = 0; l < 12; ++l) {
        pps.scaling_list[l] = lists + scaling_list_offset(l);
        std::iota(pps.scaling_list[l], pps.scaling_list[l] + scaling_list_size(l), static_cast<uint8_t>(l));
    }
    pps.pic_scaling_matrix_present_flag = 1;
    krvCDxvaBuffers::FillQMatrix(&q, false, pps);
    const uint8_t t4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(q.bScalingLists4x4[5][k], t4[k] + 5);
    const uint8_t t8_head[8] = {0, 8, 1, 2, 9, 16, 24, 17};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(q.bScalingLists8x8[1][k], t8_head[k] + 7);
    EXPECT_EQ(q.bScalingLists8x8[0][63], 63 + 6);
    pps.pic_scaling_matrix_present_flag = 0;
    krvCDxvaBuffers::FillQMatrix(&q, true, pps);  // the SPS's matrices, as the PPS resolved them
    EXPECT_EQ(q.bScalingLists4x4[0][1], 4);
    for (int l = 0; l < 12; ++l)
        pps.scaling_list[l] = nullptr;  // the record does not own them
}

}  // namespace
}  // namespace ns_avc
