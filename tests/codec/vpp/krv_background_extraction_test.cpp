// The background extraction object: its parameters, its geometry and buffers, its tables,
// the slicing of a frame over the worker pool and the block statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_err_help.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/bgx_frame.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace ns_vpp {
namespace krv_background_extraction_test {

namespace rc = krv_vpp_rc;
using namespace bgx_test;
using ns_util::krv_aligned_malloc_fail_nth;

// ---- parameters

TEST(bgx_params, start_values) {
    // Declared ahead of the extraction, as in the slice tests below, so the expected count of 8
    // does not depend on the machine that runs the test.
    processors eight(8);
    auto x = NewExtraction();
    EXPECT_EQ(x->MethodId(), 14);
    EXPECT_TRUE(x->ThreadingEnabled());
    EXPECT_EQ(x->SliceCount(), 8) << "a learning before the first frame runs on every default thread";
    EXPECT_EQ(std::vector<uint8_t>(x->FillRgb(), x->FillRgb() + 3), (std::vector<uint8_t>{255, 255, 255}));
    EXPECT_EQ(std::vector<uint8_t>(x->FillYuv(), x->FillYuv() + 3), (std::vector<uint8_t>{255, 128, 128}));
    const krvBgRect roi = x->RegionOfInterest();
    // krv_rect_differs gives 0 for equal rectangles, so 0 is the passing answer here.
    EXPECT_EQ(krv_rect_differs(roi, {0, 0, 320, 180}), 0);
    EXPECT_EQ(x->SavedGpuRequest(), -1);
    EXPECT_EQ(x->GpuRequest(), 0);
    EXPECT_EQ(x->LastRotation(), 4);
    EXPECT_FALSE(x->BackgroundChanged());
    EXPECT_FALSE(x->MaskSet());
    EXPECT_FALSE(x->TablesReady());
}

// The null check comes before the id lookup: 6 and 77 answer with the null error although neither
// names a parameter. 255 is the exception, since there a null value has a meaning of its own.
TEST(bgx_params, null_values_and_unknown_ids_are_refused) {
    auto x = NewExtraction();
    for (const int32_t id : {0, 1, 2, 4, 6, 8, 9, 254, 0x70001, 0x70002, 77}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(x->SetParam(id, nullptr), rc::bgx_null_value);
    }
    // With a real address behind the value, only the id can be the reason for a refusal. Id 6 is
    // in both lists on purpose: null gives one error, a valid pointer the other.
    int32_t word = 0;
    for (const int32_t id : {6, 7, 10, 253, 256, 0x70003, -1}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(x->SetParam(id, &word), rc::bgx_unknown_param);
    }
    int32_t on = 1;
    ASSERT_EQ(x->SetParam(254, &on), 0u);
    EXPECT_EQ(x->GpuRequest(), 1);
    EXPECT_EQ(x->SetParam(255, nullptr), 0u) << "255 takes a null platform";
    EXPECT_EQ(x->GpuRequest(), 0) << "and a null platform switches the GPU request off";
    // The address of a plain integer is enough because the pointer is only stored and compared.
    // The test holds as long as SetParam does not read through it.
    auto* platform = reinterpret_cast<rhqPlatform*>(&word);
    ASSERT_EQ(x->SetParam(255, platform), 0u);
    EXPECT_EQ(x->Platform(), platform);
}

TEST(bgx_params, rotation_changes_the_background_once_per_code_and_swaps_quarter_turns) {
    auto x = NewExtraction();
    struct rotation_case {
        int32_t code, rotation;
        bool changes;
    };
    // All rows run on one object, so their order matters: each code is compared with the one set
    // before it. Code 1 maps to rotation 3 and code 3 to rotation 1, while 0 and 2 map to
    // themselves. The start value 4 matches none of these codes, so the first row counts as a
    // change.
    const rotation_case cases[] = {{1, 3, true},  {1, 3, false}, {3, 1, true}, {2, 2, true},
                                   {2, 2, false}, {0, 0, true},  {0, 0, false}};
    for (const rotation_case& c : cases) {
        SCOPED_TRACE(c.code);
        // The flag stays set until it is cleared, so without this a repeated code would still show
        // the change made by the row before.
        x->ClearBackgroundChanged();
        int32_t code = c.code;
        ASSERT_EQ(x->SetParam(4, &code), 0u);
        EXPECT_EQ(x->Rotation(), c.rotation);
        EXPECT_EQ(x->LastRotation(), c.code);
        EXPECT_EQ(x->BackgroundChanged(), c.changes);
    }
}

TEST(bgx_params, fill_colour_converts_to_yuv_by_the_rounded_rules) {
    struct fill_case {
        uint8_t rgb[3];
        uint8_t yuv[3];
    };
    // Black and white leave both chroma values at 128. Pure blue takes the second value to 255 and
    // pure red the third, the top of a byte, where a sum that ran one too far would wrap to 0.
    const fill_case cases[] = {
        {{0, 255, 0}, {149, 43, 21}}, {{255, 255, 255}, {255, 128, 128}},
        {{0, 0, 0}, {0, 128, 128}},   {{0, 0, 255}, {29, 255, 107}},  // the replacement's start colour
        {{255, 0, 0}, {77, 85, 255}},
    };
    auto x = NewExtraction();
    for (const fill_case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.rgb[0]) << ' ' << int(c.rgb[1]) << ' ' << int(c.rgb[2]));
        x->ClearBackgroundChanged();
        uint8_t rgb[3] = {c.rgb[0], c.rgb[1], c.rgb[2]};
        ASSERT_EQ(x->SetParam(9, rgb), 0u);
        EXPECT_EQ(std::vector<uint8_t>(x->FillYuv(), x->FillYuv() + 3),
                  std::vector<uint8_t>(c.yuv, c.yuv + 3));
        EXPECT_TRUE(x->BackgroundChanged());
    }
}

