// The screen-content encoder core: its tools and codes, its parameter-set variants, its
// reference marking and frame information, and the passes of its first IDR picture, checked
// against FFmpeg's decoder and header trace with the screen tools off.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/krv_sc_enc_core.h"
#include "enc_core_checks.h"
#include "support/sanitizers.h"

using namespace ns_avc;
using enc_test::core_session;
using enc_test::layer_desc;
using enc_test::make_layer;
using namespace enc_test::checks;

namespace krv_sc_enc_core_test {

// A fixed-QP controller that asks for another pass as told and coarsens the QP by a step
// per pass.
class pass_rate final : public krvCRateCtrlBase {
public:
    pass_rate(int qp, int ask) : krvCRateCtrlBase(0), frame_qp_(qp), qp_(qp), ask_(ask) {}
    krv_result StartFrame(const krvLayerEncodeConfig* layer, int intra, int skipped_copied, int skipped_coded,
                          int temporal_id, int8_t ref_qp, int ref_idr) override {
        qp_ = frame_qp_;
        return krvCRateCtrlBase::StartFrame(layer, intra, skipped_copied, skipped_coded, temporal_id, ref_qp,
                                            ref_idr);
    }
    krv_result GetMbQp(int, int, int* qp, const krvCEncBitstream*) override {
        *qp = qp_;
        return 0;
    }
    krv_result EndMb(int, int, int, int, const krvCEncBitstream*) override { return 0; }
    int CheckReencode(int, int acceptable, int score) override {
        asked.push_back({acceptable, score});
        return ask_;
    }
    void RaiseQpForReencode(int, int) override { qp_ = std::min(qp_ + 10, 51); }
    krv_result SetFrameRate(uint32_t) override { return 0; }
    krv_result SetBitrate(uint32_t) override { return 0; }
    uint8_t GetFrameQp() override { return uint8_t(qp_); }
    uint8_t ClampQp(int, uint8_t qp) override { return qp; }

    std::vector<std::pair<int, int>> asked;  // acceptable, score in hundredths

private:
    int frame_qp_, qp_, ask_;
};

// An evaluation that gives every later pass one score.
class fixed_score final : public krvCEncEvaluation {
public:
    explicit fixed_score(double score) : krvCEncEvaluation(0), score_(score) {}
    ns_util::krv_result ComputePsnr(const ns_util::krvCYuvPicBase&, const ns_util::krvCYuvPicBase&,
                                    int32_t* acceptable, double* score, double* psnr) const override {
        *score = score_;
        *acceptable = score_ > kAcceptableScore;
        if (psnr) *psnr = 30.0;
        return 0;
    }

private:
    double score_;
};

// The screen core with its rate control and evaluation replaceable, as a test sets them.
class probe_core : public krvCScEncoderCore {
public:
    using krvCScEncoderCore::krvCScEncoderCore;
    pass_rate* UseRate(int qp, int ask) {
        auto* rate = new (std::nothrow) pass_rate(qp, ask);
        rate_.reset(rate);
        EXPECT_EQ(CreateSlices(0, 1), 0u);
        return rate;
    }
    void UseScore(double score) { evaluation_ = std::make_unique<fixed_score>(score); }
};

std::unique_ptr<krvCEncoderCore> make_screen(ns_util::krvCThreadMgrWrapper* threads) {
    return std::make_unique<probe_core>(1, threads, 0);
}

probe_core& probe(core_session& s) {
    return static_cast<probe_core&>(s.core());
}

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A white document whose lines scroll up by `speed` rows per frame.
std::vector<std::vector<uint8_t>> scrolling_text(int w, int h, int n, int speed = 8) {
    const std::string text = std::string("lutyuv=y=235:u=128:v=128,drawtext=fontfile=") + kFont +
                             ":text=Screen_content_line_one:fontsize=14:x=4:y=h-n*" + std::to_string(speed) +
                             ",drawtext=fontfile=" + kFont +
                             ":text=Second_line_2026:fontsize=14:x=10:y=h+20-n*" + std::to_string(speed);
    return lavfi_frames("color", w, h, n, text);
}

// The three screen clips of the stream checks, w x h, n frames: the scrolling document, a
// window moved across a desktop picture, and a slide change after the third frame.
std::vector<std::vector<uint8_t>> screen_clip(const std::string& kind, int w, int h, int n) {
    const std::string font = std::string("fontfile=") + kFont;
    if (kind == "scroll") return scrolling_text(w, h, n);
    if (kind == "window")
        return lavfi_frames("color", w, h, n,
                            "drawbox=c=0x3a6ea5:t=fill,drawgrid=w=16:h=16:t=1:c=white@0.5,drawtext=" + font +
                                ":text=Window:fontsize=10:box=1:boxcolor=white:boxborderw=6:x=6+5*n:y=10+3*n");
    return lavfi_frames("color", w, h, n,
                        "drawbox=c=white:t=fill,drawtext=" + font + ":text=Slide_one:fontsize=12:x=8:y=8:enable=lt(n\\,3),"
                        "drawbox=c=0x203060:t=fill:enable=gte(n\\,3),drawtext=" + font +
                            ":text=Slide_two:fontsize=12:fontcolor=white:x=12:y=30:enable=gte(n\\,3)");
}

// The unit bytes the session collected, without the frames around them.
std::string pps_ids_and_matrices(const std::string& stream, std::vector<int>* matrices) {
    miravon::test::temp_dir dir;
    std::string ids;
    std::vector<int> seen;
    for (const traced& t : only(trace(write_temp(dir, stream)), "Picture Parameter Set")) {
        const int id = t.get("pic_parameter_set_id");
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        ids += std::to_string(id) + " ";
        if (matrices) matrices->push_back(t.get("pic_scaling_matrix_present_flag", 0));
    }
    return ids;
}

// The project's screen-content decoder, the reader of this core's streams (its macroblocks
// carry the screen syntax's text bins and keep the loop filter off unchanged areas): frame
// by frame to the reconstructions.
void expect_screen_decoder_decodes(const core_session& s) {
    const std::string tool = std::string(MIRAVON_BINARY_DIR) + "/bin/krvdec";
    if (!std::ifstream(tool).good()) GTEST_SKIP() << "krvdec is not built (" << tool << ")";
    miravon::test::temp_dir dir;
    const std::string path = write_temp(dir, s.stream);
    std::string text;
    EXPECT_TRUE(miravon::test::run_command("'" + tool + "' '" + path + "' --kind 1 --framemd5", &text));
    std::vector<std::string> theirs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) theirs.push_back(line);
    ASSERT_EQ(theirs.size(), s.recons.size());
    for (size_t i = 0; i < theirs.size(); ++i)
        EXPECT_EQ(theirs[i], miravon::test::md5_hex(s.recons[i].bytes())) << "frame " << i;
}

