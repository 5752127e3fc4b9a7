/*
 * Checks the padded 8-bit I420 picture class: its memory layout, error codes, border extension,
 * black padding, copies and buffer reuse. Each test that needs memory makes a small pool and
 * builds pictures on it, or wraps planes it already has in a picture record. Border and padding
 * tests combine both: an owning picture supplies the memory and a second picture, the view, wraps
 * the same planes and runs the kernels. The owner must outlive the view, and the checks read the
 * result through the owner's pointers.
 */
#include "codec/util/krv_yuv_pic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "picture_test_support.h"

namespace ns_util {
namespace krv_yuv_pic_test {

using test::picture_shape;

// A pool of one buffer at a time, as the decoder sets its own up.
std::unique_ptr<krvCAllocator> make_allocator() {
    // Pictures receive this pool as a raw pointer and use it again in later AllocBuffer and
    // FreeBuffer calls, so a test declares the pool first and the pictures are destroyed before
    // it.
    auto allocator = krvCAllocator::Create(nullptr);
    allocator->SetMaxBufferNum(2);
    allocator->SetBufferNumPerAlloc(1);
    return allocator;
}

// The same seed gives the same bytes. Bytes between width and stride are left as they were, so a
// marker value written there earlier survives.
void fill_random(uint8_t* plane, int width, int height, int stride, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) plane[y * stride + x] = static_cast<uint8_t>(rng());
}

// What a border holds by definition: the nearest picture pixel (coordinates clamped).
void expect_smeared(const uint8_t* plane, int width, int height, int stride, int border) {
    // Starting at -border reads memory before the plane pointer, so the caller must pass a plane
    // with that much allocated space on all four sides.
    for (int y = -border; y < height + border; ++y)
        for (int x = -border; x < width + border; ++x) {
            // For width 640, x = -5 clamps to 0 and x = 650 to 639. Inside the picture a pixel is
            // compared with itself, so this checks the borders and not that the picture was left
            // unchanged.
            const int cx = std::clamp(x, 0, width - 1), cy = std::clamp(y, 0, height - 1);
            // A failed ASSERT here returns from this helper alone; the calling test goes on.
            ASSERT_EQ(plane[y * stride + x], plane[cy * stride + cx]) << "at (" << x << ", " << y << ")";
        }
}

TEST(yuv_picture, padded_layout_of_640x360) {
    auto allocator = make_allocator();
    krv_result error = 1;
    krvCYuvPicBase picture(allocator.get(), 640, 360, 8, VIDEOFMT_I420, 32, &error);
    ASSERT_EQ(error, krv_rc::ok);
    // 640 plus a 32-pixel border on both sides is 704. The rows are 360 + 64 = 424, rounded up to
    // 448.
    EXPECT_EQ(picture.luma_stride(), 704);
    EXPECT_EQ(picture.luma_plane_size(), 704 * 448);
    EXPECT_EQ(picture.luma_plane_size(), 315392);
    // Luma 315392 plus two chroma planes of 352 * 224 = 78848 each.
    EXPECT_EQ(picture.buffer_size(), 473088);
    EXPECT_EQ(picture.chroma_stride(), 352);
    // The first visible pixel lies 32 rows and 32 columns in: 32 * 704 + 32 = 22560.
    EXPECT_EQ(picture.y() - picture.buffer(), 22560);
    // The chroma border is half as wide: 315392 + 16 * 352 + 16 = 321040. V lies one chroma plane
    // further on, at 321040 + 78848 = 399888.
    EXPECT_EQ(picture.u() - picture.buffer(), 321040);
    EXPECT_EQ(picture.v() - picture.buffer(), 399888);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(picture.buffer()) % 32, 0u);
}

