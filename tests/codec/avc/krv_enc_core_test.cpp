// The encoder core: its tools and buffers, its controls, the units of an access unit and
// the frame flow, checked against FFmpeg's decoder and its header trace.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_sc_enc_core.h"
#include "codec/avc/krv_video_rate_ctrl.h"
#include "enc_core_checks.h"
#include "support/sanitizers.h"

using namespace ns_avc;
using enc_test::core_session;
using enc_test::layer_desc;
using enc_test::make_layer;
using namespace enc_test::checks;


// ---- set-up

TEST(enc_core, create_makes_the_plain_core_or_the_screen_content_core) {
    ns_util::krvCThreadMgrWrapper threads;
    // The plain core takes 0, 2 and 0x10, the screen-content core 1 and 0x11: the 0x10 in the kind
    // does not choose the core, since it appears on both sides.
    for (int kind : {0, 2, 0x10}) {
        // The result starts at 1, a value that is not success, so that a Create which returns a
        // core without setting its result fails the check for 0.
        krv_result rc = 1;
        const auto core = krvCEncoderCore::Create(kind, &threads, &rc);
        ASSERT_TRUE(core) << kind;
        EXPECT_EQ(rc, 0u);
        // 0xfffff has its twenty low bits set. A tool that was not made would leave its bit clear,
        // and the equality also refuses a bit above the twenty.
        EXPECT_EQ(core->ToolMask(), 0xfffffu) << "every tool once";
        ASSERT_TRUE(core->allocator()->own_pool());
        EXPECT_EQ(core->allocator()->own_pool()->max_buffers(), krvCEncoderCore::kPoolMaxBuffers);
        // Init again undoes the first: one set of tools, nothing left behind (the sanitizer
        // build sees leaks).
        EXPECT_EQ(core->Init(), 0u);
        EXPECT_EQ(core->ToolMask(), 0xfffffu);
    }
    for (int kind : {1, 0x11}) {
        krv_result rc = 1;
        const auto core = krvCEncoderCore::Create(kind, &threads, &rc);
        ASSERT_TRUE(core) << kind;
        EXPECT_EQ(rc, 0u);
        // A dynamic_cast gives null when the object is not of the derived class. The core and both
        // of its lists have to be the screen-content kinds together, because the core would
        // otherwise work with a plain list.
        EXPECT_TRUE(dynamic_cast<krvCScEncoderCore*>(core.get())) << kind;
        EXPECT_TRUE(dynamic_cast<krvCScEncReflist*>(core->reflist())) << kind;
        EXPECT_TRUE(dynamic_cast<krvCScEncSrclist*>(core->srclist())) << kind;
    }
    // The other half of the choice: without it a Create that made the screen-content core for
    // every kind would pass the checks above.
    for (int kind : {0, 2, 0x10}) {
        krv_result rc = 1;
        const auto core = krvCEncoderCore::Create(kind, &threads, &rc);
        ASSERT_TRUE(core);
        EXPECT_FALSE(dynamic_cast<krvCScEncoderCore*>(core.get())) << kind;
        EXPECT_FALSE(dynamic_cast<krvCScEncReflist*>(core->reflist())) << kind;
    }
}

TEST(enc_core, open_sizes_the_picture_buffers_by_the_reference_count) {
    // The buffer counts expected for a reference count: the two picture buffers and how many
    // buffers the pool adds at a time.
    struct want {
        int refs, dpb_b, dpb_a, refill;
    };
    // One picture buffer holds two more than the references and the other one more, and a refill
    // covers both: 1 reference gives 3 and 2, so 5; 16 give 18 and 17, so 35. The two cases are
    // the smallest and the largest count that H.264 allows for a stream with references.
    for (const want& c : {want{1, 3, 2, 5}, want{16, 18, 17, 35}}) {
        SCOPED_TRACE(c.refs);
        layer_desc d;
        d.width = d.height = 32;
        d.refs = c.refs;
        core_session s(d);
        ASSERT_EQ(s.created, 0u);
        EXPECT_EQ(s.core().dpb_b()->count(), c.dpb_b);
        EXPECT_EQ(s.core().dpb_a()->count(), c.dpb_a);
        EXPECT_EQ(s.core().allocator()->own_pool()->per_refill(), c.refill);
        // A 32x32 picture is two by two macroblocks, and the output area has 512 bytes for each: 4
        // * 512 = 2048.
        EXPECT_EQ(s.core().output_capacity(), 4 * 512);
        EXPECT_EQ(s.core().mb_capacity(), 4);
    }
}

TEST(enc_core, open_refuses_nine_slices_and_leaves_the_core_closed) {
    layer_desc d;
    d.slices = 9;
    // The session keeps the result of opening in created instead of stopping the test, so the core
    // can still be looked at after the refusal.
    core_session s(d);
    EXPECT_EQ(s.created, kCoreTooManySlices);
    // A refused open may not stop half way: empty picture buffers and closed lists show that
    // nothing was set up before the slice count was checked, or that it was all undone.
    EXPECT_EQ(s.core().dpb_a()->count(), 0);
    EXPECT_EQ(s.core().dpb_b()->count(), 0);
    EXPECT_FALSE(s.core().reflist()->opened());
    EXPECT_FALSE(s.core().srclist()->opened());
}

TEST(enc_core, job_records_are_one_per_worker_plus_one_with_several) {
    // The extra record comes with the second worker: 1 worker has 1 record, 2 have 3 and 4 have 5.
    // A rule of workers plus one throughout would fail the first case.
    for (const auto& [threads, jobs] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{4, 5}}) {
        layer_desc d;
        d.threads = threads;
        core_session s(d);
        ASSERT_EQ(s.created, 0u);
        EXPECT_EQ(s.core().workers(), threads);
        EXPECT_EQ(int(s.core().jobs().size()), jobs) << threads << " workers";
    }
}