// ---- set-up

TEST(sc_enc_core, init_makes_the_screen_tools_once_and_open_sizes_them) {
    ns_util::krvCThreadMgrWrapper threads;
    krvCScEncoderCore core(1, &threads, 0);
    ASSERT_EQ(core.Init(), 0u);
    ASSERT_EQ(core.Init(), 0u) << "Init again replaces the tools (the sanitizer build sees leaks)";
    EXPECT_EQ(core.ToolMask(), 0xfffffu);
    ASSERT_TRUE(core.evaluation());
    ASSERT_TRUE(core.screen_me());
    EXPECT_EQ(core.multi_pass_allowed(), 1);

    layer_desc d;
    d.width = 64;
    d.height = 48;
    krvLayerEncodeConfig layer = make_layer(d);
    layer.screen_md_extra = 1;
    ASSERT_EQ(core.Open(&layer), 0u);
    EXPECT_EQ(core.save_capacity(), 12 * krvCScEncoderCore::kSaveBytesPerMb);
    for (const uint8_t* map : core.screen_maps().maps)
        EXPECT_NE(map, nullptr);
    EXPECT_NE(core.screen_me()->vectors(), nullptr) << "the block matching is sized for the layer";
    EXPECT_EQ(core.Close(), 0u);
    EXPECT_EQ(core.screen_me()->vectors(), nullptr) << "Close frees the block matching";
    EXPECT_FALSE(core.reflist()->opened());
}

