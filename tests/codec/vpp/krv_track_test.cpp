// The face tracker: its tables, its 20 × 20 transforms, its parameters and states, how it
// cuts the patch (clipping, the scaler choice, the I420 fallback), leaving the picture, the
// peak search and the overlap measure, its allocation failures, and tracking synthetic
// clips. vppcli's peers check the tables and the transform against numpy and the clips
// beside OpenCV's KCF tracker (tests/peers).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_err_help.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_track.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/track_clip.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_track_test {

using namespace ns_vpp;
namespace rc = krv_vpp_rc;
using ns_util::krvPicture;

constexpr uint32_t kSse2 = ns_util::krv_cpu::sse2;

std::unique_ptr<krvCTrack> Tracker(uint32_t flags = ns_util::g_krvCpuFlags) {
    return std::unique_ptr<krvCTrack>(krvCTrack::Create(flags));
}

krvTrackBox Box(float x0, float y0, float x1, float y1, int32_t id = 7) {
    return {x0, y0, x1, y1, id};
}

krv_result Initialise(krvCTrack* t, krvPicture* picture, krvTrackBox box) {
    EXPECT_EQ(0u, t->SetParam(krvCTrack::kParamBox, &box));
    return t->ProcessEx(krvCTrack::kInitialise, picture, nullptr);
}

int32_t Tracking(krvCTrack* t) {
    int32_t on = -1;
    EXPECT_EQ(0u, t->GetParam(krvCTrack::kGetTracking, &on));
    return on;
}

float Confidence(krvCTrack* t) {
    float c = -1.0f;
    EXPECT_EQ(0u, t->GetParam(krvCTrack::kGetConfidence, &c));
    return c;
}

krvTrackBox CurrentBox(krvCTrack* t) {
    krvTrackBox b{};
    EXPECT_EQ(0u, t->GetParam(krvCTrack::kGetBox, &b));
    return b;
}

// A textured I420 picture without a zero byte, so that a zero in the patch is no picture.
struct textured {
    picture pic;
    explicit textured(int w = 640, int h = 360, uint32_t seed = 3) : pic(ns_util::VIDEOFMT_I420, w, h) {
        const std::vector<uint8_t> y = track_clip::Texture(w, h, seed, 120, 60, 15, 8);
        pic.Fill([&](int p, int x, int yy) {
            return p == 0 ? std::max<uint8_t>(1, y[size_t(yy) * w + x]) : uint8_t(100 + (x * 7 + yy * 3) % 50);
        });
    }
};

// ---- tables

TEST(track_tables, are_filled_when_their_buffers_are_made) {
    auto t = Tracker();
    EXPECT_EQ(nullptr, t->AcosTable());
    textured in;
    ASSERT_EQ(0u, Initialise(t.get(), &in.pic.record, Box(0.4f, 0.4f, 0.5f, 0.6f)));
    ASSERT_TRUE(t->Ready());

    // Arc cosines of the quotient in single precision, π below, 0 above, capped below π.
    const float* acos = t->AcosTable();
    const float cap = std::bit_cast<float>(0x40490FD7u);
    EXPECT_EQ(cap, 3.1415918f);
    for (int i = -krvCTrack::kAcosEntries; i < -10000; ++i) EXPECT_EQ(acos[i], cap) << i;
    for (int i = 10000; i < krvCTrack::kAcosEntries; ++i) EXPECT_EQ(acos[i], 0.0f) << i;
    EXPECT_EQ(acos[-10000], cap);
    for (const int i : {-9999, -5000, -1, 0, 1, 2500, 9999})
        EXPECT_EQ(acos[i], float(std::acos(double(float(i) / 10000.0f)))) << i;
    EXPECT_EQ(cap, *std::max_element(acos - krvCTrack::kAcosEntries, acos + krvCTrack::kAcosEntries));

    // The cell weights of row phase a, column phase b, target q.
    const float* w = t->CellWeights();
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
            const double u = (a + 0.5) / 4, v = (b + 0.5) / 4;
            const double want[4] = {(1 - u) * (1 - v), (1 - u) * v, u * (1 - v), u * v};
            for (int q = 0; q < 4; ++q) EXPECT_NEAR(w[16 * a + 4 * q + b], want[q], 1e-7) << a << b << q;
        }

    // The window: 0 on the outer rows and columns, the Hann product inside.
    const float* hann = t->HannWindow();
    const auto h = [](int k) { return (1 - std::cos(2 * std::numbers::pi * k / 19)) / 2; };
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 20; ++c) {
            const float v = hann[r * 20 + c];
            if (r == 0 || r == 19 || c == 0 || c == 19) {
                EXPECT_EQ(v, 0.0f) << r << "," << c;
            } else {
                EXPECT_NEAR(v, 0.5 * h(r) * h(c), 1e-6) << r << "," << c;
            }
        }

    // The label, σ 1 cell about (10, 10), and the prior, σ 44 about (44, 44).
    const float* label = t->Label();
    EXPECT_EQ(label[10 * 20 + 10], 1.0f);
    EXPECT_FLOAT_EQ(label[10 * 20 + 11], float(std::exp(-0.5)));
    EXPECT_FLOAT_EQ(label[12 * 20 + 9], float(std::exp(-2.5)));
    EXPECT_EQ(*std::max_element(label, label + 400), 1.0f);
    const float* prior = t->Prior();
    EXPECT_EQ(prior[44 * 88 + 44], 1.0f);
    EXPECT_FLOAT_EQ(prior[44 * 88 + 88 - 1], float(std::exp(-0.5 * 43 * 43 / (44.0 * 44.0))));
    EXPECT_FLOAT_EQ(prior[0], float(std::exp(-0.5 * 2 * 44 * 44 / (44.0 * 44.0))));

    // The label's spectrum is its transform.
    std::vector<float> s(kTrkSpectrumFloats);
    t->Fft2(label, s.data());
    EXPECT_EQ(0, std::memcmp(s.data(), t->LabelSpectrum(), s.size() * sizeof(float)));
}

