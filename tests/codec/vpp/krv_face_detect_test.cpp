// The face detector with model files made by fd_model_gen.h: the work size and pyramid, the
// pictures it refuses, the box helpers and the check, the model file and its layer tables,
// the networks' output sizes and their kernel sets, the pace of full detections with tracking
// on and off, the stage limits, the published record, the machine's class, and the bright
// square model found by the real cascade (on and off the grid, turned, past the edge,
// moving under tracking). vppcli's numpy peer checks every layer's arithmetic (tests/peers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_err_help.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/fd_model_gen.h"
#include "codec/vpp/krv_face_detect.h"
#include "codec/vpp/krv_track.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"
#include "os/sysinfo.h"

namespace krv_face_detect_test {

using namespace ns_vpp;
namespace rc = krv_vpp_rc;
namespace gen = fd_model_gen;
using ns_util::krvPicture;

// The detector's tick: tests move it by hand.
uint64_t g_tick_us = 1'000'000'000;
// Stands in for the detector's clock wherever a test installs facts made by Machine(). Reading it
// doesn't move it, so time stands still until a test adds to g_tick_us.
uint64_t Tick() {
    return g_tick_us;
}

// Builds the facts of an invented processor for the override object or for krv_fd_cpu_class. The
// brand text and has_brand are set separately, so a test can present a machine whose brand can't
// be read.
krv_vpp_cpu_facts Machine(const char* brand, int32_t cores, int32_t logical, float ghz,
                          bool has_brand = true) {
    krv_vpp_cpu_facts f;
    f.processors = cores;
    f.logical_processors = logical;
    f.ghz = ghz;
    f.has_brand = has_brand;
    std::strncpy(f.brand, brand, sizeof f.brand - 1);
    f.clock_us = &Tick;
    // The instruction flags stay those of the real processor. Brand, counts and clock can be
    // invented freely, but kernels chosen from made-up flags might not run here.
    f.cpu_flags = ns_util::g_krvCpuFlags;
    return f;
}

// A class-1 machine with the test's tick, in force while the test's detectors are made and run.
struct fast_machine {
    krv_vpp_cpu_facts_override facts{Machine("Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", 6, 12, 3.2f)};
};

// The caller owns the detector. The default flags are those of this processor; the kernel
// comparison passes smaller sets to force a particular implementation.
std::unique_ptr<krvCFaceDetect> Detector(uint32_t flags = ns_util::g_krvCpuFlags) {
    return std::unique_ptr<krvCFaceDetect>(krvCFaceDetect::Create(flags));
}

// ASSERT_EQ leaves this helper, not the test that called it: after a refused parameter the test is
// marked failed but runs on with the old setting.
void Set(krvCFaceDetect* d, int32_t id, int32_t value) {
    ASSERT_EQ(0u, d->SetParam(id, &value));
}

// Reads the published record by value, so a test can keep one and compare it with a later one. It
// uses EXPECT because ASSERT can't be used in a function that returns a value.
krvFdResult Result(krvCFaceDetect* d) {
    krvFdResult r;
    // The record starts as a non-zero pattern, so bytes that GetParam leaves unwritten show up in
    // the memcmp comparisons instead of passing as zeros.
    std::memset(&r, 0x5a, sizeof r);
    EXPECT_EQ(0u, d->GetParam(krvCFaceDetect::kGetResult, &r));
    return r;
}

// A slot without a tracker counts as inactive, so callers can pass the result of Tracker() without
// testing it first.
bool Active(krvCTrack* t) {
    int32_t on = 0;
    if (t != nullptr) t->GetParam(krvCTrack::kGetTracking, &on);
    return on != 0;
}

// Counts by the valid mark, not by list size: the box helpers clear the mark of a dropped
// candidate and leave the entry in the list.
int32_t ValidCount(const std::vector<krvFdCandidate>& list) {
    return int32_t(
        std::count_if(list.begin(), list.end(), [](const krvFdCandidate& c) { return c.valid != 0; }));
}

// A black planar RGB frame with white squares.
struct frame {
    picture pic;
    frame(int32_t w = 1280, int32_t h = 720, int32_t format = ns_util::VIDEOFMT_RGB_PLANAR)
        : pic(format, w, h) {}
    void Clear() {
        pic.Fill([](int, int, int) { return uint8_t(0); });
    }
    // Fills the same value into all three planes, clipped to the picture, so a square may start
    // left of or above it or run past its far edges. A side of 1280 on a 1280 × 720 frame
    // therefore paints the whole picture. It relies on the planar layout.
    void Square(int32_t x, int32_t y, int32_t side, uint8_t v = 255) {
        for (int p = 0; p < 3; ++p)
            for (int32_t r = std::max(y, 0); r < std::min(y + side, pic.record.height); ++r)
                for (int32_t c = std::max(x, 0); c < std::min(x + side, pic.record.width); ++c)
                    pic.at(p, c, r) = v;
    }
    krvPicture* operator&() { return &pic.record; }
};

// Hands over a copy of the record, so nothing the detector writes into its input record reaches
// the frame; the pixels are still the frame's own. The output record starts at zero on each call.
krv_result Detect(krvCFaceDetect* d, frame& f) {
    krvPicture in = f.pic.record, out{};
    return d->Process(&in, &out);
}

// Collects the text of error events in order of arrival, so a test can compare the whole list at
// once and notice an extra report as well as a missing one.
struct report_sink final : krvIEventCallBack {
    std::vector<std::string> texts;
    int OnEvent(int event, const void* data) override {
        // The data pointer is cast only after the event is known to be an error; for other events
        // its type isn't assumed.
        if (event == ns_util::kKrvEventError)
            texts.emplace_back(static_cast<const ns_util::krvErrorReport*>(data)->text);
        return 0;
    }
};
uint64_t g_report_us = 0;
uint64_t ReportClock() {
    return g_report_us += 10'000'000;  // every report a throttle period after the last
}

// ---- geometry

TEST(fd_geometry, the_work_size_keeps_the_long_side_near_640) {
    struct c {
        int32_t w, h, ww, wh, min_face;
    };
    // The width is divided by a whole number: 1280 / 2, 1920 / 3 and 2560 / 4 all give 640. The
    // minimum face is an eighth of the work width, rounded down: 640 / 8 = 80, 161 / 8 = 20. The
    // 1920 × 90 case shows that the height has no lower bound of its own, since 90 / 3 = 30 is
    // less than the minimum face.
    const c cases[] = {
        {1280, 720, 640, 360, 80},  {1920, 1080, 640, 360, 80}, {160, 90, 160, 90, 20},
        {1920, 90, 640, 30, 80},    {640, 480, 640, 480, 80},   {161, 91, 161, 91, 20},  // no ratio applies
        {2560, 1440, 640, 360, 80},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
        const krv_fd_work_size s = krv_fd_choose_work_size(k.w, k.h);
        EXPECT_EQ(s.width, k.ww);
        EXPECT_EQ(s.height, k.wh);
        EXPECT_EQ(s.min_face, k.min_face);
    }
}

// The first level scales the minimum face to the 20-pixel proposal window: 20 / 80 = 0.25, or 20 /
// 20 = 1 for the small picture. Each further level is 0.709 of the one before. After five levels
// the next would be 0.0448, which leaves 360 × 0.0448 = 16 rows, less than one window.
TEST(fd_geometry, the_pyramid_runs_from_the_minimum_face_down_by_0_709) {
    gen::scoped_model_file model(gen::NeverFace());
    ASSERT_TRUE(model.ok());
    struct c {
        int32_t w, h;
        std::vector<float> levels;
        int32_t min_face;
    };
    const c cases[] = {
        {1280, 720, {0.25f, 0.17725f, 0.12567f, 0.0891f, 0.0632f}, 80},
        {1920, 1080, {0.25f, 0.17725f, 0.12567f, 0.0891f, 0.0632f}, 80},
        {160, 90, {1.0f, 0.709f, 0.503f, 0.356f, 0.253f}, 20},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
        auto d = Detector();
        frame f(k.w, k.h);
        // The pyramid is set up for a picture's size, so one frame must go through before the
        // levels can be read.
        ASSERT_EQ(0u, Detect(d.get(), f));
        EXPECT_EQ(d->WorkWidth(), k.w == 160 ? 160 : 640);
        EXPECT_EQ(d->MinFace(), k.min_face);
        // The count is asserted before the loop, which would otherwise ask for levels that don't
        // exist.
        ASSERT_EQ(d->LevelCount(), int32_t(k.levels.size()));
        for (size_t i = 0; i < k.levels.size(); ++i)
            EXPECT_NEAR(d->Level(int32_t(i)), k.levels[i], 6e-4) << i;
    }
}

// One detector takes all the cases in turn. The last one, exactly 160 × 90, is accepted, which
// shows both that the limits are inclusive and that a refused picture doesn't stop the detector
// from taking the next.
TEST(fd_geometry, pictures_it_cannot_examine_are_refused) {
    gen::scoped_model_file model(gen::NeverFace());
    auto d = Detector();
    struct c {
        const char* name;
        int32_t w, h, format;
        bool null_plane;
        krv_result code;
    };
    const c cases[] = {
        {"159 wide", 159, 90, ns_util::VIDEOFMT_RGB_PLANAR, false, rc::fd_bad_picture},
        {"89 high", 160, 89, ns_util::VIDEOFMT_RGB_PLANAR, false, rc::fd_bad_picture},
        {"no first plane", 320, 180, ns_util::VIDEOFMT_RGB_PLANAR, true, rc::fd_bad_picture},
        {"format 0x100000", 320, 180, krvCFaceDetect::kRefusedFormat, false, rc::fd_format_refused},
        {"160 x 90", 160, 90, ns_util::VIDEOFMT_RGB_PLANAR, false, 0},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.name);
        frame f(k.w, k.h);
        krvPicture in = f.pic.record, out{};
        // The frame is allocated as planar RGB in all cases and only the copied record is changed,
        // so the outcome turns on the format field and not on different pixels.
        in.format = k.format;
        if (k.null_plane) in.plane[0] = nullptr;
        EXPECT_EQ(d->Process(&in, &out), k.code);
    }
}