TEST(sc_enc_core, open_splits_the_block_matching_by_slices_or_workers_and_fails_closed) {
    {
        ns_util::krvCThreadMgrWrapper threads;
        krvCScEncoderCore core(1, &threads, 0);
        ASSERT_EQ(core.Init(), 0u);
        layer_desc d;
        d.slices = 9;
        krvLayerEncodeConfig layer = make_layer(d);
        EXPECT_EQ(core.Open(&layer), kCoreTooManySlices);
        EXPECT_FALSE(core.reflist()->opened());
        EXPECT_FALSE(core.srclist()->opened());
        EXPECT_EQ(core.screen_me()->vectors(), nullptr);
    }
    {
        // One slice: the block matching takes the pool's workers, two passes.
        ns_util::krvCThreadMgrWrapper threads;
        krvCScEncoderCore core(1, &threads, 0);
        ASSERT_EQ(core.Init(), 0u);
        layer_desc d;
        d.threads = 2;
        krvLayerEncodeConfig layer = make_layer(d);
        layer.screen_md_extra = 1;
        ASSERT_EQ(core.Open(&layer), 0u);
        EXPECT_EQ(core.screen_me()->two_pass(), 1);
    }
    // Several slices run the block matching on the calling thread: no pool needed for it.
    ns_util::krvCThreadMgrWrapper threads;
    krvCScEncoderCore core(1, &threads, 0);
    ASSERT_EQ(core.Init(), 0u);
    layer_desc d;
    d.slices = 3;
    krvLayerEncodeConfig layer = make_layer(d);
    layer.screen_md_extra = 1;
    ASSERT_EQ(core.Open(&layer), 0u);
    EXPECT_EQ(core.screen_me()->two_pass(), 0);
    EXPECT_EQ(core.screen_me()->band_count(), 3);
}

// ---- parameter sets

TEST(sc_enc_core, pps_id_by_entropy_weighting_matrices_and_transform) {
    ns_util::krvCThreadMgrWrapper threads;
    krvCScEncoderCore core(1, &threads, 0);
    ASSERT_EQ(core.Init(), 0u);
    krvLayerEncodeConfig layer = make_layer(layer_desc{});
    ASSERT_EQ(core.SetLayerConfig(&layer), 0u);
    struct c {
        int multi, cavlc, wp, q, t, id;
    };
    const c kCases[] = {
        // Without the switch there is one PPS.
        {0, 1, 1, 0, 1, 0}, {0, 0, 0, 1, 2, 0},
        // CAVLC.
        {1, 1, 1, 0, 1, 1}, {1, 1, 0, 1, 1, 2}, {1, 1, 0, 0, 2, 3}, {1, 1, 0, 1, 2, 4}, {1, 1, 0, 0, 1, 0},
        {1, 1, 1, 1, 1, 0}, {1, 1, 1, 0, 2, 0},
        // CABAC.
        {1, 0, 0, 1, 2, 5}, {1, 0, 0, 0, 2, 6}, {1, 0, 0, 1, 1, 7}, {1, 0, 1, 0, 1, 8}, {1, 0, 0, 0, 1, 9},
        // CABAC with weighting and matrices or 8x8 transforms has no variant of its own.
        {1, 0, 1, 1, 1, 0}, {1, 0, 1, 0, 2, 0}};
    for (const c& k : kCases) {
        layer.usage_ge2 = k.multi;
        layer.cavlc = k.cavlc;
        layer.wp = k.wp;
        layer.q_matrix_active = k.q;
        layer.trans = k.t;
        EXPECT_EQ(core.SelectPpsId(), k.id) << "switch " << k.multi << " cavlc " << k.cavlc << " wp " << k.wp
                                            << " q " << k.q << " t " << k.t;
    }
}

TEST(sc_enc_core, pps_set_of_a_profile_other_than_baseline_main_or_high_fails) {
    ns_util::krvCThreadMgrWrapper threads;
    krvCScEncoderCore core(1, &threads, 0);
    ASSERT_EQ(core.Init(), 0u);
    layer_desc d;
    d.profile = 88;
    krvLayerEncodeConfig layer = make_layer(d);
    ASSERT_EQ(core.SetLayerConfig(&layer), 0u);
    std::vector<uint8_t> buffer(256);
    for (const auto& [multi, code] : {std::pair{1, kScCorePpsSetBadProfile}, std::pair{0, kScCorePpsBadProfile}}) {
        krvCEncBitstream bits;
        bits.Init(buffer.data(), int32_t(buffer.size()));
        krvCNalHdrWriter header;
        layer.usage_ge2 = multi;
        EXPECT_EQ(core.WritePpsSet(&bits, &header), code) << "switch " << multi;
        EXPECT_EQ(bits.NalCount(), 0);
    }
}