TEST(bgx_params, mask_picture_needs_a_plane_and_a_region) {
    auto x = NewExtraction();
    std::vector<uint8_t> mask(64 * 36);
    krvPicture m{};
    m.plane[0] = mask.data();
    m.width = m.region_width = 64;
    m.height = m.region_height = 36;
    m.stride[0] = 64;
    m.format = 0xD00;
    // Each case breaks a single field of a copy of the valid record, so a refusal can be put down
    // to that field alone. The height of -2 shows that negative sizes are refused like zero.
    struct mask_case {
        const char* name;
        void (*spoil)(krvPicture*);
    };
    const mask_case bad[] = {
        {"no plane", [](krvPicture* p) { p->plane[0] = nullptr; }},
        {"no width", [](krvPicture* p) { p->region_width = 0; }},
        {"no height", [](krvPicture* p) { p->region_height = -2; }},
    };
    // The refusals have to come before the accepted mask, because MaskSet would be true from then
    // on and could no longer show that a refused record left no trace.
    for (const mask_case& c : bad) {
        SCOPED_TRACE(c.name);
        krvPicture p = m;
        c.spoil(&p);
        EXPECT_EQ(x->SetParam(8, &p), rc::bgx_bad_mask);
        EXPECT_FALSE(x->MaskSet());
    }
    ASSERT_EQ(x->SetParam(8, &m), 0u);
    EXPECT_TRUE(x->MaskSet());
    // The comparison includes the plane pointer, so the object refers to the caller's pixels and
    // holds no copy of them. The mask memory has to stay alive for as long as the object may read
    // it.
    EXPECT_EQ(std::memcmp(&x->MaskPicture(), &m, sizeof m), 0) << "the whole record is kept";
}

TEST(bgx_params, background_picture_needs_its_planes_and_four_by_four) {
    auto x = NewExtraction();
    picture planar(ns_util::VIDEOFMT_RGB_PLANAR, 24, 20);
    picture i420(ns_util::VIDEOFMT_I420, 24, 20);
    picture rgb(ns_util::VIDEOFMT_RGB888, 24, 20);
    struct background_case {
        const char* name;
        krvPicture picture;
        krv_result result;
    };
    // The record arrives by value, so a change touches only the copy in the table. The plane
    // pointers in that copy still lead into planar, i420 and rgb, which therefore have to outlive
    // the cases.
    const auto with = [](krvPicture p, void (*change)(krvPicture*)) {
        change(&p);
        return p;
    };
    // Sizes of 3 and 4 sit on either side of the limit, each side tested on its own. A packed
    // picture is asked only for plane 0, while planar RGB and I420 need all three.
    const background_case cases[] = {
        {"packed without plane 0", with(rgb.record, [](krvPicture* p) { p->plane[0] = nullptr; }),
         rc::bgx_background_no_planes},
        {"planar without plane 2", with(planar.record, [](krvPicture* p) { p->plane[2] = nullptr; }),
         rc::bgx_background_no_planes},
        {"yuv without plane 1", with(i420.record, [](krvPicture* p) { p->plane[1] = nullptr; }),
         rc::bgx_background_no_planes},
        {"packed needs plane 0 only",
         with(rgb.record, [](krvPicture* p) { p->plane[1] = p->plane[2] = nullptr; }), 0},
        {"3 wide", with(planar.record, [](krvPicture* p) { p->region_width = 3; }),
         rc::bgx_background_too_small},
        {"3 high", with(i420.record, [](krvPicture* p) { p->region_height = 3; }),
         rc::bgx_background_too_small},
        {"4 × 4", with(i420.record, [](krvPicture* p) { p->region_width = p->region_height = 4; }), 0},
    };
    for (const background_case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted picture sets the flag, and a later refusal would otherwise seem to have set
        // it too.
        x->ClearBackgroundChanged();
        krvPicture p = c.picture;
        EXPECT_EQ(x->SetParam(0, &p), c.result);
        EXPECT_EQ(x->BackgroundChanged(), c.result == 0);
    }
}