TEST(fd_geometry, a_region_without_a_pyramid_level_resets_the_detector) {
    gen::scoped_model_file model(gen::NeverFace());
    auto d = Detector();
    frame ok(640, 360);
    ASSERT_EQ(0u, Detect(d.get(), ok));
    // Three settings are moved away from their defaults after a good first frame, so that the
    // reset below has something to undo.
    Set(d.get(), krvCFaceDetect::kParamTracking, 0);
    Set(d.get(), krvCFaceDetect::kParamIntervalMultiplier, 0);
    Set(d.get(), krvCFaceDetect::kParamRotation, 2);
    // At the first scale of 20 / 80 = 0.25 the 30 rows become 7.5, too few for a 20-pixel window,
    // so not even the first level fits.
    frame wide(1920, 90);  // works at 640 × 30 with a minimum face of 80
    EXPECT_EQ(Detect(d.get(), wide), rc::fd_no_level);
    // Tracking was switched off above; finding it on shows that the reset restores the default and
    // drops the caller's setting. A caller that wants its own settings must set them again after
    // this failure.
    EXPECT_TRUE(d->TrackingOn());
    EXPECT_EQ(d->DetectionGap(), 3);  // the gap of the first detection stays
    EXPECT_EQ(d->FrameCount(), 0);
    EXPECT_EQ(d->LevelCount(), 0);
    EXPECT_EQ(Result(d.get()).count, 0);
    // It sets up again for the next picture, unturned.
    EXPECT_EQ(0u, Detect(d.get(), ok));
    // Both counters start again from the reset: the frame and the detection before the failure are
    // no longer included.
    EXPECT_EQ(d->FrameCount(), 1);
    EXPECT_EQ(d->DetectionCount(), 1);
}

// ---- the box helpers

krvFdCandidate Box(int32_t x1, int32_t y1, int32_t x2, int32_t y2, float score = 0.9f, float dx1 = 0,
                   float dy1 = 0, float dx2 = 0, float dy2 = 0) {
    // The fields are score, corners, area 0, valid 1 and the four edge regressions. Corners are
    // inclusive, so Box(0, 0, 9, 9) is ten pixels wide. The area stays 0 until a helper computes
    // it.
    return {score, x1, y1, x2, y2, 0, 1, dx1, dy1, dx2, dy2};
}

struct box_case {
    const char* name;
    std::vector<krvFdCandidate> in;
    std::vector<std::vector<int32_t>> want;  // {x1, y1, x2, y2, valid} in list order afterwards
};

// Compares corners and validity in list order, so it also checks the sorting done by a helper. Any
// non-zero valid mark counts as 1.
void ExpectBoxes(const std::vector<krvFdCandidate>& got, const std::vector<std::vector<int32_t>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((std::vector<int32_t>{got[i].x1, got[i].y1, got[i].x2, got[i].y2, got[i].valid != 0}),
                  want[i]);
    }
}

// Runs one in-place helper over a table of cases. The array length is deduced, so a case can be
// added without touching a count.
template <size_t N>
void RunBoxCases(const box_case (&cases)[N], void (*helper)(std::vector<krvFdCandidate>*)) {
    for (const box_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The helper edits its list, so it gets a copy and the table stays as written.
        std::vector<krvFdCandidate> list = c.in;
        helper(&list);
        ExpectBoxes(list, c.want);
    }
}

// Each edge moves by its regression times the box side, cut toward zero. For the first box, 20
// pixels wide: 0.1 × 20 moves the left edge by 2 to 12, -0.05 × 20 moves the top by -1 to 9, and
// 0.26 × 20 = 5.2 moves the right edge by 5 to 34.
TEST(fd_boxes, calibration_moves_edges_by_the_truncated_regression) {
    // In the second case ±0.19 × 10 = ±1.9 becomes ±1, where rounding down would give -2. In the
    // third the left edge reaches 5 and the right edge 9 - 4 = 5; equal edges already make the box
    // invalid. In the last, huge results are held at ±2^28 and a NaN leaves its edge where it was,
    // so no float outside the integer range is converted.
    const box_case cases[] = {
        {"grow right, shrink top", {Box(10, 10, 29, 29, 0.9f, 0.1f, -0.05f, 0.26f, 0)}, {{12, 9, 34, 29, 1}}},
        {"toward zero", {Box(0, 0, 9, 9, 0.9f, -0.19f, 0.19f, -0.19f, 0.19f)}, {{-1, 1, 8, 10, 1}}},
        {"no width left", {Box(0, 0, 9, 9, 0.9f, 0.5f, 0, -0.4f, 0)}, {{5, 0, 5, 9, 0}}},
        {"invalid ones stay",
         {[] {
             // A regression of 1 would move each edge by 10, so the unchanged corners prove that
             // the valid mark is looked at before calibration.
             auto b = Box(0, 0, 9, 9, 0.9f, 1, 1, 1, 1);
             b.valid = 0;
             return b;
         }()},
         {{0, 0, 9, 9, 0}}},
        {"a wild regression saturates",
         {Box(0, 0, 9, 9, 0.9f, -1e30f, 0, 1e30f, NAN)},
         {{-(1 << 28), 0, 1 << 28, 9, 1}}},
    };
    RunBoxCases(cases, &krv_fd_calibrate_boxes);
}

// The tall box is 20 × 40 with its centre at x = 19.5, so it widens to columns 0 to 39. The wide
// one is 41 × 11 about y = 5 and grows to rows -15 to 25. Squaring doesn't clip, so its boxes may
// lie partly off the picture; the crop step has to cope with that.
TEST(fd_boxes, squaring_takes_the_longer_side_about_the_centre) {
    const box_case cases[] = {
        {"tall", {Box(10, 20, 29, 59)}, {{0, 20, 39, 59, 1}}},
        {"wide", {Box(0, 0, 40, 10)}, {{0, -15, 40, 25, 1}}},
        {"square", {Box(5, 5, 25, 25)}, {{5, 5, 25, 25, 1}}},
    };
    RunBoxCases(cases, &krv_fd_square_boxes);
}

TEST(fd_boxes, suppression_keeps_the_best_of_overlapping_boxes) {
    struct c {
        const char* name;
        float threshold;
        krv_fd_overlap mode;
        std::vector<krvFdCandidate> in;
        std::vector<std::vector<int32_t>> want;  // sorted by score
    };
    // Both modes measure the shared area and differ in what they divide it by: the area of the
    // union or that of the smaller box. For the nested boxes below that is 25 / 400 against 25 /
    // 25, so one threshold of 0.5 keeps both boxes or drops the larger.
    const auto u = krv_fd_overlap::union_area, s = krv_fd_overlap::smaller_area;
    const c cases[] = {
        // 80 shared of 120 in the union: 0.667.
        {"union above",
         0.5f,
         u,
         {Box(0, 0, 9, 9, 0.9f), Box(2, 0, 11, 9, 0.95f), Box(20, 20, 29, 29, 0.5f)},
         {{2, 0, 11, 9, 1}, {0, 0, 9, 9, 0}, {20, 20, 29, 29, 1}}},
        {"union below",
         0.7f,
         u,
         {Box(0, 0, 9, 9, 0.9f), Box(2, 0, 11, 9, 0.95f)},
         {{2, 0, 11, 9, 1}, {0, 0, 9, 9, 1}}},
        // A small box inside a large one: all of the smaller area, 1/16 of the union.
        {"smaller area",
         0.5f,
         s,
         {Box(0, 0, 19, 19, 0.8f), Box(5, 5, 9, 9, 0.9f)},
         {{5, 5, 9, 9, 1}, {0, 0, 19, 19, 0}}},
        {"same by union",
         0.5f,
         u,
         {Box(0, 0, 19, 19, 0.8f), Box(5, 5, 9, 9, 0.9f)},
         {{5, 5, 9, 9, 1}, {0, 0, 19, 19, 1}}},
        // Touching edges share a column: inter 10 of 190.
        {"a shared edge",
         0.05f,
         u,
         {Box(0, 0, 9, 9, 0.9f), Box(9, 0, 18, 9, 0.8f)},
         {{0, 0, 9, 9, 1}, {9, 0, 18, 9, 0}}},
        {"an invalid box suppresses nothing",
         0.1f,
         u,
         {[] {
              // The invalid box has the higher score and the same corners as the valid one, so it
              // sorts first and overlaps fully. It would remove the other if validity weren't
              // tested before suppressing.
              auto b = Box(0, 0, 9, 9, 0.99f);
              b.valid = 0;
              return b;
          }(),
          Box(0, 0, 9, 9, 0.5f)},
         {{0, 0, 9, 9, 0}, {0, 0, 9, 9, 1}}},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<krvFdCandidate> list = k.in;
        // This sorts the list by score as well as marking it, so the expected boxes stand in score
        // order with the suppressed ones still among them.
        krv_fd_nms(&list, k.threshold, k.mode);
        ExpectBoxes(list, k.want);
        for (const krvFdCandidate& b : list) {
            if (b.valid) {
                // Box() leaves the area at 0, so a right value here was written by the
                // suppression. The + 1 follows from the inclusive corners.
                EXPECT_EQ(b.area, (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1));
            }
        }
    }
}