TEST(yuv_picture, constructor_errors) {
    auto allocator = make_allocator();
    const struct {
        const char* name;
        int depth, format, alignment;
    } bad[] = {{"10-bit", 10, VIDEOFMT_I420, 32}, {"NV12", 8, VIDEOFMT_NV12, 32}, {"16-aligned", 8, VIDEOFMT_I420, 16}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        krv_result error = 0;
        krvCYuvPicBase picture(allocator.get(), 64, 64, c.depth, c.format, c.alignment, &error);
        EXPECT_EQ(error, krv_rc::pic_bad_params);
        EXPECT_EQ(picture.buffer(), nullptr);
        // Create has no error argument, so the same bad parameters show up as a null result.
        EXPECT_EQ(krvCYuvPicBase::Create(allocator.get(), 64, 64, c.depth, c.format, c.alignment), nullptr);
    }
    uint8_t planes[64];
    krvPicture record{};
    record.plane[0] = record.plane[1] = record.plane[2] = planes;
    record.width = record.region_width = 8;
    record.height = record.region_height = 4;
    record.format = VIDEOFMT_I420;
    EXPECT_TRUE(krv_check_picture_record(record));
    // A region 8 wide that starts at x = 8 runs past the 8-pixel picture. The record passed the
    // check just before, so this one change causes the refusal.
    record.region_x = record.region_width;
    EXPECT_FALSE(krv_check_picture_record(record));
    krv_result error = 0;
    krvCYuvPicBase wrapped(record, &error);
    EXPECT_EQ(error, krv_rc::pic_bad_record);
    EXPECT_EQ(wrapped.y(), nullptr);
    EXPECT_EQ(krvCYuvPicBase().ExtendBorders(), krv_rc::pic_extend_no_plane);
    EXPECT_EQ(krvCYuvPicBase().PadBlack(2, 2), krv_rc::pic_pad_no_plane);
}

TEST(yuv_picture, external_planes_are_never_released) {
    // 8x8 luma takes 64 bytes and each 4x4 chroma plane 16, hence the offsets 64 and 80 and the
    // total of 96. The vector owns this memory, so the picture must refuse to free it.
    std::vector<uint8_t> planes(96);
    krvPicture record{};
    record.plane[0] = planes.data();
    record.plane[1] = planes.data() + 64;
    record.plane[2] = planes.data() + 80;
    record.width = record.region_width = 8;
    record.height = record.region_height = 8;
    record.stride[0] = 8;
    record.stride[1] = record.stride[2] = 4;
    record.format = VIDEOFMT_I420;
    auto picture = krvCYuvPicBase::Create(record);
    ASSERT_NE(picture, nullptr);
    EXPECT_TRUE(picture->IsExternal());
    EXPECT_EQ(picture->u(), planes.data() + 64);
    EXPECT_EQ(picture->FreeBuffer(), krv_rc::pic_free_external);
    EXPECT_EQ(picture->ReleaseAll(), krv_rc::pic_release_external);
    EXPECT_EQ(picture->AddRefBuffer(), krv_rc::pic_addref_external);
    krvCYuvPicBase empty;
    EXPECT_EQ(empty.FreeBuffer(), krv_rc::pic_free_no_allocator);
    EXPECT_EQ(empty.AllocBuffer(), krv_rc::pic_alloc_no_allocator);
    EXPECT_EQ(empty.AddRefBuffer(), krv_rc::pic_addref_no_buffer);
}

// Both kernel sets, on sizes that are and are not multiples of the SSE2 units.
TEST(yuv_picture, extended_borders_repeat_the_nearest_pixel) {
    auto allocator = make_allocator();
    for (uint32_t flags : {0u, krv_cpu::sse2}) {
        // Halving gives odd chroma sizes such as 33x17 for 66x34. At 2x2 chroma is a single pixel
        // that has to fill its whole border.
        for (auto [w, h] : {std::pair{640, 360}, {66, 34}, {34, 18}, {2, 2}, {100, 6}, {1282, 722}}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << ", " << w << "x" << h);
            krv_result error = 0;
            krvCYuvPicBase picture(allocator.get(), w, h, 8, VIDEOFMT_I420, 32, &error);
            ASSERT_EQ(error, krv_rc::ok);
            uint8_t* const buffer = picture.buffer();
            // The marker goes in before the random picture, so a border byte the kernel misses
            // would still hold 0xee and differ from most edge pixels.
            std::fill(buffer, buffer + picture.buffer_size(), 0xee);
            fill_random(picture.y(), w, h, picture.luma_stride(), w);
            fill_random(picture.u(), w / 2, h / 2, picture.chroma_stride(), h);
            fill_random(picture.v(), w / 2, h / 2, picture.chroma_stride(), w + h);
            krvPicture record{};
            picture.GetPaddedPicture(&record);
            // Re-pick the kernels without losing the buffer: wrap the same planes.
            krvCYuvPicBase view;
            view.Init(flags);
            krvPicture visible = record;
            // The padded record supplies the strides; moving the planes to the first visible pixel
            // and shrinking the size leaves the border outside the picture, where ExtendBorders
            // writes.
            visible.plane[0] = picture.y();
            visible.plane[1] = picture.u();
            visible.plane[2] = picture.v();
            visible.width = w;
            visible.height = h;
            view.SetFromPicture(visible);
            ASSERT_EQ(view.ExtendBorders(), krv_rc::ok);
            EXPECT_EQ(view.flags() & krvCYuvPicBase::kBordersExtended, krvCYuvPicBase::kBordersExtended);
            expect_smeared(picture.y(), w, h, picture.luma_stride(), 32);
            expect_smeared(picture.u(), w / 2, h / 2, picture.chroma_stride(), 16);
            expect_smeared(picture.v(), w / 2, h / 2, picture.chroma_stride(), 16);
        }
    }
}

