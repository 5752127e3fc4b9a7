// The encode configuration's per-frame state: the caller's requests, the frame-rate and
// macroblock-rate decisions, temporal layers, refresh periods, skip frames and picture
// classes, on the test clock.
#include <gtest/gtest.h>

#include <vector>

#include "codec/avc/encode_frame_fixture.h"

namespace krv_encode_config_requests_test {

using namespace ns_avc;
using namespace miravon::test;

using requests_test = encode_config_fixture;

krvLongTermEntry entry(uint16_t number, uint8_t tid, int acknowledged) {
    return {number, tid, 0, acknowledged};
}

void layer_state_for(krvCEncodeConfig& c, int refresh, int key, int regions) {
    auto& s = c.mutable_state(0);
    s.refresh_request = refresh;
    s.key_request = key;
    s.regions_present = regions;
}

TEST_F(requests_test, recovery_picks_a_long_term_picture_or_asks_for_a_key_frame) {
    auto c = Make(4, valid(M4U2));
    encode_frame f(1280, 720);
    Frame(*c, f);
    krvLayerEncodeConfig& l = c->mutable_layer(0);
    ASSERT_EQ(l.ltr, 1);

    // Nothing to go back to: a key frame.
    EXPECT_EQ(c->RequestLtrRecovery(0, 0, 5), 0u);
    EXPECT_EQ(c->state(0).key_request, 1);
    c->ClearFrameRequests(0);

    // Numbers are seen from the last coded one: with 10 coded, 65530 lies 6 before 0.
    c->RecordEncodedFrame(0, 10, 0, 0, 0, 0);
    std::vector<krvLongTermEntry> list = {entry(3, 0, 1)};
    l.long_terms = list.data();
    l.long_term_count = 1;
    EXPECT_EQ(c->RequestRecovery(0, 65530), 0u);
    EXPECT_EQ(c->state(0).key_request, 0);
    EXPECT_EQ(c->state(0).recovery_request, 1);
    EXPECT_EQ(l.recovery.state, 3);
    EXPECT_EQ(l.recovery.long_term_frame_num, 3);
    // A later report while that recovery runs changes nothing.
    EXPECT_EQ(c->RequestRecovery(0, 65531), 0u);
    EXPECT_EQ(l.recovery.reported_frame_num, 65530);
    c->ClearFrameRequests(0);
    list[0] = entry(65530, 0, 1);
    EXPECT_EQ(c->RequestRecovery(0, 5), 0u);  // the acknowledged picture is older than the loss
    EXPECT_EQ(c->state(0).key_request, 1);
    c->ClearFrameRequests(0);

    // Below the bound, the newest that is acknowledged, of a lower layer or not after the loss.
    list = {entry(8, 1, 0), entry(6, 0, 1), entry(9, 2, 1), entry(4, 1, 0)};
    l.long_terms = list.data();
    l.long_term_count = 4;
    l.temporal_layers = 3;
    EXPECT_EQ(c->RequestLtrRecovery(0, 1, 7), 0u);
    EXPECT_EQ(l.recovery.long_term_frame_num, 6);
    EXPECT_EQ(l.recovery.state, 1);
    EXPECT_EQ(l.recovery.counter, 2);
    c->ClearFrameRequests(0);
    EXPECT_EQ(c->RequestLtrRecovery(0, 1, 8), 0u);
    EXPECT_EQ(l.recovery.long_term_frame_num, 8);
    c->ClearFrameRequests(0);
    EXPECT_EQ(c->RequestBaseRecovery(0), 0u);  // from the last coded id, 10
    EXPECT_EQ(l.recovery.long_term_frame_num, 6);
    EXPECT_EQ(l.recovery.state, 2);

    EXPECT_EQ(c->RequestLtrRecovery(0, 3, 7), 0xfcfdffbau);
    EXPECT_EQ(c->RequestRecovery(1, 7), 0xfd79ffbau);  // one spatial layer in mode 4
    EXPECT_EQ(c->RequestKeyFrame(5, 0), 0xfc9effbau);
    EXPECT_EQ(c->RequestRefresh(-1), 0xfc15ffbau);
    // Outside the screen modes a reported loss always costs a key frame.
    auto camera = Make(0, valid(M0U2));
    EXPECT_EQ(camera->RequestRecovery(0, 7), 0u);
    EXPECT_EQ(camera->state(0).key_request, 1);
    // A refresh waits behind a key frame.
    EXPECT_EQ(camera->RequestRefresh(0), 0u);
    EXPECT_EQ(camera->state(0).refresh_request, 0);
}

TEST_F(requests_test, key_frame_qp_allowance_only_for_usage_0_subtype_4) {
    const struct {
        int sb, reason, allowance;
    } rows[] = {{4, 1, 2}, {4, 5, 6}, {4, 0, 0}, {3, 2, 0}};
    for (const auto& r : rows) {
        block b = valid(M0U0);
        b.usage(0, 0, r.sb);
        auto c = Make(0, b);
        encode_frame f(1280, 720);
        Frame(*c, f);
        ASSERT_EQ(c->RequestKeyFrame(0, r.reason), 0u);
        EXPECT_EQ(c->layer(0).rc.key_frame_qp_allowance, r.allowance) << r.sb << " " << r.reason;
        EXPECT_EQ(c->state(0).key_request, 1);
    }
}

TEST_F(requests_test, temporal_ids_follow_the_pyramid_without_rates) {
    auto c = Make(0, valid(M0U2));
    const struct {
        int T;
        std::vector<int> ids;
    } rows[] = {{1, {0, 0, 0}}, {2, {0, 1, 0, 1}}, {3, {0, 2, 1, 2, 0}}, {4, {0, 3, 2, 3, 1, 3, 2, 3, 0}}};
    for (const auto& r : rows) {
        c->mutable_layer(0).temporal_layers = r.T;
        c->mutable_layer(0).temporal_rates_given = 0;
        std::vector<int> got;
        for (int k = 0; k < static_cast<int>(r.ids.size()); ++k)
            got.push_back(c->ChooseTemporalId(0, k));
        EXPECT_EQ(got, r.ids) << r.T;
    }
}

TEST_F(requests_test, temporal_ids_with_rates_share_the_frames_by_rate) {
    block b = valid(M2U2);
    b.l0().nTemporalLayerNum = 3;
    b.rates[0][0] = 7.5f;
    b.rates[0][1] = 15.0f;
    b.rates[0][2] = 30.0f;
    b.l0().stReferenceFrameCtrl.nRefFrameNum = 4;
    auto c = Make(2, b);
    encode_frame f(1280, 720);
    int counts[3] = {};
    for (int k = 0; k < 90; ++k) {
        Advance(33334);
        Frame(*c, f);
        const int t = c->ChooseTemporalId(0, k);
        ASSERT_LT(t, 3);
        ++counts[t];
        c->RecordEncodedFrame(0, static_cast<uint16_t>(k), t, k == 0 ? 2 : 0, 0, 0);
    }
    // Three seconds: 7.5 frames a second in layer 0, 15 in layers 0 and 1 together.
    EXPECT_NEAR(counts[0], 22.5, 2);
    EXPECT_NEAR(counts[1], 22.5, 2);
    EXPECT_NEAR(counts[2], 45, 3);

    // In test mode the frame index alone decides.
    c->SetTestMode(1);
    std::vector<int> got;
    for (int k = 0; k < 8; ++k)
        got.push_back(c->ChooseTemporalId(0, k));
    EXPECT_EQ(got, (std::vector<int>{0, 2, 1, 2, 0, 2, 1, 2}));
}

TEST_F(requests_test, a_30fps_layer_of_a_60fps_source_keeps_every_second_frame) {
    block b = valid(M0U2);
    b.p.nInputFrameRate = 60;
    auto c = Make(0, b);
    encode_frame f(1280, 720);
    int kept = 0, restarts = 0, previous = 0;
    for (int i = 0; i < 240; ++i) {
        Advance(16667);
        Frame(*c, f);
        kept += c->IsOverFrameRate(0) == 0;
        const int n = c->state(0).window_count;
        EXPECT_LE(n, 60);
        if (n < previous) ++restarts;
        previous = n;
    }
    EXPECT_GE(kept, 240 * 45 / 100);  // the window allows a little above the rate
    EXPECT_LE(kept, 240 * 60 / 100);
    EXPECT_GE(restarts, 1);  // windows of 61 counted frames

    // Test mode: the timing tables, one kept for every two.
    c->SetTestMode(1);
    ASSERT_EQ(c->Derive(), 0u);
    std::vector<int> over;
    for (int i = 0; i < 6; ++i)
        over.push_back(c->IsOverFrameRate(0));
    EXPECT_EQ(over, (std::vector<int>{0, 1, 0, 1, 0, 1}));
}

TEST_F(requests_test, the_macroblock_rate_drops_frames_of_large_layers_only) {
    const struct {
        int width, height;
        int over_at_once, over_after_4s;
    } rows[] = {{1280, 720, 1, 0}, {14, 14, 0, 0}};
    for (const auto& r : rows) {
        block b = valid(M0U0);
        plain_layer(b.l0(), r.width, r.height, 30);
        b.l0().nLevelIdx = 9;
        b.l0().nCustomMaxMbps = 1000;   // 3.6 s for a 1280x720 picture
        b.l0().nMaxStaticMbps = 108000;
        auto c = Make(0, b);
        encode_frame f(r.width, r.height);
        Frame(*c, f);
        c->RecordEncodedFrame(0, 1, 0, 2, 0, 0);
        Advance(100000);
        Frame(*c, f);
        EXPECT_EQ(c->IsOverMbRate(0), r.over_at_once) << r.width;
        Advance(4000000);
        Frame(*c, f);
        EXPECT_EQ(c->IsOverMbRate(0), r.over_after_4s) << r.width;
    }
}

TEST_F(requests_test, refresh_periods_by_seconds_and_by_frames) {
    block b = valid(M4U2);
    b.l0().stRandomAccessCtrl.nPeriod = 2;
    b.l0().stRandomAccessCtrl.nType = 1;  // an IDR refresh
    auto c = Make(4, b);
    encode_frame f(1280, 720);
    Frame(*c, f);
    c->CheckRefreshPeriod(0);
    EXPECT_EQ(c->layer(0).refresh_class, 2);  // none yet
    c->RecordRefresh(0, 2);
    Advance(1000000);
    Frame(*c, f);
    c->CheckRefreshPeriod(0);
    EXPECT_EQ(c->layer(0).refresh_class, 0);
    EXPECT_EQ(c->IsRefreshNotDue(0), 1);
    Advance(1000000);
    Frame(*c, f);
    EXPECT_EQ(c->IsRefreshNotDue(0), 0);
    c->CheckRefreshPeriod(0);
    EXPECT_EQ(c->layer(0).refresh_class, 2);

    // Test mode counts frames: two seconds at 30 fps.
    c->SetTestMode(1);
    c->ResetLayerTiming(0);
    std::vector<int> refreshed;
    for (int k = 0; k < 130; ++k) {
        c->CheckRefreshPeriod(0);
        if (c->layer(0).refresh_class > 0) refreshed.push_back(k);
        c->RecordRefresh(0, c->layer(0).refresh_class > 0 ? 2 : 0);
    }
    EXPECT_EQ(refreshed, (std::vector<int>{0, 60, 120}));
}

TEST_F(requests_test, skip_frames_and_picture_types) {
    struct row {
        const char* name;
        int mode;
        int k, t;
        int refresh, key, regions, scene;
        int skip, type;
    };
    const row rows[] = {
        {"refresh asked, top layer", 0, 5, 0, 1, 0, 0, 0, 1, 4},
        {"first frame", 0, 0, 0, 1, 0, 0, 0, 0, 2},
        {"no refresh asked", 0, 5, 0, 0, 0, 0, 0, 0, 0},
        {"key frame asked", 0, 5, 0, 1, 1, 0, 0, 0, 2},
        {"scene change after frame 16", 0, 17, 0, 0, 0, 0, 1, 0, 2},
        {"scene change before frame 16", 0, 16, 0, 0, 0, 0, 1, 0, 0},
        {"mode 2 with regions", 2, 5, 0, 1, 0, 1, 0, 0, 0},
        {"mode 2 without regions", 2, 5, 0, 1, 0, 0, 0, 1, 4},
        {"screen, temporal id below the last", 4, 5, 0, 1, 0, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = Make(r.mode, valid(r.mode == 4 ? M4U2 : r.mode == 2 ? M2U2 : M0U2));
        encode_frame f(1280, 720);
        Frame(*c, f);
        c->RecordEncodedFrame(0, 1, 1, 0, 0, 0);  // the last coded temporal id is 1
        c->mutable_layer(0).temporal_layers = 1;
        c->mutable_layer(0).scene_change_result = r.scene;
        layer_state_for(*c, r.refresh, r.key, r.regions);
        c->CheckSkipFrame(0, r.k, r.t);
        EXPECT_EQ(c->state(0).skip_marker, r.skip);
        EXPECT_EQ(c->ChoosePictureType(0, r.k), r.type);
    }
}

// The layer keeps the pre-processing's content result of its own frame: what the detection
// found when the picture type was chosen, nothing once the frame has ended.
TEST_F(requests_test, the_picture_type_decision_takes_the_frames_content_result) {
    auto c = Make(0, valid(M0U2));
    encode_frame f(1280, 720);
    Frame(*c, f);
    c->mutable_seq().content_flag = 1;
    EXPECT_EQ(c->ChoosePictureType(0, 3), 0);
    EXPECT_EQ(c->layer(0).content_flag, 1);
    c->EndFrame();
    Frame(*c, f);
    EXPECT_EQ(c->ChoosePictureType(0, 4), 0);
    EXPECT_EQ(c->layer(0).content_flag, 0);
}

TEST_F(requests_test, quality_refresh_and_a_static_second_in_screen_modes) {
    auto c = Make(4, valid(M4U2));
    encode_frame f(1280, 720);
    Frame(*c, f);
    ASSERT_EQ(c->layer(0).md_quality_enhance[1], 1);
    ASSERT_EQ(c->layer(0).rc_mode, 0);
    EXPECT_EQ(c->IsQualityRefreshDue(0, 0, 0), 1);  // none yet
    c->RecordEncodedFrame(0, 1, 0, 2, 0, 0);
    EXPECT_EQ(c->IsStaticOneSecond(), 0);
    Advance(500000);
    Frame(*c, f);
    EXPECT_EQ(c->IsQualityRefreshDue(0, 0, 0), 0);
    EXPECT_EQ(c->IsQualityRefreshDue(0, 4, 0), 1);  // after a skip frame
    EXPECT_EQ(c->IsStaticOneSecond(), 0);
    Advance(500000);
    Frame(*c, f);
    EXPECT_EQ(c->IsQualityRefreshDue(0, 0, 0), 1);
    EXPECT_EQ(c->IsQualityRefreshDue(0, 0, 4), 0);  // the class just changed
    EXPECT_EQ(c->IsStaticOneSecond(), 1);
    c->RecordEncodedFrame(0, 2, 0, 0, 0, 0);  // a new base-layer frame
    EXPECT_EQ(c->IsStaticOneSecond(), 0);
    // Only screen content without its own pacing knows static seconds.
    auto camera = Make(0, valid(M0U2));
    EXPECT_EQ(camera->IsStaticOneSecond(), 0);
}

TEST_F(requests_test, detection_switches_temporal_corrections_and_matrices_per_frame) {
    block b = valid(M4U2);
    b.l0().nProfileIdx = 2;  // High: the quantisation matrix is on for screen content
    auto c = Make(4, b);
    encode_frame f(1280, 720);
    Frame(*c, f);
    krvLayerEncodeConfig& l = c->mutable_layer(0);
    ASSERT_EQ(l.q_matrix, 1);
    // Scene detection runs unless the frame is a skip frame; large pictures use class 2.
    c->PrepareSceneDetect(0, 1);
    EXPECT_EQ(l.scene_change_switch, 1);
    EXPECT_EQ(l.frame_class, 2);
    c->mutable_state(0).skip_marker = 1;
    c->PrepareSceneDetect(0, 1);
    EXPECT_EQ(l.scene_change_switch, 0);
    // Matrices on intra pictures, and on others only after a large change.
    const struct {
        int type, large, active;
    } rows[] = {{2, 0, 1}, {3, 0, 1}, {0, 0, 0}, {0, 1, 1}};
    for (const auto& r : rows) {
        c->mutable_state(0).large_change = r.large;
        c->UpdateQmatrixActive(0, r.type);
        EXPECT_EQ(l.q_matrix_active, r.active) << r.type << " " << r.large;
    }
    // With temporal rates a recovery lowers the id to its bound, a refresh starts at 0; the
    // new temporal structure of the first derivation is handled first.
    c->ClearFrameRequests(0);
    l.temporal_rates_given = 1;
    l.recovery.counter = 2;
    c->mutable_state(0).recovery_request = 1;
    int t = 2;
    c->CorrectTemporalId(0, 0, &t);
    EXPECT_EQ(t, 1);
    l.refresh_class = 1;
    t = 2;
    c->CorrectTemporalId(0, 0, &t);
    EXPECT_EQ(t, 0);
}

TEST_F(requests_test, frame_ids_wrap_at_the_period) {
    auto c = Make(0, valid(M0U2));
    uint16_t id = 0;
    for (int i = 0; i < 65535; ++i)
        id = c->NextFrameId();
    EXPECT_EQ(id, 65535);
    EXPECT_EQ(c->NextFrameId(), 0);
    EXPECT_EQ(c->NextFrameId(), 1);
}

TEST_F(requests_test, rate_ranges_and_resizes_are_checked_before_they_are_taken) {
    auto c = Make(0, valid(M0U2));
    const float bad_order[3] = {15, 30, 15};
    EXPECT_EQ(c->SetFrameRateRange(bad_order, 3), 0xfbf4ffa9u);
    const float too_fast[3] = {30, 15, 31};
    EXPECT_EQ(c->SetFrameRateRange(too_fast, 3), 0xf016ffa9u);
    EXPECT_EQ(c->current().nInputFrameRate, 30.0f);  // the failed range left the block as it was
    EXPECT_EQ(c->current().nActualFrameRate, 15.0f);
    const float good[3] = {25, 10, 25};
    EXPECT_EQ(c->SetFrameRateRange(good, 3), 0u);
    EXPECT_EQ(c->current().nInputFrameRate, 25.0f);
    EXPECT_EQ(c->current().pSpatialLayer[0].nFrameRate, 25.0f);
    EXPECT_EQ(c->SetFrameRateRange(good, 2), 0xfc00ffc0u);

    EXPECT_EQ(c->UpdateSingleLayerParam(640, 480, 2), 0xfbcafff5u);  // usage 2
    block b = valid(M0U0);
    b.usage(1, 0, 1);
    b.l0().nProfileIdx = 2;
    auto single = Make(0, b);
    EXPECT_EQ(single->UpdateSingleLayerParam(641, 480, 2), 0xf031ffb2u);
    EXPECT_EQ(single->UpdateSingleLayerParam(640, 480, 0), 0xf00cffabu);
    EXPECT_EQ(single->current().pSpatialLayer[0].nWidth, 1280);
    EXPECT_EQ(single->UpdateSingleLayerParam(640, 480, 3), 0u);
    EXPECT_EQ(single->current().pSpatialLayer[0].nWidth, 640);
    EXPECT_EQ(single->current().pSpatialLayer[0].stReferenceFrameCtrl.nRefFrameNum, 3);
}

}  // namespace
