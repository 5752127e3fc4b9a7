// The camera and screen record encoders: the H.241 values they keep, the level table and cap
// the camera's controller gets for the level's size, the one-layer record each issues, and
// the screen's quality ladder, frame rate and size under its flags.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "source/record_encoders.h"
#include "tests/source/encode_rig.h"

namespace record_encoders_test {

using namespace Corvane;
using encode_rig::FakeClock;

// Feeds the two record encoders H.241 values, a capture size and a frame rate, then checks the
// parameter record they hand out. Order matters throughout: the profile goes first, because a new
// one unsets the level's row; the level comes next, because it resets most of the custom limits;
// custom limits come last. A record is handed out when something has changed since the last one,
// and a second request in a row gets nothing. Both rigs own a fake clock that their encoder reads,
// so time moves when a test moves it.
constexpr uint32_t kBaseline = 0x40, kHigh = 0x08;
// H.241 level words, not table rows: the tests below see 64 come out as row 8 and 71 as row 9 in
// the issued layer.
constexpr uint32_t kLevel3 = 64, kLevel31 = 71, kLevel51 = 113;

template <typename E>
void Set(E& e, uint32_t type, uint32_t value) {
    // The encoder gets the address of this function's own copy, so the pointer is good for the
    // length of the call and no longer.
    e.SetH241Param(type, &value);
}

// Records the capture sizes the camera encoder hands its controller.
class RecordingController : public CEncodeController {
public:
    // Keeps the clock by pointer, so the clock has to outlive the controller.
    explicit RecordingController(FakeClock* clock) : CEncodeController([clock] { return clock->Now(); }) {}
    bool SetCaptureSize(uint32_t width, uint32_t height, float frameRate) override {
        // The size is noted before the base class acts on it. The call is still forwarded, because
        // the encoder plans with the real controller's result.
        sizes.push_back({width, height});
        return CEncodeController::SetCaptureSize(width, height, frameRate);
    }
    std::vector<TvnSize> sizes;
};

// Owns the clock and the encoder; the controller belongs to the encoder and is borrowed here for
// inspection. A profile or level of 0 is not sent at all, which leaves that value unset.
struct CameraRig {
    explicit CameraRig(uint32_t profile = kBaseline, uint32_t level = kLevel3) {
        clock.base = 1000000;
        auto made = std::make_unique<RecordingController>(&clock);
        // The raw pointer has to be taken before the move on the next line, which leaves the
        // unique_ptr null.
        controller = made.get();
        enc = std::make_unique<CameraRecordEncoder>(std::move(made));
        EXPECT_TRUE(enc->Init(0));
        // Profile before level: in the other order the profile would unset the row the level had
        // just chosen, and no record would be issued.
        if (profile != 0) Set(*enc, kH241Profile, profile);
        if (level != 0) Set(*enc, kH241Level, level);
    }
    krvEncodeParam* Issue() {
        // Starts as a non-null junk pointer, so a refusal passes the check below if the encoder
        // itself writes null. The junk is compared but not dereferenced.
        krvEncodeParam* out = reinterpret_cast<krvEncodeParam*>(1);
        const bool issued = enc->GetEncodeParams(&out);
        EXPECT_EQ(issued, out != nullptr);
        return out;
    }
    // Declared before the encoder so that it is destroyed after it: the controller inside the
    // encoder holds this clock's address.
    FakeClock clock;
    RecordingController* controller = nullptr;
    std::unique_ptr<CameraRecordEncoder> enc;
};

// Level 3 allows frames of 1620 macroblocks. 640x360 needs 40 x 23 = 920 and fits; 1280x720 needs
// 80 x 45 = 3600 and does not, so a 720p capture is encoded at 640x360.
TEST(camera_record_encoder, level_3_loads_the_360p_template_and_caps_the_controller_at_640x360) {
    CameraRig r;
    EXPECT_TRUE(r.enc->SetCaptureSize(1280, 720, 30));
    EXPECT_EQ(r.Issue(), nullptr) << "no requested frame rate yet";
    EXPECT_TRUE(r.enc->SetFrameRate(30));
    const krvEncodeParam* p = r.Issue();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r.enc->GetEncodeSize().width, 640u);
    EXPECT_EQ(r.enc->GetEncodeSize().height, 360u);

