// The encoder's slice-data loop driven with a scripted macroblock encoder (the real one
// writes H.264 macroblocks; this one writes counted bits, a skip run, and a reconstruction
// that reads the macroblock above on the right) and a scripted rate controller: QP clamps,
// size-limited slices, pointers, statistics, row filtering, and row threads in wavefront
// order against the serial loop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "codec/avc/krv_enc_slice_data.h"
#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_slice_header.h"

namespace krv_enc_slice_data_test {

using namespace ns_avc;

struct fake_rate final : krvCRateCtrlBase {
    fake_rate() : krvCRateCtrlBase(0) {}
    int slice_qp = 26;
    uint8_t limits[4] = {0, 0, 0, 0};
    std::function<int(int)> mb_qp = [](int) { return 26; };
    uint32_t start_bit = 0;
    krv_result GetMbQp(int, int mb_addr, int* qp, const krvCEncBitstream*) override {
        *qp = mb_qp(mb_addr);
        return 0;
    }
    krv_result EndMb(int, int, int, int, const krvCEncBitstream*) override { return 0; }
    uint8_t GetFrameQp() override { return static_cast<uint8_t>(slice_qp); }
    int GetSliceBits(int, const krvCEncBitstream* bits) override {
        return static_cast<int>(bits->GetBitPos() - start_bit);
    }
    const uint8_t* GetQpLimits() override { return limits; }
    krv_result SetFrameRate(uint32_t) override { return 0; }
    krv_result SetBitrate(uint32_t) override { return 0; }
    uint8_t ClampQp(int, uint8_t qp) override { return qp; }
};

// What the scripted macroblock encoders do, shared by every slice-data object of a test.
struct script {
    std::function<int(int)> bits = [](int) { return 24; };  // per macroblock; 0: P_Skip
    std::function<uint8_t(int)> type = [](int) { return kMbI16x16; };
    std::function<int8_t(int)> ref = [](int) { return int8_t{0}; };       // list-0 index of partition 0
    std::function<uint32_t(int)> flags = [](int) { return 0u; };          // the encoder's flag word
    std::function<krv_result(int)> start_slice = [](int) { return 0u; };  // by row (row threads), else -1
    std::function<void(int)> before;                                      // runs before each macroblock
    const krvCYuvPicture* source = nullptr;
    std::vector<int> planes_ok;  // per macroblock: the context's planes were where they belong
};
script* g_script = nullptr;
thread_local int g_row = -1;  // the row a row thread runs

class fake_encoder final : public krvCMbEncoder {
public:
    explicit fake_encoder(krvEncMbContext* mb) : krvCMbEncoder(0, 0, 0, mb), mb_(mb) {}
    krv_result AllocFrameBuffers(int, int) override { return 0; }
    void FreeFrameBuffers() override {}
    krv_result SetPicture(const krvLayerEncodeConfig*, int) override { return 0; }
    void StartCabac(int, int) override {}
    krv_result StartSlice(krvCEncBitstream* bits) override {
        bits_ = bits;
        return g_script->start_slice(g_row);
    }
    krv_result Init() override { return 0; }
    void StartMb() override {}
    void EndMb() override {}
    krv_result EncodeMb(int) override {
        const int a = mb_->mb_index;
        if (g_script->before) g_script->before(a);
        const uint8_t type = g_script->type(a);
        *cursor.mb_type = type;
        *cursor.cbp = 1;
        (*cursor.ref)[0] = g_script->ref(a);
        mb_flags = g_script->flags(a);
        *cursor.slice_num = mb_->slice_number;
        const int n = g_script->bits(a);
        if (n == 0) {
            ++mb_->skip_run;
        } else {
            WritePendingSkipRun();
            for (int i = 0; i < n; ++i)
                bits_->PutBit(static_cast<uint32_t>((a >> (i % 8)) & 1));
        }
        Reconstruct();
        return 0;
    }
    void EndOfSlice(int last) override { ended_ += last; }
    void SaveState() override {}
    void RestoreState() override {}
    void WritePendingSkipRun() override {
        if (mb_->skip_run > 0) bits_->WriteUe(static_cast<uint32_t>(mb_->skip_run));
        mb_->skip_run = 0;
    }
    int ended_ = 0;

private:
    // The samples: the source plus the reconstruction's sample above on the right, which
    // the row above must have made already.
    void Reconstruct() {
        if (!g_script->source) return;
        const krvCYuvPicture& src = *g_script->source;
        const int stride = mb_->recon_stride, x = 16 * mb_->mb_x, y = 16 * mb_->mb_y;
        uint8_t* rec = mb_->recon[0] - y * stride - x;
        const int ax = std::min(x + 16, 16 * mb_->width_mbs - 1);
        const uint8_t above = y ? rec[(y - 1) * stride + ax] : 0;
        g_script->planes_ok[mb_->mb_index] = mb_->recon[1] != nullptr && mb_->access->plane[1] == mb_->recon[1];
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c)
                mb_->recon[0][r * stride + c] =
                    static_cast<uint8_t>(src.y()[(y + r) * src.luma_stride() + x + c] + above);
        for (int p = 1; p < 3; ++p)
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    mb_->recon[p][r * (stride / 2) + c] = static_cast<uint8_t>(above + 7 * r + c);
    }
    krvEncMbContext* mb_;
    krvCEncBitstream* bits_ = nullptr;
};

