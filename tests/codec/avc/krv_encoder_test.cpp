// The encoder as krvCreateEncoder hands it out: its call checks, the session it builds and
// rebuilds, the periodic refresh of screen content, the receiver's recovery options and the
// parameters it takes, over a stand-in session on the test clock.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/avc/encode_frame_fixture.h"
#include "codec/avc/krv_enc_preproc.h"
#include "codec/avc/krv_enc_test_control.h"
#include "codec/avc/krv_encoder.h"
#include "codec/avc/krv_hw_encoder.h"
#include "codec/avc/krv_trc_vid_helper.h"
#include "codec/vpp/krv_vpp_wrapper.h"

namespace {

using namespace ns_avc;
using namespace miravon::test;
namespace par = krv_enc_param;

constexpr krv_result kMapped8 = static_cast<krv_result>(-8);
constexpr krv_result kMapped16 = static_cast<krv_result>(-16);
constexpr krv_result kMapped64 = static_cast<krv_result>(-64);

// A raw internal code of error `number`: it keeps the place it was raised at.
::testing::AssertionResult is_raw(krv_result rc, uint32_t number) {
    if ((0u - rc) >> 16 != 0 && ns_util::krv_error_number(rc) == number) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << std::hex << "0x" << rc << " is not a raw code of error " << std::dec << number;
}

// The encode session is not built yet: this stand-in has the members the wrapper drives and
// records what it was asked.
struct session_log {
    int made = 0;
    int multi_layer = -1;
    int instance_word = -1;
    int inits = 0;
    int select[2] = {-1, -1};
    int encodes = 0;
    int base_layer_coded = 1;  // the stand-in codes layer 0 at temporal id 0
    krv_result encode_result = 0;
    std::vector<int> controls;
    krvCEncodeConfig* config = nullptr;
};
session_log g_log;

class stand_in_session final : public krvIEncodeSession {
public:
    krv_result Init() override {
        ++g_log.inits;
        return 0;
    }
    krv_result EncodeFrame(const krvEncFrameInput*, krvEncodeOutput* output) override {
        ++g_log.encodes;
        EXPECT_EQ(output->layerCount, 5);
        for (int l = 0; l < 5; ++l)
            EXPECT_EQ(output->layers[l].data, nullptr) << "layer " << l << " not cleared";
        if (ns_util::krv_failed(g_log.encode_result)) return g_log.encode_result;
        static uint8_t bytes[4] = {0, 0, 0, 1};
        output->layers[0].data = bytes;
        output->layers[0].length = 4;
        output->hasOutput = 1;
        if (g_log.base_layer_coded)
            g_log.config->RecordEncodedFrame(0, static_cast<uint16_t>(g_log.encodes), 0, 0, 0, 0);
        return 0;
    }
    krv_result Control(int id, void*, void**) override {
        g_log.controls.push_back(id);
        return KRV_ERROR(130);
    }
    krv_result SelectLayer(int layer, int slot) override {
        g_log.select[0] = layer;
        g_log.select[1] = slot;
        return 0;
    }
};

std::unique_ptr<krvIEncodeSession> make_stand_in(int multi_layer, krvCEncTestControl*,
                                                 krvCEncodeConfig* config, krvCEncPreprocess* preprocess,
                                                 krvIEventCallBack*) {
    ++g_log.made;
    g_log.multi_layer = multi_layer;
    g_log.instance_word = preprocess->instance_word();
    g_log.config = config;
    return std::make_unique<stand_in_session>();
}

struct encoder_test : encode_config_fixture {
    void SetUp() override {
        encode_config_fixture::SetUp();
        ns_vpp::krv_vpp_install_loader();
        previous_factory_ = krvSetEncodeSessionFactory(make_stand_in);
        manager_ = std::make_unique<krvCHwEncManager>();
        previous_manager_ = krv_set_hw_enc_manager(manager_.get());
        g_log = {};
    }
    void TearDown() override {
        krv_set_hw_enc_manager(previous_manager_);
        manager_.reset();
        krvSetEncodeSessionFactory(previous_factory_);
        encode_config_fixture::TearDown();
    }

