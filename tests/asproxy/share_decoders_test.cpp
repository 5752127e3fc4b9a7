// The share decoders: which frames can be decoded, what they hand the codec, the frames they
// make of its pictures, the key-frame wait, the buffers they lend and the error texts they
// pass on. A scripted codec shows what a stream cannot; the in-house codec decodes an x264
// clip whose pictures must equal ffmpeg's own.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asproxy/share_decoders.h"
#include "share_packets.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "source/global_context.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace {

using namespace Corvane;

// ---- the reference list ------------------------------------------------------------------

DSFrameDesc frame_of(uint16_t id, uint16_t reference, uint8_t type = 0, uint32_t length = 4) {
    static const uint8_t kBytes[4] = {0, 0, 0, 1};
    DSFrameDesc frame;
    frame.data = kBytes;
    frame.length = length;
    frame.type = type;
    frame.frameId = id;
    frame.referenceId = reference;
    return frame;
}

TEST(frame_reference_list, decides_by_the_reference_and_records_every_frame) {
    struct step {
        const char* what;
        DSFrameDesc frame;
        bool decodable;
    };
    const step kSteps[] = {
        {"a predicted frame before any", frame_of(1, 0), false},
        {"a key frame", frame_of(5, 5, 1), true},
        {"its successor", frame_of(6, 5), true},
        {"a reference that never came", frame_of(8, 7), false},
        {"a successor of the refused one", frame_of(9, 8), false},
        {"a reference older than the list", frame_of(10, 2), false},
        {"length 0, recorded as such", frame_of(11, 6, 0, 0), false},
        {"the refused empty frame as reference", frame_of(12, 11), false},
        {"an older decodable reference", frame_of(13, 6), true},
        {"type 1 with another reference is no key frame", frame_of(14, 3, 1), false},
        {"a key frame across the wrap", frame_of(0xfffe, 0xfffe, 1), true},
        {"the reference before the wrap", frame_of(2, 0xfffe), true},
    };
    FrameReferenceList list;
    uint16_t last = 0;
    EXPECT_FALSE(list.GetLastDecodable(&last));
    for (const step& s : kSteps) {
        SCOPED_TRACE(s.what);
        const bool decodable = list.IsDecodable(s.frame);
        EXPECT_EQ(decodable, s.decodable);
        list.Record(s.frame, decodable);
    }
    EXPECT_EQ(list.Size(), 2u) << "the last key frame emptied the list";
    ASSERT_TRUE(list.GetLastDecodable(&last));
    EXPECT_EQ(last, 2);
}

TEST(frame_reference_list, keeps_the_newest_512_entries) {
    FrameReferenceList list;
    list.Record(frame_of(0, 0, 1), true);
    for (uint16_t id = 1; id < 600; ++id)
        list.Record(frame_of(id, id - 1), true);
    EXPECT_EQ(list.Size(), FrameReferenceList::kMaxEntries);
    EXPECT_TRUE(list.Contains(599));
    EXPECT_TRUE(list.Contains(88));
    EXPECT_FALSE(list.Contains(87));
    EXPECT_FALSE(list.IsDecodable(frame_of(600, 3))) << "dropped entries are missing references";
}

TEST(share_decoder_events, the_text_carries_the_frame_id_and_is_cut_at_1023_characters) {
    char out[1024];
    EXPECT_EQ(FormatDecodeEvent("slice lost", 7, out), 13);
    EXPECT_STREQ(out, "slice lost_7");
    const std::string longer(1030, 'x');
    EXPECT_EQ(FormatDecodeEvent(longer.c_str(), 7, out), 1024);
    EXPECT_EQ(std::strlen(out), 1023u);
    const std::string fits(1019, 'y');  // 1019 + "_12" = 1022 characters
    EXPECT_EQ(FormatDecodeEvent(fits.c_str(), 12, out), 1023);
    const std::string exact(1020, 'y');  // 1023 characters: still whole
    EXPECT_EQ(FormatDecodeEvent(exact.c_str(), 12, out), 1024);
    EXPECT_EQ(std::string(out).substr(1020), "_12");
}

// ---- a codec that does what the test says ----------------------------------------------------

