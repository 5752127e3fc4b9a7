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

namespace share_decoders_test {

using namespace Corvane;

// ---- the reference list ------------------------------------------------------------------

DSFrameDesc frame_of(uint16_t id, uint16_t reference, uint8_t type = 0, uint32_t length = 4) {
    // Static storage gives every call the same address. The bytes outlive the returned frame, and
    // later tests compare a unit's data pointer with that of a fresh frame_of() to show that the
    // frame's bytes were passed on uncopied.
    static const uint8_t kBytes[4] = {0, 0, 0, 1};
    DSFrameDesc frame;
    frame.data = kBytes;
    frame.length = length;
    frame.type = type;
    frame.frameId = id;
    frame.referenceId = reference;
    return frame;
}

// Each step asks the list first and then records the frame together with the answer, so a step
// depends on the ones before it and the table's order matters. Frame 8 names 7, which never came,
// and is recorded as undecodable; frame 9 names 8 and is refused for that reason, although 8 is in
// the list.
TEST(frame_reference_list, decides_by_the_reference_and_records_every_frame) {
    struct step {
        const char* what;
        DSFrameDesc frame;
        bool decodable;
    };
    // The wrap steps show that ids are not compared by size: key frame 0xfffe empties the list and
    // enters it, then frame 2 names 0xfffe and is decodable although 2 is the smaller number.
    // After that the list holds just those two, which the checks below the loop rely on.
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
    // An empty list has no last decodable frame, so the call reports false.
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

// Ids 0 to 599 make 600 entries; the newest 512 are 599 - 511 = 88 up to 599. So 88 is the oldest
// id still held and 87 the newest one dropped.
TEST(frame_reference_list, keeps_the_newest_512_entries) {
    FrameReferenceList list;
    list.Record(frame_of(0, 0, 1), true);
    // Frames after the first have type 0 and name their predecessor. A key frame here would empty
    // the list and the limit would not be reached.
    for (uint16_t id = 1; id < 600; ++id)
        list.Record(frame_of(id, id - 1), true);
    EXPECT_EQ(list.Size(), FrameReferenceList::kMaxEntries);
    EXPECT_TRUE(list.Contains(599));
    EXPECT_TRUE(list.Contains(88));
    EXPECT_FALSE(list.Contains(87));
    EXPECT_FALSE(list.IsDecodable(frame_of(600, 3))) << "dropped entries are missing references";
}

// The returned length counts the terminating zero: "slice lost_7" has 12 characters and gives 13.
// A text of exactly 1023 characters and one that was cut both return 1024, so the return value
// alone does not tell them apart.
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
    // A non-zero value makes the factory fail before a codec exists, so no Uninit can be counted.
    // init_result and option7_result fail later, when there is a codec to shut down.
    int create_result = 0;
    int init_result = 0;
    int option7_result = 0;
    // A non-zero entry ends DecodeFrame before it fills the output or asks for a buffer, so a
    // scripted failure leaves nothing lent.
    std::deque<int> results;  // of the next DecodeFrame calls, 0 once used up
    int width = 64, height = 48;
    int region[4] = {0, 0, 64, 48};
    uint8_t output_kind = 1;
    int source[2] = {0, 0};
    bool lend_from_worker = false;  // the picture's buffer is asked for on another thread
    // How many more uses the codec takes on the buffer after GetBuffer. One use passes to the
    // frame, so this is the number the codec still holds afterwards.
    int extra_uses = 0;
    // Made-up address that is compared but not read through; it shows that the pointer from option
    // 16 reaches the frame unchanged.
    void* macroblocks = reinterpret_cast<void*>(0x1234);
    std::deque<int> levels;  // option 18 of the next reads, the last one kept
    // The second number is what the conversion test sets as the codec's request for conversion.
    int32_t memory[2] = {0, 0};  // option 10
    const ns_avc::krvCBitsInfoSEI* bits_info = nullptr;  // what the pre-parse finds
    int32_t out_format = 1280;  // what the output record carries back
    // Record.
    int kind = -1, mode = -1;
    krvDecoderInitParam init = {};
    // A byte copy of the option 7 value. Empty means the option was not set, which the tests of
    // the pre-parsing variant and the probe rely on.
    std::vector<uint8_t> option7;
    // The five 32-bit values of the unit's side record, overwritten by each DecodeFrame call.
    std::vector<int32_t> unit_side;
    // One copy of the bytes for each DecodeFrame call, failed ones included, so its size tells how
    // many frames got as far as the codec.
    std::vector<std::vector<uint8_t>> units;
    std::vector<int> params;
    std::vector<ns_util::krvBitstreamDesc> param_units;  // what the pre-parse was given
    void* picture = nullptr;
    int uninits = 0;
};

// Plays back the script and writes its record there. It keeps a bare pointer, so the script has to
// outlive the codec; the tests declare the script before the decoder, or use the fixture's member,
// for that reason.
class scripted_codec final : public ns_avc::krvIDecoder {
public:
    explicit scripted_codec(codec_script* s) : s_(s) {}
    ns_avc::krv_result Init(const krvDecoderInitParam* param, int mode) override {
        // The parameters are copied because DecodeFrame needs the buffer callback long after Init
        // has returned.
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
    // Order of work: check and record the unit, take the scripted result, fill in the geometry,
    // borrow a buffer, paint it, then fill in the side information. A failure leaves at the point
    // where it occurs, so what a decoder finds in the output depends on how far the call came.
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
        // The side record is read as exactly five int32 values; a shorter record would be read
        // past its end here.
        s_->unit_side.assign(static_cast<const int32_t*>(unit.sideRecord),
                             static_cast<const int32_t*>(unit.sideRecord) + 5);
        // Results are taken from the front, one for each call. Once the queue is empty the result
        // stays 0, so a test scripts just the calls that should fail.
        int result = 0;
        if (!s_->results.empty()) {
            result = s_->results.front();
            s_->results.pop_front();
        }
        if (result != 0) return static_cast<ns_avc::krv_result>(result);
        // The geometry is written before the buffer is asked for, so that a probe, which supplies
        // no buffer callback, still gets its size from an otherwise successful call.
        output->format = s_->out_format;
        output->width = s_->width;
        output->height = s_->height;
        output->region_x = s_->region[0];
        output->region_y = s_->region[1];
        output->region_width = s_->region[2];
        output->region_height = s_->region[3];
        if (s_->init.buffer_callback == nullptr) return 0;  // a probe: the geometry only
        // I420 needs one luma byte per pixel and two quarter-size chroma planes: 64 x 48 x 3 / 2 =
        // 4608 bytes.
        const int bytes = s_->width * s_->height * 3 / 2;
        void* data = nullptr;
        int answer = -1;
        const auto lend = [&] {
            // Starts at -1 so that the check for 0 proves that GetBuffer wrote it.
            int aux = -1;
            answer = static_cast<int>(s_->init.buffer_callback->GetBuffer(&data, &aux, bytes, 64));
            EXPECT_EQ(aux, 0);
        };
        if (s_->lend_from_worker) {
            std::thread worker(lend);  // would wait for ever if the map took the decode lock
            // The join has to come before data and answer are read, as the worker writes both.
            worker.join();
        } else {
            lend();
        }
        // A refused buffer ends the call with -16 and no picture. The geometry has already been
        // written by then, so the result decides, not the output record.
        if (answer != 0) return static_cast<ns_avc::krv_result>(-16);
        for (int i = 0; i < s_->extra_uses; ++i)
            s_->init.buffer_callback->AddRefBuffer(data);
        // Every plane a pattern of its own.
        auto* bytes_out = static_cast<uint8_t*>(data);
        // Luma byte i holds i * 7 plus its row number, cut to eight bits: the first pixel of row 1
        // is i = 64, so 448 + 1 = 449, stored as 193. A wrong row or column offset therefore shows
        // up in a comparison.
        const size_t luma = static_cast<size_t>(s_->width) * s_->height;
        for (size_t i = 0; i < luma; ++i)
            bytes_out[i] = static_cast<uint8_t>(i * 7 + i / s_->width);
        // U starts at byte 3072 and V at 3072 * 5 / 4 = 3840 for a 64 x 48 picture. At the same
        // index the two differ by 2i + 1, which is odd and so cannot vanish in eight bits; swapped
        // planes would be noticed at every sample.
        for (size_t i = 0; i < luma / 4; ++i) {
            bytes_out[luma + i] = static_cast<uint8_t>(i * 3 + 1);
            bytes_out[luma * 5 / 4 + i] = static_cast<uint8_t>(i * 5 + 2);
        }
        // Kept so that a test can compare the frame's data pointer with the buffer that was lent.
        s_->picture = data;
        output->plane[0] = bytes_out;
        // The caller provides the side information; its size was checked on entry, before anything
        // is written through this pointer.
        auto* side = static_cast<ns_avc::krvPictureExt*>(output->side_info);
        side->videoRange = s_->output_kind;
        side->assistValue1 = s_->source[0];
        side->assistValue2 = s_->source[1];
        return 0;
    }
    // Option 7 is copied whole and answered with the scripted result. Other options are accepted
    // and ignored, so a decoder may set more without upsetting a test.
    ns_avc::krv_result SetOption(int id, const void* value) override {
        if (id == 7) {
            s_->option7.assign(static_cast<const uint8_t*>(value),
                               static_cast<const uint8_t*>(value) + sizeof(ns_util::krvDecodeOption));
            return static_cast<ns_avc::krv_result>(s_->option7_result);
        }
        return 0;
    }
    // An id that is not scripted returns 0 and leaves the caller's value as it was; the same holds
    // for option 18 while no levels are scripted.
    ns_avc::krv_result GetOption(int id, void* out) override {
        if (id == 16) *static_cast<void**>(out) = s_->macroblocks;
        if (id == 10) std::memcpy(out, s_->memory, sizeof s_->memory);
        if (id == 18 && !s_->levels.empty()) {
            *static_cast<int32_t*>(out) = s_->levels.front();
            // The last level stays in the queue, so reads beyond the script repeat it instead of
            // running dry.
            if (s_->levels.size() > 1) s_->levels.pop_front();
        }
        return 0;
    }
    // Records each id. For 0x70000022 it also copies the descriptor and hands back bits_info,
    // which is null unless a test supplies one; that is how a frame without bits information is
    // played.
    ns_avc::krv_result SetParam(int id, void* value, void** out) override {
        s_->params.push_back(id);
        if (id == 0x70000022) {
            // The codec reads {kind, reserved, data, length} from the front of what it is given.
            s_->param_units.push_back(*static_cast<const ns_util::krvBitstreamDesc*>(value));
            *out = const_cast<ns_avc::krvCBitsInfoSEI*>(s_->bits_info);
        }
        return 0;
    }

private:
    codec_script* s_;
};

// Puts the scripted codec in place of the real one by overriding the factory method, while the
// rest of Base runs as it is. The remaining constructor arguments go to Base, as the probe needs
// for its kind.
template <class Base>
class scripted : public Base {
public:
    template <class... Args>
    explicit scripted(codec_script* s, Args... args) : Base(args...), s_(s) {}
    // Shuts the decoder down even when an ASSERT leaves the test early. Tests that call Uninit
    // themselves thus run it twice, so Base::Uninit has to bear repetition.
    ~scripted() override { Base::Uninit(); }

protected:
    // The kind is recorded before the scripted failure is returned, so it is known even when no
    // codec gets made.
    int CreateCodecDecoder(ns_avc::krvIDecoder** out, int kind) override {
        s_->kind = kind;
        if (s_->create_result != 0) return s_->create_result;
        *out = new scripted_codec(s_);
        return 0;
    }

private:
    codec_script* s_;
};

// Copies each text on arrival, since the pointer belongs to the caller. The length is stored as
// given and includes the terminating zero.
struct sink final : CDSDecoder::IDSDecoderSink {
    void OnDecodeEvent(const char* text, int length) override { heard.emplace_back(text, length); }
    std::vector<std::pair<std::string, int>> heard;
};

// The tests that build a decoder run in this fixture or in the one derived from it, with the
// global context's built-in slot makers installed first. Frames local to a test body are gone
// before TearDown uninitialises the context.
class share_decoder : public testing::Test {
protected:
    void SetUp() override { CGlobalContext::Instance().SetExternalSlotMakers(CGlobalContext::BuiltInSlotMakers()); }
    void TearDown() override { CGlobalContext::Instance().Uninit(); }