// A wrapped plane need not be 16-byte aligned: the SSE2 luma kernel must not fault on it.
TEST(yuv_picture, sse2_kernels_match_generic_on_unaligned_planes) {
    for (int w : {1, 7, 15, 16, 17, 31, 33, 250}) {
        SCOPED_TRACE(w);
        // For w = 16 the stride is 83, so the alignment shifts from row to row. Each row needs w +
        // 64 bytes, which leaves 3 spare.
        const int stride = w + 64 + 3, h = 5, rows = h + 64;
        std::vector<uint8_t> a(static_cast<size_t>(stride) * rows + 1), b;
        // One extra byte at the front, then 32 rows and 32 columns of border; the vector is one
        // byte longer to make room for the shift.
        uint8_t* plane_a = a.data() + 1 + 32 * stride + 32;
        fill_random(plane_a, w, h, stride, static_cast<uint32_t>(w));
        // Copied before either kernel runs, so both start from identical bytes, spare ones
        // included.
        b = a;
        uint8_t* plane_b = b.data() + (plane_a - a.data());
        krv_extend_plane_generic(plane_a, w, h, stride, 32, 32);
        // The zeros stand where the generic kernel takes its border size; the result must still
        // match a border of 32.
        krv_extend_plane32_sse2(plane_b, w, h, stride, 0, 0);
        // Comparing the whole vectors also covers the spare bytes, so a write past the border can
        // show up too.
        EXPECT_EQ(a, b);
        fill_random(plane_a, w, h, stride, static_cast<uint32_t>(w) + 1);
        // Both vectors have the same size, so the assignment reuses b's storage and plane_b stays
        // valid. The outer ring still holds the 32-pixel result, which a 16-pixel kernel must
        // leave alone.
        b = a;
        krv_extend_plane_generic(plane_a, w, h, stride, 16, 16);
        krv_extend_plane16_sse2(plane_b, w, h, stride, 0, 0);
        EXPECT_EQ(a, b);
    }
}

TEST(yuv_picture, pad_black_frames_the_picture) {
    auto allocator = make_allocator();
    // The owner is 336x208, which leaves room for the 16 columns and 8 rows that PadBlack adds
    // right of and below the 320x200 view.
    auto picture = krvCYuvPicBase::Create(allocator.get(), 320 + 16, 200 + 8, 8, VIDEOFMT_I420, 32);
    ASSERT_NE(picture, nullptr);
    std::fill(picture->buffer(), picture->buffer() + picture->buffer_size(), 0x77);
    krvPicture record{};
    picture->GetPaddedPicture(&record);
    krvCYuvPicBase view;
    krvPicture inner = record;
    inner.plane[0] = picture->y();
    inner.plane[1] = picture->u();
    inner.plane[2] = picture->v();
    inner.width = 320;
    inner.height = 200;
    view.SetFromPicture(inner);
    ASSERT_EQ(view.PadBlack(16, 8), krv_rc::ok);
    const auto check = [](const uint8_t* plane, int stride, int w, int h, int ew, int eh, uint8_t fill) {
        // One row and one column beyond the frame are read too, to see that padding stops there:
        // in luma x = 335 must be 0 and x = 336 still 0x77.
        for (int y = 0; y < h + eh + 1; ++y)
            for (int x = 0; x < w + ew + 1; ++x) {
                const bool inside = x < w && y < h;
                const bool framed = x < w + ew && y < h + eh;
                const uint8_t expect = inside || !framed ? 0x77 : fill;
                ASSERT_EQ(plane[y * stride + x], expect) << "at (" << x << ", " << y << ")";
            }
    };
    check(picture->y(), picture->luma_stride(), 320, 200, 16, 8, 0);
    // Chroma is padded by half the luma amounts, 8 and 4, with the neutral value 128, since 0
    // would give a strong colour.
    check(picture->u(), picture->chroma_stride(), 160, 100, 8, 4, 128);
    check(picture->v(), picture->chroma_stride(), 160, 100, 8, 4, 128);
}