std::unique_ptr<krvCMbEncoder> make_fake(uintptr_t, int, uint32_t, krvEncMbContext* mb, krv_result* result) {
    *result = 0;
    return std::make_unique<fake_encoder>(mb);
}

struct bit_buffer {
    std::vector<uint8_t> data = std::vector<uint8_t>(1 << 16);
    std::unique_ptr<krvCEncBitstream> w = krvCEncBitstream::Create(data.data(), static_cast<int32_t>(data.size()));
    krvCEncBitstream* get() { return w.get(); }
    krvCEncBitstream* operator->() { return w.get(); }
};

// A picture of w x h macroblocks with its record arrays.
struct picture {
    int w, h;
    std::vector<uint8_t> planes;
    std::unique_ptr<krvCYuvPicture> pic;
    std::vector<int32_t> slice;
    std::vector<uint8_t> type, qp, cqp;
    std::vector<uint32_t> cbp;
    std::vector<std::array<uint32_t, 16>> mv;
    std::vector<std::array<int8_t, 4>> ref, ref_pic;
    std::vector<std::array<uint8_t, 24>> tc;
    krvMbInfoArrays arrays{};

    picture(int width, int height, uint8_t fill = 0)
        : w(width),
          h(height),
          planes(384 * w * h, fill),
          slice(w * h),
          type(w * h),
          qp(w * h),
          cqp(w * h),
          cbp(w * h),
          mv(w * h),
          ref(w * h),
          ref_pic(w * h),
          tc(w * h) {
        ns_util::krvPicture p{};
        p.plane[0] = planes.data();
        p.plane[1] = planes.data() + 256 * w * h;
        p.plane[2] = planes.data() + 320 * w * h;
        p.width = p.region_width = 16 * w;
        p.height = p.region_height = 16 * h;
        p.stride[0] = 16 * w;
        p.stride[1] = p.stride[2] = 8 * w;
        p.format = ns_util::VIDEOFMT_I420;
        pic = krvCYuvPicture::Create(p);
        pic->picture_record = this;
        arrays.slice_num = slice.data();
        arrays.mb_type = type.data();
        arrays.qp = qp.data();
        arrays.qp_chroma = cqp.data();
        arrays.cbp = cbp.data();
        arrays.mv = reinterpret_cast<uint32_t(*)[16]>(mv.data());
        arrays.ref = reinterpret_cast<int8_t(*)[4]>(ref.data());
        arrays.ref_pic = reinterpret_cast<int8_t(*)[4]>(ref_pic.data());
        arrays.total_coeff = reinterpret_cast<uint8_t(*)[24]>(tc.data());
    }
};

struct encoder_fixture : ::testing::Test {
    script s;
    fake_rate rate;
    krvLayerEncodeConfig params{};
    ns_util::krvCThreadCvWrapper counters;
    void SetUp() override {
        g_script = &s;
        krvSetMbEncoderFactory(make_fake);
    }
    void TearDown() override {
        krvSetMbEncoderFactory(nullptr);
        g_script = nullptr;
    }
    std::unique_ptr<krvCEncSliceData> make(picture& rec, krvCDeblock* filter = nullptr, int kind = 0) {
        krv_result rc = 1;
        auto d = krvCreateEncSliceData(0, kind, 0, filter, &counters, &rc);
        EXPECT_EQ(rc, 0u);
        if (!d) return d;
        d->SetRateController(&rate);
        EXPECT_EQ(d->SetFrameSize(16 * rec.w, 16 * rec.h), 0u);
        EXPECT_EQ(d->SetPictureParams(&params), 0u);
        d->SetMbInfoArrays(&rec.arrays);
        d->SetSlice(0, 0, 0);
        s.planes_ok.assign(rec.w * rec.h, 0);
        return d;
    }
};

