// The small operations the decoder, the transcoder and the encoder share on their records,
// one contract per row.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_enc_core.h"
#include "codec/avc/krv_record_helpers.h"
#include "codec/avc/krv_trc_core.h"
#include "codec/avc/krv_trc_slice_data.h"
#include "codec/avc/krv_trc_vid_helper.h"
#include "codec/util/krv_memory.h"

using namespace ns_avc;

namespace krv_record_helpers_test {

// Every source field gets its own value, so two swapped fields show up as a mismatch. The planes
// are one-byte dummies whose addresses are only compared.
void picture_params_copy_the_planes_and_geometry() {
    uint8_t planes[3] = {};
    int side = 0;
    ns_util::krvPicture p{};
    p.plane[0] = &planes[0], p.plane[1] = &planes[1], p.plane[2] = &planes[2];
    p.plane_size[0] = 99;
    p.width = 1, p.height = 2, p.region_x = 3, p.region_y = 4, p.region_width = 5, p.region_height = 6;
    p.stride[0] = 7, p.stride[1] = 8, p.stride[2] = 9;
    p.format = 10;
    p.side_info = &side;
    krvPictureParams out;
    // A nonzero fill makes any checked field the copy leaves unwritten differ from its expected
    // value.
    std::memset(&out, 0xee, sizeof out);
    krvCopyPictureParams(&out, p);
    EXPECT_EQ(out.y, &planes[0]);
    EXPECT_EQ(out.u, &planes[1]);
    EXPECT_EQ(out.v, &planes[2]);
    EXPECT_EQ(out.side_info, &side);
    // One chroma stride serves both chroma planes and comes from stride[1]: 8 is expected here,
    // not the 9 in stride[2].
    const int32_t geometry[8] = {out.width,    out.height,   out.luma_stride,  out.chroma_stride,
                                 out.region_x, out.region_y, out.region_width, out.region_height};
    const int32_t expected[8] = {1, 2, 7, 8, 3, 4, 5, 6};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(geometry[i], expected[i]) << i;
}

void deblock_flags_fill_a_range_and_the_mode_follows_the_select_flag() {
    krvCDeblock d(0, nullptr, 0);
    ASSERT_EQ(d.Alloc(10), 0u);
    // Zeroes all ten entries first, so the second fill is checked for writing outside its range as
    // well as inside it.
    d.FillMbFlags(0, 0, 0, 0, 10);
    // The last two arguments are the first macroblock and the count: 3 and 4 cover entries 3 to 6,
    // and entry 7 must stay 0.
    d.FillMbFlags(1, 14, 15, 3, 4);
    for (int i = 0; i < 10; ++i) {
        const bool in = i >= 3 && i < 7;
        EXPECT_EQ(d.FilterIdc[i], in ? 1 : 0) << i;
        EXPECT_EQ(d.AlphaAdj[i], in ? 14 : 0) << i;
        EXPECT_EQ(d.BetaAdj[i], in ? 15 : 0) << i;
    }
    // The select flag decides what a nonzero mode becomes: 1 stays 1 with the flag set and reads
    // back as 2 with it clear, while 0 stays 0. The flag is set before each mode it should affect.
    d.SetModeSelect(1);
    d.SetMode(1);
    EXPECT_EQ(d.GetMode(), 1);
    d.SetModeSelect(0);
    d.SetMode(1);
    EXPECT_EQ(d.GetMode(), 2);
    d.SetMode(0);
    EXPECT_EQ(d.GetMode(), 0);
}

void slice_ref_tables_reach_the_slices_header() {
    krvCTrcScSliceData slice(0, 0);
    krvRefListModification m{};
    m.ref_pic_list_modification_flag_l0 = 1;
    m.entries[0] = {0, 4, 0};
    // A far entry is filled as well as the first, so a copy that stops after the leading entries
    // fails the comparison of the whole struct.
    m.entries[63] = {3, 0, 9};
    krvDecRefPicMarking k{};
    k.adaptive_ref_pic_marking_mode_flag = 1;
    k.entries[0] = {6, 0, 0, 2, 0};
    k.entries[63] = {4, 0, 0, 0, 3};
    krvSetCurrentSliceRefTables(&slice, m, k);
    EXPECT_EQ(std::memcmp(slice.Header().RefListModification(), &m, sizeof m), 0);
    EXPECT_EQ(std::memcmp(slice.Header().DecRefPicMarking(), &k, sizeof k), 0);
}

void factories_give_null_when_making_fails() {
    EXPECT_NE(krvCScTranscodeCore::Create(0x31, nullptr), nullptr);
    // Whichever allocation of the core or of its start-up fails, nothing half-made is handed out.
    for (int nth = 1; nth <= 3; ++nth) {
        // Arms the failure for one creation and disarms it straight after. An allocation that was
        // never reached would let creation succeed and fail the test, so the loop also requires at
        // least three aligned allocations.
        ns_util::krv_aligned_malloc_fail_nth(nth);
        const bool made = krvCScTranscodeCore::Create(0x31, nullptr) != nullptr;
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_FALSE(made) << "allocation " << nth;
    }
    // Starts nonzero so that the later 0 proves the factory wrote the code.
    uint32_t rc = 1;
    std::unique_ptr<krvCTrcVidHelper> helper(krvCTrcVidHelper::Create(0, 1, &rc));
    EXPECT_NE(helper, nullptr);
    EXPECT_EQ(rc, 0u);
    ns_util::krv_aligned_malloc_fail_nth(1);
    // The new helper is made before reset destroys the old one, so both exist for a moment; a
    // failed creation leaves the pointer null.
    helper.reset(krvCTrcVidHelper::Create(0, 1, &rc));
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(helper, nullptr);
    EXPECT_EQ(rc, kTrcEncNoRecord);
}

void reference_states_differ_in_every_word_but_17() {
    int32_t a[krvCEncoderCore::kRefStateWords], b[krvCEncoderCore::kRefStateWords];
    for (int i = 0; i < krvCEncoderCore::kRefStateWords; ++i)
        a[i] = b[i] = 100 + i;
    EXPECT_EQ(krvCEncoderCore::CompareRefState(a, b), 0);
    for (int i = 0; i < krvCEncoderCore::kRefStateWords; ++i) {
        // All words start at 100 or more, so -1 always differs. The word is restored afterwards,
        // so exactly one differs per comparison.
        b[i] = -1;
        EXPECT_EQ(krvCEncoderCore::CompareRefState(a, b), i == 17 ? 0 : 1) << "word " << i;
        b[i] = a[i];
    }
}

TEST(record_helpers, each_helper_keeps_its_contract) {
    // The checks return void, as the ASSERT macros require; a fatal failure leaves only its own
    // check, and the later rows still run.
    const struct {
        const char* name;
        std::function<void()> check;
    } rows[] = {
        {"picture parameters", picture_params_copy_the_planes_and_geometry},
        {"deblocking flags and mode", deblock_flags_fill_a_range_and_the_mode_follows_the_select_flag},
        {"slice reference tables", slice_ref_tables_reach_the_slices_header},
        {"factories", factories_give_null_when_making_fails},
        {"reference states", reference_states_differ_in_every_word_but_17},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.check();
    }
}

}  // namespace