TEST(bgx_params, background_picture_is_converted_into_an_i420_buffer_that_only_grows) {
    auto x = NewExtraction();
    picture source(ns_util::VIDEOFMT_RGB_PLANAR, 40, 30);
    std::mt19937 rng(3);
    source.Fill([&rng](int, int, int) { return uint8_t(rng()); });
    krvPicture in = source.record;
    // The offset is not zero, so a conversion that started at the picture's corner would fail the
    // comparison below. The region ends at column 29 and row 23, inside the 40 × 30 source.
    in.region_x = 2;
    in.region_y = 4;
    in.region_width = 27;  // the odd sizes lose their last column and row
    in.region_height = 19;
    ASSERT_EQ(x->SetParam(0, &in), 0u);
    const krvPicture& bg = x->Background();
    EXPECT_EQ(bg.format, ns_util::VIDEOFMT_I420);
    EXPECT_EQ(bg.region_width, 26);
    EXPECT_EQ(bg.region_height, 18);
    EXPECT_EQ(bg.stride[0], 48) << "26 rounded up to 16, plus 16";
    EXPECT_EQ(bg.stride[1], 24);
    // The rows are padded like the columns: 18 rounds up to 32, plus 16 gives 48. Luma takes 48 ·
    // 48 = 2304 bytes and the two chroma planes together half of that, 3456 in all.
    EXPECT_EQ(x->BackgroundCapacity(), 48 * 48 * 3 / 2);
    EXPECT_TRUE(x->BackgroundChanged());
    EXPECT_FALSE(x->BackgroundUploaded());

    // The same pixels as the converter gives for that region on its own.
    picture want(ns_util::VIDEOFMT_I420, 26, 18);
    std::unique_ptr<krvCColorSpaceCvt> cvt(krvCColorSpaceCvt::Create(ns_util::g_krvCpuFlags));
    // The reference conversion starts from the same origin with the even size already set, so its
    // result does not depend on how the object trims odd sizes.
    krvPicture even = in;
    even.region_width = 26;
    even.region_height = 18;
    ASSERT_EQ(cvt->Process(&even, &want.record), 0u);
    for (int k = 0; k < 3; ++k) {
        const int w = k == 0 ? 26 : 13, h = k == 0 ? 18 : 9;
        // Rows are compared one at a time and only over the picture's width, since the two buffers
        // may differ in stride and the padding carries no defined pixels.
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(std::memcmp(bg.plane[k] + y * bg.stride[k],
                                  want.record.plane[k] + y * want.record.stride[k], size_t(w)),
                      0)
                << "plane " << k << " row " << y;
    }

    // The address is kept to tell a reused buffer from a new one. For the 8 × 8 region the stride
    // shrinks to 16 + 16 = 32 while the capacity stays, so the layout follows the picture and the
    // allocation follows the largest one so far.
    const uint8_t* buffer = bg.plane[0];
    in.region_width = in.region_height = 8;
    ASSERT_EQ(x->SetParam(0, &in), 0u);
    EXPECT_EQ(x->Background().plane[0], buffer) << "a smaller picture keeps the buffer";
    EXPECT_EQ(x->Background().stride[0], 32);
    EXPECT_EQ(x->BackgroundCapacity(), 48 * 48 * 3 / 2);
    // 80 is already a multiple of 16 and gives a stride of 96; 40 rounds up to 48 and gives 64
    // rows. That needs 9216 bytes against the 3456 held.
    picture large(ns_util::VIDEOFMT_RGB_PLANAR, 80, 40);
    ASSERT_EQ(x->SetParam(0, &large.record), 0u);
    EXPECT_EQ(x->BackgroundCapacity(), 96 * 64 * 3 / 2) << "a larger one grows it";
}

TEST(bgx_params, background_allocation_and_converter_failures_and_the_large_picture_trace) {
    // The extraction holds a pointer to the reporter and the reporter one to the events. Declared
    // in this order they are destroyed in reverse, so no pointer outlives its target.
    recorded_events events;
    ns_util::krvCErrHelp reporter(&events);
    auto x = NewExtraction();
    ASSERT_EQ(x->SetParam(0x70002, &reporter), 0u);
    picture source(ns_util::VIDEOFMT_RGB888, 16, 16);
    krvPicture in = source.record;

    krv_aligned_malloc_fail_nth(1);  // the buffer is made before the converter
    EXPECT_EQ(x->SetParam(0, &in), rc::bgx_background_no_buffer);
    // The first failure left no buffer behind, so this call asks for the buffer again as
    // allocation 1 and reaches the converter as allocation 2. An argument of 0 afterwards switches
    // the failures off.
    krv_aligned_malloc_fail_nth(2);
    EXPECT_EQ(x->SetParam(0, &in), rc::bgx_background_no_converter);
    krv_aligned_malloc_fail_nth(0);
    EXPECT_FALSE(x->BackgroundChanged());
    EXPECT_EQ(x->SetParam(0, &in), 0u) << "both are tried again";
    EXPECT_TRUE(events.texts.empty());

    // A picture said to be larger than 33,177,600 pixels is traced and still taken.
    in.width = 8000;
    // Only the stated width and height are raised. The region is still that of the 16 × 16 source,
    // so the conversion reads nothing beyond the real pixels while the size check sees the large
    // numbers.
    in.height = 4147;  // 33,176,000
    EXPECT_EQ(x->SetParam(0, &in), 0u);
    EXPECT_TRUE(events.texts.empty());
    in.height = 4148;  // 33,184,000
    EXPECT_EQ(x->SetParam(0, &in), 0u);
    // Exactly one text after three accepted pictures: the trace belongs to the call that passed
    // the limit and not to those under it.
    ASSERT_EQ(events.texts.size(), 1u);
    EXPECT_EQ(events.texts[0], "[P]=-85000264, inputPicSize: width 8000 height 4148");
    EXPECT_TRUE(x->BackgroundChanged());
}

