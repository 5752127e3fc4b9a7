// The encoder's slice object: whole slices and byte-budget slices of a range, a range of one
// macroblock, the set-up codes, the screen-content forwarding, and FFmpeg reading what it
// wrote (its headers traced, its pictures hashed against the reconstruction).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "enc_core_checks.h"
#include "enc_picture_harness.h"
#include "enc_slice_rig.h"
#include "support/media_clips.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace krv_enc_slice_test {

using namespace ns_avc;
using enc_test::slice_options;
using enc_test::slice_rig;
using enc_test::yuv;

bool have_ffmpeg() {
    static const bool have = miravon::test::run_command("ffmpeg -hide_banner -version");
    return have;
}

struct slice_trace {
    std::vector<int> first_mb, qp_delta;
};

// first_mb_in_slice and slice_qp_delta of every slice, as FFmpeg's header trace reads them.
slice_trace trace_slices(const std::string& path) {
    std::string text;
    miravon::test::run_command("(ffmpeg -hide_banner -nostdin -i '" + path +
                                   "' -c:v copy -bsf:v trace_headers -f null - 2>&1)",
                               &text);
    static const std::regex element(R"(\] \d+\s+(first_mb_in_slice|slice_qp_delta)\s+[01]+ = (-?\d+)$)");
    slice_trace out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, element)) continue;
        (m[1] == "first_mb_in_slice" ? out.first_mb : out.qp_delta).push_back(std::stoi(m[2]));
    }
    return out;
}

// FFmpeg decodes the rig's stream without a complaint, each picture to its reconstruction.
void expect_ffmpeg_decodes(slice_rig& rig, const std::string& path) {
    miravon::test::write_file(path, rig.stream);
    std::string complaints;
    const bool decoded = miravon::test::run_command(
        "{ ffmpeg -v error -err_detect explode -xerror -i '" + path + "' -f null - 2>&1; }", &complaints);
    EXPECT_TRUE(decoded && complaints.empty()) << complaints;
    const auto theirs = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
    ASSERT_EQ(theirs.size(), rig.recs.size());
    for (size_t i = 0; i < theirs.size(); ++i)
        EXPECT_EQ(theirs[i], miravon::test::md5_hex(rig.reconstruction(i).visible())) << "picture " << i;
}

// A textured picture that moves between frames, or uniform noise.
void fill(yuv& pic, int frame, bool noise) {
    const enc_test::texture tex(142);
    std::mt19937 rng(uint32_t(frame + 1));
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 8 : 16) * pic.h; ++y)
            for (int x = 0; x < (p ? 8 : 16) * pic.w; ++x)
                pic.at(p, x, y) = noise ? uint8_t(rng()) : tex.at(x + 2 * frame + 100 * p, y + frame);
}

struct range_case {
    const char* what;
    slice_options o;
    bool noise;
};