    // An initialised encoder of `kind` with `b` taken in, on the test clock.
    std::unique_ptr<krvCEncoderWrapper> MakeEncoder(int kind, block b,
                                                    int mode = krv_encoder_mode::kSoftware) {
        auto e = std::make_unique<krvCEncoderWrapper>(kind);
        EXPECT_EQ(e->Init(&init_, mode), 0u);
        if (!e->Config()) return e;
        e->Config()->SetClock(encode_test_clock);
        EXPECT_EQ(e->SetOption(krv_enc_option::kParams, &b.p), 0u);
        return e;
    }
    static krv_result Encode(krvCEncoderWrapper& e, encode_frame& f, krvEncodeOutput* out = nullptr) {
        krvEncodeOutput local{};
        return e.EncodeFrame(&f.in, out ? out : &local);
    }

    krvDecoderInitParam init_{};
    std::unique_ptr<krvCHwEncManager> manager_;
    krvCHwEncManager* previous_manager_ = nullptr;
    krv_encode_session_factory previous_factory_ = nullptr;
};

// ---- creation and calls out of order

TEST_F(encoder_test, refuses_calls_out_of_order_with_raw_codes) {
    EXPECT_TRUE(is_raw(static_cast<krv_result>(krvCreateEncoder(nullptr, 0)), 65));
    krvIEncoder* made = nullptr;
    ASSERT_EQ(krvCreateEncoder(&made, 9), 0);
    EXPECT_TRUE(is_raw(made->Init(&init_, 1), 71));  // the kind is checked here
    krvDestroyInterface(made);

    krvCEncoderWrapper e(0);
    EXPECT_TRUE(is_raw(e.Init(&init_, 2), 75));
    encode_frame f(320, 240);
    krvEncodeOutput out{};
    int32_t word = 0;
    EXPECT_TRUE(is_raw(e.EncodeFrame(&f.in, &out), 8));
    EXPECT_TRUE(is_raw(e.SetOption(krv_enc_option::kRefresh, &word), 8));
    EXPECT_TRUE(is_raw(e.SetOption(krv_enc_option::kRefresh, nullptr), 64));
    EXPECT_TRUE(is_raw(e.GetOption(22, &word), 8));
    EXPECT_TRUE(is_raw(e.GetOption(22, nullptr), 64));
    // Without a test control only this row answers raw.
    EXPECT_TRUE(is_raw(e.SetParam(par::kPreprocOverride, &word, nullptr), 8));
    EXPECT_EQ(e.SetParam(par::kPreprocOverride, nullptr, nullptr), kMapped64);
    EXPECT_EQ(e.SetParam(par::kTestMode, &word, nullptr), kMapped8);
    EXPECT_EQ(e.SetParam(0x7000abcd, &word, nullptr), kMapped8);  // no session to ask
}

TEST_F(encoder_test, init_probes_the_hardware_only_in_mode_0_and_cleans_up_after_a_failure) {
    {
        auto e = MakeEncoder(0, valid(M0U2), krv_encoder_mode::kSoftware);
        EXPECT_EQ(manager_->State(), 0);
    }
    {
        auto e = MakeEncoder(0, valid(M0U2), krv_encoder_mode::kHardwareProbe);
        EXPECT_NE(manager_->State(), 0);  // probed; the product's platform lends nothing
        ASSERT_NE(e->Preprocess(), nullptr);
        ASSERT_NE(e->TestControl(), nullptr);
        EXPECT_EQ(e->TestControl()->kind, 0);
    }
    // Without the pre-processing library Init fails as a whole and keeps nothing.
    const ns_util::krv_vpp_factory* previous = ns_util::krv_set_vpp_factory(nullptr);
    krvCEncoderWrapper e(1);
    EXPECT_NE(e.Init(&init_, 1), 0u);
    EXPECT_EQ(e.Config(), nullptr);
    encode_frame f(320, 240);
    krvEncodeOutput out{};
    EXPECT_TRUE(is_raw(e.EncodeFrame(&f.in, &out), 8));
    ns_util::krv_set_vpp_factory(previous);
}

// ---- pictures and sessions

TEST_F(encoder_test, builds_the_session_on_the_first_picture_and_again_on_a_restart) {
    auto e = MakeEncoder(0, valid(M0U2));
    e->Preprocess()->SetInstanceWord(2);
    encode_frame f(1280, 720);
    krvEncodeOutput out{};
    ASSERT_EQ(Encode(*e, f, &out), 0u);
    EXPECT_EQ(g_log.made, 1);
    EXPECT_EQ(g_log.multi_layer, 0);
    EXPECT_EQ(g_log.instance_word, 0);  // cleared for the new session
    EXPECT_EQ(g_log.inits, 1);
    EXPECT_EQ(g_log.select[0], 0);
    EXPECT_EQ(g_log.select[1], 0);
    EXPECT_EQ(out.layerCount, 5);
    EXPECT_EQ(out.hasOutput, 1);
    EXPECT_EQ(out.layers[0].length, 4);
    EXPECT_EQ(e->Config()->restart(), 0);

    // The same stream keeps its session; the next picture starts from cleared layers.
    ASSERT_EQ(Encode(*e, f, &out), 0u);
    EXPECT_EQ(g_log.made, 1);
    EXPECT_EQ(g_log.encodes, 2);

    // Another usage restarts the configuration: a new session, of several layers for usage 3.
    block b = valid(M0U3);
    ASSERT_EQ(e->SetOption(krv_enc_option::kParams, &b.p), 0u);
    ASSERT_EQ(Encode(*e, f, &out), 0u);
    EXPECT_EQ(g_log.made, 2);
    EXPECT_EQ(g_log.multi_layer, 1);
    EXPECT_EQ(g_log.inits, 2);

    // Unknown parameters go to the session, its answer mapped.
    int32_t word = 0;
    EXPECT_EQ(e->SetParam(0x7000abcd, &word, nullptr), static_cast<krv_result>(-128));
    EXPECT_EQ(g_log.controls, std::vector<int>{0x7000abcd});
}

TEST_F(encoder_test, a_failed_picture_during_a_restart_drops_the_external_bitstream) {
    block b = valid(M0U0);
    b.l0().nCodecMode = 4;
    auto e = MakeEncoder(0, b);
    void* buffers[2] = {&b, &b};
    krvMotionHintDesc hints{0, {buffers[0], buffers[1]}, 0, nullptr};
    krvMotionHintDesc* source = &hints;
    krvMotionHintRequest request{0, &source};
    ASSERT_EQ(e->SetParam(par::kExternalBitstream, &request, nullptr), 0u);
    EXPECT_EQ(e->Config()->hint_flag(0), 1);
    g_log.encode_result = KRV_ERROR(20);
    encode_frame f(1280, 720);
    EXPECT_EQ(Encode(*e, f), kMapped16);
    EXPECT_EQ(e->Config()->hint_flag(0), 0);
}

TEST_F(encoder_test, without_a_session_maker_a_picture_has_no_session) {
    krvSetEncodeSessionFactory(nullptr);
    auto e = MakeEncoder(0, valid(M0U2));
    encode_frame f(1280, 720);
    EXPECT_TRUE(is_raw(Encode(*e, f), 16));
    krvEncodeOutput out{};
    EXPECT_TRUE(is_raw(e->EncodeFrame(&f.in, nullptr), 64));
    EXPECT_EQ(e->EncodeFrame(nullptr, &out), kMapped64);  // the configuration's answer
}

TEST_F(encoder_test, screen_content_asks_a_refresh_after_a_second_without_a_coded_base_layer) {
    struct step {
        const char* name;
        uint64_t advance_us;
        int base_layer_coded;
        int key_pending;
        int expect_refresh;
    };
    const step kSteps[] = {
        {"a coded picture", 0, 1, 0, 0},
        {"0.5 s later, nothing coded", 500000, 0, 0, 0},
        {"1.1 s after the last coded", 600000, 0, 0, 1},
        {"still quiet, a key frame pending", 100000, 0, 1, 0},
        {"coded again", 100000, 1, 0, 0},
    };
    for (int kind : {4, 0}) {
        SCOPED_TRACE(kind);
        g_encode_now_us = 1000000;
        auto e = MakeEncoder(kind, valid(kind == 4 ? M4U2 : M0U2));
        encode_frame f(1280, 720);
        for (const step& s : kSteps) {
            SCOPED_TRACE(s.name);
            Advance(s.advance_us);
            g_log.base_layer_coded = s.base_layer_coded;
            e->Config()->mutable_state(0).key_request = s.key_pending;
            ASSERT_EQ(Encode(*e, f), 0u);
            EXPECT_EQ(e->Config()->state(0).refresh_request, kind == 4 ? s.expect_refresh : 0);
        }
    }
}

// ---- the receiver's recovery options

krvLongTermEntry ltr(uint16_t number, uint8_t temporal_id, int acknowledged) {
    return {number, temporal_id, 0, acknowledged};
}

TEST_F(encoder_test, recovery_options_pick_a_long_term_reference_or_a_key_frame) {
    struct recovery_case {
        const char* name;
        int option;
        int layer, temporal_id;
        uint16_t frame;
        uint16_t current;
        std::vector<krvLongTermEntry> list;
        int key_pending;
        krv_result expect_rc;
        int expect_key;
        int expect_mode;  // 0: no recovery taken
        int expect_ref;
    };
    const recovery_case kCases[] = {
        {"loss: the newest not after the loss", 2, 0, 0, 10, 12, {ltr(4, 0, 1), ltr(8, 0, 0)}, 0, 0, 0, 1, 8},
        {"loss: only a newer unacknowledged one", 2, 0, 0, 10, 12, {ltr(12, 0, 0)}, 0, 0, 1, 0, 0},
        {"loss: 65530 is older than 2 after the wrap",
         2,
         0,
         0,
         3,
         3,
         {ltr(65530, 0, 1), ltr(2, 0, 1)},
         0,
         0,
         0,
         1,
         2},
        {"acknowledgement: the first acknowledged after it",
         3,
         0,
         0,
         6,
         12,
         {ltr(5, 0, 1), ltr(9, 0, 1)},
         0,
         0,
         0,
         3,
         9},
        {"acknowledgement: the base picture it names", 3, 0, 0, 6, 12, {ltr(6, 0, 0)}, 0, 0, 0, 3, 6},
        {"request: the newest base picture",
         20,
         0,
         0,
         0,
         12,
         {ltr(4, 0, 1), ltr(11, 0, 0), ltr(13, 0, 1)},
         0,
         0,
         0,
         2,
         11},
        {"temporal id 3", 2, 0, 3, 10, 12, {ltr(4, 0, 1)}, 0, kMapped64, 0, 0, 0},
        {"layer 1 of a one-layer kind", 2, 1, 0, 10, 12, {ltr(4, 0, 1)}, 0, kMapped64, 0, 0, 0},
        {"a key frame already asked", 2, 0, 0, 10, 12, {ltr(4, 0, 1)}, 1, 0, 1, 0, 0},
    };
    auto e = MakeEncoder(4, valid(M4U2));
    encode_frame f(1280, 720);
    ASSERT_EQ(Encode(*e, f), 0u);
    krvCEncodeConfig& c = *e->Config();
    ASSERT_EQ(c.layer(0).ltr, 1);
    for (const recovery_case& r : kCases) {
        SCOPED_TRACE(r.name);
        c.ClearFrameRequests(0);
        std::vector<krvLongTermEntry> list = r.list;
        krvLayerEncodeConfig& l = c.mutable_layer(0);
        l.long_terms = list.data();
        l.long_term_count = static_cast<int32_t>(list.size());
        c.mutable_state(0).last_frame_id = r.current;
        c.mutable_state(0).key_request = r.key_pending;
        krv_result rc = 0;
        if (r.option == 2) {
            ns_util::krvEncLossReport report{r.layer, r.temporal_id, r.frame};
            rc = e->SetOption(2, &report);
        } else if (r.option == 3) {
            ns_util::krvEncAckReport report{r.layer, r.frame};
            rc = e->SetOption(3, &report);
        } else {
            ns_util::krvEncLayerRequest request{r.layer};
            rc = e->SetOption(20, &request);
        }
        EXPECT_EQ(rc, r.expect_rc);
        EXPECT_EQ(c.state(0).key_request, r.expect_key);
        EXPECT_EQ(c.state(0).recovery_request, r.expect_mode != 0);
        EXPECT_EQ(l.recovery.state, r.expect_mode);
        if (r.expect_mode) {
            EXPECT_EQ(l.recovery.long_term_frame_num, r.expect_ref);
        }
    }
}

TEST_F(encoder_test, an_external_bitstream_blocks_recovery_and_costs_a_key_frame) {
    block b = valid(M0U0);
    b.l0().nCodecMode = 4;
    auto e = MakeEncoder(0, b);
    encode_frame f(1280, 720);
    ASSERT_EQ(Encode(*e, f), 0u);
    void* buffers[2] = {&b, &b};
    krvMotionHintDesc hints{0, {buffers[0], buffers[1]}, 0, nullptr};
    krvMotionHintDesc* source = &hints;
    krvMotionHintRequest request{0, &source};
    ASSERT_EQ(e->SetParam(par::kExternalBitstream, &request, nullptr), 0u);
    std::vector<krvLongTermEntry> list = {ltr(4, 0, 1)};
    krvLayerEncodeConfig& l = e->Config()->mutable_layer(0);
    l.ltr = 1;
    l.long_terms = list.data();
    l.long_term_count = 1;
    e->Config()->mutable_state(0).last_frame_id = 12;
    ns_util::krvEncLossReport report{0, 0, 10};
    ASSERT_EQ(e->SetOption(2, &report), 0u);
    EXPECT_EQ(e->Config()->state(0).key_request, 1);
    EXPECT_EQ(e->Config()->state(0).recovery_request, 0);
    // The loss report of a transcoding stream is refused.
    block t = valid(M0U2);
    t.usage(1, 0, 1);
    t.l0().nProfileIdx = 2;
    auto u = MakeEncoder(1, t);
    EXPECT_EQ(u->SetOption(2, &report), kMapped8);
}

// ---- parameters

TEST_F(encoder_test, parameters_check_their_records_before_taking_them) {
    block b = valid(M0U0);
    b.l0().nCodecMode = 4;
    auto e = MakeEncoder(0, b);
    krvCEncodeConfig& c = *e->Config();

    // QP ranges: 0 <= lower <= upper <= 51.
    krvQpRangeEntry entry{1, {}, 30, 31, {}};
    krvQpRangeList ranges{1, &entry};
    EXPECT_EQ(e->SetParam(par::kQpRanges, &ranges, nullptr), kMapped64);
    entry.upper = 31;
    entry.lower = 30;
    EXPECT_EQ(e->SetParam(par::kQpRanges, &ranges, nullptr), 0u);
    ranges.entries = nullptr;
    EXPECT_EQ(e->SetParam(par::kQpRanges, &ranges, nullptr), kMapped64);

    // External bitstreams: the descriptor must hold data; layers exist for 0..4 only.
    uint8_t data[4] = {};
    void* entries[2] = {data, nullptr};
    struct descriptor_case {
        const char* name;
        krvMotionHintDesc desc;
        int layer;
        krv_result expect;
    };
    const descriptor_case kDescriptors[] = {
        {"kind 0 without data", {0, {nullptr, data}, 0, nullptr}, 0, kMapped64},
        {"kind 1 without its second buffer", {1, {data, nullptr}, 0, nullptr}, 0, kMapped64},
        {"kind 2 without entries", {2, {}, 0, entries}, 0, kMapped64},
        {"kind 2 with an empty entry", {2, {}, 2, entries}, 0, kMapped64},
        {"kind 2 with one entry", {2, {}, 1, entries}, 0, 0},
        {"kind 0 with data", {0, {data, data}, 0, nullptr}, 0, 0},
        {"another kind", {7, {}, 0, nullptr}, 0, 0},
        {"layer 5", {0, {data, data}, 0, nullptr}, 5, kMapped64},
        {"layer -1", {0, {data, data}, 0, nullptr}, -1, kMapped64},
    };
    for (const descriptor_case& d : kDescriptors) {
        SCOPED_TRACE(d.name);
        c.ResetRequests();
        krvMotionHintDesc desc = d.desc;
        krvMotionHintDesc* source = &desc;
        krvMotionHintRequest request{d.layer, &source};
        EXPECT_EQ(e->SetParam(par::kExternalBitstream, &request, nullptr), d.expect);
        EXPECT_EQ(c.hint_flag(0), d.expect == 0 ? 1 : 0);
    }
    krvMotionHintDesc* none = nullptr;
    krvMotionHintRequest empty{0, &none};
    EXPECT_EQ(e->SetParam(par::kExternalBitstream, &empty, nullptr), kMapped64);

    // Override slots exist for five layers; the word rides in the out slot.
    int32_t layer = 2;
    void* word = reinterpret_cast<void*>(uintptr_t{0x8400});
    ASSERT_EQ(e->SetParam(par::kAnalyseOverride, &layer, &word), 0u);
    ASSERT_EQ(e->SetParam(par::kEncodeOverride, &layer, &word), 0u);
    EXPECT_EQ(e->TestControl()->analyseOverride[2], 0x8400u);
    EXPECT_EQ(e->TestControl()->encodeOverride[2], 0x8400u);
    layer = 5;
    EXPECT_EQ(e->SetParam(par::kAnalyseOverride, &layer, &word), kMapped64);
    layer = -1;
    EXPECT_EQ(e->SetParam(par::kEncodeOverride, &layer, &word), kMapped64);
}

TEST_F(encoder_test, parameters_reach_the_configuration_test_control_and_pre_processing) {
    auto e = MakeEncoder(0, valid(M0U2));
    krvCEncodeConfig& c = *e->Config();

    int32_t on = 1;
    ASSERT_EQ(e->SetParam(par::kTestMode, &on, nullptr), 0u);
    EXPECT_EQ(c.test_mode(), 1);
    EXPECT_EQ(e->Preprocess()->test_mode(), 1);
    EXPECT_EQ(e->TestControl()->enable, 1);

    uint32_t preproc = 0x8001;
    ASSERT_EQ(e->SetParam(par::kPreprocOverride, &preproc, nullptr), 0u);
    EXPECT_EQ(e->TestControl()->preprocOverride, 0x8001u);
    int32_t instance = 3;
    ASSERT_EQ(e->SetParam(par::kInstanceSwitch, &instance, nullptr), 0u);
    EXPECT_EQ(e->TestControl()->instanceSwitch, 3);

    // Five reconstruction pictures, each layer's at its own record.
    ns_util::krvPicture pictures[5] = {};
    ASSERT_EQ(e->SetParam(par::kReconOutputs, pictures, nullptr), 0u);
    for (int l = 0; l < 5; ++l)
        EXPECT_EQ(c.layer_output_record(l), &pictures[l]);

    int32_t info[3] = {7, 7, 7};
    ASSERT_EQ(e->SetParam(par::kHwEncoderInfo, info, nullptr), 0u);
    EXPECT_EQ(info[0], 1);  // the probe has not run for this configuration
    EXPECT_EQ(info[1], 0);

    c.mutable_state(0).value = 42;
    int32_t value = 0;
    ASSERT_EQ(e->SetParam(par::kLayerValue, &value, nullptr), 0u);
    EXPECT_EQ(value, 42);

    int32_t region[7] = {1, 2, 3, 4, 5, 6, 0x77};
    ASSERT_EQ(e->SetParam(par::kRegionRecord, region, nullptr), 0u);
    EXPECT_EQ(c.hw_encoder_hint(), 0x77u);

    for (int id : {0x70000011, 0x70000012, 0x70000014})
        EXPECT_EQ(e->SetParam(id, nullptr, nullptr), 0u);
    // The transcoder's input needs a transcoding stream.
    krvTrcDecoderSide side;
    EXPECT_EQ(e->SetParam(par::kTranscodeInput, &side, nullptr), kMapped8);
    EXPECT_EQ(e->SetParam(par::kTranscodeInput, nullptr, nullptr), kMapped64);

    // Option 22 answers and leaves its out alone; other options are unknown.
    int32_t out = 0x5a5a;
    EXPECT_EQ(e->GetOption(22, &out), 0u);
    EXPECT_EQ(out, 0x5a5a);
    EXPECT_EQ(e->GetOption(7, &out), kMapped64);
    EXPECT_EQ(e->SetOption(99, &out), kMapped64);
}

TEST_F(encoder_test, options_take_parameters_requests_and_rates) {
    auto e = MakeEncoder(0, valid(M0U2));
    krvCEncodeConfig& c = *e->Config();

    // A block is checked before it is taken: the one in force stays.
    block bad = valid(M0U2);
    bad.l0().nWidth = 1281;
    EXPECT_NE(e->SetOption(krv_enc_option::kParams, &bad.p), 0u);
    EXPECT_EQ(c.current().pSpatialLayer[0].nWidth, 1280);

    ns_util::krvEncKeyFrameRequest key{0, 2};
    ASSERT_EQ(e->SetOption(krv_enc_option::kKeyFrame, &key), 0u);
    EXPECT_EQ(c.state(0).key_request, 1);
    key.nDependencyId = 5;
    EXPECT_EQ(e->SetOption(krv_enc_option::kKeyFrame, &key), kMapped64);

    ns_util::krvEncFrameRateRange range{30, 10};
    ASSERT_EQ(e->SetOption(krv_enc_option::kFrameRateRange, &range), 0u);
    EXPECT_EQ(c.current().nActualFrameRate, 10.0f);
    range = {20, 10};  // below the layer's 30 fps
    EXPECT_EQ(e->SetOption(krv_enc_option::kFrameRateRange, &range), kMapped64);
    range = {10, 20};
    EXPECT_EQ(e->SetOption(krv_enc_option::kFrameRateRange, &range), kMapped64);

    // A resize of the single layer needs a transcoding stream.
    krvEncSingleLayerParam resize{640, 360, 2};
    EXPECT_EQ(e->SetOption(krv_enc_option::kSingleLayer, &resize), kMapped8);
}

}  // namespace