TEST(bgx_process, refuses_every_frame_without_a_model_and_touches_nothing) {
    auto x = NewExtraction();
    picture in(ns_util::VIDEOFMT_I420, 64, 48, 16, true), out(ns_util::VIDEOFMT_I420, 64, 48, 16, true);
    // The two pictures get different seeds, so even a plain copy of the input to the output would
    // change the bytes compared below.
    in.Random(5);
    out.Random(6);
    const std::vector<uint8_t> before_in = in.Bytes(), before_out = out.Bytes();
    EXPECT_EQ(x->Process(&in.record, &out.record), rc::bgx_no_model);
    EXPECT_EQ(in.Bytes(), before_in);
    EXPECT_EQ(out.Bytes(), before_out);
    EXPECT_TRUE(out.Guarded());
    // EnsureSize is what makes the tables and sets the aligned size, so both checks together show
    // that the model is asked for before any sizing starts.
    EXPECT_FALSE(x->TablesReady()) << "nothing was sized either";
    EXPECT_EQ(x->AlignedWidth(), 0);
}

// ---- geometry, buffers and tables

TEST(bgx_geometry, blocks_quarter_and_block_planes_follow_the_aligned_size) {
    struct size_case {
        int32_t w, h;
        int32_t aw, ah, columns, rows, quarter_stride, quarter_rows, block_stride, block_rows;
    };
    // The quarter planes hold 4 · columns + 4 by 4 · rows + 4: for 648 × 360, 41 columns and 23
    // rows give 168 and 96. The block planes round only their stride up to 16, 41 to 48 plus 16
    // making 64, while the rows just gain 16: 23 + 16 = 39.
    const size_case cases[] = {
        {1280, 720, 1280, 720, 80, 45, 324, 184, 96, 61},
        {648, 360, 656, 368, 41, 23, 168, 96, 64, 39},
        {16, 16, 16, 16, 1, 1, 8, 8, 32, 17},
        {1, 1, 16, 16, 1, 1, 8, 8, 32, 17},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto x = NewExtraction();
        ASSERT_EQ(x->EnsureSize(c.w, c.h), 0u);
        EXPECT_EQ(x->AlignedWidth(), c.aw);
        EXPECT_EQ(x->AlignedHeight(), c.ah);
        EXPECT_EQ(x->BlockColumns(), c.columns);
        EXPECT_EQ(x->BlockRows(), c.rows);
        EXPECT_EQ(x->BlockCount(), c.columns * c.rows);
        EXPECT_EQ(x->QuarterStride(), c.quarter_stride) << "4 · columns + 4";
        EXPECT_EQ(x->QuarterRows(), c.quarter_rows);
        EXPECT_EQ(x->BlockPlaneStride(), c.block_stride) << "columns rounded up to 16, plus 16";
        EXPECT_EQ(x->BlockPlaneRows(), c.block_rows);
        const krvPicture& in = x->ConvertedInput();
        EXPECT_EQ(in.format, ns_util::VIDEOFMT_RGB_PLANAR);
        // Width and stride describe the aligned allocation, the region the size that was asked
        // for. Code that walks blocks may use the first, code that reads picture content has to
        // keep to the second.
        EXPECT_EQ(in.width, c.aw);
        EXPECT_EQ(in.stride[2], c.aw);
        EXPECT_EQ(in.region_width, c.w);
        EXPECT_EQ(in.region_height, c.h);
        EXPECT_EQ(x->WorkingPicture().region_width, c.w);
        EXPECT_EQ(x->Replacement().stride[1], c.aw / 2);
    }
    // The four-slice test below walks this number of blocks at 1280 × 720.
    EXPECT_EQ(1280 / 16 * (720 / 16), 3600);
}