    // The pointer starts as null, so a refused frame comes back as an empty CTvnPtr and callers
    // can test the result directly. keyNeeded may be left out when a test has no interest in it.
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

// The three cases fail one step later each time. When the codec could not be made there is nothing
// to shut down; in the other two it is shut down exactly once, counted over Init and Uninit
// together.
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
        // Read before the decoder's destructor runs, so the count covers just Init and the
        // explicit Uninit.
        EXPECT_EQ(s.uninits, s.create_result == 0 ? 1 : 0);
        // Starts as true, so the check below proves that Decode itself reported failure.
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
    // The decoder hands itself over as both callbacks. Each is compared through its own interface,
    // as the base parts of one object can lie at different addresses.
    EXPECT_EQ(script.init.buffer_callback, static_cast<ns_util::krvIBufferCallBack*>(&decoder));
    EXPECT_EQ(script.init.event_callback, static_cast<krvIEventCallBack*>(&decoder));
    ns_util::krvDecodeOption option7{};
    // Must stop the test on a mismatch: the copy below would otherwise read beyond an empty or
    // short vector.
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

// The region is offset and smaller than the 64 x 48 picture, so the checks can tell picture size,
// valid rectangle and source size apart. Three frames are made before Uninit, which is why the one
// after the second Init must be number 4.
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
    // The single dirty rectangle covers the whole valid area but starts at 0,0, not at the area's
    // place 2,4 in the picture.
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