// Whole slices and byte-budget slices, I and P pictures, both entropy coders: one NAL unit
// per slice counted, each slice starting after the last one, within its budget unless it
// holds a single macroblock, and FFmpeg decoding every picture to the reconstruction.
TEST(enc_slice, ranges_become_slices_that_ffmpeg_decodes) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 4, kH = 3;
    range_case cases[] = {
        {"CAVLC whole", {}, false},
        {"CABAC 8x8 whole, loop filter", {true, true, 30, 3, 0, true}, false},
        // With the loop filter, budget breaks fall at row ends and mid-row (on noise every
        // slice is one macroblock): every row is filtered once all the same.
        {"CABAC budget 200 on noise, loop filter", {true, false, 28, 5, 200, true}, true},
        {"CAVLC 8x8 budget 120 on texture, loop filter", {false, true, 24, 3, 120, true}, false},
        {"CABAC budget 90 on texture", {true, true, 30, 2, 90}, false},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.what);
        slice_rig rig(kW, kH, c.o);
        ASSERT_TRUE(rig.slice) << std::hex << rig.created;
        ASSERT_EQ(rig.opened, 0u);
        std::vector<int> expected_first;
        std::vector<uint32_t> sizes;
        for (int frame = 0; frame < 2; ++frame) {
            yuv src(kW, kH);
            fill(src, frame, c.noise);
            ASSERT_EQ(rig.code(src), 0u) << "frame " << frame;
            const std::vector<uint32_t> ends = rig.nal_ends();
            EXPECT_EQ(rig.slice->Stats()[0], int(ends.size())) << "slices counted as written";
            for (size_t i = 0; i < ends.size(); ++i)
                sizes.push_back((ends[i] - (i ? ends[i - 1] : 0)) / 8);
        }
        miravon::test::temp_dir dir;
        const std::string path = dir / "slices.264";
        expect_ffmpeg_decodes(rig, path);
        const slice_trace t = trace_slices(path);
        ASSERT_EQ(t.first_mb.size(), sizes.size());
        for (int delta : t.qp_delta)
            EXPECT_EQ(delta, c.o.qp - 26);
        int singles = 0;
        for (size_t i = 0; i < t.first_mb.size(); ++i) {
            const bool picture_start = t.first_mb[i] == 0;
            const int next = i + 1 < t.first_mb.size() && t.first_mb[i + 1] != 0 ? t.first_mb[i + 1] : kW * kH;
            EXPECT_TRUE(picture_start || t.first_mb[i] > t.first_mb[i - 1]) << "slice " << i;
            const int mbs = next - t.first_mb[i];
            singles += mbs == 1;
            if (c.o.slice_bytes == 0) {
                EXPECT_EQ(mbs, kW * kH);
            } else if (mbs > 1) {
                // The budget holds the NAL header, the slice header and the macroblocks; the
                // trailing bits and what CABAC still held come on top.
                EXPECT_LE(sizes[i], uint32_t(c.o.slice_bytes + 3)) << "slice " << i;
            }
        }
        if (c.o.slice_bytes) {
            EXPECT_GT(t.first_mb.size(), 4u);
        }
        if (c.noise) {
            EXPECT_EQ(singles, int(t.first_mb.size())) << "noise takes one macroblock per slice";
        }
    }
}

// Four slice objects share a picture's rows in thread mode 0, each range a job on the pool as
// the core runs them: the bits and the reconstruction are those of the same slices coded one
// after another, and FFmpeg decodes them.
TEST(enc_slice, slices_on_the_pool_code_what_they_code_one_after_another) {
    constexpr int kW = 6, kH = 8;
    for (const bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        slice_options o{cabac, true, 26, 3};
        o.slices = 4;
        slice_rig inline_rig(kW, kH, o);
        o.pool_threads = 4;
        slice_rig pooled(kW, kH, o);
        ASSERT_TRUE(inline_rig.slice && pooled.slice);
        for (int frame = 0; frame < 2; ++frame) {
            yuv src(kW, kH);
            fill(src, frame, false);
            ASSERT_EQ(inline_rig.code(src), 0u);
            ASSERT_EQ(pooled.code(src), 0u);
            EXPECT_TRUE(pooled.reconstruction(size_t(frame)).visible() ==
                        inline_rig.reconstruction(size_t(frame)).visible());
        }
        EXPECT_TRUE(pooled.stream == inline_rig.stream);
        if (have_ffmpeg()) {
            miravon::test::temp_dir dir;
            expect_ffmpeg_decodes(pooled, dir / "pooled.264");
        }
    }
}