TEST(bgx_geometry, buffers_start_filled_and_change_only_with_the_aligned_size) {
    auto x = NewExtraction();
    ASSERT_EQ(x->EnsureSize(1280, 720), 0u);
    const krvPicture& r = x->Replacement();
    // Both sides are multiples of 16, so the strides equal the widths and each plane can be
    // scanned as one run without gaps.
    const int32_t pixels = 1280 * 720;
    // 29, 255, 107 is what the fill colour rules give for pure blue. The chroma planes of the
    // replacement hold a quarter of the pixels, whereas the working picture scanned below has
    // full-size planes.
    EXPECT_TRUE(std::all_of(r.plane[0], r.plane[0] + pixels, [](uint8_t v) { return v == 29; }));
    EXPECT_TRUE(std::all_of(r.plane[1], r.plane[1] + pixels / 4, [](uint8_t v) { return v == 255; }));
    EXPECT_TRUE(std::all_of(r.plane[2], r.plane[2] + pixels / 4, [](uint8_t v) { return v == 107; }));
    const krvPicture& w = x->WorkingPicture();
    EXPECT_TRUE(std::all_of(w.plane[1], w.plane[1] + pixels, [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(w.plane[2], w.plane[2] + pixels, [](uint8_t v) { return v == 255; }));
    EXPECT_TRUE(x->BackgroundChanged()) << "a new size re-fits the replacement";

    // The same 16-aligned size keeps every buffer (a mark stays); another one makes new ones.
    r.plane[0][0] = 1;
    // The flag is still set from the first sizing; cleared here, it can show that the next call
    // leaves it alone.
    x->ClearBackgroundChanged();
    // 1270 rounds up to 1280 and 705 to 720, so the aligned size is the one already held. 1281
    // further down is one column too many and rounds up to 1296.
    ASSERT_EQ(x->EnsureSize(1270, 705), 0u);
    EXPECT_EQ(x->Replacement().plane[0][0], 1);
    EXPECT_FALSE(x->BackgroundChanged());
    EXPECT_EQ(x->ConvertedInput().region_width, 1270) << "the region follows every call";
    EXPECT_EQ(x->ConvertedInput().region_height, 705);
    ASSERT_EQ(x->EnsureSize(1281, 705), 0u);
    EXPECT_EQ(x->AlignedWidth(), 1296);
    EXPECT_EQ(x->Replacement().plane[0][0], 29);
    EXPECT_TRUE(x->BackgroundChanged());
}

TEST(bgx_geometry, failed_tables_and_buffers_are_freed_and_tried_again) {
    // The first call makes the 7 tables, then the 20 buffers.
    for (int nth = 1; nth <= 27; ++nth) {
        SCOPED_TRACE(nth);
        // A new object for each round, because one that already had its tables would not allocate
        // them again and the count would point at a different buffer.
        auto x = NewExtraction();
        krv_aligned_malloc_fail_nth(nth);
        const krv_result result = x->EnsureSize(640, 360);
        krv_aligned_malloc_fail_nth(0);
        // Allocation 7 is the last table and 8 the first buffer, so the error changes between
        // them. From 8 on the finished tables are kept, and only the buffers are given back.
        EXPECT_EQ(result, nth <= 7 ? rc::bgx_no_tables : rc::bgx_no_buffers);
        EXPECT_EQ(x->TablesReady(), nth > 7);
        EXPECT_EQ(x->Sqrt10() != nullptr, nth > 7);
        // The aligned width has to return to 0 after a failure. A call with the same aligned size
        // keeps what is there, so a width left at 640 would make the retry skip the allocation.
        EXPECT_EQ(x->AlignedWidth(), 0);
        EXPECT_EQ(x->Blocks(), nullptr);
        EXPECT_EQ(x->ConvertedInput().plane[0], nullptr);
        ASSERT_EQ(x->EnsureSize(640, 360), 0u) << "the next call tries again";
        EXPECT_EQ(x->BlockCount(), 40 * 23);
    }
}

TEST(bgx_tables, square_roots_are_rounded_and_capped) {
    auto x = NewExtraction();
    // The tables do not depend on the frame size, so the smallest frame is enough to have them
    // made.
    ASSERT_EQ(x->EnsureSize(16, 16), 0u);
    for (int32_t i = 0; i < 65536; ++i)
        ASSERT_EQ(x->Sqrt8()[i], std::min<long>(std::lround(std::sqrt(double(i))), 255)) << i;
    for (int32_t i = 0; i < (1 << 20); ++i)
        ASSERT_EQ(x->Sqrt10()[i], std::min<long>(std::lround(std::sqrt(double(i))), 1023)) << i;
    // 255.5² is 65280.25: entry 65280 still rounds to 255 by itself, while 65281 would round to
    // 256 and needs the cap. For the wide table the same edge is 1023.5² = 1047552.25, so 1047552
    // is the last entry that reaches 1023 uncapped.
    EXPECT_EQ(x->Sqrt8()[65280], 255) << "255.5² lies between two entries";
    EXPECT_EQ(x->Sqrt8()[65025], 255);
    EXPECT_EQ(x->Sqrt10()[1047552], 1023);
}

TEST(bgx_geometry, border_blocks_are_their_own_neighbours) {
    auto x = NewExtraction();
    ASSERT_EQ(x->EnsureSize(64, 48), 0u);  // 4 × 3 blocks
    struct link_case {
        int32_t column, row;
        int32_t at[8][2];  // left, right, up, down, up-left, down-right, down-left, up-right
    };
    // Column and row are held inside the grid separately, so a diagonal link at the border may
    // lead to a different block. Up-left of (3, 0) is column 2 with the row held at 0, hence (2,
    // 0), and only a link blocked in every direction it moves returns to the block itself.
    const link_case cases[] = {
        {0, 0, {{0, 0}, {1, 0}, {0, 0}, {0, 1}, {0, 0}, {1, 1}, {0, 1}, {1, 0}}},
        {3, 0, {{2, 0}, {3, 0}, {3, 0}, {3, 1}, {2, 0}, {3, 1}, {2, 1}, {3, 0}}},
        {1, 1, {{0, 1}, {2, 1}, {1, 0}, {1, 2}, {0, 0}, {2, 2}, {0, 2}, {2, 0}}},
        {3, 2, {{2, 2}, {3, 2}, {3, 1}, {3, 2}, {2, 1}, {3, 2}, {2, 2}, {3, 1}}},
        {0, 2, {{0, 2}, {1, 2}, {0, 1}, {0, 2}, {0, 1}, {1, 2}, {0, 2}, {1, 1}}},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.column << "," << c.row);
        const krvBgBlock* b = x->Block(c.column, c.row);
        EXPECT_EQ(b->column, c.column);
        EXPECT_EQ(b->row, c.row);
        EXPECT_EQ(b->blockClass, kBgClassMixed);
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(b->neighbours[k], x->Block(c.at[k][0], c.at[k][1])) << "link " << k;
        // Luma-sized planes step 16 rows and 16 columns a block, the chroma planes of the
        // replacement 8 and 8 at half the stride. Block (1, 1) thus starts at 16 · 64 + 16 = 1040
        // in the first and at 8 · 32 + 8 = 264 in the second.
        const krvPicture& in = x->ConvertedInput();
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(b->input[p], in.plane[p] + c.row * 16 * 64 + c.column * 16) << "plane " << p;
        EXPECT_EQ(b->replacement[0], x->Replacement().plane[0] + c.row * 16 * 64 + c.column * 16);
        EXPECT_EQ(b->replacement[2], x->Replacement().plane[2] + c.row * 8 * 32 + c.column * 8);
    }
}

// ---- slices

TEST(bgx_slices, frames_above_the_reference_run_up_to_four_slices) {
    struct slice_case {
        int processors;
        int32_t w, h;
        int32_t active, slices;
        bool threading;
    };
    // Counted in 16 × 16 blocks, 640 × 360 and 630 × 368 both cover 40 · 23 = 920 and stay whole,
    // while 648 × 360 covers 943 and is split. Raw pixels would rank 630 × 368 above 640 × 360. A
    // frame of 8192 × 32 covers 1024 blocks but has just two block rows, so it gets two slices.
    const slice_case cases[] = {
        {8, 1280, 720, 8, 4, true}, {8, 1920, 1080, 8, 4, true}, {8, 648, 360, 8, 4, true},
        {8, 8192, 32, 2, 2, true},  {2, 1280, 720, 2, 2, true},  {8, 640, 360, 1, 1, false},
        {8, 630, 368, 1, 1, false}, {8, 320, 240, 1, 1, false},  {1, 1280, 720, 1, 1, false},
    };
    for (const slice_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.processors << " processors, " << c.w << "x" << c.h);
        processors count(c.processors);
        auto x = NewExtraction();
        x->ChooseSlices(c.w, c.h);
        // Active threads and slices are separate numbers: with 8 processors a 1280 × 720 frame
        // keeps 8 threads active and is still cut into 4 slices.
        EXPECT_EQ(x->ThreadMgr().ActiveThreadNum(), c.active);
        EXPECT_EQ(x->ThreadMgr().DefaultThreadNum(), std::min(c.processors, 8));
        EXPECT_EQ(x->SliceCount(), c.slices);
        EXPECT_EQ(x->ThreadingEnabled(), c.threading);
    }
}