// ---- transforms

struct level {
    const char* name;
    uint32_t flags;
};
const level kLevels[] = {{"plain", 0}, {"sse2", kSse2}};

std::vector<float> RandomPlane(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> p(kTrkPlane, 0.0f);
    for (int k = 20; k < 380; ++k) p[size_t(k)] = u(rng);  // rows 0 and 19 stay 0
    return p;
}

TEST(track_transforms, fft2_is_the_2d_transform_and_ifft2_undoes_it) {
    for (const level& l : kLevels) {
        SCOPED_TRACE(l.name);
        auto t = Tracker(l.flags);
        const std::vector<float> x = RandomPlane(11);
        std::vector<float> s(kTrkSpectrumFloats, -7.0f), back(kTrkPlane, -7.0f);
        t->Fft2(x.data(), s.data());
        // Against the definition in double precision, columns 0..10.
        double peak = 0.0, worst = 0.0;
        for (int kr = 0; kr < 20; ++kr)
            for (int kc = 0; kc <= 10; ++kc) {
                std::complex<double> want = 0.0;
                for (int r = 0; r < 20; ++r)
                    for (int c = 0; c < 20; ++c)
                        want += double(x[size_t(r * 20 + c)]) *
                                std::polar(1.0, -2 * std::numbers::pi * (kr * r + kc * c) / 20.0);
                const size_t i = size_t(2 * (kr * kTrkSpectrumCols + kc));
                peak = std::max(peak, std::abs(want));
                worst = std::max(worst, std::abs(std::complex<double>(s[i], s[i + 1]) - want));
            }
        EXPECT_LT(worst, 1e-5 * peak);
        t->Ifft2(s.data(), back.data());
        for (int k = 0; k < kTrkPlane; ++k) EXPECT_NEAR(0.0025f * back[size_t(k)], x[size_t(k)], 2e-6) << k;
    }
}

TEST(track_transforms, a_zero_plane_has_a_zero_spectrum) {
    for (const level& l : kLevels) {
        SCOPED_TRACE(l.name);
        auto t = Tracker(l.flags);
        const std::vector<float> zero(kTrkPlane, 0.0f);
        std::vector<float> s(kTrkSpectrumFloats, 5.0f);
        t->Fft2(zero.data(), s.data());
        EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](float v) { return v == 0.0f; }));
    }
}

// ---- parameters and states