TEST_F(encoder_fixture, factory_and_setters_refuse_what_is_missing) {
    picture rec(2, 2);
    auto d = make(rec);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->SetPictureParams(nullptr), kEncSliceNoParams);
    picture ref(2, 2);
    krvCYuvPicture* list[2] = {ref.pic.get(), nullptr};
    ref.pic->state = kPicReference;
    EXPECT_EQ(d->SetRefList0(list, 1), 0u);
    EXPECT_EQ(d->SetRefList0(list, 2), kEncSliceBadRef0) << "a missing picture";
    ref.pic->picture_record = nullptr;
    EXPECT_EQ(d->SetRefList0(list, 1), kEncSliceBadRef0) << "a reference without its macroblock record";
    EXPECT_EQ(d->SetRefList1(list, 1), 0u) << "list 1 needs no record";
    EXPECT_EQ(d->SetRefList1(list, 2), kEncSliceBadRef1);
    krvPredWeightTable weights{};
    weights.luma_weight_l0_flag[0] = 1;
    d->SetWeightTable(&weights);
    EXPECT_EQ(d->SetWeightedRef0(nullptr, 0), kEncSliceNoWeightedRef);
    params.slice.mode = 3;
    ASSERT_EQ(d->SetPictureParams(&params), 0u);
    bit_buffer bits;
    d->SetRun(0, 3);
    EXPECT_EQ(d->EncodeSlice(rec.pic.get(), rec.pic.get(), 2, 1, bits.get()), kEncSliceBadMode);
}