TEST(bgx_slices, one_small_frame_turns_threading_off_for_good) {
    processors eight(8);
    auto x = NewExtraction();
    x->ChooseSlices(1280, 720);
    EXPECT_EQ(x->SliceCount(), 4);
    // This frame switches threading off for the life of the object. The comparison test further
    // down uses the same call to get an object that computes large frames in a single pass.
    x->ChooseSlices(640, 360);
    EXPECT_EQ(x->SliceCount(), 1);
    EXPECT_FALSE(x->ThreadingEnabled());
    for (int frame = 0; frame < 3; ++frame) {
        x->ChooseSlices(1280, 720);
        EXPECT_EQ(x->SliceCount(), 1);
        EXPECT_FALSE(x->ThreadingEnabled());
    }
}

// ---- block statistics

// A frame of flat patches, gradients, noise and single bright points.
rgb Mixed(int32_t x, int32_t y) {
    // The noise is a function of the position alone, so separate objects, threads and runs all
    // draw the same frame. The products are unsigned, where overflow wraps in a defined way.
    const uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
    const int32_t bx = x / 16, by = y / 16;
    // One block to the right moves the choice by 7, which is 2 modulo 5, and one block down by 3,
    // so blocks that share a side get different patches. Block (0, 0) is near-flat green, (1, 0) a
    // gradient and (0, 1) has the bright point.
    switch ((bx * 7 + by * 3) % 5) {
        case 0:
            return {uint8_t(40 + bx), uint8_t(160 + by), 60};  // near-flat green
        case 1:
            return {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};  // noise
        case 2:
            return {uint8_t(x), uint8_t(y), uint8_t(x + y)};  // gradient
        case 3:
            // Offset (8, 8) is the position the texture test below raises, so these blocks look
            // flat except at a point the statistics sample.
            return x % 16 == 8 && y % 16 == 8 ? rgb{250, 250, 250}
                                              : rgb{90, 90, 90};  // a point at the centre
        default:
            return {200, uint8_t(20 + (h & 7)), 30};  // red with a little noise
    }
}