    // Output kind 2 becomes format flag 1, where kind 1 gave flag 0 above.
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

    // The values 9 and 0 differ from the expected answers, so both must be written. The id is the
    // stream's own, 11, and not the number 3 that the made frame carries.
    uint8_t layer = 9;
    uint16_t id = 0;
    EXPECT_EQ(decoder.GetLastDecoded(&layer, &id), 1);
    EXPECT_EQ(layer, 0);
    EXPECT_EQ(id, 11);
    // Uninit forgets the last decoded frame but not the frame counter. The three frames are still
    // held here, so their data has to survive the decoder's shutdown.
    decoder.Uninit();
    EXPECT_EQ(decoder.GetLastDecoded(&layer, &id), 0);
    ASSERT_TRUE(decoder.Init(0, &heard));
    const CTvnPtr<IContainer> after = decode(&decoder, frame_of(1, 1, 1), &ok);
    ASSERT_TRUE(after.get());
    EXPECT_EQ(GetASFrameId(after.get()), 4u) << "ids count on across Uninit and Init";
}

// In the first four cases the codec succeeds and has borrowed a buffer, which the decoder must
// give back when it rejects the picture. The region case is one pixel too wide: 0 + 65 > 64. In
// the last case the codec fails before it borrows anything.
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
        // Both start as true, so a call that left them untouched would fail the test. None of
        // these refusals asks for a key frame: the codec's -1 lies above the limit of -512.
        bool ok = true, needed = true;
        EXPECT_FALSE(decode(&decoder, frame_of(1, 1, 1), &ok, &needed).get());
        EXPECT_FALSE(ok);
        EXPECT_FALSE(needed);
        EXPECT_EQ(decoder.LentBufferCount(), 0u) << "the buffer went back";
    }
}

// The wait starts with a result of -512 or below, here -576. While it lasts, type 0 frames are
// turned away without a codec call and the key frame is asked for again each time; a frame of type
// 2 ends it.
TEST_F(share_decoder, after_a_lost_reference_waits_for_a_frame_of_another_type) {
    scripted<CDSDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(0, &heard));
    bool ok = true, needed = false;
    // Frame 1 is predicted on nothing and still gets to the codec, as the unit count below shows.
    // Decode does not judge references itself; that is CheckReference's part.
    script.results = {-512 - 64};
    EXPECT_FALSE(decode(&decoder, frame_of(1, 0), &ok, &needed).get());
    EXPECT_TRUE(needed);
    EXPECT_FALSE(decode(&decoder, frame_of(2, 1), &ok, &needed).get());
    EXPECT_TRUE(needed) << "predicted frames are refused";
    EXPECT_EQ(script.units.size(), 1u) << "and never reach the codec";
    EXPECT_TRUE(decode(&decoder, frame_of(3, 2, 2), &ok, &needed).get()) << "type 2 ends the wait";
    EXPECT_FALSE(needed);
    // -128 lies above -512, so the frame fails but the next predicted one is decoded.
    script.results = {-128};
    EXPECT_FALSE(decode(&decoder, frame_of(4, 3), &ok, &needed).get());
    EXPECT_FALSE(needed) << "only results of -512 and below ask for a key frame";
    EXPECT_TRUE(decode(&decoder, frame_of(5, 4), &ok, &needed).get());
}

