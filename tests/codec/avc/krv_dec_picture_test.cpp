// Decoded pictures and their buffers against a counting buffer callback, the picture
// buffer, and the list primitives.
#include "codec/avc/krv_dec_picture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/avc/dec_test_support.h"
#include "codec/util/krv_memory.h"

namespace krv_dec_picture_test {

using namespace ns_avc;

// The shell's numbers come from a 32-sample margin on every side: the stride is 1280 + 2 * 32 =
// 1344, and the buffer is 1344 * 800 * 3 / 2 = 1612800 bytes. The 800 rows are 16 more than 720 +
// 2 * 32, so code that needs the plane height must take it from the size and stride, not from the
// margins alone.
TEST(dec_picture, shells_have_the_padded_layout_and_no_buffer) {
    auto p = krvCYuvPicture::Create(1280, 720);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->luma_stride(), 1344);
    EXPECT_EQ(p->luma_plane_size() / p->luma_stride(), 800);
    EXPECT_EQ(p->buffer_size(), 1612800);
    EXPECT_EQ(p->chroma_stride(), 672);
    EXPECT_EQ(p->buffer(), nullptr);
    EXPECT_EQ(p->state, kPicFree);
    EXPECT_EQ(p->level, 0xff);

    counting_callback cb;
    auto allocator = ns_util::krvCAllocator::Create(&cb);
    p->SetAllocator(allocator.get());
    ASSERT_EQ(krvAttachPictureBuffer(p.get()), 0u);
    // The first visible sample lies behind 32 margin rows and 32 margin samples, 43040 bytes into
    // the buffer. Those bytes are what motion vectors may reach outside the picture.
    EXPECT_EQ(p->y(), p->buffer() + 32 * 1344 + 32);
    ns_util::krvPicture info{};
    p->SetRegion(0, 0, 1280, 720);
    krvFillPictureInfo(&info, *p);
    EXPECT_EQ(info.plane[0], p->y());
    // The sizes cover the whole padded planes, 1344 * 800 for luma and 672 * 400 for each chroma
    // plane, although the plane pointers start inside the margin. Adding a size to its pointer
    // therefore runs past the plane.
    EXPECT_EQ(info.plane_size[0], 1612800 * 2 / 3);
    EXPECT_EQ(info.plane_size[1], 1612800 / 6);
    EXPECT_EQ(info.plane_size[2], 1612800 / 6);
    EXPECT_EQ(info.stride[0], 1344);
    EXPECT_EQ(info.stride[2], 672);
    EXPECT_EQ(info.region_width, 1280);
    EXPECT_EQ(krvReleasePictureBuffer(p.get()), 0u);

    // A token buffer: all three planes at the buffer itself.
    cb.unsplit = 1;
    ASSERT_EQ(krvAttachPictureBuffer(p.get()), 0u);
    EXPECT_EQ(p->y(), p->buffer());
    EXPECT_EQ(p->u(), p->buffer());
    EXPECT_EQ(p->v(), p->buffer());
    EXPECT_EQ(krvReleasePictureBuffer(p.get()), 0u);
    // One callback served both rounds, so zero here proves that the split and the unsplit buffer
    // were each given back.
    EXPECT_EQ(cb.live(), 0);
}

TEST(dec_picture, references_through_an_external_callback_end_at_zero) {
    counting_callback cb;
    auto allocator = ns_util::krvCAllocator::Create(&cb);
    auto p = krvCYuvPicture::Create(64, 48);
    p->SetAllocator(allocator.get());
    // Acquiring takes one buffer but two references, and live() counts references, so a single
    // picture shows 2. Its counterpart is krvReleasePictureTwice; one plain release would leave a
    // reference behind.
    ASSERT_EQ(krvAcquirePictureBuffer(p.get()), 0u);
    EXPECT_EQ(p->state, kPicDecoding);
    EXPECT_EQ(cb.live(), 2) << "one for the reference use, one for the output";
    EXPECT_EQ(krvReleasePictureTwice(p.get()), 0u);
    EXPECT_EQ(cb.live(), 0);
    EXPECT_EQ(p->buffer(), nullptr);

    // The allocator's own pool counts no added reference; its code on the second release
    // is ignored.
    auto own = ns_util::krvCAllocator::Create(nullptr);
    own->SetMaxBufferNum(2);
    own->SetBufferNumPerAlloc(1);
    p->SetAllocator(own.get());
    ASSERT_EQ(krvAcquirePictureBuffer(p.get()), 0u);
    EXPECT_EQ(krvReleasePictureTwice(p.get()), 0u);

    // External planes: fields reset, planes kept, the codes of the Part.
    std::vector<uint8_t> plane(64 * 48 * 3 / 2);
    ns_util::krvPicture rec{};
    rec.plane[0] = plane.data();
    rec.plane[1] = plane.data() + 64 * 48;
    // With 64 * 48 = 3072 luma bytes and 32 * 24 = 768 bytes per chroma plane, the planes start at
    // 0, 3072 and 3840 in a vector of 4608 bytes.
    rec.plane[2] = plane.data() + 64 * 48 * 5 / 4;
    rec.width = rec.region_width = 64;
    rec.height = rec.region_height = 48;
    rec.stride[0] = 64;
    rec.stride[1] = rec.stride[2] = 32;
    rec.format = 1280;
    auto wrapped = krvCYuvPicture::Create(rec);
    ASSERT_NE(wrapped, nullptr);
    wrapped->SetAllocator(allocator.get());
    // A picture made over the caller's planes takes no buffer from the allocator even when one is
    // set, so acquiring reports a code and live() is still 0 at the end.
    EXPECT_EQ(krvAcquirePictureBuffer(wrapped.get()), 0xfd14fff4u);
    // Both fields get values other than their reset ones, so that the checks after the release can
    // tell a reset from a field that was never touched.
    wrapped->state = kPicReference;
    wrapped->FrameNum = 9;
    // The nonzero code does not mean that nothing happened: the picture is free and its frame
    // number cleared afterwards, while the plane pointers survive.
    EXPECT_EQ(krvReleasePictureBuffer(wrapped.get()), 0xfd3dfff4u);
    EXPECT_EQ(wrapped->state, kPicFree);
    EXPECT_EQ(wrapped->FrameNum, 0);
    EXPECT_EQ(wrapped->y(), plane.data());
    EXPECT_EQ(cb.live(), 0);
}