// A range of one macroblock is a slice like any other: a 16x16 picture codes one and FFmpeg
// decodes it; the last macroblock alone is one slice; a range that ends before it starts
// codes nothing.
TEST(enc_slice, a_range_of_one_macroblock_codes_one_slice) {
    {
        slice_rig rig(1, 1, {true, true});
        ASSERT_TRUE(rig.slice);
        yuv src(1, 1);
        fill(src, 0, false);
        ASSERT_EQ(rig.code(src), 0u);
        EXPECT_EQ(rig.nal_ends().size(), 1u);
        EXPECT_EQ(rig.slice->Stats()[0], 1);
        if (have_ffmpeg()) {
            miravon::test::temp_dir dir;
            expect_ffmpeg_decodes(rig, dir / "one.264");
        }
    }
    const struct {
        int first, last;
        size_t slices;
    } ranges[] = {{5, 5, 1}, {0, 0, 1}, {3, 2, 0}, {5, 4, 0}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(std::to_string(r.first) + ".." + std::to_string(r.last));
        slice_rig rig(3, 2, {});
        yuv src(3, 2);
        fill(src, 0, false);
        ASSERT_EQ(rig.code(src, r.first, r.last), 0u);
        EXPECT_EQ(rig.nal_ends().size(), r.slices);
        EXPECT_EQ(rig.bits.GetBitPos() == 0, r.slices == 0);
        if (r.slices) {
            EXPECT_EQ(rig.infos.back()->slice[size_t(r.first)], r.first + 1) << "the macroblock was coded";
        }
    }
}