TEST(track_state, answers_before_and_after_an_initialisation) {
    auto t = Tracker();
    textured in;
    EXPECT_EQ(rc::track_not_tracking, t->ProcessEx(krvCTrack::kTrack, &in.pic.record, nullptr));
    EXPECT_EQ(0u, t->ProcessEx(9, &in.pic.record, nullptr));
    EXPECT_EQ(0u, t->Process(&in.pic.record, &in.pic.record));
    EXPECT_EQ(0u, t->Run(nullptr));
    EXPECT_EQ(rc::track_set_null_value, t->SetParam(krvCTrack::kParamBox, nullptr));
    EXPECT_EQ(rc::track_get_null_value, t->GetParam(krvCTrack::kGetBox, nullptr));
    float untouched = 42.0f;
    EXPECT_EQ(0u, t->GetParam(7, &untouched));
    EXPECT_EQ(42.0f, untouched);
    EXPECT_EQ(0u, t->SetParam(9, &untouched));
    EXPECT_EQ(0, Tracking(t.get()));

    // A box taller than wide becomes a square of its height; the search window doubles it.
    ASSERT_EQ(0u, Initialise(t.get(), &in.pic.record, Box(0.3f, 0.2f, 0.4f, 0.5f, 12)));
    EXPECT_EQ(1, Tracking(t.get()));
    EXPECT_EQ(1.0f, Confidence(t.get()));
    int32_t count = -1;
    EXPECT_EQ(0u, t->GetParam(krvCTrack::kGetCount, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(12, CurrentBox(t.get()).id);
    float window[4];
    ASSERT_EQ(0u, t->GetParam(krvCTrack::kGetSearchWindow, window));
    const float half_w = 0.3f * 360 / 640;  // the square's width, as a fraction of 640
    EXPECT_NEAR(window[0], 0.35f - half_w, 1e-6);
    EXPECT_NEAR(window[1], 0.05f, 1e-6);
    EXPECT_NEAR(window[2], 0.35f + half_w, 1e-6);
    EXPECT_NEAR(window[3], 0.65f, 1e-6);
    EXPECT_FLOAT_EQ(t->PatchScale(), 80.0f / 216);

    // Parameter 0 ends tracking by hand; the box stays.
    int32_t off = 0;
    EXPECT_EQ(0u, t->SetParam(krvCTrack::kParamTracking, &off));
    EXPECT_EQ(rc::track_not_tracking, t->ProcessEx(krvCTrack::kTrack, &in.pic.record, nullptr));
    EXPECT_FLOAT_EQ(CurrentBox(t.get()).x0, 0.3f);
}

TEST(track_state, a_box_under_three_quarters_of_a_pixel_is_refused) {
    textured in;
    struct side_case {
        float pixels;
        krv_result want;
    };
    for (const side_case c : {side_case{0.0f, rc::track_crop_too_small}, side_case{0.74f, rc::track_crop_too_small},
                              side_case{0.76f, 0u}}) {
        SCOPED_TRACE(c.pixels);
        auto t = Tracker();
        const float w = c.pixels / 640;
        EXPECT_EQ(c.want, Initialise(t.get(), &in.pic.record, Box(0.5f, 0.5f, 0.5f + w, 0.5f + w / 2)));
        EXPECT_EQ(c.want == 0 ? 1 : 0, Tracking(t.get()));
        EXPECT_TRUE(t->Ready());
    }
    // A failed re-initialisation leaves tracking and the count as they were.
    auto t = Tracker();
    ASSERT_EQ(0u, Initialise(t.get(), &in.pic.record, Box(0.4f, 0.4f, 0.5f, 0.6f)));
    ASSERT_EQ(0u, t->ProcessEx(krvCTrack::kTrack, &in.pic.record, nullptr));
    EXPECT_EQ(rc::track_crop_too_small, Initialise(t.get(), &in.pic.record, Box(0.5f, 0.5f, 0.5f, 0.5f)));
    int32_t count = -1;
    EXPECT_EQ(0u, t->GetParam(krvCTrack::kGetCount, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(1, Tracking(t.get()));
}

TEST(track_state, refuses_what_it_cannot_cut) {
    textured in;
    // No scalers: the patch cannot be made.
    auto t = Tracker();
    t->ReplaceScalers(nullptr, nullptr);
    EXPECT_EQ(rc::track_no_scalers, Initialise(t.get(), &in.pic.record, Box(0.4f, 0.4f, 0.5f, 0.6f)));
    // No picture, or a picture without planes.
    t = Tracker();
    EXPECT_EQ(rc::track_null_picture, Initialise(t.get(), nullptr, Box(0.4f, 0.4f, 0.5f, 0.6f)));
    krvPicture empty = in.pic.record;
    empty.plane[0] = nullptr;
    EXPECT_EQ(rc::track_null_picture, t->ProcessEx(krvCTrack::kInitialise, &empty, nullptr));
    ASSERT_EQ(0u, Initialise(t.get(), &in.pic.record, Box(0.4f, 0.4f, 0.5f, 0.6f)));
    EXPECT_EQ(rc::track_null_picture, t->ProcessEx(krvCTrack::kTrack, nullptr, nullptr));
    // A box wholly outside the picture leaves nothing to cut.
    for (const krvTrackBox b : {Box(1.5f, 0.4f, 1.6f, 0.5f), Box(0.4f, -0.9f, 0.5f, -0.8f),
                                Box(-3e9f, 0.4f, -2e9f, 0.5f), Box(NAN, 0.4f, 0.5f, 0.5f)}) {
        SCOPED_TRACE(b.x0);
        EXPECT_EQ(rc::track_crop_too_small, Initialise(t.get(), &in.pic.record, b));
    }
    EXPECT_TRUE(in.pic.Guarded());
}

TEST(track_state, a_uniform_patch_gives_no_response_and_ends_tracking) {
    for (const level& l : kLevels) {
        SCOPED_TRACE(l.name);
        auto t = Tracker(l.flags);
        textured in;
        picture flat(ns_util::VIDEOFMT_I420, 640, 360);
        flat.Fill([](int, int, int) { return uint8_t(128); });
        ASSERT_EQ(0u, Initialise(t.get(), &in.pic.record, Box(0.4f, 0.4f, 0.5f, 0.6f)));
        const krvTrackBox before = CurrentBox(t.get());
        ASSERT_EQ(0u, t->ProcessEx(krvCTrack::kTrack, &flat.record, nullptr));
        EXPECT_TRUE(std::all_of(t->Response(), t->Response() + kTrkPlane, [](float v) { return v == 0.0f; }));
        EXPECT_EQ(0.0f, Confidence(t.get()));
        EXPECT_EQ(0, Tracking(t.get()));
        EXPECT_EQ(before.x0, CurrentBox(t.get()).x0);
        EXPECT_EQ(before.y0, CurrentBox(t.get()).y0);
    }
}

// ---- the patch

TEST(track_patch, a_face_in_a_corner_is_clipped_and_the_rest_stays_zero) {
    auto t = Tracker();
    textured in;
    // A 64 × 54 pixel box in the top left corner: a 128-pixel crop from (−32, −37), whose
    // part inside the picture fills the patch from (20, 23), 60 × 56 pixels.
    ASSERT_EQ(0u, Initialise(t.get(), &in.pic.record, Box(0.0f, 0.0f, 0.1f, 0.15f)));
    const krvPicture& g = t->GreyPatch();
    EXPECT_EQ(20, g.region_x);
    EXPECT_EQ(23, g.region_y);
    EXPECT_EQ(60, g.region_width);
    EXPECT_EQ(56, g.region_height);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x) {
            const bool inside = x >= 20 && x < 80 && y >= 23 && y < 79;
            const uint8_t v = g.plane[0][y * 80 + x];
            if (inside) {
                ASSERT_GT(v, 0) << x << "," << y;
            } else {
                ASSERT_EQ(v, 0) << x << "," << y;
            }
        }
    // On the same picture the peak is strong and tracking goes on.
    for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(0u, t->ProcessEx(krvCTrack::kTrack, &in.pic.record, nullptr));
        EXPECT_EQ(1, Tracking(t.get()));
        EXPECT_GT(Confidence(t.get()), 0.9f);
    }
}

// A scaler that counts its calls and passes them on.
class counting_scaler final : public krvIVppAlgoBase {
public:
    counting_scaler(krvIVppAlgoBase* real, int* calls) : krvIVppAlgoBase(0), real_(real), calls_(calls) {}
    krv_result Process(krvPicture* in, krvPicture* out) override {
        ++*calls_;
        last_source_width = in->region_width;
        return real_->Process(in, out);
    }
    int32_t last_source_width = 0;

private:
    std::unique_ptr<krvIVppAlgoBase> real_;
    int* calls_;
};

TEST(track_patch, crops_up_to_80_pixels_are_upsampled_larger_ones_scaled) {
    textured in;
    struct size_case {
        float side;  // pixels of the (square) box; the crop is twice it, rounded down to even
        int upsampled, scaled;
    };
    for (const size_case c : {size_case{40.0f, 1, 0}, size_case{40.5f, 1, 0}, size_case{41.0f, 0, 1},
                              size_case{25.0f, 1, 0}, size_case{90.0f, 0, 1}}) {
        SCOPED_TRACE(c.side);
        auto t = Tracker();
        int up = 0, down = 0;
        t->ReplaceScalers(new counting_scaler(krvCBilinear::Create(0), &down),
                          new counting_scaler(krvCUpsample::Create(0), &up));
        const float w = c.side / 640, h = c.side / 360;
        ASSERT_EQ(0u, Initialise(t.get(), &in.pic.record, Box(0.4f, 0.4f, 0.4f + w, 0.4f + h)));
        EXPECT_EQ(c.upsampled, up);
        EXPECT_EQ(c.scaled, down);
        EXPECT_EQ(80, t->GreyPatch().region_width);
        EXPECT_FLOAT_EQ(t->PatchScale(), 80.0f / float(int(2 * c.side + 0.5f) & ~1));
    }
}

// The picture's bytes as NV12: the same luma, chroma interleaved.
struct nv12_copy {
    picture pic;
    explicit nv12_copy(picture& i420) : pic(ns_util::VIDEOFMT_NV12, i420.record.width, i420.record.height) {
        pic.Fill([&](int p, int x, int y) { return p == 0 ? i420.at(0, x, y) : i420.at(1 + x % 2, x / 2, y); });
    }
};

TEST(track_patch, a_format_the_scalers_refuse_goes_through_the_i420_fallback) {
    textured small(640, 360), large(1280, 720);
    nv12_copy small_nv12(small.pic), large_nv12(large.pic);
    const krvTrackBox box = Box(0.4f, 0.4f, 0.5f, 0.6f);  // a 144-pixel crop: the bilinear scaler
    for (const level& l : kLevels) {
        SCOPED_TRACE(l.name);
        auto direct = Tracker(l.flags), fallback = Tracker(l.flags);
        ASSERT_EQ(0u, Initialise(direct.get(), &small.pic.record, box));
        ASSERT_EQ(0u, Initialise(fallback.get(), &small.pic.record, box));  // buffers made

        // The block is made on first use; when it cannot be, nothing else is tried.
        ns_util::krv_aligned_malloc_fail_nth(1);
        EXPECT_EQ(rc::track_no_fallback, Initialise(fallback.get(), &small_nv12.pic.record, box));
        ns_util::krv_aligned_malloc_fail_nth(0);
        ASSERT_EQ(0u, Initialise(fallback.get(), &small_nv12.pic.record, box));
        EXPECT_EQ(0, std::memcmp(direct->GreyPatch().plane[0], fallback->GreyPatch().plane[0], 9600));

        // A larger picture grows it; the smaller one then needs no new block.
        ns_util::krv_aligned_malloc_fail_nth(1);
        EXPECT_EQ(rc::track_no_fallback, Initialise(fallback.get(), &large_nv12.pic.record, box));
        ns_util::krv_aligned_malloc_fail_nth(0);
        ASSERT_EQ(0u, Initialise(fallback.get(), &large_nv12.pic.record, box));
        ASSERT_EQ(0u, Initialise(direct.get(), &large.pic.record, box));
        EXPECT_EQ(0, std::memcmp(direct->GreyPatch().plane[0], fallback->GreyPatch().plane[0], 9600));
        ns_util::krv_aligned_malloc_fail_nth(1);
        EXPECT_EQ(0u, Initialise(fallback.get(), &small_nv12.pic.record, box));
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_TRUE(small_nv12.pic.Guarded());
        EXPECT_TRUE(large_nv12.pic.Guarded());
    }
}

// ---- leaving the picture

uint64_t g_now_us = 1'000'000;
uint64_t Now() {
    return g_now_us;
}

struct report_sink final : krvIEventCallBack {
    std::vector<std::string> texts;
    int OnEvent(int event, const void* data) override {
        if (event == ns_util::kKrvEventError) texts.emplace_back(static_cast<const ns_util::krvErrorReport*>(data)->text);
        return 0;
    }
};

TEST(track_bounds, a_box_at_the_far_edge_is_reported_once_and_ends_tracking) {
    textured in;
    report_sink sink;
    ns_util::krvCErrHelp reporter(&sink, &Now);
    // 3.5 pixels wide against the right edge: its left edge lies within 4 pixels of it.
    const krvTrackBox edge = Box(636.5f / 640, 0.4f, 1.0f, 0.5f);
    const auto leave = [&](krvCTrack* t) {
        EXPECT_EQ(0u, Initialise(t, &in.pic.record, edge));
        EXPECT_EQ(0u, t->ProcessEx(krvCTrack::kTrack, &in.pic.record, nullptr));
        EXPECT_EQ(0, Tracking(t));
    };
    auto a = Tracker(), b = Tracker();
    ASSERT_EQ(0u, a->SetParam(krv_vpp_param::err_help, &reporter));
    ASSERT_EQ(0u, b->SetParam(krv_vpp_param::err_help, &reporter));
    leave(a.get());
    ASSERT_EQ(1u, sink.texts.size());
    float window[4];
    ASSERT_EQ(0u, a->GetParam(krvCTrack::kGetSearchWindow, window));
    const float w = (window[2] - window[0]) / 4, h = (window[3] - window[1]) / 4;
    const float cx = (window[0] + window[2]) / 2, cy = (window[1] + window[3]) / 2;
    char want[64];
    std::snprintf(want, sizeof want, "[FD] TK-OverBound, (%.3f,%.3f,%.3f,%.3f)", double(cx - w), double(cx + w),
                  double(cy - h), double(cy + h));
    EXPECT_EQ(want, sink.texts[0]);
    // Within 5 s nothing more goes out, whichever tracker leaves; later it does.
    leave(b.get());
    g_now_us += 5'000'000;
    leave(a.get());
    EXPECT_EQ(1u, sink.texts.size());
    g_now_us += 1;
    leave(b.get());
    EXPECT_EQ(2u, sink.texts.size());
    // Without a reporter the face is lost all the same.
    auto c = Tracker();
    leave(c.get());
}

// ---- peaks and overlaps

TEST(track_peak, finds_the_first_maximum_and_refines_it_inside_the_map) {
    struct peak_case {
        const char* what;
        int n;
        std::vector<std::pair<int, float>> cells;  // index, value; the rest 0 (or `rest`)
        float rest;
        krvCTrack::peak want;
    };
    const peak_case cases[] = {
        {"the first of equal maxima wins", 20, {{4 * 20 + 3, 1.0f}, {2 * 20 + 7, 1.0f}}, 0.0f, {-3, -8, 1.0f}},
        {"no positive value", 20, {}, -0.5f, {0, 0, 0}},
        {"zeros only", 20, {}, 0.0f, {0, 0, 0}},
        // (r − l) · 0.5 / (2v − l − r) = 0.25 · 0.5 / 0.75 across, −0.125 · 0.5 / 0.625 down.
        {"a parabola through the neighbours", 20,
         {{10 * 20 + 12, 1.0f}, {10 * 20 + 11, 0.5f}, {10 * 20 + 13, 0.75f}, {9 * 20 + 12, 0.5f}, {11 * 20 + 12, 0.25f}},
         0.0f,
         {2 + 0.25f * 0.5f / 0.75f, -0.25f * 0.5f / 1.25f, 1.0f}},
        {"the left border: no refinement across", 20, {{6 * 20, 1.0f}, {6 * 20 + 1, 0.5f}, {7 * 20, 0.5f}}, 0.0f,
         {-10, -4 + 0.5f * 0.5f / 1.5f, 1.0f}},
        {"the bottom right corner: none at all", 20, {{399, 0.8f}, {398, 0.7f}, {379, 0.1f}}, 0.0f, {9, 9, 0.8f}},
        {"a curvature of 0.00001 or less: no refinement", 20,
         {{5 * 20 + 4, 0.999995f}, {5 * 20 + 5, 1.0f}, {5 * 20 + 6, 1.0f}}, 0.0f, {-5, -5, 1.0f}},
        {"the colour map counts from 22", 44, {{30 * 44 + 10, 0.6f}}, 0.0f, {-12, 8, 0.6f}},
    };
    for (const peak_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> map(size_t(c.n * c.n), c.rest);
        for (const auto& [i, v] : c.cells) map[size_t(i)] = v;
        const krvCTrack::peak p = krvCTrack::FindPeak(map.data(), c.n);
        EXPECT_FLOAT_EQ(p.x, c.want.x);
        EXPECT_FLOAT_EQ(p.y, c.want.y);
        EXPECT_EQ(p.value, c.want.value);
    }
}

TEST(track_overlap, is_the_product_of_the_shares_of_the_tracked_box) {
    struct overlap_case {
        const char* what;
        krvTrackBox a, b;
        float want;
    };
    const overlap_case cases[] = {
        {"the same box", Box(0.1f, 0.1f, 0.3f, 0.5f), Box(0.1f, 0.1f, 0.3f, 0.5f), 1.0f},
        {"half across, a quarter down", Box(0, 0, 1, 1), Box(0.5f, 0.25f, 1.5f, 1.25f), 0.5f * 0.75f},
        // The nearer pair of opposite edges: 0.75 across, 0.5 down.
        {"the other box inside", Box(0, 0, 1, 1), Box(0.25f, 0.25f, 0.75f, 0.5f), 0.75f * 0.5f},
        {"apart across", Box(0, 0, 1, 1), Box(1.5f, 0, 2.5f, 1), -1.0f},
        {"apart down only: the product of a negative share", Box(0, 0, 1, 1), Box(0.5f, 2, 1.5f, 3), -0.5f},
    };
    for (const overlap_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FLOAT_EQ(krv_track_overlap(c.a, c.b), c.want);
    }
}

// ---- allocation failures

TEST(track_memory, every_buffer_failure_has_its_code_and_the_next_call_makes_the_rest) {
    const krv_result codes[] = {
        rc::track_no_scaled_patch,     rc::track_no_colour_patch, rc::track_no_grey_patch,  rc::track_no_acos_table,
        rc::track_no_cell_weights,     rc::track_no_window,       rc::track_no_label,       rc::track_no_label_spectrum,
        rc::track_no_features,         rc::track_no_model_spectra, rc::track_no_scratch_spectrum, rc::track_no_filter,
        rc::track_no_accumulator,      rc::track_no_response,     rc::track_no_bg_histogram, rc::track_no_fg_histogram,
        rc::track_no_likelihood,       rc::track_no_colour_response, rc::track_no_prior,    rc::track_no_merged,
    };
    textured in;
    auto reference = Tracker();
    ASSERT_EQ(0u, Initialise(reference.get(), &in.pic.record, Box(0.4f, 0.4f, 0.5f, 0.6f)));
    for (int n = 1; n <= 20; ++n) {
        SCOPED_TRACE(n);
        auto t = Tracker();
        ns_util::krv_aligned_malloc_fail_nth(n);
        EXPECT_EQ(codes[n - 1], Initialise(t.get(), &in.pic.record, Box(0.4f, 0.4f, 0.5f, 0.6f)));
        EXPECT_FALSE(t->Ready());
        EXPECT_EQ(0, Tracking(t.get()));
        EXPECT_EQ(rc::track_not_tracking, t->ProcessEx(krvCTrack::kTrack, &in.pic.record, nullptr));
        // The next call starts at the buffer that failed: the last one is its (21 − n)th.
        ns_util::krv_aligned_malloc_fail_nth(21 - n);
        EXPECT_EQ(rc::track_no_merged, t->ProcessEx(krvCTrack::kInitialise, &in.pic.record, nullptr));
        ns_util::krv_aligned_malloc_fail_nth(0);
        ASSERT_EQ(0u, t->ProcessEx(krvCTrack::kInitialise, &in.pic.record, nullptr));
        EXPECT_TRUE(t->Ready());
        EXPECT_EQ(1, Tracking(t.get()));
        // Tables filled after a retry are those of an undisturbed tracker.
        EXPECT_EQ(0, std::memcmp(t->LabelSpectrum(), reference->LabelSpectrum(), kTrkSpectrumFloats * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(t->Prior(), reference->Prior(), 88 * 88 * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(t->AcosTable() - 10010, reference->AcosTable() - 10010, 20020 * sizeof(float)));
    }
}

// ---- synthetic clips

struct clip_case {
    const char* what;  // also the test's name
    int w, h;
    track_clip::motion m;
};
const clip_case kClips[] = {
    {"card_640x360", 640, 360, track_clip::motion::card},
    {"card_1280x720", 1280, 720, track_clip::motion::card},
    {"face_only_640x360", 640, 360, track_clip::motion::face_only},
    {"face_only_1280x720", 1280, 720, track_clip::motion::face_only},
};

krvTrackBox FromTruth(const track_clip::box& b) {
    return Box(b.x0, b.y0, b.x1, b.y1, 3);
}

class track_clip_run : public ::testing::TestWithParam<clip_case> {};

// One clip a case, so that the cases run side by side.
TEST_P(track_clip_run, the_box_follows_the_face) {
    const clip_case& c = GetParam();
    {
        track_clip::clip clip(c.w, c.h, c.m);
        std::unique_ptr<krvCTrack> trackers[2] = {Tracker(0), Tracker(kSse2)};
        report_sink sink;
        ns_util::krvCErrHelp reporter(&sink, &Now);
        krvPicture* first = clip.Frame(0);
        for (auto& t : trackers) {
            ASSERT_EQ(0u, t->SetParam(krv_vpp_param::err_help, &reporter));
            ASSERT_EQ(0u, Initialise(t.get(), first, FromTruth(clip.Truth())));
        }
        int tracked[2] = {0, 0};
        for (int frame = 1; frame <= 102; ++frame) {
            krvPicture* p = clip.Frame(frame);
            const krvTrackBox truth = FromTruth(clip.Truth());
            for (int k = 0; k < 2; ++k) {
                SCOPED_TRACE(std::string(c.what) + (k ? ", sse2" : ", plain") + ", frame " + std::to_string(frame));
                krvCTrack* t = trackers[k].get();
                if (Tracking(t) == 0) continue;
                krvTrackBox out{}, before = CurrentBox(t);
                krvTrackBox* to = &out;
                ASSERT_EQ(0u, t->ProcessEx(krvCTrack::kTrack, p, &to));
                const krvTrackBox now = CurrentBox(t);
                EXPECT_EQ(0, std::memcmp(&out, &now, sizeof out));
                EXPECT_EQ(3, out.id);
                const bool on = Tracking(t) == 1;
                if (c.m == track_clip::motion::card) {
                    // The whole crop moves: a strong peak all the way, until the 102nd call.
                    EXPECT_GT(krv_track_overlap(out, truth), 0.6f);
                    EXPECT_NE(before.x0 == out.x0 && before.y0 == out.y0, true);
                    EXPECT_EQ(frame < 102, on);
                } else if (on) {
                    EXPECT_GT(krv_track_overlap(out, truth), 0.6f);
                }
                tracked[k] += on;
            }
        }
        // Never ended by leaving the picture; with a static backdrop the correlation fades
        // and the tracker may let go, but only by low confidence.
        EXPECT_TRUE(sink.texts.empty()) << c.what;
        std::printf("%s: tracked %d (plain) and %d (sse2) of 102 frames\n", c.what, tracked[0], tracked[1]);
    }
}
INSTANTIATE_TEST_SUITE_P(clips, track_clip_run, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<clip_case>& i) { return std::string(i.param.what); });

// A face that came nearer than its model: the correlation peak falls into the middle band,
// where the colour model decides (alone below 0.2, merged with the correlation above), and
// the box still lands on the face's centre with a confidence just above 0.3.
TEST(track_clips, a_weak_peak_is_confirmed_by_the_colour_model) {
    struct weak_case {
        const char* what;
        track_clip::motion m;
        float scale;
        int frame;
        float band_low, band_high;  // of the correlation peak
    };
    const weak_case cases[] = {
        {"card, 1.5 times nearer: merged", track_clip::motion::card, 1.5f, 2, 0.2f, 0.3f},
        {"face only, 1.8 times nearer: merged", track_clip::motion::face_only, 1.8f, 0, 0.2f, 0.3f},
        {"card, 1.7 times nearer: colour alone", track_clip::motion::card, 1.7f, 2, 0.1f, 0.2f},
    };
    for (const weak_case& c : cases) {
        track_clip::clip model(640, 360, c.m), nearer(640, 360, c.m, 1, c.scale);
        for (const level& l : kLevels) {
            SCOPED_TRACE(std::string(c.what) + ", " + l.name);
            auto t = Tracker(l.flags);
            krvPicture* first = model.Frame(0);
            const track_clip::box start = model.Truth();
            ASSERT_EQ(0u, Initialise(t.get(), first, FromTruth(start)));
            ASSERT_EQ(0u, t->ProcessEx(krvCTrack::kTrack, nearer.Frame(c.frame), nullptr));
            const float v = *std::max_element(t->Response(), t->Response() + kTrkPlane);
            ASSERT_GE(v, c.band_low);
            ASSERT_LT(v, c.band_high);
            EXPECT_EQ(1, Tracking(t.get()));
            EXPECT_GT(Confidence(t.get()), 0.3f);
            EXPECT_LT(Confidence(t.get()), 0.4f);
            // The tracked box keeps its size: compare it with a box of that size on the face.
            const track_clip::box face = nearer.Truth();
            const float cx = (face.x0 + face.x1) / 2, cy = (face.y0 + face.y1) / 2;
            const float hw = (start.x1 - start.x0) / 2, hh = (start.y1 - start.y0) / 2;
            EXPECT_GT(krv_track_overlap(CurrentBox(t.get()), Box(cx - hw, cy - hh, cx + hw, cy + hh)), 0.6f);
        }
    }
}

}  // namespace