    // The 360p template: 640x360 levels, then the 1280x720 ones; the cap is the last 640x360.
    const EncodeLevelEntry* table = r.enc->GetLevelTable();
    const int32_t cap = r.enc->GetMaxLevel();
    ASSERT_GE(cap, 0);
    // Guards the read of table[cap + 1] below. The check that cap is not negative has to come
    // first, because the cast would turn a negative cap into a huge number.
    ASSERT_LT(static_cast<uint32_t>(cap) + 1, r.enc->GetLevelCount());
    for (int32_t i = 0; i <= cap; ++i) {
        EXPECT_EQ(table[i].width[0], 640u) << i;
        EXPECT_EQ(table[i].height[0], 360u) << i;
    }
    EXPECT_EQ(table[cap + 1].width[0], 1280u);
    EXPECT_EQ(table[r.enc->GetLevelCount() - 1].width[0], 1280u);

    // The bandwidth is level 3's MaxBR; the controller stays within its cap.
    EXPECT_EQ(r.enc->LevelBitrateCap(), 10000000u);
    const krvEncodeLayerParam& l = p->pSpatialLayer[0];
    EXPECT_EQ(l.nWidth, 640);
    EXPECT_EQ(l.nHeight, 360);
    const CEncodeController& c = r.enc->GetController();
    // Read back as a signed byte so that an unset cap of -1 would compare as -1 and not as 255.
    EXPECT_EQ(static_cast<int8_t>(encode_rig::ByteOf(encode_rig::Word(c, 2), 2)), cap) << "the requested cap";
    const int8_t current = encode_rig::Current(c);
    // Both bounds are assertions because the value indexes the level table just below.
    ASSERT_GE(current, 0);
    ASSERT_LE(current, cap);
    // The layer's bitrate and frame rate are those of the table entry the controller currently
    // stands on, not of the cap entry.
    EXPECT_EQ(static_cast<uint32_t>(l.nBitrate), table[current].bitrate[0][0]);
    EXPECT_FLOAT_EQ(l.nFrameRate, table[current].frameRate[0]);
}