TEST(enc_core, controls_answer_and_refuse_null_arguments) {
    layer_desc d;
    d.slices = 3;
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    krvCEncoderCore& core = s.core();
    // What the pointer must point to depends on the control: a byte for the slice count, an int
    // for the IDR picture id below. The 0 shows whether the call wrote the answer.
    uint8_t slices = 0;
    EXPECT_EQ(core.Control(krv_enc_core_control::kSliceCount, &slices, nullptr), 0u);
    EXPECT_EQ(slices, 3);
    // The same variable is passed as both arguments, so a write through either one would change
    // the 77 that is checked after the calls.
    int value = 77;
    EXPECT_EQ(core.Control(0x810006, &value, &value), 0u) << "an unknown id";
    // Null pointers are no error for an id the core does not know: the null checks belong to the
    // single controls and come after the id is recognised.
    EXPECT_EQ(core.Control(0x7fffff, nullptr, nullptr), 0u);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(core.slice_count(), 3);
    EXPECT_EQ(core.idr_pic_id(), 2);
    // 40000 does not fit a signed 16-bit integer and would come back as -25536 from one. The id
    // has to keep the whole unsigned 16-bit range, up to 65535.
    int id = 40000;
    EXPECT_EQ(core.Control(krv_enc_core_control::kIdrPicId, &id, nullptr), 0u);
    EXPECT_EQ(core.idr_pic_id(), 40000);

    // Each control has a code of its own for a null argument, so a caller can tell from the result
    // which request was malformed. A new control that needs its argument belongs in this table.
    const std::pair<uint32_t, krv_result> kNull[] = {
        {krv_enc_core_control::kIdrPicId, kCoreCtrlIdrIdNull},   {krv_enc_core_control::kBitsInfo, kCoreCtrlBitsInfoNull},
        {krv_enc_core_control::kRoiData, kCoreCtrlRoiNull},      {krv_enc_core_control::kReconOutput, kCoreCtrlReconNull},
        {krv_enc_core_control::kFrameInfo, kCoreCtrlFrameInfoNull}, {krv_enc_core_control::kStaticMbs, kCoreCtrlStaticNull},
        {krv_enc_core_control::kSliceCount, kCoreCtrlSlicesNull}, {krv_enc_core_control::kFrameDropped, kCoreCtrlDroppedNull}};
    for (const auto& [ctl, code] : kNull)
        EXPECT_EQ(core.Control(ctl, nullptr, nullptr), code) << std::hex << ctl;
}

TEST(enc_core, source_pictures_by_time_and_before_opening) {
    ns_util::krvCThreadMgrWrapper threads;
    // Constructed directly and not through Create, the core has no lists until Init is called. The
    // core itself then answers, with its own codes.
    krvCEncoderCore closed(0, &threads, 0);
    krvCYuvPicture* p = nullptr;
    EXPECT_EQ(closed.FindSourcePicture(&p, 1, 5), kCoreFindSourceNoList) << "no tools yet";
    EXPECT_EQ(closed.GetSourcePicture(&p), kCoreGetSourceNoList);
    ASSERT_EQ(closed.Init(), 0u);
    // After Init the lists exist but are not open, and the codes now come from the source list.
    // The second argument picks the search: 1 looks a picture up by its time, 0 takes the path to
    // the coded pictures, and each path reports the closed list with a different code.
    EXPECT_EQ(closed.FindSourcePicture(&p, 1, 5), kSrcFindNotOpen);
    EXPECT_EQ(closed.FindSourcePicture(&p, 0, 0), kSrcCodedNotOpen);
    EXPECT_EQ(closed.GetSourcePicture(&p), kSrcAcquireNotOpen);

    core_session s(layer_desc{});
    ASSERT_EQ(s.created, 0u);
    // The negative time is refused as an argument before any search, while 5 is a proper time that
    // no picture in the fresh list has.
    EXPECT_EQ(s.core().FindSourcePicture(&p, 1, -1), kSrcNegativeTime);
    EXPECT_EQ(s.core().FindSourcePicture(&p, 1, 5), kSrcNoSuchTime);
    // The list is open here, yet a null picture gets the same code as a missing list: for these
    // two calls the code does not tell the two causes apart.
    EXPECT_EQ(s.core().AdvanceSourcePicture(nullptr), kCoreAdvanceSourceNoList);
    EXPECT_EQ(s.core().ReleaseSourcePicture(nullptr), kCoreReleaseSourceNoList);
    ASSERT_EQ(s.core().GetSourcePicture(&p), 0u);
    krvCYuvPicture* again = nullptr;
    // The list hands out one current picture at a time. The second request fails until the first
    // picture is released or moved on, so a caller that drops out between the two has to release
    // it.
    EXPECT_EQ(s.core().GetSourcePicture(&again), kSrcCurrentBusy) << "the current picture is held";
    EXPECT_EQ(s.core().ReleaseSourcePicture(p), 0u);
}

// ---- decisions by table

TEST(enc_core, row_switch_by_coder_class_and_workers) {
    // One row of the decision table: the five inputs of SelectModeTable in the order of its
    // parameters, then the answer.
    struct c {
        int cavlc, cls, workers, md, me, want;
    };
    // Pairs of rows that differ in one input show each rule. Class 2 switches at 3 workers and not
    // at 2; class 0 does at 6 and not at 4. With both last inputs at 5 it stays off, with 5 and 4
    // it is on. CAVLC turns the first row's 1 into 0, whatever the number of workers.
    const c kCases[] = {{0, 2, 4, 3, 3, 1}, {0, 0, 4, 3, 3, 0}, {0, 0, 6, 3, 3, 1}, {0, 1, 8, 3, 3, 1},
                        {0, 2, 2, 3, 3, 0}, {0, 2, 3, 3, 3, 1}, {0, 2, 3, 5, 5, 0}, {0, 2, 3, 5, 4, 1},
                        {1, 2, 4, 3, 3, 0}, {1, 0, 8, 3, 3, 0}, {1, 2, 8, 5, 5, 0}};
    for (const c& k : kCases)
        EXPECT_EQ(krvCEncoderCore::SelectModeTable(k.cavlc, k.cls, k.workers, k.md, k.me), k.want)
            << "cavlc " << k.cavlc << " class " << k.cls << " workers " << k.workers << " md/me " << k.md << "/"
            << k.me;
}