// The macroblock QP: the rate controller's through the clamp rule, chroma by the standard's
// table.
TEST_F(encoder_fixture, qp_clamp_rules) {
    // Table 8-15: QPc for qPI 30..51.
    static const int kChroma[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                    36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    const struct {
        const char* what;
        int rc_qp, slice_qp, max_qp, min_byte, slice_type;
        bool aq, aq_flag, offsets;
        int aq_offset, low, high, mb_offset, chroma_offset;
        int trc;  // the transcoder record's QP byte, or -1
        int want;
    } kCases[] = {
        {"above the maximum", 60, 30, 51, 0, 2, false, false, false, 0, 0, 0, 0, 0, -1, 51},
        {"below zero", -5, 10, 51, 0, 2, false, false, false, 0, 0, 0, 0, 0, -1, 0},
        {"at most 25 above the slice QP", 50, 10, 51, 0, 2, false, false, false, 0, 0, 0, 0, 0, -1, 35},
        {"at least 26 below it", 1, 40, 51, 0, 2, false, false, false, 0, 0, 0, 0, 0, -1, 14},
        {"the controller's smallest QP", 12, 20, 51, 18, 2, false, false, false, 0, 0, 0, 0, 0, -1, 18},
        {"the maximum QP", 45, 30, 40, 0, 2, false, false, false, 0, 0, 0, 0, 0, -1, 40},
        {"adaptive offset in a P slice", 30, 30, 51, 0, 0, true, true, false, -4, 0, 0, 0, 0, -1, 26},
        {"not in an I slice", 30, 30, 51, 0, 2, true, true, false, -4, 0, 0, 0, 0, -1, 30},
        {"not without the macroblock's flag", 30, 30, 51, 0, 0, true, false, false, -4, 0, 0, 0, 0, -1, 30},
        {"the offset form's low bound", 10, 30, 51, 8, 2, false, false, true, 0, 5, 0, 0, 0, -1, 13},
        {"its high bound", 60, 30, 40, 0, 2, false, false, true, 0, 0, 3, 0, 0, -1, 43},
        {"its macroblock offset, clamped again", 40, 30, 40, 0, 2, false, false, true, 0, 0, 0, 5, 0, -1, 40},
        {"a macroblock offset inside", 30, 30, 51, 0, 2, false, false, true, 0, 0, 0, -6, 0, -1, 24},
        {"chroma with its offset", 40, 30, 51, 0, 2, false, false, false, 0, 0, 0, 0, -2, -1, 40},
        {"the transcoder's QP, unclamped", 20, 10, 30, 0, 2, false, false, false, 0, 0, 0, 0, 0, 45, 45},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        picture rec(1, 1);
        rate.slice_qp = c.slice_qp;
        rate.limits[1] = static_cast<uint8_t>(c.min_byte);
        rate.mb_qp = [&](int) { return c.rc_qp; };
        params = {};
        params.aq = c.aq;
        params.slice.qp_offset_map = c.offsets;
        params.slice.qp_low_offset = static_cast<int8_t>(c.low);
        params.slice.qp_high_offset = static_cast<int8_t>(c.high);
        auto d = make(rec);
        ASSERT_TRUE(d);
        const int32_t aq_flag = c.aq_flag;
        const int8_t aq_offset = static_cast<int8_t>(c.aq_offset), mb_offset = static_cast<int8_t>(c.mb_offset);
        d->SetMbArrays({&aq_flag, &aq_offset, &mb_offset}, static_cast<uint8_t>(c.max_qp));
        std::vector<uint8_t> trc(92, 0);
        trc[19] = static_cast<uint8_t>(c.trc);
        if (c.trc >= 0) d->SetTranscoderRecords(trc.data());
        d->SetPpsBytes(0, 0, c.chroma_offset);
        picture ref(1, 1);
        krvCYuvPicture* list[1] = {ref.pic.get()};
        ASSERT_EQ(d->SetRefList0(list, c.slice_type == 2 ? 0 : 1), 0u);
        bit_buffer bits;
        d->SetRun(0, 0);
        ASSERT_EQ(d->EncodeSlice(rec.pic.get(), rec.pic.get(), c.slice_type, 1, bits.get()), 0u);
        EXPECT_EQ(rec.qp[0], c.want);
        const int qpi = std::clamp(c.want + c.chroma_offset, 0, 51);
        EXPECT_EQ(rec.cqp[0], qpi < 30 ? qpi : kChroma[qpi - 30]);
    }
}

// A slice larger than its output buffer fails with error 128 once a macroblock overflows,
// and nothing lands past the buffer.
TEST_F(encoder_fixture, a_slice_that_overflows_its_buffer_fails) {
    picture rec(4, 1);
    s.bits = [](int) { return 100; };
    auto d = make(rec);
    ASSERT_TRUE(d);
    std::vector<uint8_t> data(64, 0xEE);
    krvCEncBitstream bits;
    bits.Init(data.data(), 30);
    d->SetRun(0, 3);
    const krv_result rc = d->EncodeSlice(rec.pic.get(), rec.pic.get(), 2, 1, &bits);
    EXPECT_EQ(rc, kEncSliceOverflow);
    EXPECT_EQ(rc & 0xffff, 0xff80u);
    EXPECT_EQ(d->current_mb(), 2) << "the third macroblock overflowed";
    for (size_t i = 30; i < data.size(); ++i)
        ASSERT_EQ(data[i], 0xEE) << i;
}

// Slice mode 2: the macroblock that pushes the slice over the limit is taken back, with
// the skip run that was pending before it; every slice takes at least one macroblock.
TEST_F(encoder_fixture, size_limited_slices_end_at_the_macroblock_before) {
    picture rec(4, 2);
    params.slice.mode = 2;
    params.slice.bytes = 40;  // 320 bits
    // 100 bits each, macroblocks 1 and 2 skipped, 5 alone over the limit.
    s.bits = [](int a) { return a == 1 || a == 2 ? 0 : a == 5 ? 600 : 100; };
    s.type = [](int a) { return a == 1 || a == 2 ? kMbPSkip : kMbP16x16; };
    auto d = make(rec);
    ASSERT_TRUE(d);
    picture ref(4, 2);
    krvCYuvPicture* list[1] = {ref.pic.get()};
    ASSERT_EQ(d->SetRefList0(list, 1), 0u);
    std::vector<std::pair<int, int>> slices;
    std::vector<uint32_t> sizes;
    for (int first = 0; first < 8;) {
        bit_buffer bits;
        rate.start_bit = bits->GetBitPos();
        d->SetRun(first, 7);
        ASSERT_EQ(d->EncodeSlice(rec.pic.get(), rec.pic.get(), 0, first + 1, bits.get()), 0u);
        ASSERT_GE(d->last_mb(), first) << "a slice without macroblocks";
        slices.emplace_back(first, d->last_mb());
        sizes.push_back(bits->GetBitPos() - rate.start_bit);
        first = d->last_mb() + 1;
    }
    // 0..4: 100 + ue(2) (3 bits) + 100 + 100 bits; the macroblock of 600 bits alone is over
    // the limit and still makes its slice.
    EXPECT_EQ(slices, (std::vector<std::pair<int, int>>{{0, 4}, {5, 5}, {6, 7}}));
    EXPECT_EQ(sizes, (std::vector<uint32_t>{303, 600, 200}));
    // The skip run pending before a rejected macroblock comes back.
    s.bits = [](int a) { return a < 3 ? 100 : a < 5 ? 0 : 200; };
    s.type = [](int a) { return a == 3 || a == 4 ? kMbPSkip : kMbP16x16; };
    bit_buffer bits;
    rate.start_bit = 0;
    d->SetRun(0, 7);
    ASSERT_EQ(d->EncodeSlice(rec.pic.get(), rec.pic.get(), 0, 1, bits.get()), 0u);
    EXPECT_EQ(d->last_mb(), 4);
    EXPECT_EQ(bits->GetBitPos(), 300u + 3u) << "three macroblocks and ue(2) for the two skipped";
}

// Pointers and statistics of a run that starts in the middle of a row, with explicit luma
// weights on reference 0 and a list-1 entry that has no planes.
TEST_F(encoder_fixture, a_run_from_mid_row_places_every_pointer) {
    picture rec(3, 3), src(3, 3, 9), ref(3, 3), weighted(3, 3);
    s.source = src.pic.get();
    s.type = [](int a) { return a % 2 ? kMbPSkip : kMbP16x16; };
    s.bits = [](int a) { return a % 2 ? 0 : 8; };
    auto d = make(rec);
    ASSERT_TRUE(d);
    krvCYuvPicture* list[1] = {ref.pic.get()};
    ASSERT_EQ(d->SetRefList0(list, 1), 0u);
    // A non-reference entry without planes in list 1: its pointers stay null along the row.
    const std::unique_ptr<krvCYuvPicture> shell = krvCYuvPicture::Create(48, 48);
    krvCYuvPicture* list1[1] = {shell.get()};
    ASSERT_EQ(d->SetRefList1(list1, 1), 0u);
    krvPredWeightTable weights{};
    weights.luma_weight_l0_flag[0] = 1;
    d->SetWeightTable(&weights);
    ASSERT_EQ(d->SetWeightedRef0(weighted.pic.get(), 7), 0u);
    std::vector<uint32_t> stats(kEncStatsWords, 0);
    d->SetStatsRecord(stats.data());
    d->EnableStats(1);
    std::vector<const uint8_t*> got_rec, got_src, got_ref;
    s.before = [&](int) {
        got_rec.push_back(d->recon_y());
        got_src.push_back(d->source_y());
        got_ref.push_back(d->ref0_y(0));
    };
    bit_buffer bits;
    d->SetRun(4, 8);
    ASSERT_EQ(d->EncodeSlice(src.pic.get(), rec.pic.get(), 0, 5, bits.get()), 0u);
    ASSERT_EQ(got_rec.size(), 5u);
    for (int a = 4; a <= 8; ++a) {
        const int off = (a / 3) * 16 * 48 + (a % 3) * 16;
        EXPECT_EQ(got_rec[a - 4], rec.pic->y() + off) << a;
        EXPECT_EQ(got_src[a - 4], src.pic->y() + off) << a;
        EXPECT_EQ(got_ref[a - 4], weighted.pic->y() + off) << "reference 0's luma is the weighted copy, " << a;
    }
    EXPECT_EQ(stats[5], 5u);
    EXPECT_EQ(stats[6], 5u);
    EXPECT_EQ(stats[8 + kMbP16x16], 3u);
    EXPECT_EQ(stats[8 + kMbPSkip], 2u);
}

// The statistics words: skipped macroblocks (screen content) and the OR of the encoder's
// flag words whatever the switch; with it on the counts by type, of non-intra macroblocks,
// of moved screen blocks in P slices and of the list-0 index of non-intra macroblocks.
TEST_F(encoder_fixture, statistics_words) {
    static const uint8_t kTypes[8] = {kMbP16x16, kMbPSkip, kMbI16x16, kMbSkipCandidate,
                                      kMbP8x8,   kMbI4x4,  kMbPSkip,  kMbText};
    const uint8_t classes[8] = {2, 2, 2, 0, 1, 2, 0, 2};
    s.type = [](int a) { return kTypes[a]; };
    s.ref = [](int a) { return int8_t(a % 3); };
    s.flags = [](int a) { return 1u << a; };
    s.bits = [](int a) { return kTypes[a] == kMbPSkip ? 0 : 8; };
    for (const int kind : {0, 1})
        for (const int slice_type : {0, 2})
            for (const int on : {0, 1}) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << kind << ", slice type " << slice_type << ", switch " << on);
                picture rec(4, 2), ref(4, 2);
                auto d = make(rec, nullptr, kind);
                ASSERT_TRUE(d);
                krvCYuvPicture* list[1] = {ref.pic.get()};
                ASSERT_EQ(d->SetRefList0(list, slice_type == 2 ? 0 : 1), 0u);
                if (kind == 1) static_cast<krvCScEncSliceData&>(*d).SetScMotionClasses(classes);
                std::vector<uint32_t> stats(kEncStatsWords, 0);
                d->SetStatsRecord(stats.data());
                d->EnableStats(on);
                bit_buffer bits;
                d->SetRun(0, 7);
                ASSERT_EQ(d->EncodeSlice(rec.pic.get(), rec.pic.get(), slice_type, 1, bits.get()), 0u);
                std::vector<uint32_t> want(kEncStatsWords, 0);
                want[3] = kind == 1 ? 3 : 0;  // macroblocks 1, 3 and 6
                want[4] = 0xff;
                if (on) {
                    want[5] = 8;
                    want[6] = 5;  // all but I_16x16, I_4x4 and the text macroblock
                    want[8 + kMbP16x16] = want[8 + kMbI16x16] = want[8 + kMbSkipCandidate] = 1;
                    want[8 + kMbP8x8] = want[8 + kMbI4x4] = want[8 + kMbText] = 1;
                    want[8 + kMbPSkip] = 2;
                    if (kind == 1) {
                        want[7] = slice_type == 2 ? 0 : 5;  // class 2 at 0, 1, 2, 5 and 7
                        want[22] = 3;                       // macroblocks 0, 3 and 6
                        want[23] = 2;                       // 1 and 4
                    }
                }
                EXPECT_EQ(stats, want);
            }
}