TEST(camera_record_encoder, issues_one_layer_with_the_receivers_profile_level_and_nal_size) {
    CameraRig r(kBaseline, kLevel3);
    // Differs from the 1100 a level sets, so the 1300 found in the slice size below must have come
    // from this call. It has to follow the level, which would put 1100 back.
    Set(*r.enc, kH241MaxNalSize, 1300);
    r.enc->SetCaptureSize(1280, 720, 30);
    // Capture at 30 and request at 20 differ on purpose: the input rate of the record follows the
    // first, its actual rate the second.
    r.enc->SetFrameRate(20);
    const krvEncodeParam* p = r.Issue();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nConnectMode, 0x3000) << "stream kind 0, then 0x30";
    EXPECT_FLOAT_EQ(p->nInputFrameRate, 30);
    EXPECT_FLOAT_EQ(p->nActualFrameRate, 20);
    EXPECT_EQ(p->nSourceLevel, 1);
    EXPECT_EQ(p->nSourceProcFlag, 0u);
    EXPECT_EQ(p->nPreprocLevel, 2);
    EXPECT_EQ(p->nSpatialLayerNum, 1);
    const krvEncodeLayerParam& l = p->pSpatialLayer[0];
    EXPECT_EQ(l.nCodecMode, 0);
    EXPECT_EQ(l.nProfileIdx, 0);
    EXPECT_EQ(l.nLevelIdx, 8);
    EXPECT_EQ(l.nCustomMaxMbps, 0);
    EXPECT_EQ(l.nMaxStaticMbps, 0);
    EXPECT_EQ(l.nTemporalLayerNum, 1);
    // With a single temporal layer, that layer carries the whole frame rate.
    EXPECT_FLOAT_EQ(l.pTemporalFrameRate[0], l.nFrameRate);
    EXPECT_EQ(l.nFixQp, -1);
    EXPECT_EQ(l.nLayerQosLevel, 2);
    EXPECT_EQ(l.nLayerComplexityLevel, 2);
    EXPECT_EQ(l.nEntropyCodingMode, 1) << "Baseline";
    EXPECT_EQ(l.stRandomAccessCtrl.nPeriod, 0);
    EXPECT_EQ(l.stRandomAccessCtrl.nFixQp, -1);
    EXPECT_EQ(l.stReferenceFrameCtrl.nRefFrameNum, 1);
    EXPECT_EQ(l.stReferenceFrameCtrl.nSingleRefUsed, 1);
    EXPECT_EQ(l.stReferenceFrameCtrl.nLongTermRefEnabled, 0);
    EXPECT_EQ(l.stSliceThreadInfoCtrl.nSliceBytes, 1300);
    EXPECT_EQ(l.stSliceThreadInfoCtrl.nSliceNum, 0);
    EXPECT_EQ(l.stSliceThreadInfoCtrl.nThreadNum, 0);
    krvEncodeParam* peeked = nullptr;
    // Non-null beforehand, so the null expected after the call shows that the encoder wrote it.
    void* second = &peeked;
    EXPECT_TRUE(r.enc->PeekEncodeParams(&peeked, &second));
    EXPECT_EQ(peeked, p);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(r.Issue(), nullptr) << "nothing changed";

    // The format record from the raw words: the maximum NAL size is its value.
    const EncodeFormatRecord& f = r.enc->GetFormatRecord();
    // 66 is Baseline's profile_idc in H.264. The size counts whole macroblocks, rounded up: 640 /
    // 16 = 40, and 360 / 16 = 22.5 gives 23.
    EXPECT_EQ(f.profileIdc, 66);
    EXPECT_EQ(f.levelRow, 8);
    EXPECT_EQ(f.widthMbs, 40);
    EXPECT_EQ(f.heightMbs, 23);
    EXPECT_EQ(f.value, 1300);

    // A profile can arrive as a flag or as a profile_idc shifted up by 16 bits; 0x40 and 66 << 16
    // both lead to index 0. The last column is the entropy coding mode, 1 for the Baseline rows
    // and 0 for the others.
    const struct {
        uint32_t profile;
        uint8_t index;
        int32_t baseline;
    } profiles[] = {{kBaseline, 0, 1}, {0x20, 1, 0}, {kHigh, 2, 0}, {0x10, 2, 0}, {66u << 16, 0, 1}};
    for (const auto& c : profiles) {
        CameraRig q(c.profile, kLevel3);
        q.enc->SetCaptureSize(640, 360, 30);
        q.enc->SetFrameRate(30);
        const krvEncodeParam* o = q.Issue();
        ASSERT_NE(o, nullptr) << c.profile;
        EXPECT_EQ(o->pSpatialLayer[0].nProfileIdx, c.index) << c.profile;
        EXPECT_EQ(o->pSpatialLayer[0].nEntropyCodingMode, c.baseline) << c.profile;
    }
}

TEST(camera_record_encoder, needs_a_profile_and_a_level) {
    const struct {
        const char* name;
        uint32_t profile, level;
        bool reLevel;
    } cases[] = {{"no profile", 0, kLevel3, false},
                 {"no level", kBaseline, 0, false},
                 {"a profile after the level unsets the row", 0, 0, true}};
    for (const auto& c : cases) {
        CameraRig r(c.profile, c.level);
        if (c.reLevel) {
            // Level first, then profile, the reverse of the rig's order: both values have been
            // sent, yet the row is unset again and nothing can be issued.
            Set(*r.enc, kH241Level, kLevel3);
            Set(*r.enc, kH241Profile, kBaseline);
        }
        r.enc->SetCaptureSize(640, 360, 30);
        r.enc->SetFrameRate(30);
        EXPECT_EQ(r.Issue(), nullptr) << c.name;
        Set(*r.enc, kH241Profile, 0);  // ignored
        EXPECT_EQ(r.Issue(), nullptr) << c.name;
    }
    CameraRig r;
    r.enc->SetCaptureSize(640, 360, 30);
    r.enc->SetFrameRate(30);
    ASSERT_NE(r.Issue(), nullptr);
    // A record was already issued here, so this shows that a profile change also stops a running
    // encoder until a level is sent again.
    Set(*r.enc, kH241Profile, kHigh);  // the row is gone
    EXPECT_EQ(r.Issue(), nullptr);
    krvEncodeParam* peeked = nullptr;
    EXPECT_FALSE(r.enc->PeekEncodeParams(&peeked));
    EXPECT_EQ(peeked, nullptr) << "the issued mark is cleared";
}