// The codec holds two uses, one from GetBuffer and one from AddRefBuffer. One passes to the frame
// and one stays in the map, so the buffer outlives the frame. AddRef then makes two, and the two
// releases bring it to none.
TEST_F(share_decoder, lends_buffers_to_codec_threads_while_a_decode_holds_its_lock) {
    script.lend_from_worker = true;
    script.extra_uses = 1;
    scripted<CDSDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(0, &heard));
    bool ok = false;
    CTvnPtr<IContainer> frame = decode(&decoder, frame_of(1, 1, 1), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(decoder.LentBufferCount(), 1u) << "the codec keeps one use";
    // Taken while the frame exists. It stays good after the frame is dropped because the codec's
    // remaining use keeps the buffer.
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
    // The codec holds two uses here and the count is still 1: buffers are counted, not uses.
    EXPECT_EQ(decoder.LentBufferCount(), 1u);
    decoder.Uninit();
    EXPECT_EQ(decoder.LentBufferCount(), 0u);
    void* none = nullptr;
    // GetBuffer sets this to 0 even when it fails, which the last check verifies.
    int aux = -1;
    EXPECT_EQ(decoder.GetBuffer(&none, &aux, 100, 0), CDSDecoder::kAllocFailed)
        << "no allocator after Uninit";
    EXPECT_EQ(aux, 0);
}

// The report does not name a frame, so the decoder adds the id of the frame it was last given. A
// decode therefore has to come first for the text to end in _42.
TEST_F(share_decoder, error_reports_reach_the_sink_with_the_frame_id) {
    scripted<CDSDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(0, &heard));
    bool ok = false;
    decode(&decoder, frame_of(42, 42, 1), &ok);
    ns_util::krvErrorReport report{};
    std::strcpy(report.text, "slice lost");
    // Ten characters and the terminating zero. The sink's 14 is counted the same way: "slice
    // lost_42" has 13 characters.
    report.length = 11;
    // Event 2 is accepted with 0 but not passed on; event 1 is the error report.
    EXPECT_EQ(decoder.OnEvent(2, &report), 0);
    EXPECT_EQ(decoder.OnEvent(1, &report), 0);
    ASSERT_EQ(heard.heard.size(), 1u) << "only error reports";
    EXPECT_EQ(heard.heard[0], (std::pair<std::string, int>{"slice lost_42", 14}));
    decoder.Uninit();
    decoder.OnEvent(1, &report);
    EXPECT_EQ(heard.heard.size(), 1u) << "the sink is forgotten at Uninit";
}

// Four frames go in and three reach the codec. The second frame 2 is dropped as a duplicate,
// before its pre-parse as well, so the param list also has three entries. Key frame 1 repeats an
// earlier id and is decoded all the same.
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
    ASSERT_EQ(script.param_units.size(), 3u);
    EXPECT_EQ(script.param_units[0].kind, 1) << "the frame's unit, which the codec scans for bits information";
    EXPECT_EQ(script.param_units[0].length, 4);
    EXPECT_EQ(script.param_units[0].data, frame_of(1, 1).data);
    codec_script low_delay;
    scripted<CASVideoDecoder> second(&low_delay);
    ASSERT_TRUE(second.Init(1, &heard));
    EXPECT_EQ(low_delay.kind, 3);
}

// ---- the layered decoder -------------------------------------------------------------------------

DSFrameDesc layered(uint16_t id, uint16_t reference, uint8_t layer, uint8_t type = 0, uint16_t base = 0,
                    uint8_t flags = 0) {
    // Extends frame_of with the layer, the id of the base-layer anchor that the frame names, and
    // the flags byte.
    DSFrameDesc frame = frame_of(id, reference, type);
    frame.layer = layer;
    frame.baseId = base;
    frame.flags = flags;
    return frame;
}

