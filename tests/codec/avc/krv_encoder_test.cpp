// The encoder as krvCreateEncoder hands it out: its call checks, the session it builds and
// rebuilds, the periodic refresh of screen content, the receiver's recovery options and the
// parameters it takes, on the test clock.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/avc/encode_frame_fixture.h"
#include "codec/avc/krv_enc_preproc.h"
#include "codec/avc/krv_enc_session.h"
#include "codec/avc/krv_enc_test_control.h"
#include "codec/avc/krv_encoder.h"
#include "codec/avc/krv_hw_encoder.h"
#include "codec/avc/krv_trc_vid_helper.h"
#include "codec/vpp/krv_vpp_wrapper.h"

namespace krv_encoder_test {

using namespace ns_avc;
using namespace miravon::test;
namespace par = krv_enc_param;

// Drives krvCEncoderWrapper through its public calls and checks both the returned code and the
// state left in the configuration, pre-processing, test control and session. Most tests start from
// MakeEncoder, which runs Init, swaps in the test clock and then hands over a parameter block; the
// session itself is built by the first EncodeFrame. Errors come back in two forms, raw codes
// checked by is_raw and small mapped ones compared with the two constants here. The hardware
// manager, the pre-processing factory, the session factory and the clock are shared by the whole
// process, so whoever replaces one of the first three puts the old one back.
constexpr krv_result kMapped8 = static_cast<krv_result>(-8);
constexpr krv_result kMapped64 = static_cast<krv_result>(-64);

// A raw internal code of error `number`: it keeps the place it was raised at.
::testing::AssertionResult is_raw(krv_result rc, uint32_t number) {
    // Negating turns a mapped code into its plain number: kMapped8 becomes 8, whose upper 16 bits
    // are zero, so it does not pass as raw. A raw code must have something in those bits as well
    // as the expected number.
    if ((0u - rc) >> 16 != 0 && ns_util::krv_error_number(rc) == number) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << std::hex << "0x" << rc << " is not a raw code of error " << std::dec << number;
}

// A frame of the wrapper's input with its pixels: a gradient that moves with `shift`, so
// that every picture differs from the one before.
struct picture_frame : encode_frame {
    // The picture's planes point into this vector and `in.picture` at the member below, so the
    // frame has to stay where it was built; a copy would still refer to the original.
    std::vector<uint8_t> pixels;
    ns_util::krvPicture picture{};
    // I420 takes a full luma plane and two quarter-size chroma planes: 320 x 240 gives 76800 + 2 *
    // 19200 = 115200 bytes. The fill of 128 leaves the chroma neutral, since the loop writes luma
    // only.
    picture_frame(int w, int h, int shift = 0) : encode_frame(w, h), pixels(size_t(w) * h * 3 / 2, 128) {
        // The sum wraps at 256, so two shifts that differ by a multiple of 256 would give the same
        // picture. With x = 10, y = 5 and shift = 3 the sample is 23.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) pixels[size_t(y) * w + x] = uint8_t((x + 2 * y + shift) & 0xff);
        picture.width = picture.region_width = w;
        picture.height = picture.region_height = h;
        picture.format = ns_util::VIDEOFMT_I420;
        // Size and format are set before this call because it gets nothing but the record and the
        // buffer to lay the planes out from.
        ns_util::krv_set_picture_planes(&picture, pixels.data());
        in.picture = &picture;
    }
};

// A block whose one layer is w x h, small enough to code under the sanitizers.
block sized(block b, int w = 320, int h = 240) {
    // `b` is a copy, so the caller's block keeps its own size.
    b.l0().nWidth = w;
    b.l0().nHeight = h;
    return b;
}

// Gives each test a hardware manager of its own, so a probe made in one test cannot show in the
// state another one reads.
struct encoder_test : encode_config_fixture {
    void SetUp() override {
        encode_config_fixture::SetUp();
        // Must come before the first Init, which fails as a whole when there is no pre-processing
        // library.
        ns_vpp::krv_vpp_install_loader();
        manager_ = std::make_unique<krvCHwEncManager>();
        previous_manager_ = krv_set_hw_enc_manager(manager_.get());
    }
    void TearDown() override {
        // The old manager goes back before this one is destroyed; the other order would leave the
        // process-wide pointer at a dead object for a moment.
        krv_set_hw_enc_manager(previous_manager_);
        manager_.reset();
        encode_config_fixture::TearDown();
    }