// The cap is given in hundredths of a frame: 2500 is 25 fps. Level 3.1 leaves room for the full 30
// at 1280x720, since 3600 macroblocks x 30 = 108000 a second is just its limit, so a lower rate
// can be put down to the cap.
TEST(camera_record_encoder, a_frame_rate_cap_caps_the_layer_rate) {
    for (const bool capped : {false, true}) {
        SCOPED_TRACE(capped ? "capped at 25" : "no cap");
        CameraRig r(kBaseline, kLevel31);
        if (capped) Set(*r.enc, kH241FrameRateCap, 2500);
        r.enc->SetCaptureSize(1280, 720, 30);
        r.enc->SetFrameRate(30);
        const krvEncodeParam* p = r.Issue();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->pSpatialLayer[0].nWidth, 1280);
        EXPECT_FLOAT_EQ(p->pSpatialLayer[0].nFrameRate, capped ? 25.0f : 30.0f);
        EXPECT_FLOAT_EQ(r.enc->GetH241().rateCap, capped ? 25.0f : 0.0f);
        // A new capture rate reaches the issued record, still under the cap.
        r.enc->SetCaptureSize(1280, 720, 29);
        // No new record is requested here. The pointer from the earlier call shows the new rate,
        // so the encoder updates the record it handed out in place: min(29, 25) = 25 with the cap,
        // 29 without.
        EXPECT_FLOAT_EQ(p->pSpatialLayer[0].nFrameRate, capped ? 25.0f : 29.0f);
        EXPECT_FLOAT_EQ(p->nInputFrameRate, 29.0f);
    }
}

// The same word is resolved twice with different results: the H.241 state falls back to the lowest
// row, which sets the size and level index of the layer, while the format record takes the row of
// 5.1. One cannot stand in for the other.
TEST(camera_record_encoder, an_unknown_level_is_row_0_while_its_format_record_says_5_1) {
    CameraRig r(kBaseline, 0x340000);
    EXPECT_EQ(r.enc->GetH241().row, 0);
    r.enc->SetCaptureSize(640, 360, 30);
    r.enc->SetFrameRate(30);
    const krvEncodeParam* p = r.Issue();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pSpatialLayer[0].nLevelIdx, 0);
    EXPECT_EQ(p->pSpatialLayer[0].nWidth, 352) << "level 1: nothing fits, the first size";
    EXPECT_EQ(r.enc->GetFormatRecord().levelRow, kLevelRow51);
}

TEST(camera_record_encoder, the_controller_gets_at_least_640x360_until_a_size_is_chosen) {
    CameraRig r;
    r.enc->SetCaptureSize(320, 180, 15);
    // The floor works on each side separately: 1280 is kept while 200 is raised to 360, so the
    // aspect ratio is not preserved.
    r.enc->SetCaptureSize(1280, 200, 15);
    ASSERT_EQ(r.controller->sizes.size(), 2u);
    EXPECT_EQ(r.controller->sizes[0].width, 640u);
    EXPECT_EQ(r.controller->sizes[0].height, 360u);
    EXPECT_EQ(r.controller->sizes[1].width, 1280u);
    EXPECT_EQ(r.controller->sizes[1].height, 360u);
    r.enc->SetFrameRate(15);
    // Issuing is what chooses the encode size. From here on the controller is given that size in
    // place of the capture's.
    ASSERT_NE(r.Issue(), nullptr);
    // Drops the sizes recorded so far, so the count below covers the next call alone.
    r.controller->sizes.clear();
    r.enc->SetCaptureSize(1920, 1080, 15);
    ASSERT_EQ(r.controller->sizes.size(), 1u);
    EXPECT_EQ(r.controller->sizes[0].width, 640u) << "the chosen size";
    EXPECT_EQ(r.controller->sizes[0].height, 360u);
}