struct codec_script {
    int create_result = 0;
    int init_result = 0;
    int option7_result = 0;
    std::deque<int> results;  // of the next DecodeFrame calls, 0 once used up
    int width = 64, height = 48;
    int region[4] = {0, 0, 64, 48};
    uint8_t output_kind = 1;
    int source[2] = {0, 0};
    bool lend_from_worker = false;  // the picture's buffer is asked for on another thread
    int extra_uses = 0;
    void* macroblocks = reinterpret_cast<void*>(0x1234);
    // Record.
    int kind = -1, mode = -1;
    krvDecoderInitParam init = {};
    std::vector<uint8_t> option7;
    std::vector<int32_t> unit_side;
    std::vector<std::vector<uint8_t>> units;
    std::vector<int> params;
    void* picture = nullptr;
    int uninits = 0;
};

class scripted_codec final : public ns_avc::krvIDecoder {
public:
    explicit scripted_codec(codec_script* s) : s_(s) {}
    ns_avc::krv_result Init(const krvDecoderInitParam* param, int mode) override {
        s_->init = *param;
        s_->mode = mode;
        return static_cast<ns_avc::krv_result>(s_->init_result);
    }
    ns_avc::krv_result Uninit() override {
        ++s_->uninits;
        return 0;
    }
    ns_avc::krv_result Decode(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override {
        return DecodeFrame(input, output);
    }
    ns_avc::krv_result DecodeFrame(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override {
        const ns_util::krvBitstreamDesc& unit = input->descriptors[0];
        EXPECT_EQ(input->descriptorCount, 1);
        EXPECT_EQ(input->unitCount, 1);
        EXPECT_EQ(unit.kind, 1);
        EXPECT_EQ(unit.length2, unit.length);
        EXPECT_EQ(unit.reserved1, 20);
        EXPECT_EQ(output->format, 1280);
        EXPECT_EQ(output->side_info_size, static_cast<int32_t>(sizeof(ns_avc::krvPictureExt)));
        s_->units.emplace_back(unit.data, unit.data + unit.length);
        s_->unit_side.assign(static_cast<const int32_t*>(unit.sideRecord),
                             static_cast<const int32_t*>(unit.sideRecord) + 5);
        int result = 0;
        if (!s_->results.empty()) {
            result = s_->results.front();
            s_->results.pop_front();
        }
        if (result != 0) return static_cast<ns_avc::krv_result>(result);
        const int bytes = s_->width * s_->height * 3 / 2;
        void* data = nullptr;
        int answer = -1;
        const auto lend = [&] {
            int aux = -1;
            answer = static_cast<int>(s_->init.buffer_callback->GetBuffer(&data, &aux, bytes, 64));
            EXPECT_EQ(aux, 0);
        };
        if (s_->lend_from_worker) {
            std::thread worker(lend);  // would wait for ever if the map took the decode lock
            worker.join();
        } else {
            lend();
        }
        if (answer != 0) return static_cast<ns_avc::krv_result>(-16);
        for (int i = 0; i < s_->extra_uses; ++i)
            s_->init.buffer_callback->AddRefBuffer(data);
        std::memset(data, 0x5a, static_cast<size_t>(bytes));
        s_->picture = data;
        output->plane[0] = static_cast<uint8_t*>(data);
        output->width = s_->width;
        output->height = s_->height;
        output->region_x = s_->region[0];
        output->region_y = s_->region[1];
        output->region_width = s_->region[2];
        output->region_height = s_->region[3];
        auto* side = static_cast<ns_avc::krvPictureExt*>(output->side_info);
        side->videoRange = s_->output_kind;
        side->assistValue1 = s_->source[0];
        side->assistValue2 = s_->source[1];
        return 0;
    }
    ns_avc::krv_result SetOption(int id, const void* value) override {
        if (id == 7) {
            s_->option7.assign(static_cast<const uint8_t*>(value),
                               static_cast<const uint8_t*>(value) + sizeof(ns_util::krvDecodeOption));
            return static_cast<ns_avc::krv_result>(s_->option7_result);
        }
        return 0;
    }
    ns_avc::krv_result GetOption(int id, void* out) override {
        if (id == 16) *static_cast<void**>(out) = s_->macroblocks;
        return 0;
    }
    ns_avc::krv_result SetParam(int id, void*, void**) override {
        s_->params.push_back(id);
        return 0;
    }

private:
    codec_script* s_;
};

template <class Base>
class scripted : public Base {
public:
    explicit scripted(codec_script* s) : s_(s) {}
    ~scripted() override { Base::Uninit(); }

protected:
    int CreateCodecDecoder(ns_avc::krvIDecoder** out, int kind) override {
        s_->kind = kind;
        if (s_->create_result != 0) return s_->create_result;
        *out = new scripted_codec(s_);
        return 0;
    }

private:
    codec_script* s_;
};

struct sink final : CDSDecoder::IDSDecoderSink {
    void OnDecodeEvent(const char* text, int length) override { heard.emplace_back(text, length); }
    std::vector<std::pair<std::string, int>> heard;
};

class share_decoder : public testing::Test {
protected:
    void SetUp() override { CGlobalContext::Instance().SetExternalSlotMakers(CGlobalContext::BuiltInSlotMakers()); }
    void TearDown() override { CGlobalContext::Instance().Uninit(); }

    CTvnPtr<IContainer> decode(CDSDecoder* decoder, const DSFrameDesc& frame, bool* ok, bool* keyNeeded = nullptr) {
        IContainer* made = nullptr;
        bool needed = false;
        *ok = decoder->Decode(frame, &made, &needed);
        if (keyNeeded != nullptr) *keyNeeded = needed;
        return CTvnPtr<IContainer>(made);
    }

    codec_script script;
    sink heard;
};

TEST_F(share_decoder, each_init_step_can_fail_and_uninit_releases_what_it_made) {
    struct init_case {
        const char* what;
        std::function<void(codec_script*)> spoil;
    };
    const init_case kCases[] = {
        {"codec not made", [](codec_script* s) { s->create_result = -16; }},
        {"codec init fails", [](codec_script* s) { s->init_result = -1; }},
        {"option 7 refused", [](codec_script* s) { s->option7_result = -64; }},
    };
    for (const init_case& c : kCases) {
        SCOPED_TRACE(c.what);
        codec_script s;
        c.spoil(&s);
        scripted<CDSDecoder> decoder(&s);
        EXPECT_FALSE(decoder.Init(0, &heard));
        decoder.Uninit();
        EXPECT_EQ(s.uninits, s.create_result == 0 ? 1 : 0);
        bool ok = true;
        EXPECT_FALSE(decode(&decoder, frame_of(1, 1, 1), &ok).get());
        EXPECT_FALSE(ok) << "no decode after a failed Init";
    }
}

TEST_F(share_decoder, sets_the_codec_up_as_the_screen_share_kind) {
    scripted<CDSDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(0, &heard));
    EXPECT_EQ(script.kind, 4);
    EXPECT_EQ(script.mode, 0);
    EXPECT_EQ(script.init.buffer_callback, static_cast<ns_util::krvIBufferCallBack*>(&decoder));
    EXPECT_EQ(script.init.event_callback, static_cast<krvIEventCallBack*>(&decoder));
    ns_util::krvDecodeOption option7{};
    ASSERT_EQ(script.option7.size(), sizeof option7);
    std::memcpy(&option7, script.option7.data(), sizeof option7);
    EXPECT_EQ(option7.optionWord, 0x0400);
    EXPECT_EQ(option7.path, 2);
    EXPECT_EQ(option7.hwFlags, 1);
    EXPECT_EQ(option7.singleNal, 0);
    EXPECT_EQ(option7.ppLevel, 0);
    decoder.Uninit();

    codec_script low_delay;
    scripted<CDSDecoder> second(&low_delay);
    ASSERT_TRUE(second.Init(1, &heard));
    EXPECT_EQ(low_delay.kind, 5);
}

TEST_F(share_decoder, frames_carry_the_lent_buffer_and_the_share_keys_and_ids_count_on_across_init) {
    scripted<CDSDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(0, &heard));
    script.region[0] = 2;
    script.region[1] = 4;
    script.region[2] = 50;
    script.region[3] = 40;
    bool ok = false;
    const CTvnPtr<IContainer> first = decode(&decoder, frame_of(9, 9, 1), &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(first.get());
    EXPECT_EQ(script.unit_side, (std::vector<int32_t>{9, 0, 0, 1, 0}));
    EXPECT_EQ(GetASFrameId(first.get()), 1u);
    EXPECT_EQ(GetASFrameData(first.get()), script.picture) << "the codec's own buffer, no copy";
    EXPECT_EQ(decoder.LentBufferCount(), 0u) << "the codec's use passed to the frame";
    EXPECT_EQ(GetASFrameFormat(first.get()), ASPixelFormat_I420);
    EXPECT_EQ(GetASFrameFormatFlag(first.get()), 0u);
    EXPECT_EQ(GetASFrameSize(first.get()).width, 64u);
    EXPECT_EQ(GetASFrameSize(first.get()).height, 48u);
    const TvnRect valid = GetASFrameValidRect(first.get());
    EXPECT_EQ(valid.x, 2);
    EXPECT_EQ(valid.width, 50);
    EXPECT_EQ(GetASFramePictureSize(first.get()).width, 50u);
    EXPECT_EQ(GetASFrameSourceSize(first.get()).width, 50u) << "no source size: the valid rectangle's";
    EXPECT_EQ(GetASFrameSourceSize(first.get()).height, 40u);
    TvnRect dirty;
    uint32_t size = 0;
    ASSERT_EQ(first->GetBlob(ASKEY_DIRTY_RECTS, &dirty, sizeof dirty, &size), CORVANE_OK);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(dirty.x, 0);
    EXPECT_EQ(dirty.width, 50);
    EXPECT_EQ(dirty.height, 40);
    uint32_t value = 0;
    EXPECT_EQ(first->GetUInt32(ASKEY_DIRTY_COUNT, &value), CORVANE_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(first->GetUInt32(ASKEY_BLOCK_COUNT, &value), CORVANE_OK);
    EXPECT_EQ(value, 3u * 4u) << "(40 + 15) / 16 rows of (50 + 15) / 16 blocks";
    void* pointer = nullptr;
    EXPECT_EQ(first->GetPointer(ASKEY_MACROBLOCK_INFO, &pointer), CORVANE_OK);
    EXPECT_EQ(pointer, script.macroblocks);
    uint8_t decoded = 0;
    EXPECT_EQ(first->GetBool(ASKEY_DECODED, &decoded), CORVANE_OK);
    EXPECT_EQ(decoded, 1);
    EXPECT_TRUE(SetASFrameTimestamp(first.get(), 0)) << "the channel stamps it";
    EXPECT_TRUE(IsValidASFrame(first.get()));

    script.output_kind = 2;
    script.source[0] = 1920;
    script.source[1] = 1080;
    const CTvnPtr<IContainer> second = decode(&decoder, frame_of(10, 9), &ok);
    ASSERT_TRUE(second.get());
    EXPECT_EQ(GetASFrameId(second.get()), 2u);
    EXPECT_EQ(GetASFrameFormatFlag(second.get()), 1u);
    EXPECT_EQ(GetASFrameSourceSize(second.get()).width, 1920u);
    EXPECT_EQ(GetASFrameSourceSize(second.get()).height, 1080u);
    script.source[1] = 0;
    const CTvnPtr<IContainer> third = decode(&decoder, frame_of(11, 10), &ok);
    ASSERT_TRUE(third.get());
    EXPECT_EQ(GetASFrameSourceSize(third.get()).width, 50u) << "one source dimension 0: the valid rectangle's";

    uint8_t layer = 9;
    uint16_t id = 0;
    EXPECT_EQ(decoder.GetLastDecoded(&layer, &id), 1);
    EXPECT_EQ(layer, 0);
    EXPECT_EQ(id, 11);
    decoder.Uninit();
    EXPECT_EQ(decoder.GetLastDecoded(&layer, &id), 0);
    ASSERT_TRUE(decoder.Init(0, &heard));
    const CTvnPtr<IContainer> after = decode(&decoder, frame_of(1, 1, 1), &ok);
    ASSERT_TRUE(after.get());
    EXPECT_EQ(GetASFrameId(after.get()), 4u) << "ids count on across Uninit and Init";
}

TEST_F(share_decoder, refuses_pictures_it_cannot_hand_on) {
    struct output_case {
        const char* what;
        std::function<void(codec_script*)> spoil;
    };
    const output_case kCases[] = {
        {"output kind 0", [](codec_script* s) { s->output_kind = 0; }},
        {"output kind 3", [](codec_script* s) { s->output_kind = 3; }},
        {"a region beyond the picture", [](codec_script* s) { s->region[2] = 65; }},
        {"a negative region", [](codec_script* s) { s->region[0] = -2; }},
        {"codec failure", [](codec_script* s) { s->results = {-1}; }},
    };
    for (const output_case& c : kCases) {
        SCOPED_TRACE(c.what);
        codec_script s;
        c.spoil(&s);
        scripted<CDSDecoder> decoder(&s);
        ASSERT_TRUE(decoder.Init(0, &heard));
        bool ok = true, needed = true;
        EXPECT_FALSE(decode(&decoder, frame_of(1, 1, 1), &ok, &needed).get());
        EXPECT_FALSE(ok);
        EXPECT_FALSE(needed);
        EXPECT_EQ(decoder.LentBufferCount(), 0u) << "the buffer went back";
    }
}

TEST_F(share_decoder, after_a_lost_reference_waits_for_a_frame_of_another_type) {
    scripted<CDSDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(0, &heard));
    bool ok = true, needed = false;
    script.results = {-512 - 64};
    EXPECT_FALSE(decode(&decoder, frame_of(1, 0), &ok, &needed).get());
    EXPECT_TRUE(needed);
    EXPECT_FALSE(decode(&decoder, frame_of(2, 1), &ok, &needed).get());
    EXPECT_TRUE(needed) << "predicted frames are refused";
    EXPECT_EQ(script.units.size(), 1u) << "and never reach the codec";
    EXPECT_TRUE(decode(&decoder, frame_of(3, 2, 2), &ok, &needed).get()) << "type 2 ends the wait";
    EXPECT_FALSE(needed);
    script.results = {-128};
    EXPECT_FALSE(decode(&decoder, frame_of(4, 3), &ok, &needed).get());
    EXPECT_FALSE(needed) << "only results of -512 and below ask for a key frame";
    EXPECT_TRUE(decode(&decoder, frame_of(5, 4), &ok, &needed).get());
}

TEST_F(share_decoder, lends_buffers_to_codec_threads_while_a_decode_holds_its_lock) {
    script.lend_from_worker = true;
    script.extra_uses = 1;
    scripted<CDSDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(0, &heard));
    bool ok = false;
    CTvnPtr<IContainer> frame = decode(&decoder, frame_of(1, 1, 1), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(decoder.LentBufferCount(), 1u) << "the codec keeps one use";
    uint8_t* data = GetASFrameData(frame.get());
    frame = CTvnPtr<IContainer>();
    EXPECT_EQ(decoder.AddRefBuffer(data), 0);
    EXPECT_EQ(decoder.ReleaseBuffer(data), 0);
    EXPECT_EQ(decoder.LentBufferCount(), 1u);
    EXPECT_EQ(decoder.ReleaseBuffer(data), 0);
    EXPECT_EQ(decoder.LentBufferCount(), 0u) << "the last use gives it back";
    EXPECT_EQ(decoder.ReleaseBuffer(data), 0) << "unknown pointers are ignored";

    // Buffers the codec still holds at Uninit are released with the map.
    script.extra_uses = 2;
    frame = decode(&decoder, frame_of(2, 1), &ok);
    frame = CTvnPtr<IContainer>();
    EXPECT_EQ(decoder.LentBufferCount(), 1u);
    decoder.Uninit();
    EXPECT_EQ(decoder.LentBufferCount(), 0u);
    void* none = nullptr;
    int aux = -1;
    EXPECT_EQ(decoder.AllocBuffer(&none, &aux, 100), CDSDecoder::kAllocFailed) << "no allocator after Uninit";
    EXPECT_EQ(aux, 0);
}

TEST_F(share_decoder, error_reports_reach_the_sink_with_the_frame_id) {
    scripted<CDSDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(0, &heard));
    bool ok = false;
    decode(&decoder, frame_of(42, 42, 1), &ok);
    ns_util::krvErrorReport report{};
    std::strcpy(report.text, "slice lost");
    report.length = 11;
    EXPECT_EQ(decoder.OnEvent(2, &report), 0);
    EXPECT_EQ(decoder.OnEvent(1, &report), 0);
    ASSERT_EQ(heard.heard.size(), 1u) << "only error reports";
    EXPECT_EQ(heard.heard[0], (std::pair<std::string, int>{"slice lost_42", 14}));
    decoder.Uninit();
    decoder.OnEvent(1, &report);
    EXPECT_EQ(heard.heard.size(), 1u) << "the sink is forgotten at Uninit";
}