// A box needs some pixels inside the picture to stay. On the 640 × 360 work picture a right edge
// at 3 is dropped and one at 4 kept; a top edge at 357 is dropped and one at 360 - 4 = 356 kept.
// Swapped corners are put in order rather than refused: (30, 40, 10, 20) becomes (10, 20, 30, 40).
TEST(fd_boxes, the_check_drops_boxes_off_the_picture_and_orders_corners) {
    gen::scoped_model_file model(gen::NeverFace());
    auto d = Detector();
    report_sink sink;
    // The reporter's clock moves a full throttle period at each reading. Without that, reports
    // following closely on one another could be held back and the list of texts would come up
    // short.
    ns_util::krvCErrHelp reporter(&sink, &ReportClock);
    ASSERT_EQ(0u, d->SetParam(krv_vpp_param::err_help, &reporter));
    frame f;
    // The check compares boxes with the work size, which is known only after a picture has been
    // set up.
    ASSERT_EQ(0u, Detect(d.get(), f));  // W′ × H′ = 640 × 360
    std::vector<krvFdCandidate> list = {Box(-10, -10, 3, 50),    Box(30, 40, 10, 20),
                                        Box(637, 0, 700, 10),    Box(100, 357, 200, 400),
                                        Box(100, 356, 200, 400), Box(0, 0, 4, 4)};
    d->CheckBoxes(&list);
    ExpectBoxes(list, {{-10, -10, 3, 50, 0},
                       {10, 20, 30, 40, 1},
                       {637, 0, 700, 10, 0},
                       {100, 357, 200, 400, 0},
                       {100, 356, 200, 400, 1},
                       {0, 0, 4, 4, 1}});
    // The texts give the edges as x1, x2, y1, y2, not in the corner order used by Box(), followed
    // by the work size. There is one report for each dropped box, and none for the box whose
    // corners were swapped.
    EXPECT_EQ(sink.texts, (std::vector<std::string>{"[FD] ValidCheck-OverBound, (-10,3,-10,50,640,360)",
                                                    "[FD] ValidCheck-OverBound, (637,700,0,10,640,360)",
                                                    "[FD] ValidCheck-OverBound, (100,200,357,400,640,360)"}));
}

// No model file is made here: these refusals come from the arguments alone and don't depend on a
// loaded network.
TEST(fd_params, null_values_jobs_and_stages_are_refused) {
    auto d = Detector();
    EXPECT_EQ(d->SetParam(krvCFaceDetect::kParamRotation, nullptr), rc::fd_set_null_value);
    EXPECT_EQ(d->GetParam(krvCFaceDetect::kGetResult, nullptr), rc::fd_get_null_value);
    EXPECT_EQ(d->Run(nullptr), rc::fd_null_job);
    krvFdJob job{3, 0};
    EXPECT_EQ(d->Run(&job), rc::fd_unknown_stage);
    job.stage = -1;
    EXPECT_EQ(d->Run(&job), rc::fd_unknown_stage);
    // The value 7 is a marker. GetParam with an id it doesn't serve returns success and must leave
    // the caller's variable as it was.
    int32_t v = 7;
    EXPECT_EQ(d->SetParam(99, &v), 0u);  // any other id is taken and ignored
    EXPECT_EQ(d->GetParam(2, &v), 0u);
    EXPECT_EQ(v, 7);
    // A fresh detector publishes nothing: the record is zero.
    const krvFdResult r = Result(d.get());
    // Result() starts from a non-zero pattern, so this equality means that GetParam wrote the
    // whole record, including the face entries past the count of 0.
    const krvFdResult zero{};
    EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);
}

// ---- the model file

TEST(fd_model, the_layer_tables_fill_in_file_order) {
    // A stored byte becomes (byte - zero point) / scale, with one scale and zero point per tensor.
    // For the first three bytes: (156 - 114.317) / 89.193 = 0.46734, (47 - 114.317) / 89.193 =
    // -0.75474 and (99 - 114.317) / 89.193 = -0.17173.
    gen::model m = gen::Random(11);
    m.scale[0] = 89.192757f;
    m.zero[0] = 114.316963f;
    m.bytes[0] = 156, m.bytes[1] = 47, m.bytes[2] = 99;
    gen::scoped_model_file model(m);
    auto d = Detector();
    ASSERT_EQ(0u, d->LoadModel());
    const krvFdLayer* first = d->Layers(0);
    ASSERT_NE(first, nullptr);
    EXPECT_NEAR(first->weight[0], 0.46734f, 1e-5);
    EXPECT_NEAR(first->weight[1], -0.75474f, 1e-5);
    EXPECT_NEAR(first->weight[2], -0.17173f, 1e-5);
    // Weights, bias and slopes of a layer in one block, in that order.
    EXPECT_EQ(first->bias, first->weight + 192);
    EXPECT_EQ(first->slope, first->bias + 16);
    // The first layer has 3 input channels, a 2 × 2 kernel and 16 outputs: 3 × 4 × 16 = 192
    // weights, then 16 biases and 16 slopes. As floats that is 768 + 128 = 896 bytes.
    EXPECT_EQ(first->total_bytes, 192 * 4 + 16 * 4 * 2);

    int64_t total = 0;
    const std::vector<gen::tensor> tensors = gen::Tensors();
    ASSERT_EQ(tensors.size(), 104u);
    // The end of the last tensor must meet the end of the byte section, since the scales start
    // right after it. A change to a layer's shape has to keep this sum.
    EXPECT_EQ(tensors.back().offset + tensors.back().count, kKrvFdModelBytes);
    for (size_t t = 0; t < tensors.size(); ++t) {
        const gen::tensor& info = tensors[t];
        const krvFdLayer& layer = d->Layers(info.network)[info.layer];
        // A layer's size covers its weights, bias and slopes together, so it is added once, at the
        // weight tensor, and not again for the other parts.
        if (info.part == 0) total += layer.total_bytes;
        // Part 0 is the weights, 1 the bias, and the remaining one the slopes.
        const float* values = info.part == 0 ? layer.weight : info.part == 1 ? layer.bias : layer.slope;
        ASSERT_NE(values, nullptr) << t;
        for (int32_t j = 0; j < info.count; ++j)
            ASSERT_EQ(values[j], m.Value(int32_t(t), j)) << "tensor " << t << " element " << j;
    }
    EXPECT_EQ(total, 341024);
    // The 10-output heads are filled too, though never evaluated.
    EXPECT_EQ(d->Layers(1)[14].out_channels, 10);
    // Tensor 102, the last but one of the 104, holds the weights of this head.
    EXPECT_EQ(d->Layers(2)[12].weight[5], m.Value(103 - 1, 5));
}

TEST(fd_model, a_missing_or_damaged_file_leaves_the_detector_unavailable) {
    const std::vector<uint8_t> good = gen::Random(3).File();
    ASSERT_EQ(good.size(), size_t(kKrvFdModelFileBytes));
    // Returns a copy of the good file with one float replaced, lowest byte first, so that each
    // damaged case differs from a valid file in a single value.
    const auto with_float = [&](size_t at, float v) {
        std::vector<uint8_t> b = good;
        const uint32_t u = std::bit_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i)
            b[at + size_t(i)] = uint8_t(u >> (8 * i));
        return b;
    };
    // The quantised bytes come first, then 104 four-byte scales, then the zero points. Scale t is
    // at scales + 4 * t, so the cases below damage tensors 50, 7 and 103, and the zero point of
    // tensor 0.
    const size_t scales = size_t(kKrvFdModelBytes), zeros = scales + 4 * 104;
    struct c {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const c cases[] = {
        {"a byte short", {good.begin(), good.end() - 1}},
        {"a byte long",
         [&] {
             auto b = good;
             b.push_back(0);
             return b;
         }()},
        {"empty", {}},
        {"scale 0", with_float(scales + 4 * 50, 0.0f)},
        {"scale infinite", with_float(scales + 4 * 7, INFINITY)},
        {"scale not a number", with_float(scales + 4 * 103, NAN)},
        {"zero point not a number", with_float(zeros + 4 * 0, NAN)},
    };
    frame f;
    // Each case has its own model file and a new detector, so a network loaded by one can't hide
    // the failure of the next.
    for (const c& k : cases) {
        SCOPED_TRACE(k.name);
        gen::scoped_model_file model(k.bytes);
        auto d = Detector();
        EXPECT_EQ(Detect(d.get(), f), rc::fd_no_model);
        EXPECT_EQ(Detect(d.get(), f), rc::fd_no_model);  // and again on the next frame
        EXPECT_EQ(d->FrameCount(), 0);
        EXPECT_EQ(Result(d.get()).count, 0);
    }
    {
        // The undamaged file is the control: it shows that the failures above come from the damage
        // and not from the way the file is written or found. The braces end this guard before the
        // next one takes over the variable.
        gen::scoped_model_file model(good);
        auto d = Detector();
        EXPECT_EQ(Detect(d.get(), f), 0u);
    }
    // A name that leads nowhere.
    gen::scoped_model_file model(good);
    // This replaces the path just set by the guard, which puts the variable back when the test
    // ends.
    setenv(kKrvFdModelEnv, "/nonexistent/krv_fd_model.bin", 1);
    EXPECT_EQ(Detect(Detector().get(), f), rc::fd_no_model);
}