TEST(camera_record_encoder, custom_rate_limits_only_with_one_fps_planning_and_a_static_rate) {
    // Both limits count in units of 500 macroblocks a second: 120 gives 60000 and 100 gives 50000.
    // 50 would give 25000, below the 40500 of level 3, so the row's figure is used. Without the
    // flag or without a static rate, both fields stay 0.
    const struct {
        const char* name;
        uint32_t flags, staticUnits;
        int32_t mbps, staticMbps;
    } cases[] = {
        {"no flag", 0, 100, 0, 0},
        {"no static rate", kPlanOneFps, 0, 0, 0},
        {"both: the row's rate where the custom one is lower", kPlanOneFps, 50, 60000, 40500},
        {"both", kPlanOneFps, 100, 60000, 50000},
    };
    for (const auto& c : cases) {
        CameraRig r(kBaseline, kLevel3);
        Set(*r.enc, kH241CustomMaxMbps, 120);
        if (c.staticUnits != 0) Set(*r.enc, kH241MaxStaticMbps, c.staticUnits);
        r.enc->SetSizeFlags(c.flags);
        r.enc->SetCaptureSize(640, 360, 30);
        r.enc->SetFrameRate(30);
        const krvEncodeParam* p = r.Issue();
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->pSpatialLayer[0].nCustomMaxMbps, c.mbps) << c.name;
        EXPECT_EQ(p->pSpatialLayer[0].nMaxStaticMbps, c.staticMbps) << c.name;
    }
}

TEST(camera_record_encoder, a_level_change_survives_feedback_that_changes_nothing) {
    CameraRig r(kBaseline, kLevel3);
    r.enc->SetCaptureSize(1280, 720, 30);
    r.enc->SetFrameRate(30);
    ASSERT_NE(r.Issue(), nullptr);
    // The pending change lives in the encoder, not in the controller. The feedback calls that
    // follow make the controller plan again and must not wipe it.
    Set(*r.enc, kH241Level, kLevel31);
    r.enc->OnCpuStatus(CpuStatusSample{});
    // Starts true, so the false expected below shows that the call wrote it.
    bool steppingDown = true;
    r.enc->OnSendStats(1000, 1000, 0, 1000, 1, &steppingDown);
    EXPECT_FALSE(steppingDown);
    // Rules out the controller as the source of the next record; what remains is the level change.
    ASSERT_FALSE(r.enc->GetController().IsChanged());
    const krvEncodeParam* p = r.Issue();
    ASSERT_NE(p, nullptr) << "the level change is still to be issued";
    EXPECT_EQ(p->pSpatialLayer[0].nWidth, 1280);
    EXPECT_EQ(p->pSpatialLayer[0].nLevelIdx, 9);
}

