// The multi-spatial-layer session through the encoder wrapper: every layer's stream decoded
// by FFmpeg to its reconstructions, where and in which order the layers are coded (layer
// sessions that record their calls), stopped slots, dropped frames and a failing layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "codec/avc/krv_enc_multi_session.h"
#include "codec/avc/krv_enc_preproc.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/layered_encode.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_vpp_wrapper.h"

namespace krv_enc_multi_session_test {

using namespace ns_avc;
using namespace miravon::test;

// What the layer sessions did, in the order they began and ended.
struct job_log {
    struct entry {
        int layer;
        std::thread::id thread;
        int begin, end;
        krv_result rc;
    };
    std::mutex lock;
    std::vector<entry> entries;
    std::atomic<int> clock{0};
    unsigned fail_layers = 0;  // the pre-processing of these layers (bit per layer) fails
};
job_log* g_log = nullptr;

struct recording_layer final : krvCEncodeSession {
    using krvCEncodeSession::krvCEncodeSession;
    krv_result EncodeSoftware(const krvEncFrameInput* in, krvEncodeOutput* out, uint16_t t) override {
        const int begin = g_log->clock++;
        const krv_result rc = krvCEncodeSession::EncodeSoftware(in, out, t);
        const int end = g_log->clock++;
        std::lock_guard<std::mutex> hold(g_log->lock);
        g_log->entries.push_back({layer(), std::this_thread::get_id(), begin, end, rc});
        return rc;
    }
    krv_result Preprocess(ns_util::krvPicture* out, const krvEncFrameInput* in) override {
        if (g_log->fail_layers >> layer() & 1) return krv_session_rc::no_input_picture;
        return krvCEncodeSession::Preprocess(out, in);
    }
};

struct recording_session final : krvCEncodeMultiSpatialSession {
    using krvCEncodeMultiSpatialSession::krvCEncodeMultiSpatialSession;
    std::unique_ptr<krvCEncodeSession> MakeLayerSession(krvCEncPreprocess* p) override {
        return std::make_unique<recording_layer>(test_control_, config_, p, callback_);
    }
};

std::unique_ptr<krvIEncodeSession> make_recording(int multi, krvCEncTestControl* tc, krvCEncodeConfig* c,
                                                  krvCEncPreprocess* p, krvIEventCallBack* cb) {
    if (multi == 1) return std::make_unique<recording_session>(tc, c, p, cb);
    return krvCEncodeSession::Create(multi, tc, c, p, cb);
}

struct line_sink final : krvIEventCallBack {
    std::vector<std::string> lines;
    int OnEvent(int event, const void* data) override {
        if (event == 1 && data && std::string(static_cast<const char*>(data)).rfind("[E]=", 0) == 0)
            lines.emplace_back(static_cast<const char*>(data));
        return 0;
    }
};

const std::vector<std::array<int, 2>> kLadder = {{160, 90}, {320, 180}, {640, 360}};

struct multi_session_test : encode_config_fixture {
    void SetUp() override {
        encode_config_fixture::SetUp();
        ns_vpp::krv_vpp_install_loader();
        init_.event_callback = &sink_;
        g_log = &log_;
        previous_ = krvSetEncodeSessionFactory(make_recording);
    }
    void TearDown() override {
        krvSetEncodeSessionFactory(previous_);
        ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0);
        g_log = nullptr;
        encode_config_fixture::TearDown();
    }
    void Start(int processors, const std::vector<std::array<int, 2>>& sizes = kLadder) {
        ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(processors);
        enc_.Start(&init_, layered::layers_block(sizes));
        frames_ = clip(sizes.back()[0], sizes.back()[1], 4);
    }
    std::vector<std::vector<uint8_t>> clip(int w, int h, int n) {
        auto f = enc_test::checks::lavfi_frames("testsrc2", w, h, n);
        if (!f.empty()) return f;
        for (int i = 0; i < n; ++i) {
            f.emplace_back(size_t(w) * h * 3 / 2, 128);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) f.back()[size_t(y) * w + x] = uint8_t(x + 2 * y + 5 * i);
        }
        return f;
    }
    krv_result Code(int i) { return enc_.Code(frames_[size_t(i) % frames_.size()], kLadder.back()[0], kLadder.back()[1]); }
    std::vector<job_log::entry> Taken() {
        std::vector<job_log::entry> e = std::move(log_.entries);
        log_.entries.clear();
        std::sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
        return e;
    }
    recording_session* Session() { return dynamic_cast<recording_session*>(enc_.e->Session()); }

    job_log log_;
    line_sink sink_;
    krvDecoderInitParam init_{};
    krv_encode_session_factory previous_ = nullptr;
    layered::layered_encoder enc_;
    std::vector<std::vector<uint8_t>> frames_;
};