TEST(dec_picture, picture_buffer_init_and_region) {
    counting_callback cb;
    auto allocator = ns_util::krvCAllocator::Create(&cb);
    krvCDpbMgr dpb(allocator.get());
    EXPECT_EQ(dpb.SetRegion({0, 0, 16, 16}), kDpbNoPicture);
    // The third aligned allocation fails, so Init stops after some of its work is done. It must
    // leave no half-built set behind: the count is 0 and the vector is empty. Passing 0 switches
    // the forced failure off again.
    ns_util::krv_aligned_malloc_fail_nth(3);
    EXPECT_EQ(dpb.Init(176, 144, {0, 0, 176, 144}, 4), kDpbNoShell);
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(dpb.count(), 0);
    EXPECT_TRUE(dpb.pictures_.empty());
    ASSERT_EQ(dpb.Init(176, 144, {0, 2, 176, 140}, 4), 0u);
    EXPECT_EQ(dpb.count(), 4);
    EXPECT_EQ(dpb.picture(3)->region_y(), 2);
    EXPECT_EQ(dpb.picture(0)->allocator(), allocator.get());
    // One picture holds a buffer while the region changes, which shows that SetRegion also works
    // after decoding has begun.
    ASSERT_EQ(krvAcquirePictureBuffer(dpb.picture(1)), 0u);
    EXPECT_EQ(dpb.SetRegion({0, 0, 170, 144}), 0u);
    EXPECT_EQ(dpb.picture(2)->region_width(), 170);
    // The two references are returned before Uninit, so that the final live() count depends only
    // on this pairing.
    krvReleasePictureTwice(dpb.picture(1));
    dpb.Uninit();
    EXPECT_EQ(cb.live(), 0);
}

// Five pictures with buffers from an external callback, and the two lists.
struct lists : ::testing::Test {
    // Members are destroyed in reverse order, so dpb goes before the allocator it points to, and
    // the allocator before its callback. Keep this order.
    counting_callback cb;
    std::unique_ptr<ns_util::krvCAllocator> allocator = ns_util::krvCAllocator::Create(&cb);
    krvCDpbMgr dpb{allocator.get()};
    krvCPiclistoperator op;
    // The first short_count entries are the short-term references, newest first. The entries
    // behind them are pictures free to be decoded into, so short_list[short_count] is the next
    // target.
    krvCYuvPicture* short_list[5] = {};
    krvCYuvPicture* long_list[5] = {};
    int short_count = 0, long_count = 0;

    void SetUp() override {
        ASSERT_EQ(dpb.Init(32, 32, {0, 0, 32, 32}, 5), 0u);
        for (int i = 0; i < 5; ++i)
            short_list[i] = dpb.picture(i);
        op.dpb = &dpb;
        op.picture_count = 5;
        // Two references among five pictures make the third decode push one out while spare
        // targets remain.
        op.max_refs = 2;
        op.MaxFrameNum = 16;
    }
    // Decodes the target at short_count with frame_num f and marks it short-term.
    krvCYuvPicture* decode(int f) {
        krvCYuvPicture* p = short_list[short_count];
        // A picture that slid out of the list may still hold its buffer, so it is given back
        // before a new one is acquired.
        if (p->buffer()) krvReleasePictureBuffer(p);
        EXPECT_EQ(krvAcquirePictureBuffer(p), 0u);
        p->ReleaseAll();  // output handed out and back
        // The fresh attach leaves the picture with one reference, the one for its reference use.
        // That is why a single release per picture brings live() to zero at the end of the tests.
        krvAttachPictureBuffer(p);
        p->FrameNum = p->PicNum = f;
        op.MarkShortTerm(short_list, &short_count, short_count, long_count);
        return p;
    }
};