// Every variant the set writes, by the ids FFmpeg reads; the matrix variants carry the
// default matrices, and the picture coded with one of them decodes exactly.
TEST(sc_enc_core, pps_variants_by_profile_and_switch_decode_in_ffmpeg) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto frames = lavfi_frames("testsrc2", 32, 32, 2);
    ASSERT_EQ(frames.size(), 2u);
    struct c {
        int profile, multi, cavlc, q, t;
        const char* ids;
        std::vector<int> matrices;
    };
    const c kCases[] = {{100, 1, 1, 1, 2, "0 2 3 4 5 6 7 9 ", {0, 1, 0, 1, 1, 0, 1, 0}},
                        {100, 1, 0, 1, 1, "0 2 3 4 5 6 7 9 ", {0, 1, 0, 1, 1, 0, 1, 0}},
                        {77, 1, 0, 0, 1, "0 9 ", {0, 0}},
                        {66, 1, 1, 0, 1, "0 ", {0}},
                        {100, 0, 0, 0, 1, "0 ", {0}}};
    for (const c& k : kCases) {
        SCOPED_TRACE("profile " + std::to_string(k.profile) + " switch " + std::to_string(k.multi) + " cavlc " +
                     std::to_string(k.cavlc));
        layer_desc d;
        d.width = d.height = 32;
        d.profile = k.profile;
        d.cabac = k.cavlc == 0;
        d.t8x8 = k.t == 2;
        core_session s(d, make_screen);
        ASSERT_EQ(s.created, 0u);
        s.layer().usage_ge2 = k.multi;
        s.layer().q_matrix_active = k.q;
        ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
        ASSERT_EQ(s.code(frames[1].data(), kEncPicP), 0u);
        std::vector<int> matrices;
        EXPECT_EQ(pps_ids_and_matrices(s.stream, &matrices), k.ids);
        EXPECT_EQ(matrices, k.matrices);
        EXPECT_EQ(int(s.core().frame_pps()->pic_parameter_set_id), s.core().SelectPpsId());
        if (k.cavlc) expect_screen_decoder_decodes(s);
    }
}

// ---- references and frame information

TEST(sc_enc_core, nal_ref_idc_follows_the_marking_mode) {
    const auto frames = lavfi_frames("testsrc2", 32, 32, 2);
    if (frames.size() != 2) GTEST_SKIP() << "ffmpeg is not installed";
    layer_desc d;
    d.width = d.height = 32;
    core_session s(d, make_screen);
    ASSERT_EQ(s.created, 0u);
    ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
    EXPECT_EQ(s.core().nal_ref_idc(), 3);
    ASSERT_EQ(s.code(frames[1].data(), kEncPicP), 0u);
    ASSERT_EQ(s.core().picture_type(), kEncPicP);
    EXPECT_EQ(s.core().nal_ref_idc(), 2) << "marking mode 0";
    for (const auto& [mode, idc] : {std::pair{1, 3}, std::pair{0, 2}, std::pair{-1, 0}, std::pair{2, 3}}) {
        s.layer().ltr = mode;
        EXPECT_EQ(s.core().ChooseNalRefIdc(3, 2), idc) << "marking mode " << mode << ", whatever the layer";
    }
}

TEST(sc_enc_core, frame_info_reports_the_layer_reference_time_and_intra_class) {
    const auto frames = lavfi_frames("testsrc2", 32, 32, 2);
    if (frames.size() != 2) GTEST_SKIP() << "ffmpeg is not installed";
    layer_desc d;
    d.width = d.height = 32;
    core_session s(d, make_screen);
    ASSERT_EQ(s.created, 0u);
    EXPECT_EQ(s.core().Control(krv_enc_core_control::kFrameInfo, nullptr, nullptr), kScCoreCtrlFrameInfoNull);
    ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
    krvEncFrameInfo info{};
    info.intra_class = 9;
    ASSERT_EQ(s.core().Control(krv_enc_core_control::kFrameInfo, &info, nullptr), 0u);
    EXPECT_EQ(info.idr, 1);
    EXPECT_EQ(info.intra_class, 2);
    EXPECT_EQ(info.key_picture, 1);
    // A short-term base picture is not what screen content calls its base layer.
    EXPECT_EQ(info.base_temporal_layer, 0);
    ASSERT_EQ(s.code(frames[1].data(), kEncPicP), 0u);
    info = {};
    ASSERT_EQ(s.core().Control(krv_enc_core_control::kFrameInfo, &info, nullptr), 0u);
    EXPECT_EQ(info.idr, 0);
    EXPECT_EQ(info.intra_class, 0);
    EXPECT_EQ(info.frame_time, 3);
}