TEST(enc_core, sps_of_a_1080p_layer_crops_eight_rows) {
    layer_desc d;
    d.width = 1920;
    d.height = 1080;
    ns_util::krvCThreadMgrWrapper threads;
    krvCEncoderCore core(0, &threads, 0);
    // Init comes before the layer is set, as the tools are made there. The layer is set without
    // opening the core, which is all that writing an SPS needs.
    ASSERT_EQ(core.Init(), 0u);
    krvLayerEncodeConfig layer = make_layer(d);
    layer.usage0 = 1;
    ASSERT_EQ(core.SetLayerConfig(&layer), 0u);
    std::vector<uint8_t> buffer(256);
    krvCEncBitstream bits;
    bits.Init(buffer.data(), int32_t(buffer.size()));
    krvCNalHdrWriter header;
    ASSERT_EQ(core.WriteSps(&bits, &header), 0u);
    ASSERT_EQ(bits.NalCount(), 1);
    // Packing lengthens a unit by its start code and by at most one emulation prevention byte for
    // two bytes of payload, so 512 bytes are room enough for a unit written into 256.
    std::vector<uint8_t> packed(512);
    int32_t length = 0;
    ASSERT_EQ(krvPackNalUnits(bits.NalEnds(), bits.NalCount(), packed.data(), buffer.data(), &length), 0u);
    // The skip stands this late so that writing and packing the SPS are still tested on a machine
    // without FFmpeg.
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // FFmpeg needs a picture to trace: the SPS is traced ahead of a tiny stream's own.
    miravon::test::temp_dir dir;
    core_session tiny(layer_desc{});
    ASSERT_EQ(tiny.created, 0u);
    const auto frames = lavfi_frames("testsrc2", 64, 48, 1);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(tiny.code(frames[0].data(), kEncPicIdr), 0u);
    const auto traced = only(trace(write_temp(dir, std::string(packed.begin(), packed.begin() + length) + tiny.stream)),
                             "Sequence Parameter Set");
    ASSERT_GE(traced.size(), 1u);
    // The 1080p SPS lies in front of the tiny stream, so it is traced first; the 64x48 one comes
    // after it and is not looked at.
    const auto& sps = traced[0];
    // 1920 / 16 is 120 macroblocks, coded as 119.
    EXPECT_EQ(sps.get("pic_width_in_mbs_minus1"), 119);
    // 1080 / 16 is 67.5, so 68 rows are coded, written as 67. They make 1088 luma rows, eight more
    // than the picture has.
    EXPECT_EQ(sps.get("pic_height_in_map_units_minus1"), 67);
    EXPECT_EQ(sps.get("frame_cropping_flag"), 1);
    // In a 4:2:0 frame the vertical crop counts in steps of two luma rows, so the eight extra rows
    // are written as 4. An 8 here would cut the shown picture to 1072 rows.
    EXPECT_EQ(sps.get("frame_crop_bottom_offset"), 4);
    EXPECT_EQ(sps.get("frame_crop_right_offset"), 0);
    EXPECT_EQ(sps.get("aspect_ratio_idc"), 1);
    EXPECT_EQ(sps.get("max_num_ref_frames"), 1);
}

// A layer whose height ends inside a macroblock row (40 rows code as 48, as 360 and 1080 do)
// codes its last row within the slices' buffers, and FFmpeg shows the cropped picture as the
// core reconstructed it.
TEST(enc_core, a_layer_ending_inside_a_macroblock_row_codes_its_last_row) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // Three by two and a half macroblocks. Sizes worked out from the samples would give 48 * 40 /
    // 256 = 7.5 macroblocks, where the core codes nine.
    const int w = 48, h = 40;
    const auto frames = lavfi_frames("testsrc2", w, h, 3, "noise=alls=20:allf=t");
    ASSERT_EQ(frames.size(), 3u);
    // With two slices the three macroblock rows do not divide evenly, so the part-filled last row
    // also falls to a slice that does not start at the top of the picture.
    for (int slices : {1, 2}) {
        SCOPED_TRACE(std::to_string(slices) + " slices");
        layer_desc d;
        d.width = w;
        d.height = h;
        d.slices = slices;
        core_session s(d);
        ASSERT_EQ(s.created, 0u);
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(s.code(frames[i].data(), i == 0 ? kEncPicIdr : kEncPicP), 0u) << "frame " << i;
        expect_ffmpeg_decodes(s, w, h);
    }
}

// ---- units of an access unit

TEST(enc_core, an_idr_access_unit_carries_its_sei_units_then_parameter_sets_then_slices) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto frames = lavfi_frames("testsrc2", 64, 48, 2);
    ASSERT_EQ(frames.size(), 2u);
    core_session s(layer_desc{});
    ASSERT_EQ(s.created, 0u);
    // The session's layer can be changed after the core is opened; the next picture coded goes by
    // the new values. These three switches account for the three SEI units expected in front of
    // the parameter sets.
    s.layer().restricted_encoding = 1;
    s.layer().roi = 1;
    s.layer().high_usage = 1;
    krvSeiFrameSource assist{};
    krvSeiFrameInfo info{};
    info.regionCount = 1;
    info.regions[0] = {};
    // The record holds pointers to the two structures above, not copies. All three live to the end
    // of the test, past both pictures that are coded after the one control call.
    const krvEncRoiAssist roi{&assist, &info};
    ASSERT_EQ(s.core().Control(krv_enc_core_control::kRoiData, const_cast<krvEncRoiAssist*>(&roi), nullptr), 0u);
    ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
    // H.264 unit types: 6 is an SEI message, 7 an SPS, 8 a PPS, 5 an IDR slice and 1 a slice of
    // another picture. SEI units must stand before the first slice of their picture.
    EXPECT_EQ(unit_types(s.stream), (std::vector<int>{6, 6, 6, 7, 8, 5}));
    // The stream grows with each picture; the length before the P picture is where its own units
    // begin.
    const size_t first = s.stream.size();
    ASSERT_EQ(s.code(frames[1].data(), kEncPicP), 0u);
    EXPECT_EQ(unit_types(s.stream.substr(first)), (std::vector<int>{6, 1})) << "the ROI only: no bits info is due";
    // The region message fills its last declared byte: FFmpeg finds it whole.
    expect_ffmpeg_decodes(s, 64, 48, false);
}