TEST_F(lists, primitives_keep_counts_order_and_buffers) {
    krvCYuvPicture* first = decode(0);
    decode(1);
    EXPECT_EQ(short_count, 2);
    krvCYuvPicture* third = decode(2);
    EXPECT_EQ(short_count, 2) << "the maximum is 2";
    EXPECT_EQ(short_list[0], third);
    EXPECT_EQ(short_list[2], first) << "the oldest right behind the list";

    op.ReleaseByFrameNum(short_list, &short_count, 7, long_count);
    EXPECT_EQ(short_count, 2) << "an absent PicNum does nothing";
    op.ReleaseByFrameNum(short_list, &short_count, 1, long_count);
    EXPECT_EQ(short_count, 1);
    // Removal by PicNum sends the record to the last slot, unlike the sliding window, which leaves
    // it right behind the list. Either way the record stays in the array.
    EXPECT_EQ(short_list[4]->state, kPicFree);
    EXPECT_EQ(short_list[4]->buffer(), nullptr);

    // Long-term: index 3, then another picture at index 3 replaces it and frees the old one.
    op.InsertSorted(long_list, &long_count, 3, short_list, &short_count, 0);
    // The record moves from one list to the other: entry 0 of the short list, named by the last
    // argument, leaves it, so short_count drops from 1 to 0 as long_count rises to 1.
    EXPECT_EQ(long_count, 1);
    EXPECT_EQ(short_count, 0);
    EXPECT_EQ(long_list[0], third);
    EXPECT_EQ(third->long_term, 1);
    krvCYuvPicture* next = decode(5);
    op.InsertSorted(long_list, &long_count, 3, short_list, &short_count, 0);
    EXPECT_EQ(long_count, 1);
    EXPECT_EQ(long_list[0], next);
    EXPECT_EQ(third->buffer(), nullptr);
    EXPECT_EQ(third->state, kPicFree);
    decode(6);
    op.InsertSorted(long_list, &long_count, 1, short_list, &short_count, 0);
    EXPECT_EQ(long_count, 2);
    EXPECT_EQ(long_list[0]->LongTermFrameIdx, 1) << "ascending";
    // Every index is above -1, so both long-term pictures, with indices 1 and 3, are released and
    // their records return to the short list.
    op.ReleaseLongTermAbove(long_list, &long_count, -1, short_list);
    EXPECT_EQ(long_count, 0);

    // Every record is in the short list again, and every buffer went back.
    for (int i = 0; i < 5; ++i) {
        if (short_list[i]->buffer()) krvReleasePictureBuffer(short_list[i]);
        // Five slots that differ pairwise must hold all five pictures, so no move lost or
        // duplicated a record.
        for (int j = 0; j < i; ++j)
            EXPECT_NE(short_list[i], short_list[j]);
    }
    EXPECT_EQ(cb.live(), 0);
}

TEST_F(lists, frame_num_wrap_and_the_entry_primitives) {
    decode(15);
    decode(0);
    krvCYuvPicture* wrapped[5];
    int n = 0;
    // The current frame_num is 1 and the list holds 0, then 15. Since 15 is greater than 1 it
    // precedes the wrap and becomes 15 - 16 = -1, while 0 stays 0. The output keeps the list
    // order.
    krvComputeFrameNumWrap(1, 16, short_list, short_count, wrapped, &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(wrapped[0]->PicNum, 0);
    EXPECT_EQ(wrapped[1]->PicNum, -1);

    krvCYuvPicture* l[5];
    for (int i = 0; i < 5; ++i)
        l[i] = dpb.picture(i);
    // Moving entry 3 to the front shifts those between: 0 1 2 3 4 becomes 3 0 1 2 4. The opposite
    // move below restores the order.
    op.MoveEntry(l, 3, 0);
    EXPECT_EQ(l[0], dpb.picture(3));
    EXPECT_EQ(l[1], dpb.picture(0));
    op.MoveEntry(l, 0, 3);
    EXPECT_EQ(l[3], dpb.picture(3));
    op.SwapEntries(l, 1, 4);
    EXPECT_EQ(l[1], dpb.picture(4));
    // The swap left 0 4 2 3 1, so slot 1 already holds picture 4 and nothing may shift.
    op.InsertEntry(l, dpb.picture(4), 3, 1);
    EXPECT_EQ(l[2], dpb.picture(2)) << "nothing when the entry already is the picture";
    // Entry 0 of the first four goes, the next three close up, and the vacated slot 3 is nulled.
    // Slot 4 is outside the count and is not touched.
    op.RemoveEntry(l, 4, 0);
    EXPECT_EQ(l[3], nullptr);
    for (int i = 0; i < 5; ++i)
        if (short_list[i]->buffer()) krvReleasePictureBuffer(short_list[i]);
    EXPECT_EQ(cb.live(), 0);
}

}  // namespace
