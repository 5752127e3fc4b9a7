// The transcoding record store: scale set-up, the mapping of encoder macroblocks onto
// decoder ones, QP averaging and lowering, refresh hints and the key value.
#include "codec/avc/krv_trc_vid_helper.h"

#include <gtest/gtest.h>

#include <memory>

#include "codec/util/krv_memory.h"

namespace krv_trc_vid_helper_test {

using namespace ns_avc;

// A decoder-side and an encoder-side store, told apart by the second argument of Create. decoded()
// fills the first and links it to the second as its source; ResetMbInfo on the second then derives
// the encoder's records from it.
struct stores {
    // Has to stay ahead of the two stores, whose initialisers write their result through its
    // address.
    uint32_t rc = 1;
    std::unique_ptr<krvCTrcVidHelper> dec{krvCTrcVidHelper::Create(0, 0, &rc)};
    std::unique_ptr<krvCTrcVidHelper> enc{krvCTrcVidHelper::Create(0, 1, &rc)};

    // A decoded picture of w × h pixels whose records carry QP `qp` and, in block b, the
    // vector (b, −b) with type P_L0_16x16.
    void decoded(int w, int h, int qp, uint8_t slice_type = 0, uint16_t tag = 1) {
        krvTrcPictureRecord& pic = *dec->dec_->picture;
        // Partial macroblocks count as whole ones: 360 lines give (360 + 15) / 16 = 23 rows.
        pic.mb_width = static_cast<uint16_t>((w + 15) / 16);
        pic.mb_height = static_cast<uint16_t>((h + 15) / 16);
        pic.region[0] = pic.region[1] = 0;
        pic.region[2] = w;
        pic.region[3] = h;
        pic.slice_type = slice_type;
        pic.tag = tag;
        const int n = pic.mb_width * pic.mb_height;
        // The records are written right below, so the array must be large enough first. A failed
        // assertion here leaves only this helper, not the test that called it.
        ASSERT_EQ(dec->Reserve(n), 0u);
        for (int i = 0; i < n; ++i) {
            // The second component also subtracts the macroblock index, so a vector identifies its
            // origin: block 10 of macroblock 3 holds (10, -13).
            krvTrcMbRecord& r = dec->dec_->records[i];
            r = krvTrcMbRecord{};
            r.type = 0;
            r.qp = static_cast<uint8_t>(qp);
            for (int b = 0; b < 16; ++b)
                r.mv[b][0] = static_cast<int16_t>(b), r.mv[b][1] = static_cast<int16_t>(-b - i);
        }
        // The tests change the decoder's picture and records after this link and expect the next
        // ResetMbInfo to see the change.
        enc->enc_->source = dec->dec_;
    }
};

TEST(trc_vid_helper, half_size_pictures_feed_four_macroblocks_with_doubled_vectors) {
    stores s;
    ASSERT_NE(s.enc, nullptr);
    s.decoded(640, 360, 22);
    s.enc->enc_->last_tag = 1;  // a repeated tag would make the key 2; give a new one
    s.dec->dec_->picture->tag = 2;
    ASSERT_EQ(s.enc->ResetMbInfo(1280, 720, nullptr, 0), 0u);
    const krvTrcEncoderSide& e = *s.enc->enc_;
    // The values match decoder size over encoder size in 1/256: 640 / 1280 gives 128 here, and 640
    // / 320 gives 512 in the averaging test.
    EXPECT_EQ(e.scale, 128);
    EXPECT_EQ(e.mapping_mode, 1);
    EXPECT_EQ(e.key, 0);
    for (int r : {0, 1, 10, 44})
        for (int c : {0, 1, 7, 79}) {
            const krvTrcMbRecord& got = e.records[r * 80 + c];
            const int m = (r / 2) * 40 + c / 2;
            // The encoder macroblock covers one 8 x 8 quarter of its decoder macroblock, whose
            // first 4 x 4 block is 0, 2, 8 or 10. Row 1, column 7 takes macroblock 3, block 10,
            // and (10, -13) doubles to (20, -26).
            const int b = 8 * (r % 2) + 2 * (c % 2);
            EXPECT_EQ(got.mv[0][0], 2 * b) << c << "," << r;
            EXPECT_EQ(got.mv[0][1], 2 * (-b - m)) << c << "," << r;
            EXPECT_EQ(e.hints[r * 80 + c].hint[1], 0x21);
            EXPECT_EQ(got.qp, 22);
        }
}

TEST(trc_vid_helper, equal_sizes_use_the_decoders_records_in_place) {
    stores s;
    s.decoded(320, 240, 30, 2);
    ASSERT_EQ(s.enc->ResetMbInfo(320, 240, nullptr, 0), 0u);
    const krvTrcEncoderSide& e = *s.enc->enc_;
    // Because the array is shared, the lowering checked below is written into the decoder's own
    // records.
    EXPECT_EQ(e.records, s.dec->dec_->records) << "no copy";
    EXPECT_EQ(e.key, 2) << "an I picture";
    EXPECT_EQ(e.average_qp, 30);
    EXPECT_EQ(e.records[0].qp, 27) << "average 30 lowers every QP by 3";
    EXPECT_EQ(e.hints[5].hint[1], 1) << "1 << type";
    EXPECT_EQ(e.hints[5].valid, 1u);
}

// The decoder's side is the caller's, given per frame, and may be gone before the encoder's
// store: the store keeps its own note of the records it borrowed and reads nothing of the
// decoder's side when it is destroyed or sized again (AddressSanitizer reports a read).
TEST(trc_vid_helper, a_store_that_borrowed_records_outlives_the_decoders_side) {
    for (const bool sized_again : {false, true}) {
        auto s = std::make_unique<stores>();
        s->decoded(320, 240, 26, 2);
        ASSERT_EQ(s->enc->ResetMbInfo(320, 240, nullptr, 0), 0u);
        ASSERT_EQ(s->enc->enc_->records, s->dec->dec_->records);
        // Taking the encoder's store out first lets it survive the reset of the pair, which
        // destroys the decoder's side it borrowed from.
        std::unique_ptr<krvCTrcVidHelper> enc = std::move(s->enc);
        s.reset();  // the decoder's side with its records
        if (sized_again) {
            // 2000 exceeds the 300 macroblocks of the picture, so the store has to allocate an
            // array of its own and drop the borrowed mark.
            EXPECT_EQ(enc->Reserve(2000), 0u);
            EXPECT_NE(enc->enc_->records, nullptr);
            EXPECT_EQ(enc->enc_->records_borrowed, 0);
        }
        enc.reset();
    }
}

TEST(trc_vid_helper, qp_averages_lowering_and_the_empty_picture) {
    stores s;
    s.decoded(320, 240, 30, 2);
    // One record at 23 among 30s: a lowering of 3 would take it to 20, so the floor of 21 decides.
    s.dec->dec_->records[0].qp = 23;
    ASSERT_EQ(s.enc->ResetMbInfo(320, 240, nullptr, 0), 0u);
    EXPECT_EQ(s.enc->enc_->records[0].qp, 21) << "never below 21";

    // A decoded picture twice the size: the four mapped QPs averaged.
    stores t;
    t.decoded(640, 480, 20, 2);
    // QPs run 20, 21, 22, 23 across the columns, so neighbouring decoder macroblocks differ and a
    // copy of one QP cannot pass for an average.
    for (int i = 0; i < 40 * 30; ++i)
        t.dec->dec_->records[i].qp = static_cast<uint8_t>(20 + (i % 40) % 4);
    ASSERT_EQ(t.enc->ResetMbInfo(320, 240, nullptr, 0), 0u);
    EXPECT_EQ(t.enc->enc_->scale, 512);
    bool outside = false;
    // The base index is taken from MapMb itself, so this checks the averaging and not the mapping.
    // The four are a 2 x 2 square in rows of 40, rounded to nearest: 22, 23, 22, 23 sum to 90 and
    // give 92 / 4 = 23.
    const int m = t.enc->MapMb(3, 2, &outside);
    const auto q = [&](int k) { return t.dec->dec_->records[k].qp; };
    EXPECT_EQ(t.enc->enc_->records[2 * 20 + 3].qp, (q(m) + q(m + 1) + q(m + 40) + q(m + 41) + 2) / 4);

    stores u;
    u.decoded(320, 240, 33, 2);
    // With a size of zero there is nothing to average, and the result is a fixed 27 instead of the
    // decoder's 33.
    ASSERT_EQ(u.enc->ResetMbInfo(0, 0, nullptr, 0), 0u);
    EXPECT_EQ(u.enc->enc_->average_qp, 27) << "no macroblocks";
}

TEST(trc_vid_helper, rotations_map_as_the_table_says) {
    // A decoder picture of 4 × 3 macroblocks; position (col, row) of the rotated frame.
    struct rot_case {
        int rotation, col, row, expect;
    };
    // Expected values are column + 4 * row in the decoder picture. A half turn sends (1, 2) to
    // column 3 - 1 = 2, row 2 - 2 = 0. Positions outside are clamped: (9, 9) gives the last
    // macroblock, 11, unrotated, and column 0, row 2 for rotation 3.
    const rot_case kCases[] = {{0, 1, 2, 9},         {1, 1, 2, 2 + 4 * 1}, {2, 1, 2, 2 + 4 * 0},
                               {3, 1, 2, 1 + 4 * 1}, {0, 9, 9, 11},        {3, 9, 9, 0 + 4 * 2}};
    for (const auto& c : kCases)
        EXPECT_EQ(krvTrcRotateMb(c.rotation, c.col, c.row, 4, 3), c.expect) << c.rotation;
}

TEST(trc_vid_helper, refresh_rectangles_widen_and_mark_only_default_hints) {
    stores s;
    s.decoded(320, 240, 25);
    const krvTrcRect rect{100, 0, 16, 16};
    ASSERT_EQ(s.enc->ResetMbInfo(320, 240, &rect, 1), 0u);
    const krvTrcEncoderSide& e = *s.enc->enc_;
    EXPECT_EQ(e.key, 0);
    EXPECT_EQ(s.dec->dec_->picture->ref->list0_tag, s.dec->dec_->picture->tag);
    for (int c = 0; c < 20; ++c) {
        // The rectangle widens by 80 pixels each way: (100 - 80) / 16 = 1 and 196 / 16 = 12, so
        // columns 1 to 11 are marked and 12 is not.
        const bool in = c >= (100 - 80) / 16 && c < (100 + 16 + 80) / 16;
        EXPECT_EQ(e.hints[c].hint[0], in ? 0x0301 : 0) << c;
        // decoded() stored type 0, and the reset turns it into 5 in the whole row, not just inside
        // the rectangle.
        EXPECT_EQ(e.records[c].type, 5);
    }
    EXPECT_EQ(e.hints[20 * ((16 + 80) / 16)].hint[0], 0) << "rows end at (y + height + 80) / 16";
}

TEST(trc_vid_helper, key_value_follows_pictures_tags_and_rotation) {
    stores s;
    // The store remembers the tag and rotation of the last reset, so the steps below build on each
    // other and cannot be reordered.
    s.decoded(320, 240, 25, 0, 7);
    ASSERT_EQ(s.enc->ResetMbInfo(320, 240, nullptr, 0), 0u);
    EXPECT_EQ(s.enc->enc_->key, 0) << "a new tag";
    s.dec->dec_->picture->slice_type = 2;
    ASSERT_EQ(s.enc->ResetMbInfo(320, 240, nullptr, 0), 0u);
    EXPECT_EQ(s.enc->enc_->key, 2) << "an I picture";
    EXPECT_EQ(s.enc->enc_->i_flag, 1);
    s.dec->dec_->picture->slice_type = 0;
    ASSERT_EQ(s.enc->ResetMbInfo(320, 240, nullptr, 0), 0u);
    EXPECT_EQ(s.enc->enc_->key, 2) << "the tag repeats";
    EXPECT_EQ(s.enc->enc_->average_qp, 24) << "a repeated P picture is coded flat";
    // A new tag rules out the repeat as the cause, leaving the rotation as the only reason for a
    // key of 2.
    s.dec->dec_->picture->tag = 8;
    s.dec->dec_->rotation = 1;
    ASSERT_EQ(s.enc->ResetMbInfo(320, 240, nullptr, 0), 0u);
    EXPECT_EQ(s.enc->enc_->key, 2) << "the rotation changed";
}

TEST(trc_vid_helper, modes_reservations_and_failures) {
    stores s;
    EXPECT_EQ(s.dec->SetMode(2), kTrcBadMode);
    EXPECT_EQ(s.dec->SetMode(1), 0u);
    ASSERT_EQ(s.dec->Reserve(10), 0u);
    krvTrcMbRecord* first = s.dec->dec_->records;
    ASSERT_EQ(s.dec->Reserve(5), 0u);
    EXPECT_EQ(s.dec->dec_->records, first) << "arrays only grow";
    // The argument n makes the n-th aligned allocation from here fail. Each call arms it anew,
    // which lets the lines below pick the allocation, such as the second one in the encoder's
    // Reserve.
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(s.dec->Reserve(20), kTrcDecReserveNoArray);
    ns_util::krv_aligned_malloc_fail_nth(2);
    EXPECT_EQ(s.enc->Reserve(20), kTrcEncReserveNoHints);
    ns_util::krv_aligned_malloc_fail_nth(1);
    uint32_t rc = 0;
    EXPECT_EQ(krvCTrcVidHelper::Create(0, 0, &rc), nullptr);
    EXPECT_EQ(rc, kTrcDecNoRecord);
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(krvCTrcVidHelper::Create(0, 1, &rc), nullptr);
    EXPECT_EQ(rc, kTrcEncNoRecord);
    // Switches the failures off again; left armed, they would hit allocations of later tests in
    // the same process.
    ns_util::krv_aligned_malloc_fail_nth(0);
}

}  // namespace