TEST(enc_core, pps_variants_by_profile_and_switch) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto frames = lavfi_frames("testsrc2", 32, 32, 1);
    ASSERT_EQ(frames.size(), 1u);
    // A profile, the multi-PPS switch and the PPS ids expected in the order in which they first
    // appear in the stream.
    struct c {
        int profile, multi;
        std::vector<int> ids;
    };
    // With the switch on, High (100) gets all six variants, Main (77) loses 2 and 4, and Baseline
    // (66), which has neither CABAC nor weighted prediction, keeps PPS 0 alone. With the switch
    // off even High writes just that one.
    for (const c& k : {c{100, 1, {0, 1, 2, 3, 4, 5}}, c{77, 1, {0, 1, 3, 5}}, c{66, 1, {0}}, c{100, 0, {0}}}) {
        SCOPED_TRACE("profile " + std::to_string(k.profile) + " switch " + std::to_string(k.multi));
        layer_desc d;
        d.width = d.height = 32;
        d.profile = k.profile;
        core_session s(d);
        ASSERT_EQ(s.created, 0u);
        s.layer().usage_ge2 = k.multi;
        ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
        miravon::test::temp_dir dir;
        // FFmpeg traces the parameter sets once as extradata and once in the stream.
        std::vector<int> ids;
        // Each id is kept at its first appearance, so the comparison below also checks the order
        // in which the variants are written.
        for (const traced& t : only(trace(write_temp(dir, s.stream)), "Picture Parameter Set"))
            if (std::find(ids.begin(), ids.end(), t.get("pic_parameter_set_id")) == ids.end())
                ids.push_back(t.get("pic_parameter_set_id"));
        EXPECT_EQ(ids, k.ids);
        const auto types = unit_types(s.stream);
        // Dropping repeats above would hide a PPS written twice. Counting the type 8 units in the
        // bytes themselves catches it.
        EXPECT_EQ(std::count(types.begin(), types.end(), 8), std::ptrdiff_t(k.ids.size()));
        if (k.ids.size() == 6) expect_ffmpeg_decodes(s, 32, 32);
    }
}

TEST(enc_core, slice_boundaries_move_by_one_row_between_frames) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // One macroblock wide and 30 rows: four slices of seven or eight rows.
    const auto frames = lavfi_frames("testsrc2", 16, 480, 3);
    ASSERT_EQ(frames.size(), 3u);
    layer_desc d;
    d.width = 16;
    d.height = 480;
    d.slices = 4;
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(s.code(frames[i].data(), i == 0 ? kEncPicIdr : kEncPicP), 0u) << i;
    miravon::test::temp_dir dir;
    std::vector<int> second_slice;
    const auto slices = only(trace(write_temp(dir, s.stream)), "Slice Header");
    ASSERT_EQ(slices.size(), 12u);
    // Each picture has four slice headers, so its second slice is at index 1, 5 and 9 of the
    // twelve.
    for (size_t i = 1; i < slices.size(); i += 4)
        second_slice.push_back(slices[i].get("first_mb_in_slice"));
    // Thirty rows over four slices put the first boundary at 7.5, which is rounded down in one
    // picture and up in the next. The picture is one macroblock wide, so first_mb_in_slice is the
    // row number itself.
    EXPECT_EQ(second_slice, (std::vector<int>{7, 8, 7})) << "frame_num 0, 1, 2";
    expect_ffmpeg_decodes(s, 16, 480);
}

TEST(enc_core, a_picture_of_one_macroblock_and_more_slices_than_rows_code_every_macroblock) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    struct c {
        int w, h, slices;
    };
    // The first case is the smallest picture there is. The other two ask for four slices where
    // there are one or two macroblock rows to share out.
    for (const c& k : {c{16, 16, 1}, c{16, 16, 4}, c{32, 32, 4}}) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + " slices " + std::to_string(k.slices));
        const auto frames = lavfi_frames("testsrc2", k.w, k.h, 2);
        ASSERT_EQ(frames.size(), 2u);
        layer_desc d;
        d.width = k.w;
        d.height = k.h;
        d.slices = k.slices;
        core_session s(d);
        ASSERT_EQ(s.created, 0u);
        ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
        // The expected count is 1 in all three cases, including the two rows of the 32x32 picture.
        // A caller therefore has to go by the slice count in the output and not by the number it
        // configured.
        EXPECT_EQ(s.last_output.slice_count, 1) << "partition entries beyond the rows write nothing";
        ASSERT_EQ(s.code(frames[1].data(), kEncPicP), 0u);
        expect_ffmpeg_decodes(s, k.w, k.h);
    }
}

// ---- the frame flow

TEST(enc_core, an_uncoded_upper_layer_picture_changes_nothing) {
    const auto frames = lavfi_frames("testsrc2", 32, 32, 2);
    // lavfi_frames gives no pictures when FFmpeg cannot run, so a short clip stands for a missing
    // FFmpeg here.
    if (frames.size() != 2) GTEST_SKIP() << "ffmpeg is not installed";
    layer_desc d;
    d.width = d.height = 32;
    d.temporal_layers = 2;
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
    const size_t bytes = s.stream.size();
    // Both counters were moved on by the IDR. They are kept to show that the uncoded picture uses
    // up neither a frame number nor a place in the output order.
    const int fn = s.core().frame_num(), poc = s.core().poc();
    krvCYuvPicture* src = nullptr;
    // The picture is taken and filled in by hand, past the session's code(), to give EncodeFrame a
    // state that the session does not produce here. That also makes the test responsible for
    // releasing it.
    ASSERT_EQ(s.core().GetSourcePicture(&src), 0u);
    src->marking = 4;
    src->temporal_id = 1;
    src->picture_type = kEncPicP;
    krvCEncBitstream* writers[8] = {};
    krvEncFrameOutput out;
    // A left-over value: the 0 expected after the call proves that EncodeFrame resets the count
    // even when it codes nothing, so a caller cannot send the slices of an earlier picture again.
    out.slice_count = 9;
    out.capacity = 1 << 20;
    EXPECT_EQ(s.core().EncodeFrame(src, writers, &out), 0u);
    EXPECT_EQ(out.slice_count, 0);
    EXPECT_EQ(s.core().frame_num(), fn);
    EXPECT_EQ(s.core().poc(), poc);
    EXPECT_EQ(s.stream.size(), bytes);
    ASSERT_EQ(s.core().ReleaseSourcePicture(src), 0u);
}