TEST_F(share_decoder, the_pre_parsing_variant_skips_duplicates_and_pre_parses_every_frame) {
    scripted<CASVideoDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(0, &heard));
    EXPECT_EQ(script.kind, 2);
    EXPECT_TRUE(script.option7.empty()) << "option 7 is not set";
    bool ok = false;
    EXPECT_TRUE(decode(&decoder, frame_of(1, 1, 1), &ok).get());
    EXPECT_TRUE(decode(&decoder, frame_of(2, 1), &ok).get());
    EXPECT_FALSE(decode(&decoder, frame_of(2, 1), &ok).get()) << "a duplicate";
    EXPECT_TRUE(decode(&decoder, frame_of(1, 1, 1), &ok).get()) << "a key frame is never a duplicate";
    EXPECT_EQ(script.units.size(), 3u);
    EXPECT_EQ(script.params, (std::vector<int>{0x70000022, 0x70000022, 0x70000022}));
    codec_script low_delay;
    scripted<CASVideoDecoder> second(&low_delay);
    ASSERT_TRUE(second.Init(1, &heard));
    EXPECT_EQ(low_delay.kind, 3);
}

// ---- the in-house codec on a real clip ---------------------------------------------------------

// The MD5 of the frame's valid rectangle, planes one after another as framemd5 hashes them.
std::string valid_md5(IContainer* frame) {
    const TvnSize size = GetASFrameSize(frame);
    const TvnRect r = GetASFrameValidRect(frame);
    const uint8_t* data = GetASFrameData(frame);
    std::vector<uint8_t> planes;
    for (int y = 0; y < r.height; ++y) {
        const uint8_t* row = data + static_cast<size_t>(r.y + y) * size.width + r.x;
        planes.insert(planes.end(), row, row + r.width);
    }
    const size_t lumaSize = size_t{size.width} * size.height;
    for (const size_t plane : {lumaSize, lumaSize * 5 / 4})
        for (int y = 0; y < r.height / 2; ++y) {
            const uint8_t* row = data + plane + static_cast<size_t>(r.y / 2 + y) * (size.width / 2) + r.x / 2;
            planes.insert(planes.end(), row, row + r.width / 2);
        }
    return miravon::test::md5_hex(planes);
}