// Every set-up error, and what each leaves as it was.
TEST(enc_slice, set_up_refuses_what_is_missing) {
    slice_rig rig(2, 2, {});
    ASSERT_TRUE(rig.slice);
    krvCEncSlice& s = *rig.slice;
    EXPECT_EQ(s.SetRateCtrl(nullptr), kEncSliceNoRateCtrl);
    EXPECT_EQ(s.SetSharedMbInfo(nullptr, nullptr), kEncSliceNoMbInfo);
    krvMbInfoArrays empty{};
    EXPECT_EQ(s.SetSharedMbInfo(&empty, nullptr), kEncSliceNoMbInfo);

    // References: a missing picture, a reference without planes or without its record.
    yuv src(2, 2), bare(2, 2);
    fill(src, 0, false);
    ASSERT_EQ(rig.code(src), 0u);
    yuv& ref = rig.reconstruction(0);
    ref.pic->state = kPicReference;
    ref.pic->picture_record = rig.infos[0].get();
    ASSERT_EQ(ref.pic->ExtendBorders(), 0u);
    krvCYuvPicture* good[1] = {ref.pic.get()};
    ASSERT_EQ(s.SetRefList(good, 1, 1), 0u);
    krvCYuvPicture* none[2] = {ref.pic.get(), nullptr};
    EXPECT_EQ(s.SetRefList(none, 2, 1), kEncSliceBadRefList);
    bare.pic->state = kPicNonExisting;
    krvCYuvPicture* unrecorded[1] = {bare.pic.get()};
    EXPECT_EQ(s.SetRefList(unrecorded, 1, 1), kEncSliceBadRefList) << "no macroblock record";
    auto planeless = krvCYuvPicture::Create(32, 32);  // a shell without a buffer
    ASSERT_TRUE(planeless);
    planeless->state = kPicReference;
    planeless->picture_record = rig.infos[0].get();
    krvCYuvPicture* without_planes[1] = {planeless.get()};
    EXPECT_EQ(s.SetRefList(without_planes, 1, 1), kEncSliceBadRefList);
    // List 1 takes the same checks; a picture that is no reference needs neither.
    EXPECT_EQ(s.SetRefList(without_planes, 1, 0), kEncSliceBadRefList);
    planeless->state = 1;
    EXPECT_EQ(s.SetRefList(without_planes, 1, 0), 0u);
    ASSERT_EQ(s.SetRefList(nullptr, 0, 0), 0u);
    // List 0 is still the good one: the P picture codes from it, partly by prediction.
    rig.set_refs = false;
    fill(src, 1, false);
    ASSERT_EQ(rig.code(src), 0u);
    rig.set_refs = true;
    int inter = 0;
    for (uint8_t t : rig.infos.back()->type)
        inter += t <= kMbPSkip;
    EXPECT_GT(inter, 0);

    // Weighted prediction: the value always, the reference only when the template asks.
    EXPECT_EQ(s.SetWeightedPredRef(nullptr, 3), 0u);
    rig.templ->pred_weight_table.luma_weight_l0_flag[0] = 1;
    EXPECT_EQ(s.SetWeightedPredRef(nullptr, 3), kEncSliceNoWeightTable);
    EXPECT_EQ(s.SetWeightedPredRef(ref.pic.get(), 3), 0u);
    rig.templ->pred_weight_table.luma_weight_l0_flag[0] = 0;

    // No PPS behind the template.
    const krvCSliceHdrWriter kept = *rig.templ;
    *rig.templ = krvCSliceHdrWriter();
    EXPECT_EQ(rig.code(src), kEncSliceNoPps);
    *rig.templ = kept;

    // Thread mode 1: the deferred arrays, the worker count, screen content.
    krvLayerEncodeConfig rows = rig.cfg;
    rows.thread.row_parallel = 1;
    rows.thread.threads = 3;
    EXPECT_EQ(s.PrepareFrame(&rows), kEncSliceNoDeferred);
    krvEncMbDeferredInfo deferred;
    ASSERT_TRUE(deferred.Alloc(4));
    ASSERT_EQ(s.SetSharedMbInfo(&rig.infos.back()->arrays, &deferred), 0u);
    for (int threads : {1, 0, 10}) {
        rows.thread.threads = threads;
        EXPECT_EQ(s.PrepareFrame(&rows), kEncSliceBadWorkerCount) << threads;
    }
    rows.thread.threads = 3;
    ASSERT_EQ(s.PrepareFrame(&rows), 0u);
    *rig.templ = krvCSliceHdrWriter();
    EXPECT_EQ(s.EncodeRange(src.pic.get(), rig.reconstruction(0).pic.get(), &rig.bits), kEncSliceRowsNoPps);
    *rig.templ = kept;

    // Ten task records, then none; a null task, a worker beyond the slice data.
    krvEncSliceTask* task = nullptr;
    for (int i = 0; i < krvCEncSlice::kTasks; ++i)
        ASSERT_EQ(s.AcquireTask(&task), 0u);
    EXPECT_EQ(s.AcquireTask(&task), kEncSliceNoFreeTask);
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(s.Run(nullptr), kEncSliceNullTask);
    krvEncSliceTask beyond{s.SliceDataCount(), 2, 1, 0};  // a worker the picture does not have
    EXPECT_EQ(s.Run(&beyond), kEncSliceBadWorker);
    EXPECT_EQ(beyond.in_use, 0);

    // Released: nothing is coded.
    EXPECT_EQ(s.Release(), 0u);
    EXPECT_EQ(s.SliceDataCount(), 0);
    EXPECT_EQ(s.EncodeRange(src.pic.get(), rig.reconstruction(0).pic.get(), &rig.bits), kEncSliceNotInitialised);
    EXPECT_EQ(s.Init(), 0u);
    EXPECT_EQ(s.SliceDataCount(), 1);
}