// Macroblocks without residual take the QP before them for the filter; the slice's first
// takes the slice QP; I_16x16 keeps its own.
TEST_F(encoder_fixture, inherit_row_qp) {
    picture rec(4, 2);
    auto d = make(rec);
    ASSERT_TRUE(d);
    rate.slice_qp = 30;
    d->SetSlice(0, 1, 0);
    const uint32_t cbp[4] = {0, 3, 0, 0};
    const uint8_t type[4] = {kMbP16x16, kMbP16x16, kMbPSkip, kMbI16x16};
    for (int c = 0; c < 4; ++c) {
        rec.cbp[4 + c] = cbp[c];
        rec.type[4 + c] = type[c];
        rec.qp[4 + c] = static_cast<uint8_t>(20 + c);
    }
    d->InheritRowQp(4);
    EXPECT_EQ(std::vector<uint8_t>(rec.qp.begin() + 4, rec.qp.end()), (std::vector<uint8_t>{30, 21, 21, 23}));
    EXPECT_EQ(rec.cqp[4], 29);
}

// Row threads as the slice object runs them: thread t encodes rows t, t + n, ...; before a
// row it resets the row's counter; a failed row stores its error and ends its counter, so
// that the rows below stop. Returns each row's result.
std::vector<krv_result> run_rows(std::vector<std::unique_ptr<krvCEncSliceData>>& objs, ns_util::krvCThreadCvWrapper& counters,
                                 picture& src, picture& rec, std::vector<bit_buffer>& bits, int slice_type = 2) {
    const int n = static_cast<int>(objs.size()), w = rec.w, h = rec.h;
    std::vector<krv_result> results(h, 0);
    counters.ResetCounters();
    counters.SetWord(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            for (int r = t; r < h; r += n) {
                counters.GetCondVar(r)->Reset();
                objs[t]->SetRun(r * w, r * w + w - 1);
                g_row = r;
                results[r] = objs[t]->EncodeSlice(src.pic.get(), rec.pic.get(), slice_type, 1, bits[r].get());
                bits[r]->FlushBits();
                if (results[r] != 0) counters.GetCondVar(r)->NotifyEnd();
            }
        });
    for (auto& th : threads)
        th.join();
    return results;
}