// Without the variable (or with it empty) the file beside the executable serves.
TEST(fd_model, without_the_variable_the_file_beside_the_executable_serves) {
    gen::scoped_model_file named(gen::NeverFace());  // restores the variable afterwards
    // While the variable is set it wins over the file beside the executable.
    ASSERT_EQ(krv_fd_model_path(), named.path());
    unsetenv(kKrvFdModelEnv);
    const std::string beside = krv_fd_model_path();
    ASSERT_EQ(beside,
              os::executable_path().substr(0, os::executable_path().rfind('/')) + "/krv_fd_model.bin");
    std::remove(beside.c_str());  // left by an earlier run that stopped half-way
    frame f;
    // A new detector is made for each attempt, so this failure has no bearing on the success
    // below.
    EXPECT_EQ(Detect(Detector().get(), f), rc::fd_no_model);  // nothing there yet
    const std::vector<uint8_t> bytes = gen::NeverFace().File();
    {
        std::FILE* out = std::fopen(beside.c_str(), "wb");
        ASSERT_NE(out, nullptr) << beside;
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
        // The stream is buffered, so the file must be closed before a detector reads it; otherwise
        // it could find a file that is too short and refuse it.
        std::fclose(out);
    }
    EXPECT_EQ(Detect(Detector().get(), f), 0u);
    // An empty variable is treated like an absent one and not as a path of no characters.
    setenv(kKrvFdModelEnv, "", 1);
    EXPECT_EQ(krv_fd_model_path(), beside);
    EXPECT_EQ(Detect(Detector().get(), f), 0u);
    // Removed again so that the next run finds nothing beside the executable, as the first
    // detection above expects.
    std::remove(beside.c_str());
}

// ---- the networks

TEST(fd_networks, output_sizes_follow_the_strides) {
    gen::scoped_model_file model(gen::Random(5));
    auto d = Detector();
    ASSERT_EQ(0u, d->LoadModel());
    struct c {
        int32_t in, out;
    };
    // The network sees a 20-pixel window moved in steps of 4, so the output side is (in - 20) / 4
    // + 1 in whole numbers: 23 gives 1, 24 gives 2 and 160 gives 140 / 4 + 1 = 36. One step of 4
    // at a scale of 0.25 is 16 work pixels, which is the grid used by the bright square tests.
    for (const c k : {c{20, 1}, c{21, 1}, c{23, 1}, c{24, 2}, c{160, 36}}) {
        SCOPED_TRACE(k.in);
        // Entry 0 is the input and entry l the output of layer l, hence one more map than there
        // are layers.
        krvFdFeatureMap maps[kKrvFdProposalLayerCount + 1];
        ASSERT_TRUE(krv_fd_set_map_size(&maps[0], k.in, k.in, 3));
        // A constant will do as input, since only the sizes of the maps are looked at here.
        std::fill(maps[0].data, maps[0].data + 3 * k.in * k.in, 0.25f);
        ASSERT_EQ(0u, d->RunProposalNet(maps));
        const krvFdFeatureMap& out = maps[kKrvFdProposalLayerCount];
        EXPECT_EQ(out.width, k.out);
        EXPECT_EQ(out.height, k.out);
        EXPECT_EQ(out.channels, 8);
        EXPECT_EQ(maps[1].width, k.in - 1);  // the first layer: kernel 2, stride 1
        // The array belongs to the test, and so does the memory the network put behind it; each
        // map is released before the next size.
        for (krvFdFeatureMap& m : maps)
            krv_fd_free_map(&m);
    }
    EXPECT_EQ(d->RefineMaps()[13].channels, 0);  // sized at the first setup, not before
}

// The three kernel sets evaluate every network to the same floats.
TEST(fd_networks, every_member_set_gives_the_same_layers) {
    namespace cpu = ns_util::krv_cpu;
    gen::scoped_model_file model(gen::Random(17));
    struct form {
        const char* name;
        uint32_t flags;
    };
    // These two are compared with a run on flags 0, the plain set. The AVX2 form names the older
    // extensions too, because the whole combination must be present.
    const form forms[] = {{"sse2", cpu::sse2}, {"avx2", cpu::sse2 | cpu::avx | cpu::avx2}};
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // The two sides of each input differ by 3, so a kernel set that mixed up width and height
    // would not give the same layers.
    const int32_t sizes[3] = {37, 24, 48};
    // The last layer of the refine and output networks is left out: those are the heads that are
    // loaded but not evaluated, so their maps hold no result.
    const int32_t layers[3] = {kKrvFdProposalLayerCount, kKrvFdRefineLayerCount - 1,
                               kKrvFdOutputLayerCount - 1};
    std::vector<float> inputs[3];
    for (int n = 0; n < 3; ++n) {
        inputs[n].resize(size_t(3 * sizes[n] * (sizes[n] + 3)));
        for (float& v : inputs[n])
            v = u(rng);
    }
    // Runs one network with one kernel set and copies out each layer's map before the maps are
    // released. An ASSERT in here leaves only the lambda; the size comparison further down then
    // notices the missing layers.
    const auto evaluate = [&](uint32_t flags, int n, std::vector<std::vector<float>>* out) {
        auto d = Detector(flags);
        ASSERT_EQ(0u, d->LoadModel());
        krvFdFeatureMap maps[16];
        ASSERT_TRUE(krv_fd_set_map_size(&maps[0], sizes[n], sizes[n] + 3, 3));
        std::copy(inputs[n].begin(), inputs[n].end(), maps[0].data);
        ASSERT_EQ(0u, n == 0   ? d->RunProposalNet(maps)
                      : n == 1 ? d->RunRefineNet(maps)
                               : d->RunOutputNet(maps));
        // Starts at 1 because entry 0 is the input, which is the same for all sets.
        for (int l = 1; l <= layers[n]; ++l)
            out->emplace_back(maps[l].data,
                              maps[l].data + int64_t(maps[l].width) * maps[l].height * maps[l].channels);
        for (krvFdFeatureMap& m : maps)
            krv_fd_free_map(&m);
    };
    for (int n = 0; n < 3; ++n) {
        std::vector<std::vector<float>> plain;
        evaluate(0, n, &plain);
        for (const form& f : forms) {
            SCOPED_TRACE(std::string(f.name) + " network " + std::to_string(n));
            // All bits of the form must be present, not just one of them. A processor without them
            // skips the form with a printed note, so the test still passes there.
            if ((ns_util::g_krvCpuFlags & f.flags) != f.flags) {
                std::printf("this processor has no %s: that set is not run\n", f.name);
                continue;
            }
            std::vector<std::vector<float>> got;
            evaluate(f.flags, n, &got);
            ASSERT_EQ(got.size(), plain.size());
            // The bytes are compared, which is stricter than comparing floats: even 0 and -0 count
            // as different. Keeping every layer shows where two sets first part, not merely that
            // the end results differ.
            for (size_t l = 0; l < got.size(); ++l)
                EXPECT_EQ(0, std::memcmp(got[l].data(), plain[l].data(), got[l].size() * sizeof(float)))
                    << "layer " << l;
        }
    }
}

// ---- the pace of full detections

std::vector<int64_t> DetectionFrames(krvCFaceDetect* d, frame& f, int frames, uint64_t step_us = 0) {
    // Collects the indices of the frames on which the detection counter moved. It works from the
    // counter because a frame that only tracks also returns success.
    std::vector<int64_t> at;
    for (int i = 0; i < frames; ++i) {
        const int64_t before = d->DetectionCount();
        EXPECT_EQ(0u, Detect(d, f)) << "frame " << i;
        if (d->DetectionCount() != before) at.push_back(i);
        // The clock moves after the frame, so frame 0 runs at the starting time. With the default
        // step of 0 the test clock stands still.
        g_tick_us += step_us;
    }
    return at;
}

// The gap starts at 3 frames and grows by 3 with each detection that finds nothing, up to 30: 0,
// 3, 3 + 6 = 9, 9 + 9 = 18, and so on to 135. From there the step stays at 30, giving 165 and 195.
TEST(fd_pace, with_tracking_and_no_face_detections_thin_out_to_one_in_30_frames) {
    gen::scoped_model_file model(gen::NeverFace());
    auto d = Detector();
    frame f(160, 90);
    EXPECT_EQ(DetectionFrames(d.get(), f, 200),
              (std::vector<int64_t>{0, 3, 9, 18, 30, 45, 63, 84, 108, 135, 165, 195}));
    EXPECT_EQ(d->DetectionGap(), 30);
    EXPECT_EQ(d->FrameCount(), 200);
    // With tracking on the limits stay at their defaults, unclassified.
    EXPECT_EQ(d->CpuClass(), 0);
    EXPECT_EQ(d->ProposalLimit(), 16);
}