TEST(enc_core, temporal_layers_choose_nal_ref_idc_and_frame_num) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto frames = lavfi_frames("testsrc2", 32, 32, 5);
    ASSERT_EQ(frames.size(), 5u);
    layer_desc d;
    d.width = d.height = 32;
    d.temporal_layers = 3;
    d.refs = 2;
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    // A picture to code with its temporal layer, then the nal_ref_idc it must get and the frame
    // number the core must hold afterwards, which is the one for the next picture.
    struct step {
        int type, tid, ref_idc, frame_num_after;
    };
    // With three layers the base gets nal_ref_idc 3, the middle layer 2 and the top layer 0.
    // frame_num moves on after a reference picture: the IDR makes it 1, the top picture leaves it,
    // the middle one makes it 2, the next top picture leaves it, and the base picture makes it 3.
    const step kSteps[] = {{kEncPicIdr, 0, 3, 1}, {kEncPicP, 2, 0, 1}, {kEncPicP, 1, 2, 2}, {kEncPicP, 2, 0, 2},
                           {kEncPicP, 0, 3, 3}};
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        const step& k = kSteps[i];
        ASSERT_EQ(s.code(frames[i].data(), k.type, k.tid), 0u) << i;
        EXPECT_EQ(s.core().nal_ref_idc(), k.ref_idc) << "frame " << i;
        EXPECT_EQ(s.core().frame_num(), k.frame_num_after) << "frame " << i;
    }
    miravon::test::temp_dir dir;
    std::vector<int> ref_idc;
    for (const traced& t : only(trace(write_temp(dir, s.stream)), "Slice Header"))
        ref_idc.push_back(t.get("nal_ref_idc"));
    // The same values read back from the slice headers, as the core's own state could be right
    // while a header was written from an older one.
    EXPECT_EQ(ref_idc, (std::vector<int>{3, 0, 2, 0, 3}));
    expect_ffmpeg_decodes(s, 32, 32);
}

TEST(enc_core, an_idr_restarts_the_numbering_and_idr_pic_id_wraps_to_two) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto frames = lavfi_frames("testsrc2", 32, 32, 7);
    ASSERT_EQ(frames.size(), 7u);
    layer_desc d;
    d.width = d.height = 32;
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    // The highest idr_pic_id that H.264 allows, so that the second IDR of the run has to wrap.
    int id = 65535;
    ASSERT_EQ(s.core().Control(krv_enc_core_control::kIdrPicId, &id, nullptr), 0u);
    const int kTypes[] = {kEncPicIdr, kEncPicP, kEncPicP, kEncPicP, kEncPicIdr, kEncPicP, kEncPicIdr};
    for (size_t i = 0; i < std::size(kTypes); ++i)
        ASSERT_EQ(s.code(frames[i].data(), kTypes[i]), 0u) << i;
    miravon::test::temp_dir dir;
    std::vector<int> frame_num, poc, idr_id;
    for (const traced& t : only(trace(write_temp(dir, s.stream)), "Slice Header")) {
        frame_num.push_back(t.get("frame_num"));
        poc.push_back(t.get("pic_order_cnt_lsb"));
        idr_id.push_back(t.get("idr_pic_id"));
    }
    EXPECT_EQ(frame_num, (std::vector<int>{0, 1, 2, 3, 0, 1, 0}));
    EXPECT_EQ(poc, (std::vector<int>{0, 1, 2, 3, 0, 1, 0}));
    // The wrap goes from 65535 to 2 and not to 0, and the third IDR counts on to 3. The -1 entries
    // are P slices, whose headers have no idr_pic_id.
    EXPECT_EQ(idr_id, (std::vector<int>{65535, -1, -1, -1, 2, -1, 3}));
    expect_ffmpeg_decodes(s, 32, 32);
}

// A layer moved between the two bit-rate modes keeps its controller (and what it learnt);
// to fixed QP and back it gets a new one each time, and every picture still decodes.
TEST(enc_core, the_rate_controller_is_kept_between_rate_modes_and_replaced_across_fixed_qp) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto frames = lavfi_frames("testsrc2", 32, 32, 5);
    ASSERT_EQ(frames.size(), 5u);
    layer_desc d;
    d.width = d.height = 32;
    d.bitrate = 200000;
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
    // The caller clock a controller keeps tells a kept one from a new one at the same place.
    const auto clock = [&] {
        // The controller for a fixed QP is not a krvCVideoRateCtrl, so the cast gives null and the
        // clock reads -1, a value that no running clock has.
        const auto* video = dynamic_cast<const krvCVideoRateCtrl*>(s.core().rate_ctrl());
        return video ? int64_t(video->caller_clock()) : -1;
    };
    // The time of one picture, as the clock stands after the IDR; the later checks are counted in
    // this step.
    const int64_t first = clock();
    ASSERT_GT(first, 0);
    s.layer().rc_mode = 2;
    ASSERT_EQ(s.code(frames[1].data(), kEncPicP), 0u);
    // The second picture adds its step to the first one's. A controller made anew for mode 2 would
    // show a single step again.
    EXPECT_EQ(clock(), 2 * first) << "mode 1 to 2 keeps the controller";
    s.layer().rc_mode = 0;
    ASSERT_EQ(s.code(frames[2].data(), kEncPicP), 0u);
    EXPECT_EQ(clock(), -1) << "mode 2 to 0";
    s.layer().rc_mode = 1;
    ASSERT_EQ(s.code(frames[3].data(), kEncPicP), 0u);
    // Four pictures are coded by now, yet the clock shows one step: the controller from before the
    // fixed QP did not come back.
    EXPECT_EQ(clock(), first) << "mode 0 to 1 starts a new controller";
    ASSERT_EQ(s.code(frames[4].data(), kEncPicP), 0u);
    expect_ffmpeg_decodes(s, 32, 32);
}