struct wavefront_fixture : encoder_fixture {
    std::vector<std::unique_ptr<krvCEncSliceData>> rows(picture& rec, int threads, krvCDeblock* filter = nullptr) {
        params.thread.row_parallel = 1;
        std::vector<std::unique_ptr<krvCEncSliceData>> objs;
        for (int t = 0; t < threads; ++t)
            objs.push_back(make(rec, filter));
        return objs;
    }
};

// Serial and row-thread encoding give the same bits and the same reconstruction, which
// reads the macroblock above on the right: two macroblocks ahead in the row above, or its
// end. A picture one macroblock wide too, where column 0 is the whole row.
TEST_F(wavefront_fixture, row_threads_equal_the_serial_loop) {
    for (const auto& [w, h] : {std::pair{5, 6}, std::pair{1, 6}, std::pair{12, 2}}) {
        picture src(w, h);
        for (size_t i = 0; i < src.planes.size(); ++i)
            src.planes[i] = static_cast<uint8_t>(i * 37 + i / 7);
        s.source = src.pic.get();
        s.bits = [](int) { return 8; };
        picture serial(w, h);
        auto d = make(serial);
        ASSERT_TRUE(d);
        bit_buffer serial_bits;
        d->SetRun(0, w * h - 1);
        ASSERT_EQ(d->EncodeSlice(src.pic.get(), serial.pic.get(), 2, 1, serial_bits.get()), 0u);
        serial_bits->FlushBits();
        for (int threads : {2, 3, 4}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << ", " << threads << " threads");
            picture rec(w, h);
            auto objs = rows(rec, threads);
            std::vector<bit_buffer> bits(h);
            const auto results = run_rows(objs, counters, src, rec, bits);
            EXPECT_EQ(results, std::vector<krv_result>(h, 0));
            EXPECT_TRUE(rec.planes == serial.planes);
            std::vector<uint8_t> joined;
            for (int r = 0; r < h; ++r)
                joined.insert(joined.end(), bits[r].data.begin(), bits[r].data.begin() + bits[r]->GetBitPos() / 8);
            EXPECT_TRUE(std::equal(joined.begin(), joined.end(), serial_bits.data.begin()));
            EXPECT_EQ(joined.size(), serial_bits->GetBitPos() / 8);
            params.thread.row_parallel = 0;
        }
    }
}