TEST(fd_pace, without_tracking_detections_keep_the_interval) {
    // Must exist before the detectors below, so that they work with the test's clock and with
    // class 1.
    fast_machine machine;
    frame f(320, 180);
    {
        gen::scoped_model_file model(gen::NeverFace());
        auto d = Detector();
        Set(d.get(), krvCFaceDetect::kParamTracking, 0);
        Set(d.get(), krvCFaceDetect::kParamIntervalMultiplier, 0);
        // A multiplier of 0 makes the interval zero. The clock doesn't move between these six
        // frames, yet each of them detects.
        EXPECT_EQ(DetectionFrames(d.get(), f, 6), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    }
    // Multiplier 2 on a class-1 machine: 2 × 100 ms, frames 33 ms apart.
    gen::scoped_model_file model(gen::AlwaysFace());
    auto d = Detector();
    Set(d.get(), krvCFaceDetect::kParamTracking, 0);
    // The interval is 200 ms and is tested when a frame arrives. Frame 6 comes at 6 × 33 = 198 ms,
    // just too early, so frame 7 at 231 ms detects; counting from there, the next is at 462 ms. A
    // third would come at 693 ms, after the 16 frames.
    Set(d.get(), krvCFaceDetect::kParamIntervalMultiplier, 2);
    // The tick is shared by all tests and isn't put back, so times are measured from here.
    const uint64_t start = g_tick_us;
    std::vector<uint64_t> times;
    krvFdResult last{};
    for (int i = 0; i < 16; ++i) {
        const int64_t before = d->DetectionCount();
        ASSERT_EQ(0u, Detect(d.get(), f));
        const krvFdResult r = Result(d.get());
        if (d->DetectionCount() != before) {
            times.push_back(g_tick_us - start);
            // Keeps the record of the latest detection. The frames until the next one must publish
            // exactly these bytes, since without tracking nothing updates the boxes.
            last = r;
            ASSERT_GT(r.count, 0);
        } else {
            // The last detection again, untracked.
            ASSERT_EQ(std::memcmp(&r, &last, sizeof r), 0) << "frame " << i;
        }
        // Ids belong to trackers, so with tracking off they are 0 on each face.
        for (int k = 0; k < r.count; ++k)
            EXPECT_EQ(r.faces[k].id, 0);
        g_tick_us += 33'000;
    }
    EXPECT_EQ(d->CpuClass(), 1);
    EXPECT_EQ(times, (std::vector<uint64_t>{0, 231'000, 462'000}));
}

TEST(fd_pace, stage_lists_are_cut_to_their_limits) {
    gen::scoped_model_file model(gen::AlwaysFace());
    frame f;
    {
        auto d = Detector();
        ASSERT_EQ(0u, Detect(d.get(), f));
        // The model takes all windows for faces, so far more candidates arise than may pass;
        // counts of exactly 16 and 8 are therefore the limits at work.
        EXPECT_EQ(ValidCount(d->ProposalList()), 16);
        EXPECT_EQ(ValidCount(d->RefineList()), 8);
        EXPECT_GT(ValidCount(d->FinalList()), 0);
    }
    // Without tracking the machine's class sets them: class 3 keeps 4 and 2.
    krv_vpp_cpu_facts_override slow(Machine("AMD Ryzen 3 3200U", 2, 4, 2.4f));
    auto d = Detector();
    // Tracking must be off for this part. With it on the machine isn't classified and the default
    // limits of 16 and 8 would apply on the slow machine as well.
    Set(d.get(), krvCFaceDetect::kParamTracking, 0);
    ASSERT_EQ(0u, Detect(d.get(), f));
    EXPECT_EQ(d->CpuClass(), 3);
    EXPECT_EQ(ValidCount(d->ProposalList()), 4);
    EXPECT_EQ(ValidCount(d->RefineList()), 2);
}

// Works on invented facts and needs neither a detector nor a model.
TEST(fd_pace, the_machine_class_comes_from_brand_counts_and_clock) {
    struct c {
        const char* brand;
        int32_t cores, logical;
        float ghz;
        bool has_brand;
        int32_t want;
    };
    // Rows are best read in groups that change little. With six cores the AMD A10 goes from class
    // 1 to 4 as the clock falls from 3.0 through 2.5 and 2.0 to 1.9 GHz, while the Ryzen 5 with 8
    // logical processors is class 1 even at 1.0 GHz. Without a brand, 16 logical processors at 4
    // GHz still give class 4.
    const c cases[] = {
        {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", 6, 12, 3.2f, true, 1},
        {"Intel(R) Core(TM) i5-8400 CPU", 6, 6, 2.8f, true, 1},
        {"Intel(R) Xeon(R) E3-1230", 4, 8, 3.3f, true, 1},
        {"Intel(R) Core(TM) i5-7200U", 2, 4, 2.5f, true, 2},
        {"Intel(R) Core(TM) i3-6100", 2, 4, 3.7f, true, 3},
        {"Intel(R) Pentium(R) Silver N5000", 4, 4, 1.1f, true, 4},
        {"Intel(R) Core(TM) i7-8550U", 1, 1, 1.8f, true, 4},
        {"Intel(R) Atom(TM) x5-Z8350", 4, 4, 1.4f, true, 4},
        {"Intel(R) Core(TM) m3-6Y30 CPU", 8, 8, 0.9f, true, 4},              // a 'y' right after the dash
        {"Intel(R) Core(TM) i7-8500Y", 8, 8, 1.2f, true, 4},                 // the fifth character
        {"Intel(R) Core(TM) i7-10510Y", 8, 8, 1.2f, true, 1},                // the sixth
        {"Intel(R) Core(TM) i7-8700 @ 3.20GHz Hyper", 8, 8, 1.2f, true, 1},  // 'y' too far after the dash
        {"AMD Ryzen 7 5800X", 8, 16, 3.8f, true, 1},
        {"AMD Ryzen 5", 3, 8, 1.0f, true, 1},
        {"AMD A10", 6, 6, 3.0f, true, 1},
        {"AMD A10", 6, 6, 2.5f, true, 2},
        {"AMD A10", 6, 7, 2.0f, true, 3},
        {"AMD A10", 6, 6, 1.9f, true, 4},
        {"AMD Ryzen 3 3200U", 2, 4, 2.4f, true, 3},
        {"AMD Ryzen 3 3200U", 2, 5, 1.9f, true, 4},
        {"AMD E1", 2, 2, 3.0f, true, 4},
        {"AMD E1", 1, 1, 3.0f, true, 4},
        {"", 8, 16, 4.0f, false, 4},  // no brand to read
    };
    for (const c& k : cases) {
        // The brand alone doesn't tell the rows apart, since several repeat it, so the counts are
        // added to the trace.
        SCOPED_TRACE(std::string(k.brand) + " " + std::to_string(k.cores) + "/" + std::to_string(k.logical));
        EXPECT_EQ(krv_fd_cpu_class(Machine(k.brand, k.cores, k.logical, k.ghz, k.has_brand)), k.want);
    }
}

// ---- publication

TEST(fd_publish, the_50_largest_faces_are_written_and_faces_off_the_picture_dropped) {
    // PublishFaces is called directly, so no model is needed and the faces can be chosen freely.
    auto d = Detector();
    report_sink sink;
    ns_util::krvCErrHelp reporter(&sink, &ReportClock);
    ASSERT_EQ(0u, d->SetParam(krv_vpp_param::err_help, &reporter));
    std::vector<krvFdFace> faces;
    for (int i = 0; i < 60; ++i) {
        // 37 and 60 have no common factor, so i * 37 % 60 takes each value from 0 to 59 once.
        // Value n gives side 0.01 × (n + 1) and id 100 + n, so a face's size can be told from its
        // id.
        const float side = 0.01f * float((i * 37) % 60 + 1);  // every side once, shuffled
        faces.push_back({0.9f, 0.0f, 0.0f, side, side, 0, 100 + (i * 37) % 60});
    }
    faces.push_back({0.99f, 1.1f, 0.0f, 1.9f, 0.8f, 0, 7});    // right of the picture
    faces.push_back({0.99f, -1.5f, -0.5f, 2.5f, 3.0f, 0, 8});  // larger than it: clamped
    d->PublishFaces(&faces);
    const krvFdResult r = Result(d.get());
    // Of 62 faces one is off the picture. The clamped one takes the first place, which leaves 49
    // places for the 60 squares, so the 11 smallest are left out.
    ASSERT_EQ(r.count, 50);
    EXPECT_EQ(r.faces[0].id, 8);
    // Coordinates are held between -1 and 2: -1.5 becomes -1, 2.5 and 3.0 become 2, and -0.5 is
    // already in range. A published box may therefore reach beyond the picture, and readers must
    // not assume 0 to 1.
    EXPECT_EQ((std::vector<float>{r.faces[0].x1, r.faces[0].y1, r.faces[0].x2, r.faces[0].y2}),
              (std::vector<float>{-1.0f, -0.5f, 2.0f, 2.0f}));
    for (int k = 1; k < 50; ++k) {
        // The order is by size, not by score: entry 1 is id 159 with side 0.60 and entry 49 is id
        // 111 with side 0.12.
        EXPECT_EQ(r.faces[k].id, 100 + 60 - k) << k;  // sides 0.60 down to 0.12
        EXPECT_FLOAT_EQ(r.faces[k].x2, 0.01f * float(61 - k));
    }
    EXPECT_EQ(sink.texts, (std::vector<std::string>{"[FD] FD-OverBound, (1.100,1.900,0.000,0.800)"}));
    // Fewer faces later: the count shrinks, the entries past it keep what they held.
    std::vector<krvFdFace> one = {{0.9f, 0.1f, 0.1f, 0.2f, 0.2f, 0, 3}};
    d->PublishFaces(&one);
    const krvFdResult s = Result(d.get());
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.faces[0].id, 3);
    // Old faces are left behind the count, so a reader has to stop at count and can't look for an
    // empty entry.
    EXPECT_EQ(s.faces[1].id, r.faces[1].id);
}

TEST(fd_publish, turned_work_boxes_map_back_to_the_input) {
    // On a work picture of 360 × 640 this box spans 36 / 360 = 0.1 to 108 / 360 = 0.3 across and
    // 64 / 640 = 0.1 to 192 / 640 = 0.3 down.
    const std::vector<krvFdCandidate> list = {Box(36, 64, 108, 192)};
    struct c {
        int32_t rotation;
        std::vector<float> want;
    };
    // With (u, v) the fraction in the turned picture, mode 1 gives x = v and y = 1 - u, mode 2
    // gives 1 - u and 1 - v, and mode 3 gives x = 1 - v and y = u. A mirrored axis swaps the two
    // ends, so 0.1 to 0.3 comes out as 0.7 to 0.9 with the smaller value still first.
    const c cases[] = {
        {1, {0.1f, 0.7f, 0.3f, 0.9f}}, {0, {0.1f, 0.1f, 0.3f, 0.3f}}, {2, {0.7f, 0.7f, 0.9f, 0.9f}},
        {3, {0.7f, 0.1f, 0.9f, 0.3f}}, {7, {0.1f, 0.1f, 0.3f, 0.3f}},  // no such mode: unturned
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.rotation);
        std::vector<krvFdFace> faces;
        // The sizes passed are those of the work picture after turning, not of the input.
        krv_fd_to_face_list(list, 360, 640, k.rotation, &faces);
        ASSERT_EQ(faces.size(), 1u);
        const float got[4] = {faces[0].x1, faces[0].y1, faces[0].x2, faces[0].y2};
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(got[i], k.want[size_t(i)], 1e-6) << i;
        EXPECT_EQ(faces[0].id, 0);
    }
}