// Runs one stream through Admit and Record in the decoder's order, so each step builds on the
// state left by the earlier ones. The verdict and the failed mark are separate: steps 16, 17 and
// 20 are decoded and reported as failed at once.
TEST(layer_reference_tracker, admits_by_anchor_lower_layers_and_reference) {
    using V = LayerReferenceTracker::Verdict;
    struct step {
        const char* what;
        DSFrameDesc frame;
        V verdict;
        bool failed;
        // Compared just where failed is set; the zeros in the other rows are fillers.
        uint16_t reported;
        bool decoded;  // what the codec makes of an admitted frame
    };
    // The reported id is the missing reference when that is what is wrong: 13 reports 9 and 17
    // reports 3. When the anchor or a lower layer is at fault the frame reports its own id, as 19
    // does for naming base 7 while the anchor is 17. Frame 17, of type 1, becomes the new anchor
    // although its reference is missing.
    const step kSteps[] = {
        {"a predicted frame before any anchor", layered(1, 0, 0, 0, 0), V::Refuse, true, 1, false},
        {"a base key frame", layered(10, 10, 0, 1), V::Decode, false, 0, true},
        {"predicted on the anchor", layered(11, 10, 0, 0, 10), V::Decode, false, 0, true},
        {"the same frame again", layered(11, 10, 0, 0, 10), V::Duplicate, false, 0, false},
        {"a layer-1 key frame on a ready base", layered(12, 12, 1, 1, 10), V::Decode, false, 0, true},
        {"layer 2 whose reference never came", layered(13, 9, 2, 0, 10), V::Refuse, true, 9, false},
        {"layer 1 predicted, which the codec fails", layered(15, 12, 1, 0, 10), V::Decode, false, 0, false},
        {"a layer-2 key frame above a failed layer 1", layered(16, 16, 2, 1, 10), V::Decode, true, 16, true},
        {"type 1 without its reference is decoded anyway", layered(17, 3, 0, 1, 10), V::Decode, true, 3, true},
        {"its successor names it as anchor", layered(18, 17, 0, 0, 17), V::Decode, false, 0, true},
        {"a base id that is not the anchor", layered(19, 18, 0, 0, 7), V::Refuse, true, 19, false},
        {"type 2 starts every layer afresh", layered(20, 19, 1, 2, 10), V::Decode, true, 20, true},
        {"no anchor after it", layered(21, 20, 1, 0, 17), V::Refuse, true, 21, false},
    };
    LayerReferenceTracker tracker;
    for (const step& s : kSteps) {
        SCOPED_TRACE(s.what);
        const auto admission = tracker.Admit(s.frame);
        EXPECT_EQ(admission.verdict, s.verdict);
        EXPECT_EQ(admission.failed, s.failed);
        if (s.failed) {
            EXPECT_EQ(admission.reportedId, s.reported);
        }
        // A duplicate is not recorded: its row says decoded = false, and recording that would
        // replace the good entry of frame 11. Refused frames are recorded, as not decoded.
        if (admission.verdict != V::Duplicate) tracker.Record(s.frame, admission.verdict == V::Decode && s.decoded, 0);
    }
    EXPECT_FALSE(tracker.Anchor()) << "type 2 on layer 1 left no base anchor";

    // The flags byte picks which ready bytes a frame reads and writes.
    LayerReferenceTracker flagged;
    // A layer-0 key frame with flags 0. It makes layer 0 ready for flags 0 and leaves flags 5 not
    // ready, so the layer-1 frame with flags 5 below fails on its base and reports its own id.
    const DSFrameDesc base = layered(1, 1, 0, 1, 0, 0);
    flagged.Admit(base);
    flagged.Record(base, true, 0);
    EXPECT_TRUE(flagged.IsReady(0, 0));
    EXPECT_FALSE(flagged.IsReady(0, 5));
    EXPECT_TRUE(flagged.Admit(layered(2, 2, 1, 1, 1, 0)).verdict == V::Decode);
    const auto other = flagged.Admit(layered(3, 1, 1, 0, 1, 5));
    EXPECT_TRUE(other.failed) << "the base is ready only for frames with flags 0";
    EXPECT_EQ(other.reportedId, 3);
    EXPECT_EQ(flagged.Admit(layered(4, 4, 3, 1)).verdict, V::Refuse) << "there is no layer 3";
}

// Stores the last picture by value, since the reference need not stay good after the callback.
struct feedback_sink final : IASDecodeFeedback {
    struct call {
        uint8_t flags, layer;
        uint16_t id;
        ASDecodedPicture last;
    };
    void OnDecodeFeedback(uint8_t flags, uint8_t layer, uint16_t id, const ASDecodedPicture& last) override {
        calls.push_back({flags, layer, id, last});
    }
    std::vector<call> calls;
};

// Keeps texts and decode states apart; the text's length is not kept.
struct state_sink final : CASDecoder::IASDecoderSink {
    void OnDecodeEvent(const char* text, int) override { texts.emplace_back(text); }
    void OnDecoderState(int level) override { levels.push_back(level); }
    std::vector<std::string> texts;
    std::vector<int> levels;
};

class layered_decoder : public share_decoder {
protected:
    // Hides the base fixture's decode. Feedback goes to the member sink, and the key-needed flag
    // is passed as null, which the layered decoder has to accept.
    CTvnPtr<IContainer> decode(CASDecoder* decoder, const DSFrameDesc& frame, bool* ok) {
        IContainer* made = nullptr;
        *ok = decoder->Decode(frame, &feedback, &made, nullptr);
        return CTvnPtr<IContainer>(made);
    }
    feedback_sink feedback;
    state_sink states;
};