// A custom limit counts if it exceeds the level row's own figure; otherwise its field stays 0 and
// the row applies. These cases sit close to that border where they can, and the level change at
// the end shows which values are reset.
TEST(h241_state, custom_limits_are_kept_above_the_rows_and_reset_by_a_level) {
    H241State s;
    s.Set(kH241Level, kLevel3);
    s.Set(kH241CustomMaxMbps, 81);  // 40500: not above the row's
    EXPECT_EQ(s.mbps, 0u);
    s.Set(kH241CustomMaxMbps, 82);
    EXPECT_EQ(s.mbps, 41000u);
    s.Set(kH241CustomMaxFs, 6);  // 1536 < 1620
    EXPECT_EQ(s.fs, 0u);
    s.Set(kH241CustomMaxFs, 0xFFFFFFFF);
    EXPECT_EQ(s.fs, uint64_t{0xFFFFFFFF} * 256) << "in 64 bits";
    // 95 x 32768 bytes / 384 bytes a macroblock = 8106.67, cut to 8106, just above the 8100
    // macroblocks H.264 gives level 3.
    s.Set(kH241CustomMaxDpb, 95);  // 8106
    EXPECT_EQ(s.dpb, 8106u);
    // The one value yields two figures: 1000 x 30000 and 1000 x 78000.
    s.Set(kH241CustomMaxBrCpb, 1000);
    EXPECT_EQ(s.customBitrate, 30000000u);
    EXPECT_EQ(s.customBitrateWord, 78000000u);
    // An argument of 0 means no outside cap, so the larger of custom and row bitrate is returned;
    // a non-zero argument below that, as in the next check, wins.
    EXPECT_EQ(s.LevelBitrateCap(0), 30000000u) << "above the row's 10000000";
    EXPECT_EQ(s.LevelBitrateCap(2000000), 2000000u);
    s.Set(kH241CustomMaxBrCpb, 0xFFFFFFFF);
    EXPECT_EQ(s.customBitrate, 0xFFFFFFFFu) << "held at 32 bits, not wrapped";
    s.Set(kH241MaxNalSize, 500);
    s.Set(kH241FrameRateCap, 1250);
    EXPECT_FLOAT_EQ(s.rateCap, 12.5f);
    // Storing the frame rate cap also replaces the raw word of the custom frame size, so that slot
    // no longer shows the 0xFFFFFFFF set earlier.
    EXPECT_EQ(s.words[kH241CustomMaxFs], 1250u);
    EXPECT_EQ(s.words[kH241FrameRateCap], 1250u);
    EXPECT_FALSE(s.Set(13, 1).accepted);
    // Being accepted and asking for a new plan are separate answers: this parameter is taken, but
    // reports nothing to recompute.
    EXPECT_TRUE(s.Set(kH241Accepted11, 1).accepted);
    EXPECT_FALSE(s.Set(kH241Accepted11, 1).recompute);

    s.Set(kH241Level, kLevel31);
    EXPECT_EQ(s.mbps, 0u);
    EXPECT_EQ(s.fs, 0u);
    EXPECT_EQ(s.dpb, 0u);
    EXPECT_EQ(s.rateCap, 0.0f);
    EXPECT_EQ(s.maxNalSize, 1100u);
    EXPECT_EQ(s.maxRcmdNalSize, 1100u);
    EXPECT_EQ(s.LevelBitrateCap(0), 0xFFFFFFFFu) << "the custom bitrate stays";

    // With no level there is no row to supply a bitrate: 0 comes back for no outside cap, and an
    // outside cap is returned as it is.
    H241State none;
    EXPECT_EQ(none.LevelBitrateCap(0), 0u);
    EXPECT_EQ(none.LevelBitrateCap(500000), 500000u);
}

// --- the screen ----------------------------------------------------------------------------

struct ScreenRig {
    // The encoder's clock function captures the rig's address, so a rig must stay where it was
    // built. The clock is declared before the encoder and so exists for the encoder's whole life.
    explicit ScreenRig(uint32_t level = kLevel51, uint32_t profile = kHigh)
        : enc([this] { return clock.Now(); }) {
        clock.base = 5000000;
        EXPECT_TRUE(enc.Init(0));
        Set(enc, kH241Profile, profile);
        Set(enc, kH241Level, level);
    }
    krvEncodeParam* Issue() {
        krvEncodeParam* out = nullptr;
        return enc.GetEncodeParams(&out) ? out : nullptr;
    }
    void Advance(uint32_t ms) { clock.offset += ms; }
    FakeClock clock;
    ScreenRecordEncoder enc;
};