// ---- the bright square model through the whole cascade

// The proposal window (i, j) of pyramid level 0 of a 1280 × 720 frame (scale 0.25 of the
// 640 × 360 work picture) covers input pixels 32j .. 32j + 159 and 32i .. 32i + 159.
struct window_case {
    // Here i counts rows and j columns. Level 0 is 160 × 90, which gives (160 - 20) / 4 + 1 = 36
    // columns and (90 - 20) / 4 + 1 = 18 rows, so (0, 0) and (17, 35) are the two far corners of
    // the grid.
    int32_t i, j;
};

// The tolerance is a fraction of the picture, not pixels: 1e-6 on a width of 1280 is about a
// thousandth of a pixel.
void ExpectBox(const krvFdFaceBox& b, float x1, float y1, float x2, float y2, float tolerance) {
    EXPECT_NEAR(b.x1, x1, tolerance);
    EXPECT_NEAR(b.y1, y1, tolerance);
    EXPECT_NEAR(b.x2, x2, tolerance);
    EXPECT_NEAR(b.y2, y2, tolerance);
}

TEST(fd_bright_square, a_square_on_a_window_comes_out_as_that_window) {
    gen::scoped_model_file model(gen::BrightSquare());
    for (const window_case w :
         {window_case{0, 0}, window_case{2, 3}, window_case{10, 20}, window_case{17, 35}}) {
        SCOPED_TRACE(std::to_string(w.i) + "," + std::to_string(w.j));
        // A new detector for each window: one carried over would bring its tracker and its next id
        // along, and the id below would not be 0.
        auto d = Detector();
        frame f;
        f.Square(32 * w.j, 32 * w.i, 160);
        ASSERT_EQ(0u, Detect(d.get(), f));
        const krvFdResult r = Result(d.get());
        ASSERT_EQ(r.count, 1);
        ExpectBox(r.faces[0], 32.0f * w.j / 1280, 32.0f * w.i / 720, (32.0f * w.j + 160) / 1280,
                  (32.0f * w.i + 160) / 720, 1e-6f);
        EXPECT_EQ(r.faces[0].id, 0);  // the first face id
        ASSERT_EQ(d->FaceList().size(), 1u);
        EXPECT_GT(d->FaceList()[0].score, 0.999f);
        // The face found by the detection has been given to a tracker within the same frame.
        EXPECT_NE(d->Tracker(0), nullptr);
    }
}

// Pictures the scaler takes are scaled first and converted at work size; the others (NV12,
// 24-bit RGB) are converted first.
TEST(fd_bright_square, every_format_the_converter_takes_is_examined) {
    gen::scoped_model_file model(gen::BrightSquare());
    using namespace ns_util;
    // A square at (192, 128) lies exactly on window (4, 6), so the box must come back without any
    // offset.
    const int32_t x0 = 32 * 6, y0 = 32 * 4;
    const auto inside = [&](int32_t x, int32_t y) {
        return x >= x0 && x < x0 + 160 && y >= y0 && y < y0 + 160;
    };
    // Brightness carries the square and the chroma stays at its neutral 128, so it is white on
    // black after conversion. Testing p > 0 covers the two chroma planes of I420 and the single
    // interleaved one of NV12.
    const auto yuv = [&](int p, int x, int y) { return uint8_t(p > 0 ? 128 : inside(x, y) ? 255 : 0); };
    struct c {
        const char* name;
        int32_t format;
        // The second argument counts bytes in the row, not pixels, which is why the packed formats
        // below divide it by 4 or 3.
        std::function<uint8_t(int, int, int)> fill;  // plane, byte, row
    };
    const c cases[] = {
        {"I420", VIDEOFMT_I420, yuv},
        {"NV12", VIDEOFMT_NV12, yuv},
        {"BGRA", VIDEOFMT_BGRA, [&](int, int x, int y) { return uint8_t(inside(x / 4, y) ? 255 : 0); }},
        {"RGB888", VIDEOFMT_RGB888, [&](int, int x, int y) { return uint8_t(inside(x / 3, y) ? 255 : 0); }},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.name);
        picture pic(k.format, 1280, 720);
        pic.Fill(k.fill);
        auto d = Detector();
        krvPicture in = pic.record, out{};
        ASSERT_EQ(0u, d->Process(&in, &out));
        const krvFdResult r = Result(d.get());
        ASSERT_EQ(r.count, 1);
        ExpectBox(r.faces[0], x0 / 1280.0f, y0 / 720.0f, (x0 + 160) / 1280.0f, (y0 + 160) / 720.0f, 1e-6f);
    }
}

// A region inside a larger picture is the image examined, scaled down or as it is; boxes are
// fractions of the region. (Without tracking: the tracker places its crop by the region's
// size alone, not its offset.)
TEST(fd_bright_square, a_region_of_a_larger_picture_is_examined_alone) {
    fast_machine machine;
    gen::scoped_model_file model(gen::BrightSquare());
    struct c {
        const char* name;
        int32_t pw, ph, rx, ry, rw, rh;
        int32_t x, y, side;  // the square, in region pixels, on a level-0 window
    };
    // The first region is halved to the 640 × 360 work size and the second already has it. A grid
    // step is 16 work pixels, so 192 / 2 = 96 = 6 × 16 and 128 / 2 = 64 = 4 × 16 in the first
    // case, and the same two values directly in the second.
    const c cases[] = {
        {"scaled down", 1600, 900, 160, 90, 1280, 720, 192, 128, 160},
        {"as it is", 1280, 720, 320, 200, 640, 360, 96, 64, 80},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.name);
        frame f(k.pw, k.ph);
        f.Clear();
        f.Square(k.rx + k.x, k.ry + k.y, k.side);
        // This block ends at column 99, left of both regions. If the detector looked at the whole
        // picture it would be part of what is examined.
        f.Square(0, 0, 100);  // outside the region: not seen
        krvPicture in = f.pic.record, out{};
        in.region_x = k.rx, in.region_y = k.ry, in.region_width = k.rw, in.region_height = k.rh;
        auto d = Detector();
        Set(d.get(), krvCFaceDetect::kParamTracking, 0);
        ASSERT_EQ(0u, d->Process(&in, &out));
        const krvFdResult r = Result(d.get());
        ASSERT_EQ(r.count, 1);
        // The expected fractions divide by the region's size and leave out its offset; a caller
        // that wants a place in the whole picture must add region_x and region_y itself.
        ExpectBox(r.faces[0], float(k.x) / float(k.rw), float(k.y) / float(k.rh),
                  float(k.x + k.side) / float(k.rw), float(k.y + k.side) / float(k.rh), 1e-6f);
    }
}

TEST(fd_bright_square, a_square_off_the_grid_comes_out_within_half_a_step) {
    fast_machine machine;
    gen::scoped_model_file model(gen::BrightSquare());
    // Input-pixel offsets from window (5, 12); a step is 32 input pixels.
    const int32_t offsets[][2] = {{8, 0}, {16, 16}, {-12, 20}, {5, -27}, {-16, -3}, {31, 31}, {1, 0}};
    // One detector serves all offsets. With tracking off and an interval of zero, each frame is a
    // new detection that owes nothing to the square's previous place.
    auto d = Detector();
    Set(d.get(), krvCFaceDetect::kParamTracking, 0);
    Set(d.get(), krvCFaceDetect::kParamIntervalMultiplier, 0);
    for (const auto& o : offsets) {
        SCOPED_TRACE(std::to_string(o[0]) + "," + std::to_string(o[1]));
        frame f;
        const int32_t x = 32 * 12 + o[0], y = 32 * 5 + o[1];
        f.Square(x, y, 160);
        ASSERT_EQ(0u, Detect(d.get(), f));
        const krvFdResult r = Result(d.get());
        // Several windows overlap a square between grid points, so a count of 1 also shows that
        // suppression leaves a single box of them. The nearest window is at most half a step of 32
        // away on each axis: an offset of 31 is 1 from the next window, and one of 16 lies exactly
        // between two. The extra 0.01 allows for float rounding.
        ASSERT_EQ(r.count, 1);
        // Each edge within 16 input pixels of the square's.
        EXPECT_NEAR(r.faces[0].x1 * 1280, float(x), 16.01f);
        EXPECT_NEAR(r.faces[0].x2 * 1280, float(x + 160), 16.01f);
        EXPECT_NEAR(r.faces[0].y1 * 720, float(y), 16.01f);
        EXPECT_NEAR(r.faces[0].y2 * 720, float(y + 160), 16.01f);
    }
}