// Goes through refusal, duplicate, partial failure and heavy failure in one stream. Frames 13 to
// 15 all name frame 10, which was decoded, so the failures in between do not make their reference
// unusable.
TEST_F(layered_decoder, sets_the_codec_up_for_layers_and_reports_what_it_cannot_take) {
    scripted<CASDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(1, &states, false));
    EXPECT_EQ(script.kind, 5);
    EXPECT_EQ(script.mode, 1);
    ns_util::krvDecodeOption option7{};
    ASSERT_EQ(script.option7.size(), sizeof option7);
    std::memcpy(&option7, script.option7.data(), sizeof option7);
    EXPECT_EQ(option7.optionWord, 2);
    EXPECT_EQ(option7.path, 0);
    EXPECT_EQ(option7.hwFlags, 0);

    // The sink must hear 1, 3, 0: the second 1 is no change and is not reported.
    script.levels = {1, 1, 3, 0};
    bool ok = false;
    EXPECT_TRUE(decode(&decoder, layered(10, 10, 0, 1), &ok).get());
    EXPECT_TRUE(feedback.calls.empty());
    // The anchor 10 is right but frame 11 never came, so the feedback names 11, the missing
    // reference, and not frame 12. The frame's flags byte 4 is handed back with it.
    EXPECT_FALSE(decode(&decoder, layered(12, 11, 0, 0, 10, 4), &ok).get()) << "its reference is missing";
    ASSERT_EQ(feedback.calls.size(), 1u);
    EXPECT_EQ(feedback.calls[0].flags, 4);
    EXPECT_EQ(feedback.calls[0].layer, 0);
    EXPECT_EQ(feedback.calls[0].id, 11);
    EXPECT_EQ(feedback.calls[0].last.frameId, 10) << "the last picture decoded";
    EXPECT_EQ(feedback.calls[0].last.width, 64u);
    EXPECT_EQ(feedback.calls[0].last.height, 48u);
    EXPECT_EQ(script.units.size(), 1u) << "a refused frame never reaches the codec";
    // Frame 12 was refused and counts as a duplicate all the same, because refused frames are
    // recorded too. That keeps a repeated frame from being reported twice.
    EXPECT_FALSE(decode(&decoder, layered(12, 11, 0, 0, 10, 4), &ok).get()) << "a duplicate";
    EXPECT_EQ(feedback.calls.size(), 1u) << "duplicates are skipped silently";

    script.results = {-128};
    EXPECT_FALSE(decode(&decoder, layered(13, 10, 0, 0, 10), &ok).get());
    ASSERT_EQ(feedback.calls.size(), 2u) << "a partly decoded frame is reported too";
    EXPECT_EQ(feedback.calls[1].id, 13);
    script.results = {-512 - 64};
    // The same result makes the single-layer decoder wait for a key frame. Here frame 15 is
    // decoded at once, since its reference 10 is still good.
    EXPECT_FALSE(decode(&decoder, layered(14, 10, 0, 0, 10), &ok).get());
    EXPECT_TRUE(decode(&decoder, layered(15, 10, 0, 0, 10), &ok).get())
        << "no key-frame wait: the layers decide what can be decoded";
    EXPECT_EQ(states.levels, (std::vector<int>{1, 3, 0})) << "the decode state, each time it changes";

    script.out_format = 1536;
    EXPECT_FALSE(decode(&decoder, layered(16, 15, 0, 0, 10), &ok).get()) << "a picture in another layout";
    EXPECT_EQ(decoder.LentBufferCount(), 1u) << "its buffer stays the codec's";
}

TEST_F(layered_decoder, tags_the_frame_with_the_bits_information_found_in_it) {
    scripted<CASDecoder> decoder(&script);
    ASSERT_TRUE(decoder.Init(0, &states, false));
    EXPECT_EQ(script.kind, 4);
    bool ok = false;
    const CTvnPtr<IContainer> untagged = decode(&decoder, layered(1, 1, 0, 1), &ok);
    ASSERT_TRUE(untagged.get());
    uint32_t tag = 0;
    EXPECT_NE(untagged->GetUInt32(ASKEY_SHARE_FRAME_TAG, &tag), CORVANE_OK) << "no bits information, no tag";
    ns_avc::krvCBitsInfoSEI info;
    // The fourth field is the one that turns up as the frame's tag.
    info.field[3] = 0x1234;
    script.bits_info = &info;
    const CTvnPtr<IContainer> tagged = decode(&decoder, layered(2, 1, 0, 0, 1), &ok);
    ASSERT_TRUE(tagged.get());
    EXPECT_EQ(tagged->GetUInt32(ASKEY_SHARE_FRAME_TAG, &tag), CORVANE_OK);
    EXPECT_EQ(tag, 0x1234u);
    ASSERT_EQ(script.param_units.size(), 2u);
    EXPECT_EQ(script.param_units[1].kind, 1);
    EXPECT_EQ(script.param_units[1].data, frame_of(1, 1).data);
}

// The mode, the decoder's own setting from Init and the codec's flag decide together. The last
// case shows that the Init setting wins: with it off, even the mode that always converts leaves
// the frame as I420.
TEST_F(layered_decoder, converts_the_valid_rectangle_to_three_full_size_planes_when_asked) {
    struct conversion_case {
        const char* what;
        bool convert;
        int mode;
        int32_t codec_flag;
        bool converted;
    };
    const conversion_case kCases[] = {
        {"always", true, CASDecoder::Conversion_Always, 0, true},
        {"when the codec asks, and it does", true, CASDecoder::Conversion_WhenCodecAsks, 1, true},
        {"when the codec asks, and it does not", true, CASDecoder::Conversion_WhenCodecAsks, 0, false},
        {"never", true, CASDecoder::Conversion_Off, 1, false},
        {"not for this decoder", false, CASDecoder::Conversion_Always, 1, false},
    };
    for (const conversion_case& c : kCases) {
        SCOPED_TRACE(c.what);
        codec_script s;
        // Every edge of this rectangle is odd: x runs from 9 to 39 and y from 5 to 27, so its
        // borders cut through 2 x 2 chroma blocks.
        s.region[0] = 9;
        s.region[1] = 5;
        s.region[2] = 31;
        s.region[3] = 23;
        // Only the mode that waits for the codec's wish makes use of this; in the other cases it
        // is set against the expected outcome to show that it has no effect.
        s.memory[1] = c.codec_flag;
        scripted<CASDecoder> decoder(&s);
        decoder.SetConversionMode(c.mode);
        ASSERT_TRUE(decoder.Init(0, &states, c.convert));
        bool ok = false;
        const CTvnPtr<IContainer> frame = decode(&decoder, layered(1, 1, 0, 1), &ok);
        ASSERT_TRUE(frame.get());
        const uint8_t* decoded = static_cast<const uint8_t*>(s.picture);
        if (!c.converted) {
            EXPECT_EQ(GetASFrameFormat(frame.get()), ASPixelFormat_I420);
            // Without conversion the frame carries the codec's own buffer, as in the single-layer
            // decoder.
            EXPECT_EQ(GetASFrameData(frame.get()), decoded);
            continue;
        }
        ASSERT_EQ(GetASFrameFormat(frame.get()), ASPixelFormat_I444);
        // Three planes of the full picture, 3072 bytes each, 9216 in all. The size follows the
        // picture and not the 31 x 23 rectangle.
        ASSERT_EQ(GetASFrameDataSize(frame.get()), 64u * 48u * 3u);
        EXPECT_EQ(GetASFrameSize(frame.get()).width, 64u);
        EXPECT_EQ(GetASFrameValidRect(frame.get()).x, 9) << "the rectangle keeps its place";
        // An odd rectangle edge still takes each chroma sample from the 2 x 2 block it covers.
        const uint8_t* planes = GetASFrameData(frame.get());
        // Offsets in the I420 source: U at 3072 and V 768 bytes later. In the converted frame the
        // planes start at 3072 and 6144 instead.
        const uint8_t* u = decoded + 64 * 48;
        const uint8_t* v = u + 32 * 24;
        // Just the valid rectangle is compared; nothing is asserted about the bytes around it.
        for (int y = 5; y < 28; ++y)
            for (int x = 9; x < 40; ++x) {
                const size_t at = static_cast<size_t>(y) * 64 + x;
                // Chroma has half the rows and columns, rounded down: pixel 9,5 takes the sample
                // in column 4 of row 2, at 2 * 32 + 4 = 68. Pixel 8,4, outside the rectangle,
                // shares that sample.
                const size_t chroma = static_cast<size_t>(y / 2) * 32 + x / 2;
                ASSERT_EQ(planes[at], decoded[at]) << x << "," << y;
                ASSERT_EQ(planes[64 * 48 + at], u[chroma]) << x << "," << y;
                ASSERT_EQ(planes[2 * 64 * 48 + at], v[chroma]) << x << "," << y;
            }
    }
}