    // An initialised encoder of `kind` with `b` taken in, on the test clock.
    std::unique_ptr<krvCEncoderWrapper> MakeEncoder(int kind, block b,
                                                    int mode = krv_encoder_mode::kSoftware) {
        auto e = std::make_unique<krvCEncoderWrapper>(kind);
        EXPECT_EQ(e->Init(&init_, mode), 0u);
        // A failed Init leaves no configuration. The EXPECT above has recorded the failure, and
        // returning here avoids going through a null pointer.
        if (!e->Config()) return e;
        // The clock is changed before the parameters go in, so that no time is taken from the real
        // clock once the stream is configured.
        e->Config()->SetClock(encode_test_clock);
        EXPECT_EQ(e->SetOption(krv_enc_option::kParams, &b.p), 0u);
        return e;
    }
    // `local` serves callers that do not look at the output; passing null on would be refused with
    // error 64.
    static krv_result Encode(krvCEncoderWrapper& e, const encode_frame& f, krvEncodeOutput* out = nullptr) {
        krvEncodeOutput local{};
        return e.EncodeFrame(&f.in, out ? out : &local);
    }

    krvDecoderInitParam init_{};
    std::unique_ptr<krvCHwEncManager> manager_;
    krvCHwEncManager* previous_manager_ = nullptr;
};

// ---- creation and calls out of order

TEST_F(encoder_test, refuses_calls_out_of_order_with_raw_codes) {
    EXPECT_TRUE(is_raw(static_cast<krv_result>(krvCreateEncoder(nullptr, 0)), 65));
    krvIEncoder* made = nullptr;
    // Creation accepts the unknown kind 9 and returns an object, which has to be destroyed even
    // though its Init fails.
    ASSERT_EQ(krvCreateEncoder(&made, 9), 0);
    EXPECT_TRUE(is_raw(made->Init(&init_, 1), 71));  // the kind is checked here
    krvDestroyInterface(made);

    krvCEncoderWrapper e(0);
    // The refused mode leaves the wrapper uninitialised, which is the state the calls below depend
    // on.
    EXPECT_TRUE(is_raw(e.Init(&init_, 2), 75));
    encode_frame f(320, 240);
    krvEncodeOutput out{};
    int32_t word = 0;
    EXPECT_TRUE(is_raw(e.EncodeFrame(&f.in, &out), 8));
    EXPECT_TRUE(is_raw(e.SetOption(krv_enc_option::kRefresh, &word), 8));
    // The pointer is checked before the state: the same uninitialised encoder answers 64 to a null
    // value and 8 to a real one.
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
    // No half-built configuration is left behind, so the picture below gets error 8, just as if
    // Init had not been called.
    EXPECT_EQ(e.Config(), nullptr);
    encode_frame f(320, 240);
    krvEncodeOutput out{};
    EXPECT_TRUE(is_raw(e.EncodeFrame(&f.in, &out), 8));
    // The checks above are EXPECTs, which carry on after a failure, so this line is reached and
    // later tests find the factory in place again.
    ns_util::krv_set_vpp_factory(previous);
}

// ---- pictures and sessions

TEST_F(encoder_test, builds_the_session_on_the_first_picture_and_again_on_a_restart) {
    auto e = MakeEncoder(0, sized(valid(M0U2)));
    // A nonzero value, so that the 0 read after the first picture can only come from building the
    // session.
    e->Preprocess()->SetInstanceWord(2);
    picture_frame f(320, 240);
    krvEncodeOutput out{};
    ASSERT_EQ(Encode(*e, f, &out), 0u);
    // Session() hands out the interface; the counters and the layer and slot numbers checked below
    // belong to the concrete class. Null here would mean that a different maker built the session.
    auto* first = dynamic_cast<krvCEncodeSession*>(e->Session());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(e->Preprocess()->instance_word(), 0);  // cleared for the new session
    EXPECT_EQ(first->initialised(), 1);
    EXPECT_EQ(first->layer(), 0);
    EXPECT_EQ(first->slot(), 0);
    // The count is 5 although one layer is coded: the output has data in slot 0, and slot 1 is
    // checked to be empty.
    EXPECT_EQ(out.layerCount, 5);
    EXPECT_EQ(out.hasOutput, 1);
    ASSERT_GT(out.layers[0].length, 4);
    // The explicit length is needed because the start code begins with zero bytes, at which a
    // plain C string would end. The ASSERT above ensures that four bytes are there to read.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.layers[0].data), 4), std::string("\0\0\0\1", 4));
    EXPECT_EQ(out.layers[1].data, nullptr);
    EXPECT_EQ(e->Config()->restart(), 0);

    // The same stream keeps its session; the next picture starts from cleared layers.
    picture_frame g(320, 240, 3);
    // 33333 microseconds is one picture interval at 30 frames per second.
    Advance(33333);
    ASSERT_EQ(Encode(*e, g, &out), 0u);
    EXPECT_EQ(e->Session(), first);
    // The count includes the IDR picture itself: 1 after the first picture, 2 after this one.
    EXPECT_EQ(first->frames_since_idr(), 2);

    // Another usage restarts the configuration: a new session.
    block b = sized(valid(M0U2), 640, 480);
    // What differs from the block in force is the size, 640 x 480 in place of 320 x 240.
    ASSERT_EQ(e->SetOption(krv_enc_option::kParams, &b.p), 0u);
    Advance(33333);
    picture_frame h(640, 480);
    ASSERT_EQ(Encode(*e, h, &out), 0u);
    auto* second = dynamic_cast<krvCEncodeSession*>(e->Session());
    ASSERT_NE(second, nullptr);
    // The count back at 1 proves a new session. Comparing addresses would not do, as a new object
    // may land where the old one was.
    EXPECT_EQ(second->frames_since_idr(), 1);

    // Unknown parameters go to the session's core, which takes ids it does not know.
    int32_t word = 0;
    EXPECT_EQ(e->SetParam(0x7000abcd, &word, nullptr), 0u);
}

TEST_F(encoder_test, a_failed_picture_during_a_restart_drops_the_external_bitstream) {
    block b = sized(valid(M0U0));
    b.l0().nCodecMode = 4;
    auto e = MakeEncoder(0, b);
    // An IDR slice without its parameter sets: the check decoder refuses it.
    uint8_t slice[4] = {0x65, 0x88, 0x84, 0x00};
    ns_util::krvNalEntry unit{slice, 4, 4, nullptr, 0};
    void* entries[1] = {&unit};
    // The chain runs from the request through `source` to this descriptor, then to the entry list,
    // the unit and its bytes. Kind 2 with a count of 1 makes it use the single entry.
    krvMotionHintDesc hints{2, {}, 1, entries};
    krvMotionHintDesc* source = &hints;
    krvMotionHintRequest request{0, &source};
    ASSERT_EQ(e->SetParam(par::kExternalBitstream, &request, nullptr), 0u);
    // Checked before the picture, so that the 0 at the end means the bitstream was dropped and not
    // that it was never taken.
    EXPECT_EQ(e->Config()->hint_flag(0), 1);
    picture_frame f(320, 240);
    EXPECT_NE(Encode(*e, f), 0u);
    EXPECT_EQ(e->Config()->hint_flag(0), 0);
}

TEST_F(encoder_test, without_a_session_maker_a_picture_has_no_session) {
    // Installing null removes the maker and returns the old one, which the last line puts back.
    // The frame below carries no pixels, as no session ever gets to read them.
    const krv_encode_session_factory previous = krvSetEncodeSessionFactory(nullptr);
    auto e = MakeEncoder(0, valid(M0U2));
    encode_frame f(1280, 720);
    EXPECT_TRUE(is_raw(Encode(*e, f), 16));
    krvEncodeOutput out{};
    // The wrapper itself refuses a null output with a raw code, while a null input travels on to
    // the configuration and comes back mapped.
    EXPECT_TRUE(is_raw(e->EncodeFrame(&f.in, nullptr), 64));
    EXPECT_EQ(e->EncodeFrame(nullptr, &out), kMapped64);  // the configuration's answer
    krvSetEncodeSessionFactory(previous);
}

TEST_F(encoder_test, screen_content_asks_a_refresh_after_a_second_without_a_coded_base_layer) {
    // Screen content codes a picture only when something asks for it: changed regions or a
    // request. Without either the frame is dropped and the layer's clock stands still.
    // Camera content is coded at its rate and never asks.
    struct step {
        const char* name;
        // Time added just before this step's picture, counted from the step before and not from
        // the start.
        uint64_t advance_us;
        int changed;
        // Written over the layer's key request before the picture; it is 0 in each row, so changed
        // regions alone decide what is coded.
        int key_pending;
        int expect_refresh;
    };
    // From a start at 1.0 s the pictures fall at 1.0, 1.5, 2.1 and 2.2 s. The last coded one stays
    // at 1.0 s, so the gap is 0.5 s at the second step and 1.1 s at the third, where the refresh
    // is asked. Coding at 2.2 s withdraws it.
    const step kSteps[] = {
        {"a coded picture", 0, 1, 0, 0},
        {"0.5 s later, nothing coded", 500000, 0, 0, 0},
        {"1.1 s after the last coded", 600000, 0, 0, 1},
        {"coded again", 100000, 1, 0, 0},
    };
    // Kind 0 goes through the same steps as a control: it gets no regions and must show no refresh
    // request in any row.
    for (int kind : {4, 0}) {
        SCOPED_TRACE(kind);
        // Rewound for each kind; otherwise the second pass would begin at the 2.2 s where the
        // first one ended.
        g_encode_now_us = 1000000;
        auto e = MakeEncoder(kind, sized(valid(kind == 4 ? M4U2 : M0U2)));
        for (const step& s : kSteps) {
            SCOPED_TRACE(s.name);
            Advance(s.advance_us);
            picture_frame f(320, 240, int(g_encode_now_us / 1000));
            if (s.changed && kind == 4) {
                f.regions[0] = {0, 0, 320, 240};
                f.with_regions(1, 1);
            }
            // Clears what an earlier picture may have left, since a pending key request would by
            // itself get an unchanged picture coded.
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
        // 2 reports a loss, 3 an acknowledgement, and 20 asks for a recovery without naming a
        // picture.
        int option;
        int layer, temporal_id;
        // The picture the report names; option 20 does not send it.
        uint16_t frame;
        // The layer's latest picture number, from which age is counted in 16 bits. With 3 as the
        // latest, 65530 is 9 pictures back and 2 is 1 back, so 2 is the newer.
        uint16_t current;
        std::vector<krvLongTermEntry> list;
        int key_pending;
        krv_result expect_rc;
        int expect_key;
        int expect_mode;  // 0: no recovery taken
        // Compared only when a recovery is expected; the 0 in the other rows is not checked.
        int expect_ref;
    };
    // In the first row 4 and 8 both precede the loss at 10, and 8 wins as the newer although it is
    // unacknowledged. In the second, 12 follows the loss, so nothing usable is left and a key
    // frame is asked. An acknowledgement of 6 passes over 5 and takes 9. The plain request passes
    // over 13, which lies beyond the latest picture, 12, and takes 11.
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
    auto e = MakeEncoder(4, sized(valid(M4U2)));
    picture_frame f(320, 240);
    ASSERT_EQ(Encode(*e, f), 0u);
    krvCEncodeConfig& c = *e->Config();
    // The rows only mean something on a layer that uses long-term references, so the test stops
    // here if this one does not.
    ASSERT_EQ(c.layer(0).ltr, 1);
    for (const recovery_case& r : kCases) {
        SCOPED_TRACE(r.name);
        // One encoder serves all the rows; without this, a request raised by one row would still
        // be standing in the next.
        c.ClearFrameRequests(0);
        // The layer gets a bare, writable pointer to the list, so each row works on a copy that
        // lives until the end of its iteration, past the option call and the checks.
        std::vector<krvLongTermEntry> list = r.list;
        krvLayerEncodeConfig& l = c.mutable_layer(0);
        l.long_terms = list.data();
        l.long_term_count = static_cast<int32_t>(list.size());
        c.mutable_state(0).last_frame_id = r.current;
        c.mutable_state(0).key_request = r.key_pending;
        krv_result rc = 0;
        // SetOption takes an untyped pointer, so the record built must be the one that belongs to
        // the option number.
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
        // The request flag in the state and the mode in the layer must agree; the reference number
        // has a meaning only once a mode is set.
        if (r.expect_mode) {
            EXPECT_EQ(l.recovery.long_term_frame_num, r.expect_ref);
        }
    }
}

TEST_F(encoder_test, an_external_bitstream_blocks_recovery_and_costs_a_key_frame) {
    block b = sized(valid(M0U0));
    b.l0().nCodecMode = 4;
    auto e = MakeEncoder(0, b);
    picture_frame f(320, 240);
    ASSERT_EQ(Encode(*e, f), 0u);
    // All that matters is that the addresses are not null: no picture is coded after they are
    // handed over.
    void* buffers[2] = {&b, &b};
    krvMotionHintDesc hints{0, {buffers[0], buffers[1]}, 0, nullptr};
    krvMotionHintDesc* source = &hints;
    krvMotionHintRequest request{0, &source};
    ASSERT_EQ(e->SetParam(par::kExternalBitstream, &request, nullptr), 0u);
    std::vector<krvLongTermEntry> list = {ltr(4, 0, 1)};
    krvLayerEncodeConfig& l = e->Config()->mutable_layer(0);
    // Entry 4 with a loss at 10 and latest picture 12 would normally be picked as the reference,
    // so the key frame below is due to the external bitstream alone.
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
    // The initialiser puts upper before lower: the entry starts as upper 30, lower 31, and is
    // refused until the two are swapped.
    krvQpRangeList ranges{1, &entry};
    EXPECT_EQ(e->SetParam(par::kQpRanges, &ranges, nullptr), kMapped64);
    entry.upper = 31;
    entry.lower = 30;
    EXPECT_EQ(e->SetParam(par::kQpRanges, &ranges, nullptr), 0u);
    // A count of 1 without a list is refused too, although the entry was accepted a moment ago.
    ranges.entries = nullptr;
    EXPECT_EQ(e->SetParam(par::kQpRanges, &ranges, nullptr), kMapped64);

    // External bitstreams: the descriptor must hold data; layers exist for 0..4 only.
    uint8_t data[4] = {};
    // The second entry is null on purpose: kind 2 with a count of 2 reaches it and is refused,
    // while a count of 1 stops before it and passes.
    void* entries[2] = {data, nullptr};
    struct descriptor_case {
        const char* name;
        krvMotionHintDesc desc;
        int layer;
        krv_result expect;
    };
    // The needs differ by kind: kind 0 must have its first buffer, kind 1 its second as well, and
    // kind 2 a nonzero count of non-null entries. Kind 7 is taken although it is empty.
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
        // Lowers the flag again, so that an accepted row cannot make a refused one after it look
        // accepted.
        c.ResetRequests();
        krvMotionHintDesc desc = d.desc;
        krvMotionHintDesc* source = &desc;
        krvMotionHintRequest request{d.layer, &source};
        EXPECT_EQ(e->SetParam(par::kExternalBitstream, &request, nullptr), d.expect);
        EXPECT_EQ(c.hint_flag(0), d.expect == 0 ? 1 : 0);
    }
    krvMotionHintDesc* none = nullptr;
    krvMotionHintRequest empty{0, &none};
    // Here the request does point at a source, but that source holds no descriptor.
    EXPECT_EQ(e->SetParam(par::kExternalBitstream, &empty, nullptr), kMapped64);

    // Override slots exist for five layers; the word rides in the out slot.
    int32_t layer = 2;
    // The number itself is carried as a pointer value and is never followed; the call finds it by
    // reading the slot whose address it is given.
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

    // One call has to reach three places: the configuration, the pre-processing and the test
    // control.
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
    // Only the array's address is passed, with no count, so the caller must supply all five
    // records.
    ASSERT_EQ(e->SetParam(par::kReconOutputs, pictures, nullptr), 0u);
    for (int l = 0; l < 5; ++l)
        EXPECT_EQ(c.layer_output_record(l), &pictures[l]);

    // Filled with 7s so that the 1 and the 0 below are known to have been written by the call.
    int32_t info[3] = {7, 7, 7};
    ASSERT_EQ(e->SetParam(par::kHwEncoderInfo, info, nullptr), 0u);
    EXPECT_EQ(info[0], 1);  // the probe has not run for this configuration
    EXPECT_EQ(info[1], 0);

    c.mutable_state(0).value = 42;
    int32_t value = 0;
    ASSERT_EQ(e->SetParam(par::kLayerValue, &value, nullptr), 0u);
    EXPECT_EQ(value, 42);

    // The last of the seven words is the one that turns up as the encoder hint; the other six are
    // not checked here.
    int32_t region[7] = {1, 2, 3, 4, 5, 6, 0x77};
    ASSERT_EQ(e->SetParam(par::kRegionRecord, region, nullptr), 0u);
    EXPECT_EQ(c.hw_encoder_hint(), 0x77u);

    // These ids accept null for both pointers, unlike kPreprocOverride, which answers 64 to a null
    // value.
    for (int id : {0x70000011, 0x70000012, 0x70000014})
        EXPECT_EQ(e->SetParam(id, nullptr, nullptr), 0u);
    // The transcoder's input needs a transcoding stream.
    krvTrcDecoderSide side;
    // A real record meets the wrong kind of stream and gets 8; a null one gets 64 on the same
    // stream, so the pointer is checked first.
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
    // One more than the 1280 in force, so the check below can tell whether the refused block left
    // a trace.
    bad.l0().nWidth = 1281;
    EXPECT_NE(e->SetOption(krv_enc_option::kParams, &bad.p), 0u);
    EXPECT_EQ(c.current().pSpatialLayer[0].nWidth, 1280);

    ns_util::krvEncKeyFrameRequest key{0, 2};
    ASSERT_EQ(e->SetOption(krv_enc_option::kKeyFrame, &key), 0u);
    EXPECT_EQ(c.state(0).key_request, 1);
    key.nDependencyId = 5;
    EXPECT_EQ(e->SetOption(krv_enc_option::kKeyFrame, &key), kMapped64);

    // The upper bound comes first: 30 to 10 covers the layer's 30 fps, and the lower bound, 10,
    // becomes the actual rate. An upper bound of 20 falls short of the layer's rate, and 10 to 20
    // is the wrong way round.
    ns_util::krvEncFrameRateRange range{30, 10};
    ASSERT_EQ(e->SetOption(krv_enc_option::kFrameRateRange, &range), 0u);
    EXPECT_EQ(c.current().nActualFrameRate, 10.0f);
    range = {20, 10};  // below the layer's 30 fps
    EXPECT_EQ(e->SetOption(krv_enc_option::kFrameRateRange, &range), kMapped64);
    range = {10, 20};
    EXPECT_EQ(e->SetOption(krv_enc_option::kFrameRateRange, &range), kMapped64);

    // A resize of the single layer needs a transcoding stream.
    krvEncSingleLayerParam resize{640, 360, 2};
    // The answer is 8 and not 64: the values are not what is refused, but the call on this kind of
    // stream.
    EXPECT_EQ(e->SetOption(krv_enc_option::kSingleLayer, &resize), kMapped8);
}

}  // namespace