// The screen-content slice hands its maps to its slice data and keeps its reference record;
// it has no row-parallel form.
TEST(enc_slice, screen_content_slice_forwards_its_values) {
    slice_rig rig(2, 1, {false, false, 28, 5, 0, false, 0, 1});
    ASSERT_TRUE(rig.slice) << std::hex << rig.created;
    krvCEncSlice& s = *rig.slice;
    EXPECT_EQ(s.SetScreenRefInfo(nullptr), kEncSliceNoScreenRef);
    const void* unset[1] = {nullptr};
    EXPECT_EQ(s.SetScreenRefInfo(unset), kEncSliceNoScreenRef);
    int marker = 0;
    const void* record[1] = {&marker};
    EXPECT_EQ(s.SetScreenRefInfo(record), 0u);
    EXPECT_EQ(static_cast<krvCScEncSlice&>(s).ScreenRefInfo(), record);
    uint8_t classes[2] = {}, refs[2] = {};
    uint32_t vectors[2] = {};
    s.SetScreenParams(classes, vectors, refs, 7);
    EXPECT_EQ(static_cast<krvCScEncSlice&>(s).ScreenValue(), 7);
    yuv src(2, 1);
    fill(src, 0, false);
    ASSERT_EQ(rig.code(src), 0u);
    auto* data = static_cast<krvCScEncSliceData*>(s.SliceData(0));
    EXPECT_EQ(data->motion_class(), classes + data->current_mb());
    EXPECT_EQ(data->motion_vector(), vectors + data->current_mb());

    krvLayerEncodeConfig rows = rig.cfg;
    rows.thread.row_parallel = 1;
    rows.thread.threads = 3;
    EXPECT_EQ(s.PrepareFrame(&rows), kEncSliceBadWorkerCount);
    rows.slice.mode = 2;  // with byte budgets too
    rows.slice.bytes = 200;
    EXPECT_EQ(s.PrepareFrame(&rows), kEncSliceBadWorkerCount);
    // The plain slice takes the values and does nothing with them.
    slice_rig plain(2, 1, {});
    EXPECT_EQ(plain.slice->SetScreenRefInfo(nullptr), 0u);
}

// A fixed QP everywhere, counting the per-macroblock calls of the slice-data loops and of
// the wavefront writer. Safe for row workers that call it at once: it only counts.
struct counting_rate final : krvCRateCtrlBase {
    explicit counting_rate(int q) : krvCRateCtrlBase(0), qp(q) {}
    const int qp;
    std::atomic<int> mb_qps{0}, mb_ends{0}, writer_qps{0}, writer_ends{0};
    krv_result StartSlice(int, int, int, int, const krvCEncBitstream*) override { return 0; }
    krv_result EndSlice(int, int, const krvCEncBitstream*) override { return 0; }
    krv_result GetMbQp(int, int, int* out, const krvCEncBitstream*) override {
        ++mb_qps;
        *out = qp;
        return 0;
    }
    krv_result EndMb(int, int, int, int, const krvCEncBitstream*) override {
        ++mb_ends;
        return 0;
    }
    krv_result GetMbQpWpp(int, int, int*, const krvCEncBitstream*) override {
        ++writer_qps;
        return 0;
    }
    krv_result EndMbWpp(int, int, int, int, const krvCEncBitstream*) override {
        ++writer_ends;
        return 0;
    }
    uint8_t GetFrameQp() override { return uint8_t(qp); }
    const uint8_t* GetQpLimits() override { return limits; }
    krv_result SetFrameRate(uint32_t) override { return 0; }
    krv_result SetBitrate(uint32_t) override { return 0; }
    uint8_t ClampQp(int, uint8_t q) override { return q; }
    uint8_t limits[4] = {0, 0, 51, 0};
};

// The macroblock encoder, whose row starts in deferred mode count down to a failure: how a
// row worker's failure shows itself. Installed for the slice data made while it lives.
constexpr krv_result kInjected = 0xfa11ffbf;
std::atomic<int> g_row_starts_to_failure{-1};
class failing_mb_encoder final : public krvCMbEncoder {
public:
    using krvCMbEncoder::krvCMbEncoder;
    krv_result StartSlice(krvCEncBitstream* bits) override {
        const krv_result rc = krvCMbEncoder::StartSlice(bits);
        return deferred() && g_row_starts_to_failure.fetch_sub(1) == 0 ? kInjected : rc;
    }
};
struct failing_rows {
    failing_rows() {
        krvSetMbEncoderFactory(
            [](uintptr_t owner, int kind, uint32_t option, krvEncMbContext* mb, krv_result* rc) {
                *rc = 0;
                return std::unique_ptr<krvCMbEncoder>(new failing_mb_encoder(owner, kind, option, mb));
            });
    }
    ~failing_rows() {
        krvSetMbEncoderFactory(nullptr);
        g_row_starts_to_failure = -1;
    }
    failing_rows(const failing_rows&) = delete;
    failing_rows& operator=(const failing_rows&) = delete;
};