// A probe gives the codec no callbacks, so the scripted codec returns right after the geometry.
// The size is that of the region, 50 x 40, not of the 64 x 48 picture.
TEST_F(share_decoder, probes_give_the_valid_size_without_lending_buffers) {
    script.region[2] = 50;
    script.region[3] = 40;
    {
        scripted<CShareSizeProbe> probe(&script, CShareSizeProbe::SingleLayer);
        ASSERT_TRUE(probe.Init());
        EXPECT_EQ(script.kind, 2);
        EXPECT_EQ(script.mode, 2);
        EXPECT_EQ(script.init.buffer_callback, nullptr);
        EXPECT_EQ(script.init.event_callback, nullptr);
        EXPECT_TRUE(script.option7.empty());
        TvnSize size;
        bool needed = true;
        ASSERT_TRUE(probe.Probe(frame_of(1, 1, 1), &size, &needed));
        EXPECT_EQ(size.width, 50u);
        EXPECT_EQ(size.height, 40u);
        EXPECT_FALSE(needed);
        // Exactly -512 is the edge of the range that asks for a key frame, and it already counts.
        script.results = {-512};
        EXPECT_FALSE(probe.Probe(frame_of(2, 1), &size, &needed));
        EXPECT_TRUE(needed);
        EXPECT_FALSE(probe.Probe(frame_of(3, 2), &size, &needed)) << "waits for a key frame";
        // Type 1 ends the wait, as type 2 did for the decoder above.
        EXPECT_TRUE(probe.Probe(frame_of(4, 4, 1), &size, &needed));
    }
    codec_script layered_script;
    scripted<CShareSizeProbe> probe(&layered_script, CShareSizeProbe::Layered);
    ASSERT_TRUE(probe.Init());
    EXPECT_EQ(layered_script.kind, 4);
    EXPECT_EQ(layered_script.mode, 2);
    TvnSize size;
    EXPECT_FALSE(probe.Probe(layered(1, 0, 0), &size, nullptr)) << "no base anchor yet";
    EXPECT_TRUE(probe.Probe(layered(2, 2, 0, 1), &size, nullptr));
    EXPECT_FALSE(probe.Probe(layered(2, 2, 0, 1), &size, nullptr)) << "a duplicate";
    EXPECT_TRUE(probe.Probe(layered(3, 2, 0, 0, 2), &size, nullptr));
    EXPECT_EQ(size.width, 64u);
    // Four frames were offered: the first was refused for want of an anchor and the repeated key
    // frame was skipped, so two reached the codec.
    EXPECT_EQ(layered_script.units.size(), 2u);
}

// ---- the in-house codec on a real clip ---------------------------------------------------------

// The MD5 of the frame's valid rectangle, planes one after another as framemd5 hashes them.
std::string valid_md5(IContainer* frame) {
    // Rows are as long as the frame's full width, while the hash covers just the valid rectangle.
    // H.264 codes whole 16-line macroblocks, so 180 visible lines need 192 coded ones, and the
    // padding must stay out of the hash.
    const TvnSize size = GetASFrameSize(frame);
    const TvnRect r = GetASFrameValidRect(frame);
    const uint8_t* data = GetASFrameData(frame);
    std::vector<uint8_t> planes;
    for (int y = 0; y < r.height; ++y) {
        const uint8_t* row = data + static_cast<size_t>(r.y + y) * size.width + r.x;
        planes.insert(planes.end(), row, row + r.width);
    }
    // Position and size are halved for chroma, so the result matches framemd5 for rectangles with
    // even edges. A 320 x 180 picture hashes 57600 luma bytes and twice 14400 chroma bytes, 86400
    // in all.
    const size_t lumaSize = size_t{size.width} * size.height;
    for (const size_t plane : {lumaSize, lumaSize * 5 / 4})
        for (int y = 0; y < r.height / 2; ++y) {
            const uint8_t* row = data + plane + static_cast<size_t>(r.y / 2 + y) * (size.width / 2) + r.x / 2;
            planes.insert(planes.end(), row, row + r.width / 2);
        }
    return miravon::test::md5_hex(planes);
}