// ---- the passes of the first IDR picture

struct pass_run {
    std::string stream;
    std::vector<std::vector<uint8_t>> recons;
    size_t first_bytes = 0;  // the first IDR access unit
    int passes = 0, evaluations = 0;
    int outstanding = 0;  // pool buffers still handed out after the frames
    std::vector<std::pair<int, int>> asked;
};

// Codes two IDR pictures of a 48x48 clip at QP 20 with the given pass behaviour (ask: the
// controller wants another pass; score < 0: the real evaluation).
pass_run run_passes(int reencoding, int ask, double score, bool cabac = false) {
    pass_run r;
    const auto frames = lavfi_frames("testsrc2", 48, 48, 2);
    if (frames.size() != 2) return r;
    layer_desc d;
    d.width = d.height = 48;
    d.cabac = cabac;
    core_session s(d, make_screen);
    EXPECT_EQ(s.created, 0u);
    s.layer().idr_reencoding = reencoding;
    pass_rate* rate = probe(s).UseRate(20, ask);
    if (score >= 0) probe(s).UseScore(score);
    EXPECT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
    r.first_bytes = s.stream.size();
    r.passes = probe(s).passes_run();
    r.evaluations = probe(s).evaluations_run();
    r.asked = rate->asked;
    EXPECT_EQ(s.code(frames[1].data(), kEncPicIdr), 0u);
    EXPECT_EQ(probe(s).passes_run(), 1) << "the second IDR picture takes one pass";
    EXPECT_EQ(rate->asked.size(), r.asked.size()) << "one pass asks nothing";
    const ns_util::krvCNativeCallBack* pool = s.core().allocator()->own_pool();
    r.outstanding = pool->total_count() - pool->free_count();
    r.stream = s.stream;
    for (const auto& rec : s.recons)
        r.recons.push_back(rec.bytes());
    if (!cabac) expect_screen_decoder_decodes(s);
    return r;
}

TEST(sc_enc_core, a_first_idr_that_rate_control_does_not_want_again_takes_one_pass) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const pass_run once = run_passes(1, 0, 0.6);
    EXPECT_EQ(once.passes, 1);
    EXPECT_EQ(once.evaluations, 0) << "no quality computation";
    EXPECT_EQ(once.asked, (std::vector<std::pair<int, int>>{{1, 100}}));
    const pass_run off = run_passes(0, 1, 0.6);
    EXPECT_EQ(off.passes, 1) << "without IDR re-encoding";
    EXPECT_TRUE(off.stream == once.stream);
    EXPECT_TRUE(off.recons == once.recons);
}

TEST(sc_enc_core, a_second_pass_that_strays_too_far_leaves_the_first_pass_bit_for_bit) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    for (bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        const pass_run reference = run_passes(0, 0, -1, cabac);
        const pass_run strayed = run_passes(1, 1, 0.6, cabac);
        EXPECT_EQ(strayed.passes, 2);
        EXPECT_EQ(strayed.evaluations, 1);
        EXPECT_EQ(strayed.asked, (std::vector<std::pair<int, int>>{{1, 100}, {0, 60}}));
        EXPECT_TRUE(strayed.stream == reference.stream) << "the output of the first pass, bit for bit";
        EXPECT_TRUE(strayed.recons == reference.recons) << "and its reconstruction";
        EXPECT_EQ(strayed.outstanding, reference.outstanding) << "every pass buffer went back to the pool";
    }
}

TEST(sc_enc_core, passes_that_stay_close_go_on_to_the_last_one_which_stands) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const pass_run reference = run_passes(0, 0, -1);
    const pass_run close = run_passes(1, 1, 0.9);
    EXPECT_EQ(close.passes, 3);
    EXPECT_EQ(close.evaluations, 2);
    EXPECT_LT(close.first_bytes, reference.first_bytes * 2 / 3) << "the third pass codes at QP 40";
    EXPECT_EQ(close.outstanding, reference.outstanding);
    // The real evaluation judges a QP 30 pass of a busy picture against QP 20: whichever pass
    // it keeps, the stream decodes to the reconstruction (run_passes checks).
    const pass_run judged = run_passes(1, 1, -1);
    EXPECT_GE(judged.passes, 2);
    EXPECT_GE(judged.evaluations, 1);
    EXPECT_EQ(judged.outstanding, reference.outstanding);
}