TEST(yuv_picture, copies_through_records) {
    auto allocator = make_allocator();
    auto picture = krvCYuvPicBase::Create(allocator.get(), 640, 360, 8, VIDEOFMT_I420, 32);
    ASSERT_NE(picture, nullptr);
    std::fill(picture->buffer(), picture->buffer() + picture->buffer_size(), 0);

    std::vector<uint8_t> big(1280 * 720 * 3 / 2, 9);
    krvPicture large = picture_shape(VIDEOFMT_I420, 1280, 720);
    krv_set_picture_planes(&large, big.data());
    EXPECT_EQ(picture->CopyFromPicture(large), krv_rc::pic_copy_from_too_large);
    // The picture was zeroed and the large source holds 9, so a copy begun before the size check
    // would leave a 9 here.
    EXPECT_EQ(picture->y()[0], 0) << "nothing copied";

    std::vector<uint8_t> source(640 * 360 * 3 / 2);
    std::mt19937 rng(5);
    for (auto& b : source) b = static_cast<uint8_t>(rng());
    krvPicture record = picture_shape(VIDEOFMT_I420, 640, 360);
    krv_set_picture_planes(&record, source.data());
    ASSERT_EQ(picture->CopyFromPicture(record), krv_rc::ok);
    // The last luma pixel sits at a different offset on each side, because the picture's rows are
    // 704 bytes apart and the source's 640.
    EXPECT_EQ(picture->y()[359 * picture->luma_stride() + 639], source[359 * 640 + 639]);
    EXPECT_EQ(picture->v()[179 * picture->chroma_stride() + 319], source.back());

    auto second = krvCYuvPicBase::Create(allocator.get(), 640, 360, 8, VIDEOFMT_I420, 32);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->CopyFrom(*picture), krv_rc::ok);
    std::vector<uint8_t> out(source.size());
    krvPicture back = record;
    krv_set_picture_planes(&back, out.data());
    ASSERT_EQ(second->CopyToPicture(back), krv_rc::ok);
    // The bytes went through two padded pictures and back into packed planes, so a wrong stride or
    // plane offset at any step would show up here.
    EXPECT_EQ(out, source);

    back.format = VIDEOFMT_NV12;
    EXPECT_EQ(second->CopyToPicture(back), krv_rc::pic_copy_to_bad_format);
    EXPECT_EQ(picture->CopyFromPicture(back), krv_rc::pic_copy_from_bad_format);
    // The format is restored first, so the width is the one thing wrong in the next call.
    back.format = VIDEOFMT_I420;
    back.width = 320;
    EXPECT_EQ(second->CopyToPicture(back), krv_rc::pic_copy_to_too_small);
    auto larger = krvCYuvPicBase::Create(allocator.get(), 642, 360, 8, VIDEOFMT_I420, 32);
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(picture->CopyFrom(*larger), krv_rc::pic_copy_too_large);
}

TEST(yuv_picture, buffers_return_to_the_pool) {
    auto allocator = krvCAllocator::Create(nullptr);
    allocator->SetMaxBufferNum(1);
    allocator->SetBufferNumPerAlloc(1);
    auto picture = krvCYuvPicBase::Create(allocator.get(), 64, 32, 8, VIDEOFMT_I420, 32);
    ASSERT_NE(picture, nullptr);
    uint8_t* const first = picture->buffer();
    krvPicture record{};
    ASSERT_EQ(picture->AllocPictureRecord(&record), krv_rc::ok);
    // The pool's maximum is 1 and the picture still holds its buffer, yet a second one is handed
    // out: the maximum does not cap the buffers in use.
    EXPECT_NE(record.plane[0], first);
    ASSERT_EQ(picture->FreePictureRecord(record), krv_rc::ok);
    ASSERT_EQ(picture->FreeBuffer(), krv_rc::ok);
    EXPECT_EQ(picture->y(), nullptr);
    ASSERT_EQ(picture->AllocBuffer(), krv_rc::ok);
    // Two buffers were released and either may come back. The record's plane points at the first
    // visible pixel, so stepping back 32 rows and 32 columns gives the start of its buffer.
    EXPECT_TRUE(picture->buffer() == first || picture->buffer() == record.plane[0] - (record.stride[0] + 1) * 32)
        << "a released buffer is handed out again";
}

}  // namespace
}  // namespace ns_util