TEST(enc_core, a_non_reference_picture_is_filtered_only_when_its_reconstruction_is_read) {
    const auto frames = lavfi_frames("testsrc2", 32, 32, 3);
    if (frames.size() != 3) GTEST_SKIP() << "ffmpeg is not installed";
    layer_desc d;
    d.width = d.height = 32;
    d.temporal_layers = 2;
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    // The deblocking mode is looked at after each picture, when it still has the value chosen for
    // that picture.
    ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
    EXPECT_NE(s.core().deblock()->Mode, 0) << "a reference picture";
    // The session reads every reconstruction back; without that the top layer's picture
    // is not filtered.
    ASSERT_EQ(s.code(frames[1].data(), kEncPicP, 1), 0u);
    EXPECT_NE(s.core().deblock()->Mode, 0) << "read back";
    s.read_back = false;
    ASSERT_EQ(s.code(frames[2].data(), kEncPicP, 1), 0u);
    // The picture has to be one that no other predicts from. Leaving the filter out of a reference
    // picture would make the encoder's references differ from the decoder's, which always filters
    // as the headers say.
    EXPECT_EQ(s.core().nal_ref_idc(), 0);
    EXPECT_EQ(s.core().deblock()->Mode, 0);
}

TEST(enc_core, a_frame_larger_than_the_output_fails_and_the_next_frame_codes) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto frames = lavfi_frames("testsrc2", 32, 32, 2);
    ASSERT_EQ(frames.size(), 2u);
    layer_desc d;
    d.width = d.height = 32;
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    // Sixteen bytes cannot hold the parameter sets and the slice of an IDR, so the picture is
    // coded and then fails when it is put together.
    s.capacity = 16;
    EXPECT_EQ(s.code(frames[0].data(), kEncPicIdr), kCoreOutputTooSmall);
    // A failed picture uses up no number: frame_num stays 0 and the next IDR takes the same
    // idr_pic_id, as if this one had not been tried.
    EXPECT_EQ(s.core().frame_num(), 0);
    EXPECT_EQ(s.core().idr_pic_id(), 2);
    // The stream to be decoded has to begin with the IDR that succeeds.
    s.stream.clear();
    s.capacity = 1 << 20;
    ASSERT_EQ(s.code(frames[1].data(), kEncPicIdr), 0u) << "the session asks for a key frame";
    expect_ffmpeg_decodes(s, 32, 32);
}

// ---- whole streams

void code_small_streams(bool cabac) {
    // The skip and the ASSERT macros return from this function and not from the test that called
    // it. That is enough here, because both tests do nothing after the call.
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // Four by three macroblocks: three slices have one row each to share, and the wavefront
    // workers have three rows to run side by side.
    constexpr int kW = 64, kH = 48, kFrames = 4;
    const auto clip = lavfi_frames("testsrc2", kW, kH, kFrames);
    ASSERT_EQ(clip.size(), size_t(kFrames));
    // A slice layout with its transform size. A byte budget of 0 means that slices end by their
    // count and not by their size.
    struct c {
        const char* name;
        bool t8x8;
        int slices, threads, bytes;
        bool wavefront;
    };
    const c kCases[] = {{"one slice", false, 1, 1, 0, false},
                        {"8x8, three slices", true, 3, 1, 0, false},
                        {"three slices on two workers", false, 3, 2, 0, false},
                        {"120-byte slices", false, 1, 1, 120, false},
                        {"8x8, wavefront rows on four workers", true, 1, 4, 0, true}};
    for (const c& k : kCases) {
        SCOPED_TRACE(k.name);
        layer_desc d;
        d.width = kW;
        d.height = kH;
        d.cabac = cabac;
        d.t8x8 = k.t8x8;
        d.slices = k.slices;
        d.threads = k.threads;
        d.slice_bytes = k.bytes;
        d.wavefront = k.wavefront;
        core_session s(d);
        ASSERT_EQ(s.created, 0u);
        for (int i = 0; i < kFrames; ++i)
            ASSERT_EQ(s.code(clip[size_t(i)].data(), i == 0 ? kEncPicIdr : kEncPicP), 0u) << "frame " << i;
        expect_ffmpeg_decodes(s, kW, kH);
    }
}

TEST(enc_core, small_cavlc_streams_decode_exactly_in_ffmpeg) {
    code_small_streams(false);
}

TEST(enc_core, small_cabac_streams_decode_exactly_in_ffmpeg) {
    code_small_streams(true);
}

// Noise at a fine QP needs more than a slice's share of the output in some layouts: such a
// frame fails with its code, and nothing is written outside the area (the sanitizer build
// watches); every frame that codes decodes exactly.
TEST(enc_core, noise_at_a_fine_qp_codes_exactly_or_fails_its_frame) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto clip = lavfi_frames("testsrc2", 48, 48, 3, "noise=alls=100:allf=t");
    ASSERT_EQ(clip.size(), 3u);
    // The first and last two cases split by slice count, the third by a budget of 300 bytes. The
    // three-slice layout runs with both coders, as they need different numbers of bits for the
    // same noise.
    for (const auto& [slices, bytes, cabac] : {std::tuple{1, 0, false}, std::tuple{3, 0, true}, std::tuple{1, 300, false},
                                               std::tuple{3, 0, false}}) {
        SCOPED_TRACE(std::to_string(slices) + " slices, budget " + std::to_string(bytes) + (cabac ? " CABAC" : ""));
        layer_desc d;
        d.width = d.height = 48;
        d.qp = 12;
        d.slices = slices;
        d.slice_bytes = bytes;
        d.cabac = cabac;
        core_session s(d);
        ASSERT_EQ(s.created, 0u);
        // The type carries over from picture to picture: it stays an IDR until one is coded, and
        // goes back to an IDR after a failure.
        int type = kEncPicIdr;
        for (const auto& frame : clip) {
            const krv_result rc = s.code(frame.data(), type);
            if (rc != 0) {
                EXPECT_TRUE(rc == kEncSliceOverflow || rc == kCoreOutputTooSmall) << std::hex << rc;
                // The failed picture never reaches the decoder, so a P picture after it could
                // predict from something the decoder does not have. An IDR predicts from no
                // earlier picture.
                type = kEncPicIdr;  // the session asks for a key frame
                continue;
            }
            type = kEncPicP;
        }
        expect_ffmpeg_decodes(s, 48, 48);
    }
}