TEST_F(multi_session_test, three_layers_give_three_streams_ffmpeg_decodes_to_the_reconstructions) {
    if (!enc_test::checks::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    Start(4);
    constexpr int n = 3;
    const std::thread::id caller = std::this_thread::get_id();
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(Code(i), 0u) << "frame " << i;
        EXPECT_EQ(enc_.last.hasOutput, 3);
        // The largest layer on the calling thread, the others on the pool.
        const auto taken = Taken();
        ASSERT_EQ(taken.size(), 3u);
        for (const auto& t : taken)
            EXPECT_EQ(t.thread == caller, t.layer == 2) << "layer " << t.layer << ", frame " << i;
    }
    for (int l = 0; l < 3; ++l) {
        const layered::layer_result& r = enc_.layers[size_t(l)];
        ASSERT_EQ(r.recons.size(), size_t(n)) << "layer " << l;
        EXPECT_EQ(r.idr, (std::vector<int>{1, 0, 0})) << "layer " << l;
        layered::expect_ffmpeg_decodes(r, "layer " + std::to_string(l));
    }
    // One frame's layers take consecutive frame times.
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(enc_.layers[1].frame_times[size_t(i)], enc_.layers[0].frame_times[size_t(i)] + 1);
        EXPECT_EQ(enc_.layers[2].frame_times[size_t(i)], enc_.layers[0].frame_times[size_t(i)] + 2);
    }
    EXPECT_EQ(enc_.layers[0].frame_times[1], enc_.layers[0].frame_times[0] + 3);
}

TEST_F(multi_session_test, on_one_processor_the_layers_code_inline_one_after_another_in_slot_order) {
    Start(1);
    const std::thread::id caller = std::this_thread::get_id();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Code(i), 0u);
        const auto taken = Taken();
        ASSERT_EQ(taken.size(), 3u);
        for (size_t k = 0; k < taken.size(); ++k) {
            EXPECT_EQ(taken[k].layer, int(k));
            EXPECT_EQ(taken[k].thread, caller);
            if (k > 0) {
                EXPECT_LT(taken[k - 1].end, taken[k].begin) << "layers " << k - 1 << " and " << k << " overlap";
            }
        }
    }
}

TEST_F(multi_session_test, a_stopped_slot_gets_no_job_and_the_other_layers_go_on) {
    Start(2);
    ASSERT_EQ(Code(0), 0u);
    Taken();
    krvCEncodeSession* middle = Session()->layer_session(1);
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle->initialised(), 1);
    // The middle rung goes: its slot's change code is 3.
    const block two = layered::layers_block({kLadder[0], kLadder[2]});
    ASSERT_EQ(enc_.e->SetOption(krv_enc_option::kParams, const_cast<ns_util::krvEncodeParam*>(&two.p)), 0u);
    ASSERT_EQ(Code(1), 0u);
    EXPECT_EQ(middle->initialised(), 0);
    EXPECT_EQ(enc_.last.hasOutput, 2);
    auto taken = Taken();
    std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.layer < b.layer; });
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].layer, 0);
    EXPECT_EQ(taken[1].layer, 1);  // the 640x360 layer is layer 1 now, in slot 2
    EXPECT_GT(enc_.last.layers[0].length, 0);
    EXPECT_GT(enc_.last.layers[1].length, 0);
    // It went on where it was: no new sequence.
    EXPECT_EQ(static_cast<const krvEncFrameInfoBlock*>(enc_.last.layers[1].sideRecord)->info.idr, 0);
}

TEST_F(multi_session_test, a_frame_every_layer_drops_returns_0_with_nothing_coded) {
    Start(2);
    ASSERT_EQ(Code(0), 0u);
    Taken();
    // The same instant again: faster than any layer's rate.
    encode_config_fixture::Advance(-33334);
    ASSERT_EQ(Code(1), 0u);
    EXPECT_EQ(enc_.last.hasOutput, 0);
    EXPECT_TRUE(Taken().empty());
    for (int l = 0; l < 3; ++l) EXPECT_EQ(enc_.last.layers[l].length, 0);
}