// ---- whole streams

// Codes the clip, an IDR picture and then P pictures, alternating between two temporal
// layers when there are two, with long-term marking every second picture when asked for.
void code_clip(core_session& s, const std::vector<std::vector<uint8_t>>& clip, int temporal_layers, int ltr) {
    s.layer().ltr = ltr;
    s.layer().ltr_slots_minus1 = ltr ? 1 : -1;
    s.layer().ltr_interval = 2;
    for (size_t i = 0; i < clip.size(); ++i)
        ASSERT_EQ(s.code(clip[i].data(), i == 0 ? kEncPicIdr : kEncPicP, temporal_layers > 1 ? int(i % 2) : 0), 0u)
            << "frame " << i;
}

// Screen clips in CAVLC, with two temporal layers and with long-term marking, decode exactly.
// From the sixth picture on the scroll puts quarter-sample 16x8 and 8x8 partitions into the
// bottom row, whose predictions must come from the search's own half samples.
TEST(sc_enc_core, screen_clips_decode_exactly_in_the_screen_decoder) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 96, kH = 64;
    const int frames_wanted = 7;
    const auto clip = scrolling_text(kW, kH, frames_wanted);
    if (clip.size() != size_t(frames_wanted)) GTEST_SKIP() << "ffmpeg without drawtext";
    struct c {
        const char* name;
        bool cabac;
        int temporal_layers, ltr;
    };
    for (const c& k : {c{"one layer", false, 1, 0}, c{"two temporal layers", false, 2, 0},
                       c{"long-term marking", false, 1, 1}}) {
        SCOPED_TRACE(k.name);
        layer_desc d;
        d.width = kW;
        d.height = kH;
        d.cabac = k.cabac;
        d.refs = 4;
        d.temporal_layers = k.temporal_layers;
        core_session s(d, make_screen);
        ASSERT_EQ(s.created, 0u);
        code_clip(s, clip, k.temporal_layers, k.ltr);
        if (testing::Test::HasFatalFailure()) return;
        expect_screen_decoder_decodes(s);
    }
}

// With the screen tools off (no content classes, so no text macroblocks, text mode 0, no
// region copies) the screen core writes standard syntax: FFmpeg decodes every clip to the
// reconstructions, through the quantisation-matrix PPS variants of the multi-PPS set too.
TEST(sc_enc_core, with_the_screen_tools_off_the_streams_are_standard) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 96, kH = 64, kFrames = 6;
    struct c {
        const char* name;
        bool cabac;
        int multi, q, temporal_layers, ltr;
        int pps_id;  // the PPS the pictures name
    };
    const c kCases[] = {{"CAVLC, matrices, 8x8", false, 1, 1, 1, 0, 4}, {"CABAC, matrices, 8x8", true, 1, 1, 1, 0, 5},
                        {"CABAC, two temporal layers", true, 0, 0, 2, 0, 0},
                        {"CAVLC, long-term marking", false, 0, 0, 1, 1, 0}};
    for (const char* clip_name : {"scroll", "window", "slide"}) {
        const auto clip = screen_clip(clip_name, kW, kH, kFrames);
        if (clip.size() != size_t(kFrames)) GTEST_SKIP() << "ffmpeg without drawtext";
        for (const c& k : kCases) {
            SCOPED_TRACE(std::string(clip_name) + ": " + k.name);
            layer_desc d;
            d.width = kW;
            d.height = kH;
            d.profile = 100;
            d.cabac = k.cabac;
            d.t8x8 = true;
            d.refs = 4;
            d.temporal_layers = k.temporal_layers;
            core_session s(d, make_screen);
            ASSERT_EQ(s.created, 0u);
            s.layer().screen_plain_syntax = 1;
            s.layer().usage_ge2 = k.multi;
            s.layer().q_matrix_active = k.q;
            code_clip(s, clip, k.temporal_layers, k.ltr);
            if (testing::Test::HasFatalFailure()) return;
            EXPECT_EQ(int(s.core().frame_pps()->pic_parameter_set_id), k.pps_id);
            EXPECT_EQ(int(s.core().frame_pps()->pic_scaling_matrix_present_flag), k.q);
            expect_ffmpeg_decodes(s, kW, kH);
        }
    }
}