// Row 1 runs behind row 0, which the test lets on one macroblock at a time: column c of
// row 1 waits for c + 2 finished macroblocks above (so column 3 for 5), the last two
// columns for the whole row.
TEST_F(wavefront_fixture, a_row_waits_for_two_more_macroblocks_above) {
    constexpr int w = 8;
    picture src(w, 2), rec(w, 2);
    std::mutex m;
    std::condition_variable cv;
    int allowed = 0, gate_at = -1;
    std::atomic<int> row1_started{0};
    s.before = [&](int a) {
        if (a >= w) {
            ++row1_started;
            return;
        }
        std::unique_lock lock(m);
        gate_at = a;
        cv.notify_all();
        cv.wait(lock, [&] { return allowed > a; });
        gate_at = -1;
    };
    auto objs = rows(rec, 2);
    std::vector<bit_buffer> bits(2);
    std::vector<krv_result> results;
    std::thread run([&] { results = run_rows(objs, counters, src, rec, bits); });
    ns_util::krvCCondVariableBasic* above = counters.GetCondVar(0);
    for (int k = 0; k <= w; ++k) {
        SCOPED_TRACE(testing::Message() << k << " finished above");
        {
            std::unique_lock lock(m);
            allowed = k;
            cv.notify_all();
            // Row 0 stands at macroblock k (or is done)...
            if (k < w) cv.wait(lock, [&] { return gate_at == k; });
        }
        // ...and row 1 waits for it, or is done.
        const int want = k < w ? std::max(0, k - 1) : w;
        while (!(row1_started.load() == want && (want == w || above->WaitingForTest() == 1)))
            std::this_thread::yield();
        EXPECT_EQ(row1_started.load(), want);
    }
    run.join();
    EXPECT_EQ(results, std::vector<krv_result>(2, 0));
}