TEST_F(multi_session_test, a_failing_layer_leaves_the_others_output_and_asks_its_own_key_frame) {
    Start(2);
    ASSERT_EQ(Code(0), 0u);
    ASSERT_EQ(Code(1), 0u);
    Taken();
    log_.fail_layers = 1u << 1;
    EXPECT_NE(Code(2), 0u);
    log_.fail_layers = 0;
    EXPECT_GT(enc_.last.layers[0].length, 0);
    EXPECT_EQ(enc_.last.layers[1].length, 0);
    EXPECT_GT(enc_.last.layers[2].length, 0);
    const krvCEncodeConfig& c = *enc_.e->Config();
    EXPECT_EQ(c.state(1).key_request, 1);
    EXPECT_EQ(c.state(0).key_request, 0);
    EXPECT_EQ(c.state(2).key_request, 0);
    ASSERT_EQ(sink_.lines.size(), 1u);
    EXPECT_EQ(sink_.lines[0], "[E]=" + std::to_string(int(krv_session_rc::no_input_picture)) + ",0,320x180");
    // The next frame: the failed layer starts again with an IDR, the others go on.
    ASSERT_EQ(Code(3), 0u);
    EXPECT_EQ(enc_.layers[1].idr.back(), 1);
    EXPECT_EQ(enc_.layers[0].idr.back(), 0);
    EXPECT_EQ(enc_.layers[2].idr.back(), 0);
}

TEST_F(multi_session_test, a_failed_frame_leaves_no_job_result_for_the_next_frame) {
    // On one processor the pool runs each job as it is handed over and keeps its result.
    Start(1);
    ASSERT_EQ(Code(0), 0u);
    log_.fail_layers = 1u << 1;
    EXPECT_NE(Code(1), 0u);
    log_.fail_layers = 0;
    // The next frame is judged by its own layers only.
    EXPECT_EQ(Code(2), 0u);
    EXPECT_EQ(enc_.last.hasOutput, 3);
}

// A layer whose height is not a multiple of 16 codes rows below its picture in its last
// macroblock row. They are black, whatever the picture buffers held before: the
// reconstruction shows black there, and a second encoder coding the same frames after the
// first one in the process (on buffers the first one may have used) gives the same streams.
TEST_F(multi_session_test, rows_below_a_layer_are_coded_black_and_a_later_encoder_gives_the_same_streams) {
    const std::vector<std::array<int, 2>> sizes = {{160, 88}, {320, 176}};
    constexpr int n = 2;
    const auto code = [&](layered::layered_encoder& e) {
        e.Start(&init_, layered::layers_block(sizes));
        for (int i = 0; i < n; ++i) ASSERT_EQ(e.Code(frames_[size_t(i)], 320, 176), 0u) << "frame " << i;
        e.e.reset();
    };
    Start(1, sizes);
    ASSERT_NO_FATAL_FAILURE(code(enc_));
    layered::layered_encoder later;
    g_encode_now_us = 1000000;
    ASSERT_NO_FATAL_FAILURE(code(later));

    const layered::layer_result& small = enc_.layers[0];
    ASSERT_EQ(small.recons.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
        const enc_test::i420_record& r = *small.recons[size_t(i)];
        // Mean distance from black over the rows from the picture's height to the aligned one.
        const auto off_black = [&](const std::vector<uint8_t>& plane, int stride, int from, int to, int width,
                                   int black) {
            int64_t sum = 0;
            for (int y = from; y < to; ++y)
                for (int x = 0; x < width; ++x) sum += std::abs(plane[size_t(y) * stride + x] - black);
            return double(sum) / double((to - from) * width);
        };
        EXPECT_LT(off_black(r.y, r.p.stride[0], 88, 96, 160, 0), 8.0) << "frame " << i;
        EXPECT_LT(off_black(r.u, r.p.stride[1], 44, 48, 80, 128), 8.0) << "frame " << i;
        EXPECT_LT(off_black(r.v, r.p.stride[2], 44, 48, 80, 128), 8.0) << "frame " << i;
    }
    for (size_t l = 0; l < sizes.size(); ++l) {
        ASSERT_FALSE(enc_.layers[l].stream.empty()) << "layer " << l;
        EXPECT_TRUE(enc_.layers[l].stream == later.layers[l].stream) << "layer " << l;
    }
}

}  // namespace