// Long-term references every fourth base picture, then a receiver's loss report: the marking
// and the list modifications that keep a decoder's lists equal to ours are in the stream, and
// it decodes exactly.
TEST(enc_core, long_term_marking_and_a_recovery_request) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kFrames = 14;
    const auto frames = lavfi_frames("testsrc2", 32, 32, kFrames);
    ASSERT_EQ(frames.size(), size_t(kFrames));
    layer_desc d;
    d.width = d.height = 32;
    d.refs = 4;
    core_session s(d);
    code_with_loss_report(s, frames, 10);
    miravon::test::temp_dir dir;
    const auto slices = only(trace(write_temp(dir, s.stream)), "Slice Header");
    ASSERT_EQ(slices.size(), size_t(kFrames));
    int long_term_marks = 0;
    for (const traced& t : slices)
        long_term_marks += t.has("memory_management_control_operation", 6);
    // 14 / 4 - 1 = 2 marks at the least. Operation 6 makes the current picture a long-term
    // reference; an IDR says the same with its long_term_reference_flag, so it is checked apart
    // and not counted here.
    EXPECT_GE(long_term_marks, kFrames / 4 - 1) << "a picture made long-term every fourth picture";
    EXPECT_EQ(slices[0].get("long_term_reference_flag"), 1);
    // After the loss report the picture references long-term pictures only.
    EXPECT_TRUE(slices[10].has("modification_of_pic_nums_idc", 2));
    // In a list modification 2 names a long-term picture and 0 a short-term one by its distance
    // back. A 0 in this header would mean that the picture may predict from one the receiver has
    // lost.
    EXPECT_FALSE(slices[10].has("modification_of_pic_nums_idc", 0));
    expect_ffmpeg_decodes(s, 32, 32);
}

// ---- analysis tools through the core

namespace krv_enc_core_test {

// Codes an IDR then P pictures of `clip` with the layer as `tune` leaves it.
template <class Tune>
void code_all(core_session& s, const std::vector<std::vector<uint8_t>>& clip, Tune tune) {
    // A failed ASSERT leaves just this function, and the caller goes on with a stream that is
    // short or empty. gtest still counts the failure against the test.
    ASSERT_EQ(s.created, 0u);
    // The layer is changed after opening and before the first picture, so one setting holds for
    // the whole stream.
    tune(s.layer());
    for (size_t i = 0; i < clip.size(); ++i)
        ASSERT_EQ(s.code(clip[i].data(), i == 0 ? kEncPicIdr : kEncPicP), 0u) << "frame " << i;
}

// A fade to black: with weighted prediction the P slices carry luma weights and take fewer
// bits than the same pictures without; fractional vectors are predicted as a decoder does,
// weighting the interpolated samples, so that the stream decodes exactly.
TEST(enc_core, a_fade_with_weighted_prediction_decodes_exactly_in_fewer_bits) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 96, kH = 64, kFrames = miravon::test::kAddressSanitizer ? 4 : 8;
    // The fade starts at picture 1 and lasts ten, longer than the clip. The brightness thus keeps
    // changing to the last picture and each P picture has something to gain from weights.
    const auto clip = lavfi_frames("testsrc2", kW, kH, kFrames, "fade=t=out:s=1:n=10");
    ASSERT_EQ(clip.size(), size_t(kFrames));
    for (const auto& [cabac, md] : {std::pair{false, 2}, std::pair{true, 3}}) {
        SCOPED_TRACE(std::string(cabac ? "CABAC" : "CAVLC") + " MD " + std::to_string(md));
        layer_desc d;
        d.width = kW;
        d.height = kH;
        d.cabac = cabac;
        d.md = d.me = md;
        // Two sessions opened alike and given the same pictures; the weighting switches are the
        // one difference, so the sizes can be compared.
        core_session plain(d), weighted(d);
        code_all(plain, clip, [](krvLayerEncodeConfig&) {});
        code_all(weighted, clip, [](krvLayerEncodeConfig& l) { l.wp = l.wp_mode = 1; });
        miravon::test::temp_dir dir;
        int weighted_slices = 0;
        for (const traced& t : only(trace(write_temp(dir, weighted.stream)), "Slice Header"))
            weighted_slices += t.has("luma_weight_l0_flag[0]", 1);
        // An IDR has no weights, so of 8 pictures at most 7 count and 4 are asked for; of the 4
        // under the sanitizer at most 3, with 2 asked for.
        EXPECT_GE(weighted_slices, kFrames / 2) << "most P pictures weighted";
        EXPECT_LT(weighted.stream.size(), plain.stream.size());
        expect_ffmpeg_decodes(weighted, kW, kH);
    }
}

// Background detection, the long-term background's QP steps and adaptive quantisation
// change the macroblock QPs (not the background tools alone on this clip at a fixed QP); every stream
// still decodes exactly.
TEST(enc_core, background_and_adaptive_quantisation_streams_decode_exactly) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 96, kH = 64, kFrames = miravon::test::kAddressSanitizer ? 3 : 6;
    const auto clip = lavfi_frames("testsrc2", kW, kH, kFrames);
    ASSERT_EQ(clip.size(), size_t(kFrames));
    // The analysis tools to switch on, and whether the stream must differ from one coded without
    // them.
    struct c {
        const char* name;
        bool cabac;
        int bgd, bgd_long_term, aq, temporal_layers;
        bool changes;
    };
    const c kCases[] = {{"BGD", false, 1, 0, 0, 1, false},
                        {"BGD_L", true, 1, 1, 0, 1, false},
                        {"AQ spatial", false, 0, 0, 1, 1, true},
                        {"AQ temporal, two layers", true, 0, 0, 2, 2, true},
                        {"all three", false, 1, 1, 1, 1, true}};
    for (const c& k : kCases) {
        SCOPED_TRACE(k.name);
        layer_desc d;
        d.width = kW;
        d.height = kH;
        d.cabac = k.cabac;
        d.temporal_layers = k.temporal_layers;
        // The plain session has the same coder and temporal layers as the tested one, so a
        // difference in the bytes comes from the tools alone.
        core_session plain(d), s(d);
        code_all(plain, clip, [](krvLayerEncodeConfig&) {});
        code_all(s, clip, [&](krvLayerEncodeConfig& l) {
            l.bgd = k.bgd;
            l.bgd_long_term = k.bgd_long_term;
            l.aq = k.aq;
        });
        expect_ffmpeg_decodes(s, kW, kH);
        // The check works both ways: where no change is expected, the two streams have to be the
        // same byte for byte, so a background tool that begins to alter the coding at a fixed QP
        // fails here as well.
        EXPECT_EQ(s.stream != plain.stream, k.changes) << "the tools change the coding";
    }
}