// A delivery of 70 % is below the 80 % that counts as poor. The bitrate cap is set low so that the
// ladder's factors show directly in the issued bitrate.
TEST(screen_record_encoder, quality_steps_down_on_poor_delivery_and_back_on_full) {
    ScreenRig r;
    r.enc.SetHighRate(1);
    r.enc.SetBitrateCap(2000000);
    r.enc.SetCaptureSize(1920, 1080, 30);
    krvEncodeParam* p = r.Issue();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pSpatialLayer[0].nBitrate, 2000000);
    EXPECT_FLOAT_EQ(p->pSpatialLayer[0].nFrameRate, 30);

    r.enc.OnDelivery(100, 70);
    r.Advance(1000);
    r.enc.OnDelivery(100, 70);
    EXPECT_EQ(r.enc.GetQualityStep(), 1) << "a second is not more than a second";
    r.Advance(1);
    r.enc.OnDelivery(100, 70);
    EXPECT_EQ(r.enc.GetQualityStep(), 2);
    p = r.Issue();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pSpatialLayer[0].nBitrate, 1600000) << "x 0.8";
    EXPECT_FLOAT_EQ(p->pSpatialLayer[0].nFrameRate, 30) << "full frame rate";

    // Comes at the same clock time as the last step down and still takes effect: the one-second
    // wait applies between steps in the same direction, as the next call shows.
    r.enc.OnDelivery(100, 100);
    EXPECT_EQ(r.enc.GetQualityStep(), 1);
    r.enc.OnDelivery(100, 100);
    EXPECT_EQ(r.enc.GetQualityStep(), 1) << "one step back a second";
    r.enc.OnDelivery(100, 90);
    // Nothing sent gives no ratio to judge, so it must count neither as poor nor as full delivery.
    r.enc.OnDelivery(0, 0);
    EXPECT_EQ(r.enc.GetQualityStep(), 1) << "between 80 and 100 %, and nothing sent: no step";
    r.Advance(1001);
    r.enc.OnQualityTick(false);
    EXPECT_EQ(r.enc.GetQualityStep(), 0);
    r.enc.OnQualityTick(false);
    EXPECT_EQ(r.enc.GetQualityStep(), 0) << "at the top";

    // Twenty ticks, one more than a second apart, for a ladder of fourteen steps down: the extra
    // ones show that it stops at the end. There 2000000 x 0.5 = 1000000 and 30 x 0.1 = 3 fps.
    for (int i = 0; i < 20; ++i) {
        r.enc.OnQualityTick(true);
        r.Advance(1001);
    }
    EXPECT_EQ(r.enc.GetQualityStep(), 14);
    p = r.Issue();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pSpatialLayer[0].nBitrate, 1000000);
    EXPECT_FLOAT_EQ(p->pSpatialLayer[0].nFrameRate, 3);
    EXPECT_FLOAT_EQ(p->pSpatialLayer[0].pTemporalFrameRate[0], 3);
}

// The bitrate gives way first, with the frame rate whole through step 2. From step 7 the bitrate
// rests at half, and further steps take the frame rate alone from 0.8 down to 0.1.
TEST(screen_record_encoder, ladder_factors) {
    const float bitrate[15] = {1,    0.9f, 0.8f, 0.8f, 0.8f, 0.7f, 0.6f, 0.5f,
                               0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    const float rate[15] = {1, 1, 1, 0.9f, 0.8f, 0.8f, 0.8f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f};
    for (int i = 0; i < 15; ++i) {
        EXPECT_FLOAT_EQ(ScreenRecordEncoder::Ladder(i).bitrate, bitrate[i]) << i;
        EXPECT_FLOAT_EQ(ScreenRecordEncoder::Ladder(i).frameRate, rate[i]) << i;
    }
}

// The lowest limit wins: 25 fps or 30 with the high-rate flag, the capture rate, and what the
// level allows at the size. In the last case 848x480 is 53 x 30 = 1590 macroblocks, and level
// 2.2's 20250 a second give 12.7, cut to 12.
TEST(screen_record_encoder, frame_rate_and_bitrate_by_the_rate_flags) {
    const struct {
        const char* name;
        bool high, low;
        float capture;
        uint32_t level;
        float rate;
        uint32_t w, h;
    } cases[] = {
        {"neither flag: 25", false, false, 30, kLevel51, 25, 1920, 1080},
        {"high rate: 30", true, false, 30, kLevel51, 30, 1920, 1080},
        {"low rate: 25", false, true, 30, kLevel51, 25, 1920, 1080},
        {"the capture rate below", false, false, 12, kLevel51, 12, 1920, 1080},
        {"the level's rate at the size", false, false, 30, 57, 12, 848, 480},
    };
    for (const auto& c : cases) {
        ScreenRig r(c.level);
        r.enc.SetHighRate(c.high);
        r.enc.SetLowRate(c.low);
        r.enc.SetCaptureSize(1920, 1080, c.capture);
        const krvEncodeParam* p = r.Issue();
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->nConnectMode, 0x3000) << c.name;
        EXPECT_FLOAT_EQ(p->nInputFrameRate, c.capture) << c.name;
        // The screen encoder is given no requested rate, so this field repeats the capture rate
        // even where the layer runs slower.
        EXPECT_FLOAT_EQ(p->nActualFrameRate, c.capture) << c.name;
        const krvEncodeLayerParam& l = p->pSpatialLayer[0];
        EXPECT_FLOAT_EQ(l.nFrameRate, c.rate) << c.name;
        EXPECT_EQ(l.nWidth, static_cast<int32_t>(c.w)) << c.name;
        EXPECT_EQ(l.nHeight, static_cast<int32_t>(c.h)) << c.name;
        // No bitrate cap is set here, so the level's MaxBR applies; the table keeps it in
        // thousands of bits a second.
        EXPECT_EQ(static_cast<uint32_t>(l.nBitrate), LevelRow(ResolveLevelRow(c.level)).maxBr * 1000)
            << c.name;
        EXPECT_EQ(l.nLayerQosLevel, 1) << c.name;
        EXPECT_EQ(l.nProfileIdx, 2) << c.name;
        EXPECT_EQ(l.nEntropyCodingMode, 0) << c.name;
        EXPECT_EQ(l.nLevelIdx, ResolveLevelRow(c.level)) << c.name;
        EXPECT_EQ(l.stSliceThreadInfoCtrl.nSliceBytes, 1100) << c.name;
    }
}