// Without B-frames pictures come out in the order in which they were coded, so the n-th picture
// can be compared with the n-th hash. Both ways of cutting the stream must give the same 30
// pictures.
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
        // A new decoder for each pass, so frame numbers start at 1 again.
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
                // The key-frame distance of 15 puts key pictures at 0 and 15. All NAL units of
                // such a picture are marked as key frames, parameter sets included.
                frame.type = i % 15 == 0 ? 1 : 0;
                // A key unit names itself; any other names the unit sent just before it. Ids count
                // units, not pictures, so when fed by NAL unit they run ahead of the picture
                // index.
                frame.referenceId = i % 15 == 0 ? id : static_cast<uint16_t>(id - 1);
                ++id;
                // Asked before Decode with the same frame. Every unit must pass, because each
                // names itself or its direct predecessor.
                ASSERT_TRUE(decoder.CheckReference(frame)) << "picture " << i;
                IContainer* made = nullptr;
                bool needed = true;
                const bool ok = decoder.Decode(frame, &made, &needed);
                EXPECT_FALSE(needed);
                if (!ok) continue;  // parameter sets make no picture
                const CTvnPtr<IContainer> out(made);
                EXPECT_EQ(GetASFrameId(out.get()), pictures + 1);
                // Stops the test before an extra picture could index past the end of the hashes.
                ASSERT_LT(pictures, md5s.size());
                EXPECT_EQ(valid_md5(out.get()), md5s[pictures]) << "picture " << pictures;
                EXPECT_EQ(GetASFramePictureSize(out.get()).width, 320u);
                EXPECT_EQ(GetASFramePictureSize(out.get()).height, 180u);
                ++pictures;
            }
        }
        // Units that give no picture are skipped silently in the loop, so this count is what
        // reveals a lost picture.
        EXPECT_EQ(pictures, 30u);
        decoder.Uninit();
    }
}

using namespace Corvane;

TEST_F(share_decoder, the_layered_decoder_and_the_probes_read_an_x264_clip_as_ffmpeg_does) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    ns_vpp::krv_vpp_install_loader();
    miravon::test::temp_dir dir;
    std::vector<std::string> md5s;
    const auto units = miravon::test::make_h264_clip(dir, "layered.264", 320, 180, 20, "bframes=0:keyint=10", &md5s);
    ASSERT_EQ(units.size(), 20u);
    ASSERT_EQ(md5s.size(), 20u);

    // The layered decoder, fed NAL unit by NAL unit as a share sender sends them: the key
    // picture's units anchor the predicted ones.
    CASDecoder decoder;
    // This decoder has to work without a sink, too.
    ASSERT_TRUE(decoder.Init(0, nullptr, false));
    uint16_t id = 1, anchor = 0;
    size_t pictures = 0;
    for (size_t i = 0; i < units.size(); ++i)
        for (const auto& bytes : share_test::nal_units(units[i])) {
            const bool key = i % 10 == 0;
            DSFrameDesc frame;
            frame.data = bytes.data();
            frame.length = static_cast<uint32_t>(bytes.size());
            frame.frameId = id;
            frame.type = key ? 1 : 0;
            frame.referenceId = key ? id : static_cast<uint16_t>(id - 1);
            // Filled in before the anchor moves on, so a key unit still names the previous anchor,
            // 0 for the first. That does no harm, as a base key frame is admitted without one.
            frame.baseId = anchor;
            // Each unit of a key picture moves the anchor, so the predicted pictures name the last
            // of them.
            if (key) anchor = id;
            ++id;
            IContainer* made = nullptr;
            if (!decoder.Decode(frame, &made, nullptr)) continue;  // parameter sets make no picture
            const CTvnPtr<IContainer> out(made);
            ASSERT_LT(pictures, md5s.size());
            EXPECT_EQ(valid_md5(out.get()), md5s[pictures]) << "picture " << pictures;
            ++pictures;
        }
    // Catches pictures lost among the units that the loop skips.
    EXPECT_EQ(pictures, 20u);
    decoder.Uninit();

    // The probes, access unit by access unit.
    for (const CShareSizeProbe::Kind kind : {CShareSizeProbe::SingleLayer, CShareSizeProbe::Layered}) {
        SCOPED_TRACE(kind == CShareSizeProbe::Layered ? "layered" : "single layer");
        // Each probe starts fresh, so the same ids may be used again without being taken for
        // duplicates.
        CShareSizeProbe probe(kind);
        ASSERT_TRUE(probe.Init());
        size_t sized = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            DSFrameDesc frame;
            frame.data = units[i].data();
            frame.length = static_cast<uint32_t>(units[i].size());
            frame.frameId = static_cast<uint16_t>(i + 1);
            frame.type = i % 10 == 0 ? 1 : 0;
            frame.referenceId = i % 10 == 0 ? frame.frameId : static_cast<uint16_t>(i);
            // The id of the latest key picture: for i = 13 this is 13 / 10 * 10 + 1 = 11, the id
            // given to picture 10. A key picture names itself.
            frame.baseId = static_cast<uint16_t>(i / 10 * 10 + 1);
            TvnSize size;
            bool needed = true;
            // Whole access units are fed here, parameter sets and slices together, so each call
            // must yield a size and none may be skipped.
            ASSERT_TRUE(probe.Probe(frame, &size, &needed)) << "picture " << i;
            EXPECT_FALSE(needed);
            EXPECT_EQ(size.width, 320u);
            EXPECT_EQ(size.height, 180u);
            ++sized;
        }
        EXPECT_EQ(sized, 20u);
    }
}

}  // namespace