struct rows_case {
    const char* what;
    int w, h;
    slice_options o;
    int8_t qp_offset = 0;  // the rate controller's frame QP this far from its macroblocks' QP
};

// Thread mode 1 (a writer task and row workers on the pool) codes a range as one slice with
// the bits and the reconstruction of thread mode 0 at a fixed QP: both entropy coders, I and
// P pictures, 2 to 8 threads (more workers than rows too), the writer filtering rows one
// behind or the rows filtering themselves, a picture of one row (either way), one of one
// macroblock, and a frame QP (the slice QP) off the macroblocks' QP, as adaptive
// quantisation's mean offset puts it. FFmpeg, which filters the whole picture at once,
// decodes every picture to the reconstruction. A picture in thread mode 0 afterwards codes
// as before.
TEST(enc_slice, row_parallel_slices_code_what_one_loop_codes) {
    const rows_case cases[] = {
        {"CAVLC, 2 threads", 4, 3, {false, false, 28, 5, 0, false, 2}},
        {"CABAC 8x8, 3 threads, writer filters", 4, 3, {true, true, 30, 3, 0, true, 3}},
        {"CAVLC 8x8, 5 threads, writer filters", 3, 5, {false, true, 26, 3, 0, true, 5}},
        {"CABAC, 8 threads, rows filter themselves", 3, 4, {true, false, 28, 3, 0, true, 8, 0, 0, true}},
        {"CAVLC, one row, 4 threads, writer filters", 5, 1, {false, false, 28, 5, 0, true, 4}},
        {"CABAC, one row, 6 threads, the row filters itself",
         5,
         1,
         {true, false, 28, 5, 0, true, 6, 0, 0, true}},
        {"CAVLC 8x8, 7 threads, rows filter themselves", 2, 9, {false, true, 30, 3, 0, true, 7, 0, 0, true}},
        {"CABAC 8x8, one macroblock, writer filters", 1, 1, {true, true, 24, 5, 0, true, 2}},
        {"CABAC 8x8, 4 threads, a frame QP 3 below the macroblocks'",
         4,
         3,
         {true, true, 30, 3, 0, true, 4},
         -3},
    };
    for (const rows_case& c : cases) {
        SCOPED_TRACE(c.what);
        slice_options serial_o = c.o;
        serial_o.threads = 0;
        slice_rig serial(c.w, c.h, serial_o), rows(c.w, c.h, c.o);
        ASSERT_TRUE(serial.slice && rows.slice) << std::hex << rows.created;
        ASSERT_EQ(rows.opened, 0u);
        serial.rate.SetQpOffset(c.qp_offset);
        rows.rate.SetQpOffset(c.qp_offset);
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            if (frame == 2) rows.cfg.thread.row_parallel = 0;
            yuv src(c.w, c.h);
            fill(src, frame, false);
            ASSERT_EQ(serial.code(src), 0u);
            ASSERT_EQ(rows.code(src), 0u);
            EXPECT_EQ(rows.slice->ThreadMode(), frame < 2 ? 1 : 0);
            EXPECT_EQ(rows.nal_ends().size(), 1u);
            EXPECT_EQ(rows.slice->Stats()[0], 1);
            EXPECT_TRUE(rows.reconstruction(size_t(frame)).visible() == serial.reconstruction(size_t(frame)).visible());
        }
        EXPECT_TRUE(rows.stream == serial.stream);
        for (int i = 0; i < krvCEncSlice::kTasks; ++i)
            EXPECT_EQ(rows.slice->TaskForTest(i)->in_use, 0) << "task " << i;
        if (have_ffmpeg()) {
            miravon::test::temp_dir dir;
            expect_ffmpeg_decodes(rows, dir / "rows.264");
        }
    }
}