// A row that fails ends its counter: every row below stops with a consequence code (low
// half 0xfefe), with row filtering and without; the failure itself is the one to report.
TEST_F(wavefront_fixture, a_failed_row_stops_the_rows_below) {
    constexpr krv_result kFailure = 0xfa01ff99;
    for (int filter_rows : {0, 1}) {
        SCOPED_TRACE(filter_rows ? "row filtering" : "no row filtering");
        picture src(4, 3), rec(4, 3);
        params.thread.row_filter = filter_rows;
        auto objs = rows(rec, 3);
        s.start_slice = [](int row) { return row == 0 ? kFailure : 0u; };
        std::vector<bit_buffer> bits(3);
        const auto results = run_rows(objs, counters, src, rec, bits);
        const krv_result consequence = filter_rows ? kEncRowAboveAbortedFiltering : kEncRowAboveAborted;
        EXPECT_EQ(results, (std::vector<krv_result>{kFailure, consequence, consequence}));
        krv_result first = 0;
        for (krv_result r : results)
            if (r != 0 && !krvIsRowAbort(r) && first == 0) first = r;
        EXPECT_EQ(first, kFailure);
    }
}

// The loop filter in the loop: whatever the slices, and with row threads filtering by rows,
// every row is filtered exactly once, so the picture is the unfiltered one filtered whole.
TEST_F(wavefront_fixture, every_row_is_filtered_once) {
    ns_util::krvCThreadMgrWrapper pool;
    std::unique_ptr<krvCDeblock> filter{krvCDeblock::Create(0, 0, &pool)};
    const struct {
        const char* what;
        int w, h;
        std::vector<int> starts;  // slice starts; empty: row threads
        int threads;
    } kCases[] = {
        {"one slice", 4, 3, {0}, 0},
        {"one slice per row", 4, 3, {0, 4, 8}, 0},
        {"slices ending inside rows", 4, 3, {0, 6, 7}, 0},
        {"a slice ending a row, then one inside the next", 4, 3, {0, 4, 9}, 0},
        {"one row", 4, 1, {0}, 0},
        {"row threads", 4, 4, {}, 2},
        {"row threads, one row", 4, 1, {}, 2},
    };
    rate.mb_qp = [](int) { return 40; };
    rate.slice_qp = 40;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        picture src(c.w, c.h);
        for (size_t i = 0; i < src.planes.size(); ++i)
            src.planes[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
        s.source = src.pic.get();
        const auto encode = [&](picture& rec, int mode) {
            ASSERT_EQ(filter->Alloc(c.w * c.h), 0u);
            filter->SetGeometry(16 * c.w, 8 * c.w, c.w);
            filter->SetMode(mode);
            filter->FillMbFlags(0, 12, 12, 0, c.w * c.h);
            params = {};
            params.thread.row_filter = c.threads ? 1 : 0;
            if (c.threads) {
                auto objs = rows(rec, c.threads, filter.get());
                for (auto& o : objs)
                    o->SetSlice(0, 0, 0);
                std::vector<bit_buffer> bits(c.h);
                EXPECT_EQ(run_rows(objs, counters, src, rec, bits), std::vector<krv_result>(c.h, 0));
                return;
            }
            auto d = make(rec, filter.get());
            for (size_t k = 0; k < c.starts.size(); ++k) {
                const int first = c.starts[k];
                const int last = k + 1 < c.starts.size() ? c.starts[k + 1] - 1 : c.w * c.h - 1;
                d->SetSlice(static_cast<int>(k), first / c.w, 0);
                d->SetRun(first, last);
                bit_buffer bits;
                ASSERT_EQ(d->EncodeSlice(src.pic.get(), rec.pic.get(), 2, first + 1, bits.get()), 0u);
            }
        };
        picture plain(c.w, c.h), filtered(c.w, c.h);
        encode(plain, 0);
        encode(filtered, 2);  // leaves the strengths it computed in the filter
        picture want(c.w, c.h);
        std::copy(plain.planes.begin(), plain.planes.end(), want.planes.begin());
        std::copy(filtered.qp.begin(), filtered.qp.end(), want.qp.begin());
        std::copy(filtered.cqp.begin(), filtered.cqp.end(), want.cqp.begin());
        std::copy(filtered.type.begin(), filtered.type.end(), want.type.begin());
        filter->FilterMbRows(want.pic->y(), want.pic->u(), want.pic->v(), want.qp.data(), want.cqp.data(),
                             want.type.data(), c.h);
        EXPECT_TRUE(filtered.planes == want.planes);
        EXPECT_FALSE(plain.planes == want.planes) << "the filter changes these pictures";
    }
}

}  // namespace