TEST(fd_bright_square, turned_pictures_give_the_boxes_of_the_input) {
    gen::scoped_model_file model(gen::BrightSquare());
    struct c {
        int32_t rotation;
        int32_t x, y;  // input pixels, so that the square lands on a level-0 window once turned
        int32_t ww, wh;
    };
    // For mode 1 the square at (640, 240) is at (320, 120) in the work picture and lands at (280 -
    // 120, 320) = (160, 320) once turned, which is 10 and 20 grid steps of 16. If a position is
    // changed, its turned place must remain a multiple of 16.
    const c cases[] = {{1, 640, 240, 360, 640}, {2, 320, 80, 640, 360},
                       {3, 320, 192, 360, 640}, {0, 320, 192, 640, 360},
                       {4, 320, 192, 640, 360}, {-1, 320, 192, 640, 360}};  // no such modes: unturned
    for (const c& k : cases) {
        SCOPED_TRACE(k.rotation);
        auto d = Detector();
        Set(d.get(), krvCFaceDetect::kParamRotation, k.rotation);
        frame f;
        f.Square(k.x, k.y, 160);
        ASSERT_EQ(0u, Detect(d.get(), f));
        EXPECT_EQ(d->WorkWidth(), k.ww);
        EXPECT_EQ(d->WorkHeight(), k.wh);
        // The turned work picture holds the 80-pixel square where the turn puts it, and black
        // around it.
        const int32_t xw = k.x / 2, yw = k.y / 2;
        // The constants come from the work size less the square's 80 pixels: 360 - 80 = 280 and
        // 640 - 80 = 560. The rows are indexed by mode and give the top left corner after the
        // turn.
        const int32_t at[4][2] = {{xw, yw}, {280 - yw, xw}, {560 - xw, 280 - yw}, {yw, 560 - xw}};
        const int32_t mode = k.rotation >= 0 && k.rotation <= 3 ? k.rotation : 0;
        const krvPicture& p = d->DetectionPicture();
        ASSERT_EQ(p.region_width, k.ww);
        // Runs from -1 to 80, one pixel beyond the square on each side, so a turn that is off by a
        // single pixel hits the black border and fails.
        for (int32_t y = -1; y <= 80; ++y)
            for (int32_t x = -1; x <= 80; ++x) {
                // The picture may start at an offset within its buffer, so region_x and region_y
                // are added before the stride is applied.
                const int32_t px = p.region_x + at[mode][0] + x, py = p.region_y + at[mode][1] + y;
                const bool inside = x >= 0 && x < 80 && y >= 0 && y < 80;
                ASSERT_EQ(p.plane[1][py * p.stride[1] + px], inside ? 255 : 0) << x << "," << y;
            }
        const krvFdResult r = Result(d.get());
        ASSERT_EQ(r.count, 1);
        // Whatever the turn, the published box is in fractions of the input as it was handed in.
        ExpectBox(r.faces[0], k.x / 1280.0f, k.y / 720.0f, (k.x + 160) / 1280.0f, (k.y + 160) / 720.0f,
                  1e-6f);
    }
}

TEST(fd_bright_square, a_box_past_the_edge_is_cut_with_black_where_the_picture_ends) {
    gen::scoped_model_file model(gen::NeverFace());
    auto d = Detector();
    frame f;
    f.Square(0, 0, 1280, 200);  // all of it grey 200
    // The model finds nothing; this frame is run so that the detector holds a work picture from
    // which boxes can be cut.
    ASSERT_EQ(0u, Detect(d.get(), f));
    // 120 work pixels wide, 40 of them left of the picture.
    const krvFdCandidate past = Box(-40, 100, 79, 219);
    for (const int32_t n : {24, 48}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(0u, d->CropCandidate(past, n));
        const krvPicture& crop = d->CropPicture(n);
        // The box covers columns -40 to 79. At 24 pixels each crop pixel stands for 5 work pixels,
        // so 40 / 5 = 8 are black; at 48 it is 40 / 2.5 = 16. Both edges fall between crop pixels,
        // so values are exactly 0 or 200, with no blend.
        const int32_t black = n / 3;  // 40 of 120
        for (int p = 0; p < 3; ++p)
            for (int32_t y = 0; y < n; ++y)
                for (int32_t x = 0; x < n; ++x)
                    ASSERT_EQ(crop.plane[p][y * crop.stride[p] + x], x < black ? 0 : 200)
                        << p << " " << x << "," << y;
        // The crop also goes straight into the input map of the network with that window: 24 for
        // refine, 48 for output.
        const krvFdFeatureMap& input = n == 24 ? d->RefineMaps()[0] : d->OutputMaps()[0];
        // A pixel v enters the network as (v - 127.5) / 128. Index 0 is a black pixel, -127.5 /
        // 128, and index n - 1, the end of the first row, is a grey one, (200 - 127.5) / 128.
        EXPECT_FLOAT_EQ(input.data[0], -127.5f / 128);
        EXPECT_FLOAT_EQ(input.data[n - 1], 72.5f / 128);
    }
    // Wholly inside: all of the crop is picture; wholly outside: all black.
    ASSERT_EQ(0u, d->CropCandidate(Box(100, 100, 219, 219), 24));
    EXPECT_EQ(d->CropPicture(24).plane[1][0], 200);
    ASSERT_EQ(0u, d->CropCandidate(Box(-300, 10, -100, 210), 48));
    // The last pixel of the last row is the one nearest the picture, and it is black too.
    EXPECT_EQ(d->CropPicture(48).plane[2][47 * 48 + 47], 0);
}

TEST(fd_bright_square, moving_squares_keep_their_ids) {
    gen::scoped_model_file model(gen::BrightSquare());
    auto d = Detector();
    report_sink sink;
    ns_util::krvCErrHelp reporter(&sink, &ReportClock);
    ASSERT_EQ(0u, d->SetParam(krv_vpp_param::err_help, &reporter));
    // Two squares on level-0 windows at frame 0, then 3 pixels a frame right and down.
    constexpr int32_t kFrames = 30;
    int32_t ids[2] = {-1, -1};
    int64_t detections = 0;
    for (int32_t t = 0; t < kFrames; ++t) {
        SCOPED_TRACE(t);
        frame f;
        // Over 30 frames the centre of the first square stays below x = 300 and that of the second
        // above x = 870.
        const int32_t ax = 32 * 4 + 3 * t, ay = 32 * 3 + 2 * t, bx = 32 * 25 + 3 * t, by = 32 * 8;
        f.Square(ax, ay, 160);
        f.Square(bx, by, 160);
        const int64_t before = d->DetectionCount();
        ASSERT_EQ(0u, Detect(d.get(), f));
        detections += d->DetectionCount() - before;
        const krvFdResult r = Result(d.get());
        ASSERT_EQ(r.count, 2);
        for (int k = 0; k < 2; ++k) {
            const krvFdFaceBox& b = r.faces[k];
            const float cx = (b.x1 + b.x2) / 2 * 1280, cy = (b.y1 + b.y2) / 2 * 720;
            // The squares remain in different halves, so the side of the centre tells which one a
            // box belongs to, whatever the order of the record.
            const int which = cx < 640 ? 0 : 1;
            const float tx = float(which == 0 ? ax : bx) + 80, ty = float(which == 0 ? ay : by) + 80;
            EXPECT_NEAR(cx, tx, 24.0f) << "square " << which;
            EXPECT_NEAR(cy, ty, 24.0f) << "square " << which;
            // The ids given on the first frame become the reference for all later ones. A track
            // that was dropped and made anew would carry another id.
            if (t == 0) ids[which] = b.id;
            EXPECT_EQ(b.id, ids[which]) << "square " << which;
        }
    }
    EXPECT_EQ(ids[0] + ids[1], 1);  // ids 0 and 1
    // Detection frames must keep an id just as tracking frames do. The lower bound makes sure
    // enough of them occur, and the upper one that most frames are handled by the trackers.
    EXPECT_GE(detections, 4);       // re-detections among the tracking frames
    EXPECT_LT(detections, kFrames / 2);
}

// The finest pyramid level, the dearest, runs only while a face near the minimum size is in
// view: after a detection without one it is left out, and a face only it can see goes unseen.
TEST(fd_bright_square, the_finest_level_is_left_out_until_a_small_face_is_seen) {
    fast_machine machine;
    gen::scoped_model_file model(gen::BrightSquare());
    frame black, small;
    // At the second level the square measures 80 × 0.17725 = 14 pixels, too small to fill the
    // 20-pixel window, so the finest level is needed to find it.
    small.Square(32 * 6, 32 * 4, 160);  // 80 work pixels: a level-0 window only
    for (const bool seen_first : {false, true}) {
        SCOPED_TRACE(seen_first);
        auto d = Detector();
        // Trackers could carry the face from frame to frame and hide which levels ran, so they are
        // switched off.
        Set(d.get(), krvCFaceDetect::kParamTracking, 0);
        Set(d.get(), krvCFaceDetect::kParamIntervalMultiplier, 0);  // every frame detects
        ASSERT_EQ(0u, Detect(d.get(), seen_first ? small : black));
        EXPECT_EQ(d->SkipsFinestLevel(), !seen_first);
        for (int32_t t = 1; t < 4; ++t) {
            ASSERT_EQ(0u, Detect(d.get(), small));
            // When the first frame was black the level stays out on all later frames, as the
            // finding that would bring it back depends on that very level.
            EXPECT_EQ(Result(d.get()).count, seen_first ? 1 : 0) << t;
        }
    }
}