// Without a pool, or with one that cannot run the writer and every row worker at once (they
// wait for each other), a row-parallel slice fails with its code instead of waiting for ever.
TEST(enc_slice, a_row_parallel_slice_needs_a_pool_for_all_its_tasks) {
    slice_rig rig(3, 3, {false, false, 28, 5, 0, false, 4});
    ASSERT_TRUE(rig.slice);
    yuv src(3, 3);
    fill(src, 0, false);
    rig.pool.SetThreadCounts(3, 3);
    EXPECT_EQ(rig.code(src), kEncSliceBadWorkerCount);
    rig.pool.SetThreadCounts(4, 4);
    EXPECT_EQ(rig.code(src), 0u);
    rig.pool.Reset();
    EXPECT_EQ(rig.code(src), kEncSliceNoPool);
}

// A row worker that fails at a random row, or a writer whose output fills up at a random
// point: every task stops, the slice returns that failure (never the stop it caused in the
// others), every task record is free again, and the next picture codes.
TEST(enc_slice, a_failing_row_or_writer_stops_every_task_and_the_next_picture_codes) {
    constexpr int kW = 2, kH = 4;
    const failing_rows injected;
    slice_rig rig(kW, kH, {true, false, 28, 1, 0, true, 4});
    ASSERT_TRUE(rig.slice);
    yuv src(kW, kH);
    fill(src, 0, false);
    ASSERT_EQ(rig.code(src), 0u);
    const size_t picture_bytes = rig.bits.GetBitPos() / 8;
    std::mt19937 rng(154);
    // 200 runs where the races are looked for; fewer where every access is checked instead.
    const int runs = miravon::test::kAddressSanitizer ? 40 : 200;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const bool writer = run % 2;
        if (writer) {
            rig.output_bytes = 24 + rng() % (picture_bytes - 24);
        } else {
            g_row_starts_to_failure = int(rng() % kH);  // the row that starts so many rows later
        }
        fill(src, run + 1, writer);  // noise takes more than the picture before
        EXPECT_EQ(rig.code(src), writer ? kEncOverflow : kInjected);
        for (int i = 0; i < krvCEncSlice::kTasks; ++i)
            ASSERT_EQ(rig.slice->TaskForTest(i)->in_use, 0) << "task " << i;
        g_row_starts_to_failure = -1;
        rig.output_bytes = 0;
        ASSERT_EQ(rig.code(src), 0u) << "the picture after";
    }
}

// A row worker that cannot be made fails its picture with the code it failed with, and the
// slice is released (nothing left behind for the sanitizers); Init makes it whole again.
TEST(enc_slice, a_row_worker_that_cannot_be_made_fails_the_picture_and_releases_the_slice) {
    constexpr krv_result kRefused = 0xfa22ffef;
    slice_rig rig(2, 2, {false, false, 28, 3, 0, false, 3});
    ASSERT_TRUE(rig.slice);
    yuv src(2, 2);
    fill(src, 0, false);
    krvSetMbEncoderFactory([](uintptr_t, int, uint32_t, krvEncMbContext*, krv_result* rc) {
        *rc = kRefused;
        return std::unique_ptr<krvCMbEncoder>();
    });
    EXPECT_EQ(rig.code(src), kRefused);
    krvSetMbEncoderFactory(nullptr);
    EXPECT_EQ(rig.slice->SliceDataCount(), 0);
    EXPECT_EQ(rig.slice->EncodeRange(src.pic.get(), rig.reconstruction(0).pic.get(), &rig.bits),
              kEncSliceNotInitialised);
    ASSERT_EQ(rig.slice->Init(), 0u);
    ASSERT_EQ(rig.slice->Open(&rig.cfg), 0u);
    ASSERT_EQ(rig.slice->SetRateCtrl(&rig.rate), 0u);
    EXPECT_EQ(rig.code(src), 0u);
}