TEST(bgx_blocks, means_are_the_rounded_means_of_rounded_4x4_means) {
    auto x = NewExtraction();
    const int32_t w = 96, h = 64;
    std::mt19937 rng(11);
    std::vector<rgb> frame(size_t(w) * h);
    for (rgb& p : frame)
        p = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    Analyse(x.get(), w, h, [&](int32_t c, int32_t y) { return frame[size_t(y) * w + c]; });
    int64_t sums[3] = {};
    for (int32_t by = 0; by < h / 16; ++by)
        for (int32_t bx = 0; bx < w / 16; ++bx) {
            int32_t mean[3];
            for (int k = 0; k < 3; ++k) {
                int32_t cells = 0;
                for (int32_t cy = 0; cy < 4; ++cy)
                    for (int32_t cx = 0; cx < 4; ++cx) {
                        int32_t cell = 0;
                        for (int32_t py = 0; py < 4; ++py)
                            for (int32_t px = 0; px < 4; ++px) {
                                const rgb& p =
                                    frame[size_t(by * 16 + cy * 4 + py) * w + bx * 16 + cx * 4 + px];
                                cell += k == 0 ? p.r : k == 1 ? p.g : p.b;
                            }
                        // The rounding at each of the two levels matters. If eight cells sum to 8
                        // and the other eight to 0, the cells round to 1 and 0, and the block mean
                        // is (8 + 8) >> 4 = 1, whereas one mean over all pixels would be 64 / 256
                        // and round to 0.
                        cells += (cell + 8) >> 4;
                    }
                mean[k] = (cells + 8) >> 4;
                sums[k] += mean[k];
            }
            const krvBgBlock* b = x->Block(bx, by);
            EXPECT_EQ(b->meanR, mean[0]);
            EXPECT_EQ(b->meanG, mean[1]);
            EXPECT_EQ(b->meanB, mean[2]);
            EXPECT_EQ(b->hue, krv_bg_hue(mean[0], mean[1], mean[2]));
            EXPECT_EQ(b->chroma, krv_bg_chroma(x->Sqrt10(), mean[0], mean[1], mean[2]));
            EXPECT_EQ(b->luma, krv_bg_block_luma(mean[0], mean[1], mean[2]));
            EXPECT_EQ(x->BlockPlane(1)[by * x->BlockPlaneStride() + bx], mean[1]);
        }
    // The frame's mean colour is the rounded mean of the 24 block means, not of the pixels, so it
    // inherits their rounding.
    const int64_t n = (w / 16) * (h / 16);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(x->MeanColour()[k], (sums[k] + n / 2) / n);

    // Copied before the next frame, because MeanColour points into the object and its content is
    // about to be replaced. The old value then has to turn up as the previous mean.
    const std::vector<uint8_t> first(x->MeanColour(), x->MeanColour() + 3);
    Draw(x.get(), [](int32_t, int32_t) { return rgb{1, 2, 3}; });
    ASSERT_EQ(x->ComputeBlockStats(), 0u);
    EXPECT_EQ(std::vector<uint8_t>(x->PreviousMeanColour(), x->PreviousMeanColour() + 3), first);
    EXPECT_EQ(std::vector<uint8_t>(x->MeanColour(), x->MeanColour() + 3), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(bgx_blocks, five_samples_decide_texture_and_the_strong_ones_are_listed) {
    // A grey block of 100 whose centre pixel is raised: every difference to it is the raise.
    struct texture_case {
        rgb centre;
        int32_t luma, chroma;
        bool textured, listed;
    };
    // A block is textured when the luma variation is above 48 or the rounded root of the chroma
    // variation is above 20, and listed when luma is above 84 or chroma above 420. A grey raise
    // counts for three quarters in luma: 64 gives 48, and 65 gives 48.75, rounded to 49. The rows
    // sit on both sides of each limit.
    const texture_case cases[] = {
        {{164, 164, 164}, 48, 0, false, false},  // luma 48 is not above 48
        {{165, 165, 165}, 49, 0, true, false},   // textured, but not strongly
        {{212, 212, 212}, 84, 0, true, false},   {{213, 213, 213}, 85, 0, true, true},  // luma above 84
        {{134, 100, 100}, 9, 417, false, false},                                        // √417 rounds to 20
        {{135, 100, 100}, 9, 486, true, true},  // √486 to 22, and 486 is above 420
    };
    for (const texture_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.centre.r) << ' ' << int(c.centre.g) << ' ' << int(c.centre.b));
        auto x = NewExtraction();
        Analyse(x.get(), 32, 16, [&c](int32_t px, int32_t py) {
            return px % 16 == 8 && py == 8 ? c.centre : rgb{100, 100, 100};
        });
        // Both blocks carry the raised pixel at their own centre, so they have to agree, and the
        // list holds either two entries or none.
        for (int32_t column = 0; column < 2; ++column) {
            const krvBgBlock* b = x->Block(column, 0);
            EXPECT_EQ(b->lumaVariation, c.luma);
            EXPECT_EQ(b->chromaVariation, c.chroma);
            EXPECT_EQ(b->textured, c.textured);
        }
        EXPECT_EQ(x->TextureList().size(), c.listed ? 2u : 0u);
    }
}

TEST(bgx_blocks, a_frame_starts_every_block_afresh) {
    auto x = NewExtraction();
    ASSERT_EQ(x->EnsureSize(64, 32), 0u);
    // Every field gets a value that a new frame has to clear, so one that is skipped shows. The
    // classes alternate between blocks, which tells a block's own old class from a constant or a
    // neighbour's.
    for (int32_t i = 0; i < x->BlockCount(); ++i) {
        krvBgBlock& b = x->Blocks()[i];
        b.blockClass = uint8_t(i % 2);
        b.mostlyBackdrop = 1;
        b.temporalDone = 1;
        b.edgeFlags = 0xf;
        b.regionIndex = 3;
        b.secondRegionIndex = 4;
    }
    Draw(x.get(), [](int32_t, int32_t) { return rgb{9, 9, 9}; });
    ASSERT_EQ(x->ComputeBlockStats(), 0u);
    for (int32_t i = 0; i < x->BlockCount(); ++i) {
        SCOPED_TRACE(i);
        const krvBgBlock& b = x->Blocks()[i];
        EXPECT_EQ(b.previousClass, i % 2) << "the class of the frame before is kept";
        EXPECT_EQ(b.blockClass, kBgClassMixed);
        EXPECT_EQ(b.mostlyBackdrop, 0) << "no backdrop block last frame: nothing to keep";
        EXPECT_EQ(b.temporalDone, 0);
        EXPECT_EQ(b.edgeFlags, 0);
        EXPECT_EQ(b.regionIndex, kBgNoRegion);
        EXPECT_EQ(b.secondRegionIndex, kBgNoRegion);
    }
}