// Encode modes 4 and 5 through krvenc, as a sender's application encodes: the session builds
// the screen core, whose streams (screen tools on) the screen-content decoder decodes to
// the reconstruction krvenc wrote, frame for frame, in CAVLC and CABAC, with temporal layers
// and long-term references.
TEST(sc_enc_core, screen_modes_through_krvenc_decode_in_the_screen_decoder) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string bin = std::string(MIRAVON_BINARY_DIR) + "/bin/";
    for (const char* tool : {"krvenc", "krvdec"})
        if (!std::ifstream(bin + tool).good()) GTEST_SKIP() << tool << " is not built (" << bin << tool << ")";
    constexpr int kW = 160, kH = 96, kFrames = 8;
    struct c {
        const char* profile;
        bool cabac;
        int temporal_layers, refs;
    };
    const c kCases[] = {{"PROFILE_SCREEN_DESKTOP", false, 1, 4},
                        {"PROFILE_SCREEN_MOBILE", true, 1, 4},
                        {"PROFILE_SCREEN_DESKTOP", true, 2, 8},
                        {"PROFILE_SCREEN_MOBILE", false, 2, 8}};
    miravon::test::temp_dir dir;
    for (const char* clip_name : {"scroll", "window", "slide"}) {
        const auto clip = screen_clip(clip_name, kW, kH, kFrames);
        if (clip.size() != size_t(kFrames)) GTEST_SKIP() << "ffmpeg without drawtext";
        std::string raw;
        for (const auto& f : clip) raw.append(f.begin(), f.end());
        const std::string input = dir / (std::string(clip_name) + ".yuv");
        miravon::test::write_file(input, raw);
        for (const c& k : kCases) {
            const std::string name = std::string(clip_name) + " " + k.profile + (k.cabac ? " CABAC" : " CAVLC") +
                                     " temporal layers " + std::to_string(k.temporal_layers);
            SCOPED_TRACE(name);
            std::string cfg =
                "[section_enc_common]\nconnect_mode = CONNECT_POINT_TO_POINT\nsource_level = "
                "SOURCE_LEVEL_HIGH_QUALITY\nspatial_layer_num = 1\n[section_enc_spatial_0]\nfixqp = 28\n"
                "profile_idx = PROFILE_IDX_HIGH\nframe_rate = 30\nentropy_coding_mode = " +
                std::string(k.cabac ? "ENTROPY_CODE_CABAC" : "ENTROPY_CODE_CAVLC") +
                "\ntemporal_layer_num = " + std::to_string(k.temporal_layers) + "\n";
            for (int t = 0; t < k.temporal_layers; ++t)
                cfg += "[section_enc_spatial_0_temporal_" + std::to_string(t) + "]\nframe_rate = " +
                       std::to_string(30 >> (k.temporal_layers - 1 - t)) + "\n";
            cfg += "[section_enc_spatial_0_reference_frame]\nsingle_ref_used = 1\nlong_term_ref_enabled = 1\n"
                   "ref_frame_num = " + std::to_string(k.refs) + "\n";
            const std::string cfg_path = dir / "screen.cfg", out = dir / "screen.264", recon = dir / "recon.yuv";
            miravon::test::write_file(cfg_path, cfg);
            ASSERT_TRUE(miravon::test::run_command("'" + bin + "krvenc' -i '" + input + "' -sw " + std::to_string(kW) +
                                                   " -sh " + std::to_string(kH) + " '" + cfg_path + "' -profile " +
                                                   k.profile + " -o '" + out + "' --recon '" + recon +
                                                   "' --quiet 2>/dev/null"));
            std::string decoded, rebuilt;
            EXPECT_TRUE(miravon::test::run_command("'" + bin + "krvdec' '" + out + "' --kind 1 --framemd5", &decoded));
            ASSERT_TRUE(miravon::test::run_command("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s " +
                                                       std::to_string(kW) + "x" + std::to_string(kH) + " -i '" +
                                                       recon + "' -f framemd5 -pix_fmt yuv420p -",
                                                   &rebuilt));
            std::vector<std::string> theirs, ours;
            std::istringstream a(decoded), b(rebuilt);
            for (std::string line; std::getline(a, line);)
                if (!line.empty()) theirs.push_back(line);
            for (std::string line; std::getline(b, line);)
                if (!line.empty() && line[0] != '#') ours.push_back(line.substr(line.find_last_of(", ") + 1));
            EXPECT_EQ(ours.size(), size_t(kFrames)) << "every frame coded";
            EXPECT_EQ(theirs, ours);
        }
    }
}

}  // namespace