TEST_F(share_decoder, decodes_an_x264_clip_to_ffmpegs_frames_by_access_unit_and_by_nal_unit) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    ns_vpp::krv_vpp_install_loader();  // as the program does at start-up
    miravon::test::temp_dir dir;
    std::vector<std::string> md5s;
    const auto units =
        miravon::test::make_h264_clip(dir, "share.264", 320, 180, 30, "bframes=0:keyint=15:weightp=1", &md5s);
    ASSERT_EQ(units.size(), 30u);
    ASSERT_EQ(md5s.size(), 30u);
    for (const bool byNal : {false, true}) {
        SCOPED_TRACE(byNal ? "NAL units without start codes, as a share stream" : "Annex-B access units");
        CDSDecoder decoder;
        ASSERT_TRUE(decoder.Init(0, &heard));
        uint16_t id = 100;
        size_t pictures = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            const auto frames = byNal ? share_test::nal_units(units[i]) : std::vector<std::vector<uint8_t>>{units[i]};
            for (const auto& bytes : frames) {
                DSFrameDesc frame;
                frame.data = bytes.data();
                frame.length = static_cast<uint32_t>(bytes.size());
                frame.frameId = id;
                frame.type = i % 15 == 0 ? 1 : 0;
                frame.referenceId = i % 15 == 0 ? id : static_cast<uint16_t>(id - 1);
                ++id;
                ASSERT_TRUE(decoder.CheckReference(frame)) << "picture " << i;
                IContainer* made = nullptr;
                bool needed = true;
                const bool ok = decoder.Decode(frame, &made, &needed);
                EXPECT_FALSE(needed);
                if (!ok) continue;  // parameter sets make no picture
                const CTvnPtr<IContainer> out(made);
                EXPECT_EQ(GetASFrameId(out.get()), pictures + 1);
                ASSERT_LT(pictures, md5s.size());
                EXPECT_EQ(valid_md5(out.get()), md5s[pictures]) << "picture " << pictures;
                EXPECT_EQ(GetASFramePictureSize(out.get()).width, 320u);
                EXPECT_EQ(GetASFramePictureSize(out.get()).height, 180u);
                ++pictures;
            }
        }
        EXPECT_EQ(pictures, 30u);
        decoder.Uninit();
    }
}

}  // namespace