TEST(screen_record_encoder, fit_to_source_and_candidates) {
    ScreenRig r(kLevel51);
    r.enc.SetFitToSource(1);
    r.enc.SetHighRate(1);
    r.enc.SetCaptureSize(1000, 562, 30);
    const krvEncodeParam* p = r.Issue();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nConnectMode, 0x3300);
    EXPECT_EQ(p->pSpatialLayer[0].nWidth, 1000);
    EXPECT_EQ(p->pSpatialLayer[0].nHeight, 562);

    const TvnSignedSize candidates[] = {{1280, 720}, {640, 360}};
    // A candidate takes precedence over fitting to the source, even one larger than the 1000x562
    // capture. Clearing the list brings the fitted size back, and either change leads to a new
    // record.
    r.enc.SetCandidates(candidates, 2);
    p = r.Issue();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pSpatialLayer[0].nWidth, 1280) << "a candidate stands";
    r.enc.SetCandidates(nullptr, 0);
    p = r.Issue();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pSpatialLayer[0].nWidth, 1000);
}

// 8 / 16 is 0 in whole macroblocks, and the level's rate is divided by the macroblock count.
// Counted as one, the frame leaves level 3 far above 25 fps, so the usual 25 stands.
TEST(screen_record_encoder, sizes_under_one_macroblock_count_one) {
    const TvnSignedSize tiny[] = {{8, 8}};
    for (const bool candidate : {true, false}) {
        SCOPED_TRACE(candidate ? "an 8x8 candidate" : "an 8x8 capture fitted to");
        ScreenRig r(kLevel3);
        if (candidate)
            r.enc.SetCandidates(tiny, 1);
        else
            r.enc.SetFitToSource(1);
        // The candidate case captures at 1280x720, so its 8x8 result can come from the candidate
        // alone.
        r.enc.SetCaptureSize(candidate ? 1280 : 8, candidate ? 720 : 8, 30);
        const krvEncodeParam* p = r.Issue();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->pSpatialLayer[0].nWidth, 8);
        EXPECT_EQ(p->pSpatialLayer[0].nHeight, 8);
        EXPECT_FLOAT_EQ(r.enc.GetComputedRate(), 25);
    }
}

TEST(screen_record_encoder, needs_capture_profile_and_level) {
    ScreenRig r;
    EXPECT_EQ(r.Issue(), nullptr) << "no capture";
    r.enc.SetCaptureSize(1280, 720, 0.5f);
    EXPECT_EQ(r.Issue(), nullptr) << "below 1 fps";
    // Exactly 1 fps is the lowest rate accepted.
    r.enc.SetCaptureSize(1280, 720, 1);
    ASSERT_NE(r.Issue(), nullptr);
    EXPECT_EQ(r.Issue(), nullptr) << "nothing changed";
    Set(r.enc, kH241Profile, kBaseline);
    EXPECT_EQ(r.Issue(), nullptr) << "the row went with the new profile";
    krvEncodeParam* peeked = nullptr;
    EXPECT_FALSE(r.enc.PeekEncodeParams(&peeked));
}

}  // namespace