// CABAC with 8x8 transforms and no weighting has no PPS variant of its own under the
// multi-PPS switch: its slices name PPS 0, and decode.
TEST(enc_core, cabac_8x8_without_weighting_under_the_multi_pps_switch) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 64, kH = 48, kFrames = 3;
    const auto clip = lavfi_frames("testsrc2", kW, kH, kFrames);
    ASSERT_EQ(clip.size(), size_t(kFrames));
    layer_desc d;
    d.width = kW;
    d.height = kH;
    d.cabac = true;
    d.t8x8 = true;
    core_session s(d);
    code_all(s, clip, [](krvLayerEncodeConfig& l) { l.usage_ge2 = 1; });
    miravon::test::temp_dir dir;
    // From here on the variable hides the type of the same name, which is why the loop below takes
    // its elements with auto.
    const auto traced = trace(write_temp(dir, s.stream));
    std::vector<int> ids;
    for (const auto& t : only(traced, "Slice Header"))
        ids.push_back(t.get("pic_parameter_set_id"));
    // Three zeros, one for each picture's single slice. With braces in place of the parentheses
    // this would be a list of the two values 3 and 0.
    EXPECT_EQ(ids, std::vector<int>(kFrames, 0));
    expect_ffmpeg_decodes(s, kW, kH);
}

// More P pictures than frame_num and the picture-order count hold (16 bits) wrap both, and
// the IDR after them starts both at 0 again, its idr_pic_id going on from the last IDR's.
// One-macroblock pictures keep the 70,000 pictures cheap; under the sanitizers, where they
// would take minutes, the counters are placed where the run would leave them and only the
// last pictures are coded. The last units are checked alone.
TEST(enc_core, an_idr_after_70000_p_pictures_starts_the_numbering_at_0) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kP = 70000;
    constexpr int kCoded = miravon::test::kAddressSanitizer || miravon::test::kThreadSanitizer ? 8 : kP;
    const auto frames = lavfi_frames("testsrc2", 16, 16, 2);
    ASSERT_EQ(frames.size(), 2u);
    layer_desc d;
    d.width = d.height = 16;
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    // Reconstructions are not needed for the long run. They are switched on again before the last
    // two pictures, which are compared with what FFmpeg decodes.
    s.read_back = false;
    int id = 65535;
    ASSERT_EQ(s.core().Control(krv_enc_core_control::kIdrPicId, &id, nullptr), 0u);
    ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
    // Kept for its parameter sets: without an SPS and a PPS the slice header of the last P picture
    // cannot be parsed.
    const std::string first_idr = s.stream;
    // P picture i has the number i, so a run cut to its last 8 pictures starts at 70000 - 8 + 1 =
    // 69993. The full run starts at 1, where the IDR has already left the counters.
    if (kCoded < kP) s.core().SetCountersForTest(kP - kCoded + 1, kP - kCoded + 1);
    for (int i = kP - kCoded + 1; i <= kP; ++i) {
        // The stream holds one picture at a time, so that 70,000 of them do not pile up and the
        // last one can be taken out alone.
        s.stream.clear();
        ASSERT_EQ(s.code(frames[size_t(i % 2)].data(), kEncPicP), 0u) << "frame " << i;
    }
    // The counters are already set for the picture to come: 70001 - 65536 = 4465.
    EXPECT_EQ(s.core().frame_num(), (kP + 1) % 65536);
    EXPECT_EQ(s.core().poc(), (kP + 1) % 65536);
    const std::string last_p = s.stream;
    s.stream.clear();
    s.read_back = true;
    ASSERT_EQ(s.code(frames[0].data(), kEncPicIdr), 0u);
    ASSERT_EQ(s.code(frames[1].data(), kEncPicP), 0u);

    // The last P picture's header is traced behind the first IDR's parameter sets.
    miravon::test::temp_dir dir;
    // These bytes are good for tracing headers but not for decoding, because the pictures between
    // the IDR and the last P picture are left out.
    const auto before = trace(write_temp(dir, first_idr + last_p));
    const auto sps = only(before, "Sequence Parameter Set");
    ASSERT_FALSE(sps.empty());
    // The header carries the low bits of each counter, as many as the SPS declares. The modulus is
    // read from there, so the check holds for whatever width the core chooses; with 16 bits the
    // expected value is 70000 - 65536 = 4464.
    const int max_frame_num = 1 << (sps[0].get("log2_max_frame_num_minus4") + 4);
    const int max_poc_lsb = 1 << (sps[0].get("log2_max_pic_order_cnt_lsb_minus4") + 4);
    const auto p = only(before, "Slice Header");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].get("idr_pic_id"), 65535);
    EXPECT_EQ(p[1].get("frame_num"), kP % max_frame_num);
    EXPECT_EQ(p[1].get("pic_order_cnt_lsb"), kP % max_poc_lsb);
    std::vector<int> frame_num, poc, idr_id;
    for (const traced& t : only(trace(write_temp(dir, s.stream)), "Slice Header")) {
        frame_num.push_back(t.get("frame_num"));
        poc.push_back(t.get("pic_order_cnt_lsb"));
        idr_id.push_back(t.get("idr_pic_id"));
    }
    EXPECT_EQ(frame_num, (std::vector<int>{0, 1}));
    EXPECT_EQ(poc, (std::vector<int>{0, 1}));
    // The first IDR took 65535, so this one has the wrapped value 2: the 70,000 P pictures between
    // them did not touch the id.
    EXPECT_EQ(idr_id, (std::vector<int>{2, -1}));
    // The stream was cleared before the last IDR, so FFmpeg decodes just that picture and the P
    // picture after it, which needs nothing older.
    expect_ffmpeg_decodes(s, 16, 16);
}

}  // namespace