// Rows of one slice run at once under one rate-control index: the controller is asked once
// for the rows before they start, and the writer reports every macroblock once, with its
// size. A loop in thread mode 0 asks and reports every macroblock itself.
TEST(enc_slice, the_writer_alone_reports_the_macroblocks_of_a_row_parallel_slice) {
    constexpr int kW = 3, kH = 4;
    for (const int threads : {0, 4}) {
        SCOPED_TRACE(threads ? "thread mode 1" : "thread mode 0");
        slice_rig rig(kW, kH, {true, false, 28, 3, 0, true, threads});
        ASSERT_TRUE(rig.slice);
        counting_rate rate(28);
        ASSERT_EQ(rig.slice->SetRateCtrl(&rate), 0u);
        yuv src(kW, kH);
        for (int frame = 0; frame < 2; ++frame) {
            fill(src, frame, false);
            ASSERT_EQ(rig.code(src), 0u);
        }
        const int mbs = 2 * kW * kH;
        EXPECT_EQ(rate.mb_qps, threads ? 2 : mbs);
        EXPECT_EQ(rate.mb_ends, threads ? 0 : mbs);
        EXPECT_EQ(rate.writer_qps, threads ? mbs : 0);
        EXPECT_EQ(rate.writer_ends, threads ? mbs : 0);
    }
}

// A row-parallel layer that asks for byte budgets: a row-parallel slice cannot end early, so
// the picture is coded in order, in slices within the budget, which FFmpeg decodes; the next
// picture without a budget is row-parallel again.
TEST(enc_slice, a_byte_budget_codes_a_row_parallel_layer_in_order) {
    constexpr int kW = 4, kH = 3;
    slice_rig rig(kW, kH, {true, false, 28, 3, 120, true, 3});
    ASSERT_TRUE(rig.slice);
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        if (frame == 2) {
            rig.cfg.slice.mode = 0;
            rig.cfg.slice.bytes = 0;
        }
        yuv src(kW, kH);
        fill(src, frame, frame < 2);  // noise: more than one slice each
        ASSERT_EQ(rig.code(src), 0u);
        EXPECT_EQ(rig.slice->ThreadMode(), frame < 2 ? 0 : 1);
        const std::vector<uint32_t> ends = rig.nal_ends();
        EXPECT_EQ(rig.slice->Stats()[0], int(ends.size()));
        if (frame < 2) {
            EXPECT_GT(ends.size(), 2u);
        } else {
            EXPECT_EQ(ends.size(), 1u);
        }
    }
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    miravon::test::temp_dir dir;
    expect_ffmpeg_decodes(rig, dir / "budget.264");
}

// Through the encoder core: a row-parallel layer under bit-rate control, and one with byte
// budgets, code every picture, and FFmpeg decodes them to the reconstructions.
TEST(enc_slice, row_parallel_layers_under_bit_rate_control_or_byte_budgets_code_through_the_core) {
    if (!enc_test::checks::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 64, kH = 48, kFrames = 3;
    const auto clip = enc_test::checks::lavfi_frames("testsrc2", kW, kH, kFrames);
    ASSERT_EQ(clip.size(), size_t(kFrames));
    for (const bool budget : {false, true}) {
        SCOPED_TRACE(budget ? "120-byte slices" : "bit-rate control");
        enc_test::layer_desc d;
        d.width = kW;
        d.height = kH;
        d.cabac = true;
        d.threads = 4;
        d.wavefront = true;
        d.slice_bytes = budget ? 120 : 0;
        enc_test::core_session s(d);
        if (!budget) {
            s.layer().rc_mode = 1;
            s.layer().bitrate = 300000;
        }
        ASSERT_EQ(s.created, 0u);
        for (int i = 0; i < kFrames; ++i)
            ASSERT_EQ(s.code(clip[size_t(i)].data(), i == 0 ? kEncPicIdr : kEncPicP), 0u) << "frame " << i;
        enc_test::checks::expect_ffmpeg_decodes(s, kW, kH);
    }
}

}  // namespace