// ---- driving the trackers

struct tracked_frame {
    bool detected;             // a full detection ran
    std::vector<int32_t> ids;  // of the published boxes, in record order
};

// One frame through the detector: whether it detected, and the published ids.
tracked_frame Step(krvCFaceDetect* d, frame& f) {
    // Step() takes the counter before the frame, since a return of 0 doesn't tell a detection from
    // a frame that was only tracked.
    const int64_t before = d->DetectionCount();
    EXPECT_EQ(0u, Detect(d, f));
    const krvFdResult r = Result(d);
    tracked_frame t{d->DetectionCount() != before, {}};
    for (int32_t k = 0; k < r.count; ++k)
        t.ids.push_back(r.faces[k].id);
    return t;
}

TEST(fd_tracking, a_face_that_vanishes_ends_its_track_and_the_frame_detects_at_once) {
    gen::scoped_model_file model(gen::BrightSquare());
    auto d = Detector();
    frame with, without;
    with.Square(32 * 6, 32 * 4, 160);
    const tracked_frame first = Step(d.get(), with);
    EXPECT_TRUE(first.detected);
    EXPECT_EQ(first.ids, std::vector<int32_t>{0});
    EXPECT_EQ(d->DetectionGap(), 3);
    const tracked_frame second = Step(d.get(), with);  // within the gap: tracking only
    EXPECT_FALSE(second.detected);
    EXPECT_EQ(second.ids, std::vector<int32_t>{0});
    // With a gap of 3 the next regular detection would fall on frame 3. This is frame 2, so the
    // detection comes from the lost track and not from the schedule.
    const tracked_frame gone = Step(d.get(), without);  // the tracker loses it: detect now
    EXPECT_TRUE(gone.detected);
    EXPECT_TRUE(gone.ids.empty());
    EXPECT_FALSE(Active(d->Tracker(0)));
    EXPECT_EQ(d->DetectionGap(), 3);  // 0 on the loss, then 3 for the detection
}

TEST(fd_tracking, with_five_trackers_busy_a_sixth_face_goes_out_without_an_id) {
    gen::scoped_model_file model(gen::BrightSquare());
    auto d = Detector();
    frame f;
    for (const window_case w : {window_case{2, 2}, window_case{2, 12}, window_case{2, 22}, window_case{12, 2},
                                window_case{12, 12}, window_case{12, 22}})
        f.Square(32 * w.j, 32 * w.i, 160);
    // Each square's id, by the centre of its box.
    std::vector<std::pair<int32_t, int32_t>> first;
    for (int32_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        tracked_frame got = Step(d.get(), f);
        // With a normal gap of 3 frames 1 and 2 would only be tracked. Detection on each frame is
        // what keeps the sixth face in the record, since it has no tracker to carry it.
        EXPECT_TRUE(got.detected);  // full slots keep the gap at 0
        EXPECT_EQ(d->DetectionGap(), 0);
        std::vector<int32_t> ids = got.ids;
        std::sort(ids.begin(), ids.end());
        // One 0 is a real id and the other marks the face without a tracker, so a reader can't
        // tell the two apart by id alone.
        EXPECT_EQ(ids, (std::vector<int32_t>{0, 0, 1, 2, 3, 4}));
        const krvFdResult r = Result(d.get());
        std::vector<std::pair<int32_t, int32_t>> at;
        // Packs the centre in input pixels into one sortable number, x × 10000 + y. Window (2, 2)
        // has its centre at (144, 144) and gives 1440144.
        for (int32_t k = 0; k < r.count; ++k)
            at.emplace_back(int32_t(std::lround((r.faces[k].x1 + r.faces[k].x2) * 640)) * 10000 +
                                int32_t(std::lround((r.faces[k].y1 + r.faces[k].y2) * 360)),
                            r.faces[k].id);
        // Sorted by place, because the order within the record isn't what is tested: the same
        // square must keep the same id, including the one that has 0 for want of a tracker.
        std::sort(at.begin(), at.end());
        if (t == 0) first = at;
        EXPECT_EQ(at, first);
    }
    for (int32_t s = 0; s < krvCFaceDetect::kTrackers; ++s)
        EXPECT_TRUE(Active(d->Tracker(s))) << s;
}

TEST(fd_tracking, an_unsure_face_is_published_once_it_is_seen_on_three_frames) {
    gen::scoped_model_file model(gen::BrightSquare());
    auto d = Detector();
    frame f;
    f.Square(32 * 6, 32 * 4, 160, 224);  // grey: a face, but not a sure one
    // Until the face is confirmed each frame detects. The third sighting, on frame 2, publishes
    // it; the usual gap of 3 then begins, so frames 3 and 4 are tracked and frame 5 detects again.
    const bool detected[] = {true, true, true, false, false, true};
    const size_t published[] = {0, 0, 1, 1, 1, 1};
    for (int32_t t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        const tracked_frame got = Step(d.get(), f);
        // The detector's own list already holds the face on frame 0 although nothing is published.
        // Its score is checked to lie between the two bounds, because a brighter square would be
        // published at once and the test would prove nothing.
        if (t == 0) {
            ASSERT_EQ(d->FaceList().size(), 1u);
            ASSERT_GT(d->FaceList()[0].score, 0.8f);
            ASSERT_LT(d->FaceList()[0].score, 0.999f);
        }
        EXPECT_EQ(got.detected, detected[t]);
        EXPECT_EQ(got.ids.size(), published[t]);
        if (!got.ids.empty()) {
            EXPECT_EQ(got.ids[0], 0);
        }
    }
}

TEST(fd_tracking, trackers_that_come_onto_one_face_both_stop) {
    gen::scoped_model_file model(gen::BrightSquare());
    auto d = Detector();
    frame f;
    // Two sure faces, each over a third of the other: suppression keeps both, but as tracks
    // they overlap by 0.6 × 0.6.
    f.Square(32 * 10, 32 * 5, 160);
    // The second square is offset by 64 of 160 pixels on both axes, so they share 96 / 160 = 0.6
    // each way. That is 0.36 of either box but only 0.36 / 1.64 = 0.22 of the union.
    f.Square(32 * 12, 32 * 7, 160);
    for (int32_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        tracked_frame got = Step(d.get(), f);
        // With both tracks stopped there is nothing to carry the faces, so the detector has to run
        // in full each time.
        EXPECT_TRUE(got.detected);
        std::sort(got.ids.begin(), got.ids.end());
        // New trackers, new ids, every frame.
        EXPECT_EQ(got.ids, (std::vector<int32_t>{2 * t, 2 * t + 1}));
    }
}

// Each allocation that fails gives a memory failure, nothing is published, and the next frame
// (with memory) detects as an undisturbed detector does.
TEST(fd_memory, every_failed_allocation_is_reported_and_the_next_frame_recovers) {
    gen::scoped_model_file model(gen::BrightSquare());
    frame f;
    f.Square(32 * 3, 32 * 2, 160);
    std::vector<krv_result> codes;
    // Every one of the first 40 (layers, then maps), then every ninth: each run is a detection.
    for (int n = 1; n < 1000; n += n < 40 ? 1 : 9) {
        SCOPED_TRACE(n);
        auto d = Detector();
        // Armed after the detector is made, so n counts the allocations of the frame and not those
        // of the construction.
        ns_util::krv_aligned_malloc_fail_nth(n);
        const krv_result failed = Detect(d.get(), f);
        // Disarmed straight after the call, so that neither the checks nor the second frame meet a
        // planned failure.
        ns_util::krv_aligned_malloc_fail_nth(0);
        if (failed == 0) break;  // the detection makes fewer than n allocations
        codes.push_back(failed);
        // The low 16 bits carry the kind of failure; the bits above vary and are left out of this
        // comparison.
        const uint32_t error = failed & 0xffff;
        EXPECT_TRUE(error == 0xffef || error == 0xfff0 || error == 0xffee) << std::hex << failed;
        EXPECT_EQ(Result(d.get()).count, 0);
        // The same detector is used again, so whatever the failed frame had already allocated must
        // be in a state from which setup can continue.
        ASSERT_EQ(0u, Detect(d.get(), f));
        EXPECT_EQ(Result(d.get()).count, 1);
    }
    // The 37 layers come first, then the feature maps.
    ASSERT_GT(codes.size(), 45u);
    for (size_t i = 0; i < 37; ++i)
        EXPECT_EQ(codes[i], rc::fd_no_layer) << i;
    // Entry i belongs to n = i + 1 for the first 40 runs, so this is the 38th allocation, the
    // first after the layers.
    EXPECT_EQ(codes[37], rc::fd_no_map);
    // Work pictures are allocated later, where the runs take steps of 9, so this asks that the
    // failure occurs somewhere and not at a fixed n.
    EXPECT_NE(std::find(codes.begin(), codes.end(), rc::fd_no_picture), codes.end());
}

TEST(fd_factory, method_23_makes_the_face_detector) {
    // Goes through the general factory, where the other tests call the class directly, and so
    // covers the link from method number to class.
    std::unique_ptr<krvIVppAlgoBase> algo(krvVppCreateAlgo(23, ns_util::g_krvCpuFlags));
    ASSERT_NE(algo, nullptr);
    EXPECT_EQ(algo->MethodId(), 23);
    EXPECT_NE(dynamic_cast<krvCFaceDetect*>(algo.get()), nullptr);
    // ProcessEx is the base's: nothing, 0.
    EXPECT_EQ(algo->ProcessEx(7, nullptr, nullptr), 0u);
}

}  // namespace