// Every field the statistics write, without the pointers.
std::vector<int32_t> Fields(const krvBgBlock& b) {
    // The pointers are left out because they lead into each object's own buffers and would differ
    // between two objects with equal results.
    return {b.regionIndex,
            b.edgeFlags,
            b.textured,
            b.column,
            b.row,
            b.lumaVariation,
            b.chromaVariation,
            b.meanR,
            b.meanG,
            b.meanB,
            b.hue,
            b.chroma,
            b.luma,
            b.blockClass,
            b.previousClass,
            b.mostlyBackdrop,
            int32_t(b.secondRegionIndex)};
}

TEST(bgx_blocks, four_slices_on_the_pool_give_the_single_pass_result) {
    processors eight(8);
    auto sliced = NewExtraction(), single = NewExtraction();
    sliced->ChooseSlices(1280, 720);
    ASSERT_EQ(sliced->SliceCount(), 4);
    // The small frame leaves this object without threading, so the large frames below run through
    // it in one pass and serve as the reference.
    single->ChooseSlices(640, 360);
    ASSERT_FALSE(single->ThreadingEnabled());
    // The second frame is shifted by one block column. It is needed for previousClass, which only
    // has a real earlier frame to draw on from then on.
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        const auto draw = [frame](int32_t c, int32_t y) { return Mixed(c + frame * 16, y); };
        Analyse(sliced.get(), 1280, 720, draw);
        Analyse(single.get(), 1280, 720, draw);
        // Whole block rows: 45 / 4 = 11 a slice, the last one takes the rest.
        const int32_t starts[] = {0, 176, 352, 528}, ends[] = {176, 352, 528, 720};
        // The bounds are multiples of 16, so each block belongs to one slice and no two workers
        // fill the same one. The last slice has 720 - 528 = 192 pixel rows, which is 12 block
        // rows.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(sliced->Jobs()[i].rowStart, starts[i]);
            EXPECT_EQ(sliced->Jobs()[i].rowEnd, ends[i]);
            EXPECT_EQ(sliced->Jobs()[i].sliceIndex, i);
        }
        for (int32_t i = 0; i < 3600; ++i)
            ASSERT_EQ(Fields(sliced->Blocks()[i]), Fields(single->Blocks()[i])) << "block " << i;
        // The list holds pointers, which cannot be compared between two objects, so each is turned
        // into its index in that object's block array.
        const auto order = [](const krvCBackgroundExtraction& x) {
            std::vector<int32_t> at;
            for (const krvBgBlock* b : x.TextureList())
                at.push_back(int32_t(b - x.Blocks()));
            return at;
        };
        const std::vector<int32_t> listed = order(*sliced);
        EXPECT_EQ(listed, order(*single));
        EXPECT_FALSE(listed.empty());
        // The workers may finish in any order, so a sorted result means the partial lists are
        // joined by slice number and not by time of arrival.
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << "raster order, slice after slice";
        EXPECT_EQ(std::vector<uint8_t>(sliced->MeanColour(), sliced->MeanColour() + 3),
                  std::vector<uint8_t>(single->MeanColour(), single->MeanColour() + 3));
    }
}

TEST(bgx_blocks, a_refused_submission_is_waited_for_and_returned) {
    processors eight(8);
    // The extraction only borrows this pool, as OwnsPool confirms below, so the lender is declared
    // first and outlives it.
    ns_util::krvCThreadMgrWrapper lender;  // a pool that has started no worker yet
    krv_result error = 0;
    ASSERT_NE(lender.CreateThreadMgr(4, &error), nullptr);
    auto x = NewExtraction();
    ASSERT_EQ(x->SetParam(0x70001, &lender), 0u);
    EXPECT_FALSE(x->ThreadMgr().OwnsPool());
    x->ChooseSlices(1280, 720);
    // Sizing and drawing are done before the failure is armed. EnsureSize makes 27 allocations of
    // its own and would otherwise use up the count before a worker is asked for.
    ASSERT_EQ(x->EnsureSize(1280, 720), 0u);
    Draw(x.get(), Mixed);
    // The first worker's record cannot be had: the first slice is refused.
    ns_util::krv_aligned_malloc_fail_nth(1);
    const krv_result result = x->ComputeBlockStats();
    ns_util::krv_aligned_malloc_fail_nth(0);
    // The code comes from the pool's own set and reaches the caller unchanged, not translated into
    // one of the extraction's results.
    EXPECT_EQ(result, ns_util::krv_rc::pool_no_worker);
    EXPECT_EQ(x->ComputeBlockStats(), 0u) << "the pool stays usable";
}

}  // namespace
}  // namespace ns_vpp
