// The framework's video decoders: the records they hand the codec, the buffers the codec
// takes through them and gives back, the square-pixel correction, the frames they make, and
// the codec's options and error reports. A scripted codec shows what a stream cannot; the
// in-house codec and one over libavcodec decode libx264 streams, and the codec loader's
// decoder H.263 streams, whose frames must equal ffmpeg's own.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/avc/krv_decoder.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "os/module.h"
#include "source/dynamic_loaders.h"
#include "source/frame_attributes.h"
#include "source/global_context.h"
#include "source/video_decoder.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"
#include "tests/source/avcodec_krv_decoder.h"
#include "tests/source/fake_plugins.h"

namespace video_decoder_test {

using namespace Corvane;

// Runs the decoders against replaceable codecs and counts what they take and give back.
// test_decoder overrides the codec factory, so a test can plug in scripted_codec, which obeys and
// fills a codec_script, or a real codec. A Decode call passes through the decoder into the codec's
// DecodeFrame, which asks the decoder's own GetBuffer for memory from counted_allocator; the
// filled picture record then becomes the frame. g_liveBuffers follows each counted buffer from
// construction to destruction, and the fixture demands zero once the test body's pointers are
// gone. The slot below is the one whose user count shows whether the codec wrapper was returned.
constexpr uint32_t kKrvWrapperSlot = 5;

// ---- memory the tests can count ---------------------------------------------------------------

std::atomic<int> g_liveBuffers{0};

class counted_buffer final : public CTvnUnknown, public IMemoryBuffer {
public:
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes at 64 become
    // 128. Capacity and length keep the requested number, which lets the decoder notice a picture
    // that claims more than was asked for.
    counted_buffer(uint32_t length, uint32_t alignment)
        : capacity_(length),
          length_(length),
          bytes_(static_cast<uint8_t*>(std::aligned_alloc(alignment, (length + alignment - 1) / alignment * alignment))) {
        // Atomic, because one test creates and destroys buffers from four threads.
        ++g_liveBuffers;
    }
    TVN_DECLARE_UNKNOWN
    int32_t GetCapacity(uint32_t* out) override { return StoreOut(out, capacity_); }
    int32_t GetBase(uint8_t** out) override { return StoreOut(out, bytes_); }
    int32_t GetData(uint8_t** out) override { return StoreOut(out, bytes_); }
    int32_t GetLength(uint32_t* out) override { return StoreOut(out, length_); }
    int32_t SetData(uint8_t*) override { return CORVANE_E_NOTIMPL; }
    int32_t SetLength(uint32_t length) override {
        // The length may move freely up to the capacity, but the memory never grows.
        if (length > capacity_) return CORVANE_E_INVALIDARG;
        length_ = length;
        return CORVANE_OK;
    }
    int32_t GetAllocator(IMemoryBufferAllocator**) override { return CORVANE_E_NOTIMPL; }

private:
    // Private, so that a buffer ends only through its last Release, which is where the live count
    // goes down.
    ~counted_buffer() override {
        std::free(bytes_);
        --g_liveBuffers;
    }
    uint32_t capacity_, length_;
    uint8_t* bytes_;
};

int32_t counted_buffer::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IMemoryBuffer)) return CopyOut(static_cast<IMemoryBuffer*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

class counted_allocator final : public CTvnUnknown, public IMemoryBufferAllocator {
public:
    explicit counted_allocator(uint32_t alignment) : alignment_(alignment) {}
    // A new object starts without references. The one added here passes to the returned pointer,
    // so the fixture's allocator stands at 1 while nobody else holds it.
    static CTvnPtr<counted_allocator> make(uint32_t alignment = 64) {
        auto* made = new counted_allocator(alignment);
        made->AddRef();
        return CTvnPtr<counted_allocator>(made);
    }
    TVN_DECLARE_UNKNOWN
    int32_t Alloc(uint32_t length, IMemoryBuffer** out) override {
        // Checked first: a refusal creates nothing and leaves the caller's pointer as it was.
        if (refuse) return CORVANE_E_OUTOFMEMORY;
        ++allocations;
        *out = new counted_buffer(length, alignment_ < 16 ? 16 : alignment_);
        (*out)->AddRef();
        return CORVANE_OK;
    }
    // Reports the value as given, even though Alloc raises small ones to 16, so that Init gets to
    // judge an 8.
    int32_t GetAlignment(uint32_t* out) override { return StoreOut(out, alignment_); }

    std::atomic<int> allocations{0};
    bool refuse = false;

private:
    ~counted_allocator() override = default;
    uint32_t alignment_;
};

int32_t counted_allocator::QueryInterface(const TVNGUID& iid, void** out) {
    // Answers for the allocator interface through its own base pointer and leaves every other
    // request to the common base.
    if (IsEqualTvnGuid(iid, IID_IMemoryBufferAllocator))
        return CopyOut(static_cast<IMemoryBufferAllocator*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// ---- a codec that does what the test says -------------------------------------------------

struct codec_script {
    // Answers.
    int create_result = 0;
    int init_result = 0;
    int option7_result = 0;
    std::deque<int> results;  // of the next DecodeFrame calls, 0 once used up
    // With 4:2:0 sampling the default picture takes 64 * 48 * 3 / 2 = 4608 bytes.
    int picture_width = 64, picture_height = 48;
    // Order: x, y, width, height. The default covers the whole picture.
    int region[4] = {0, 0, 64, 48};
    int sar[2] = {1, 1};
    // The tests accept 1 and 2, where 2 makes a frame with the full-range flag; 0 and 3 must be
    // refused.
    uint8_t range = 1;
    bool foreign_luma = false;  // the picture lies in memory the codec did not ask for
    int extra_uses = 0;         // uses the codec keeps of each picture's buffer
    // Added to the reported height only after the buffer has been requested, so the record and the
    // memory disagree.
    int claimed_rows = 0;       // rows the picture claims beyond its buffer
    int option10 = 777;
    int option10_result = 0;
    int text_result = 5;
    // Record.
    int made = 0;
    // -1 stands for "not called yet" here and for mode, as 0 is a value the decoder really passes.
    int kind = -1;
    int mode = -1;
    krvDecoderInitParam init = {};
    ns_util::krvDecodeOption option7 = {};
    std::vector<std::vector<uint32_t>> calls;  // unit lengths of each DecodeFrame
    std::vector<int32_t> unit_side;            // of the last call's first unit
    std::vector<std::pair<int, int32_t>> options;
    std::string text;
    // Compared with the frame's data to tell a picture passed on from a copied one.
    void* picture = nullptr;  // the last picture's buffer
    std::vector<void*> held;
    int uninits = 0;
};

class scripted_codec final : public ns_avc::krvIDecoder {
public:
    // Everything is kept in the script, which belongs to the test and can be read after the
    // decoder has let the codec go.
    explicit scripted_codec(codec_script* s) : s_(s) {}
    ns_avc::krv_result Init(const krvDecoderInitParam* param, int mode) override {
        // Recorded even when Init is told to fail. DecodeFrame later reaches the decoder's buffer
        // callback through this copy.
        s_->init = *param;
        s_->mode = mode;
        return s_->init_result;
    }
    ns_avc::krv_result Uninit() override {
        ++s_->uninits;
        return 0;
    }
    ns_avc::krv_result Decode(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override {
        return DecodeFrame(input, output);
    }
    // Checks the decoder's records, notes the unit lengths, takes the next scripted result and, if
    // that is 0 and the list ends in a slice, produces a picture in memory obtained from the
    // decoder.
    ns_avc::krv_result DecodeFrame(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override {
        const ns_util::krvBitstreamDesc& au = input->descriptors[0];
        EXPECT_EQ(input->descriptorCount, 1);
        EXPECT_EQ(au.kind, 2);
        // Must also hold for a one-unit list after a three-unit one: the record states the units
        // in use, not the size of the reused array.
        EXPECT_EQ(au.count, au.capacity);
        EXPECT_EQ(output->format, 1280);
        EXPECT_EQ(output->side_info_size, static_cast<int32_t>(sizeof(ns_avc::krvPictureExt)));
        EXPECT_EQ(output->plane[0], nullptr) << "the picture record is cleared before every call";
        std::vector<uint32_t> lengths;
        for (int i = 0; i < au.count; ++i) {
            EXPECT_EQ(au.entries[i].length2, au.entries[i].length);
            EXPECT_EQ(au.entries[i].sideRecordSize, 20);
            lengths.push_back(static_cast<uint32_t>(au.entries[i].length));
        }
        // The 20 bytes checked above are five 32-bit integers.
        s_->unit_side.assign(static_cast<const int32_t*>(au.entries[0].sideRecord),
                             static_cast<const int32_t*>(au.entries[0].sideRecord) + 5);
        s_->calls.push_back(lengths);
        int result = 0;
        // Each call uses up one result. With the list empty the codec succeeds.
        if (!s_->results.empty()) {
            result = s_->results.front();
            s_->results.pop_front();
        }
        // A picture comes out of a list that ends with a slice (NAL types 1 and 5).
        const uint8_t last = au.entries[au.count - 1].data[0] & 0x1f;
        // Success without planes is an ordinary answer here. In unit-by-unit decoding the
        // parameter sets end this way.
        if (result != 0 || (last != 1 && last != 5)) return result;
        const int bytes = s_->picture_width * s_->picture_height * 3 / 2;
        void* data = foreign_.data();
        if (!s_->foreign_luma) {
            // Starts at -1 so that the 0 expected below must have been written by GetBuffer.
            int unsplit = -1;
            // GetBuffer hands over the memory with one use already counted, and that use goes to
            // the decoder together with the picture.
            if (s_->init.buffer_callback->GetBuffer(&data, &unsplit, bytes, 64) != 0) return -16;
            EXPECT_EQ(unsplit, 0);
            // Further uses stand for a codec that keeps the picture as a reference; they are not
            // released here, so Uninit has to settle them.
            for (int i = 0; i < s_->extra_uses; ++i)
                s_->init.buffer_callback->AddRefBuffer(data);
            if (s_->extra_uses > 0) s_->held.push_back(data);
            auto* p = static_cast<uint8_t*>(data);
            for (int i = 0; i < bytes; ++i)
                p[i] = static_cast<uint8_t>(i * 7 + i / s_->picture_width);
        }
        s_->picture = data;
        output->plane[0] = static_cast<uint8_t*>(data);
        output->width = s_->picture_width;
        output->height = s_->picture_height + s_->claimed_rows;
        output->region_x = s_->region[0];
        output->region_y = s_->region[1];
        output->region_width = s_->region[2];
        output->region_height = s_->region[3];
        // The decoder supplies this memory, whose size was checked at the top of the call.
        auto* side = static_cast<ns_avc::krvPictureExt*>(output->side_info);
        side->sarWidth = s_->sar[0];
        side->sarHeight = s_->sar[1];
        side->videoRange = s_->range;
        return 0;
    }
    ns_avc::krv_result SetOption(int id, const void* value) override {
        if (id == 7) {
            // Option 7 passes a structure and option 15 a text; the remaining ids are read as one
            // 32-bit integer. The size to copy thus depends on the id.
            std::memcpy(&s_->option7, value, sizeof s_->option7);
            return s_->option7_result;
        }
        if (id == 15) {
            s_->text = static_cast<const char*>(value);
            return s_->text_result;
        }
        int32_t v = 0;
        std::memcpy(&v, value, sizeof v);
        s_->options.push_back({id, v});
        return 0;
    }
    ns_avc::krv_result GetOption(int id, void* out) override {
        if (id == 10) {
            // Writes two integers, so the decoder must offer room for both although its own caller
            // receives one.
            static_cast<int32_t*>(out)[0] = s_->option10;
            static_cast<int32_t*>(out)[1] = 1;
            return s_->option10_result;
        }
        return 0;
    }
    ns_avc::krv_result SetParam(int, void*, void**) override { return 0; }

private:
    codec_script* s_;
    // Belongs to the codec object and never goes through GetBuffer, so the decoder cannot find it
    // in its table.
    std::vector<uint8_t> foreign_ = std::vector<uint8_t>(64 * 48 * 3);
};

// The decoder with a codec the test chooses.
class test_decoder final : public CVideoDecoder2 {
public:
    using maker = std::function<ns_avc::krvIDecoder*()>;
    test_decoder(bool perUnit, maker make, codec_script* s = nullptr)
        : CVideoDecoder2(perUnit), make_(std::move(make)), s_(s) {}
    // Returns the codec and the buffers when a test leaves early. Many tests have called Uninit
    // before, and some decoders never got through Init, so Uninit must bear being repeated and
    // being called without a successful Init.
    ~test_decoder() override { Uninit(); }

protected:
    // Replaces the choice of the real codec. Kind and count are noted before a scripted failure,
    // which leaves *out alone. Stream tests pass no script and go straight to the maker.
    int CreateCodecDecoder(ns_avc::krvIDecoder** out, int kind) override {
        if (s_) {
            ++s_->made;
            s_->kind = kind;
            if (s_->create_result != 0) return s_->create_result;
        }
        *out = make_();
        return 0;
    }

private:
    maker make_;
    codec_script* s_;
};

std::unique_ptr<test_decoder> scripted(codec_script* s, bool perUnit = false) {
    // The decoder and its codec keep the bare pointer, so the script must outlive the returned
    // decoder, whose destructor still calls into the codec.
    return std::make_unique<test_decoder>(perUnit, [s] { return new scripted_codec(s); }, s);
}

class listener final : public IVideoDecoder2Listener {
public:
    // The text is copied up to its terminator while the length is kept as given, so the two can
    // differ.
    void OnDecoderError(const char* text, int length) override { reports.emplace_back(text, length); }
    std::vector<std::pair<std::string, int>> reports;
};

// SPS, PPS, IDR slice: lengths 3, 2, 5.
const uint8_t kSps[] = {0x67, 1, 2};
const uint8_t kPps[] = {0x68, 1};
const uint8_t kIdr[] = {0x65, 1, 2, 3, 4};
// Units refer to the arrays above without copying them. The arrays are global, so the list can be
// used at any time.
const std::vector<VideoDecodeUnit> kUnits = {{kSps, 3}, {kPps, 2}, {kIdr, 5}};

// Gives each test a fresh allocator and script. Both are members, so they outlive the decoders
// that the test bodies create.
class video_decoder : public testing::Test {
protected:
    // The codec wrapper comes from the framework's own maker, whatever a test before set.
    void SetUp() override { CGlobalContext::Instance().SetExternalSlotMakers(CGlobalContext::BuiltInSlotMakers()); }
    void TearDown() override {
        // By now the locals of the test body are destroyed, so a buffer still counted below was
        // leaked by the decoder or the context.
        CGlobalContext::Instance().Uninit();
        EXPECT_EQ(g_liveBuffers.load(), 0) << "every buffer given back";
    }
    // Decodes kUnits; the frame or null.
    CTvnPtr<IContainer> decode(IVideoDecoder2* decoder, bool* ok, bool* severe) {
        // Stays null on failure. On success the returned pointer takes over the frame's reference,
        // so a caller that ignores the result releases the frame at once.
        IContainer* frame = nullptr;
        *ok = decoder->Decode(kUnits, &frame, severe);
        return CTvnPtr<IContainer>(frame);
    }
    CTvnPtr<counted_allocator> allocator = counted_allocator::make();
    codec_script script;
};

TEST_F(video_decoder, init_takes_an_allocator_of_16_byte_multiples_and_configures_the_codec) {
    struct alignment_case {
        uint32_t alignment;
        bool ok;
    };
    // 8 lies below 16 and 24 is no multiple of it; 16 and 32 pass.
    for (const alignment_case& c : {alignment_case{8, false}, {24, false}, {16, true}, {32, true}}) {
        SCOPED_TRACE(c.alignment);
        auto decoder = scripted(&script);
        // The temporary allocator pointer ends with this statement while the decoder lives to the
        // end of the loop body, so a successful Init needs a reference of its own.
        EXPECT_EQ(decoder->Init(0, nullptr, counted_allocator::make(c.alignment).get()), c.ok);
    }
    EXPECT_FALSE(scripted(&script)->Init(0, nullptr, nullptr));

    struct config_case {
        int kind;
        bool perUnit;
        int codecKind, singleNal, ppLevel;
    };
    // Kind 1 reaches the codec as 1, kinds 0 and 3 both as 0. The unit-by-unit decoder sets
    // singleNal and leaves ppLevel at 0, the batch decoders do the reverse with a level of 2.
    for (const config_case& c : {config_case{1, true, 1, 1, 0}, {0, false, 0, 0, 2}, {3, false, 0, 0, 2}}) {
        SCOPED_TRACE(c.kind);
        script = {};
        auto decoder = scripted(&script, c.perUnit);
        ASSERT_TRUE(decoder->Init(c.kind, nullptr, allocator.get()));
        EXPECT_EQ(script.kind, c.codecKind);
        EXPECT_EQ(script.mode, 1);
        // The decoder itself is the codec's callback object. The casts matter because each
        // interface base may have its own address within it.
        EXPECT_EQ(script.init.buffer_callback, static_cast<ns_util::krvIBufferCallBack*>(decoder.get()));
        EXPECT_EQ(script.init.event_callback, static_cast<krvIEventCallBack*>(decoder.get()));
        EXPECT_EQ(script.option7.optionWord, 0x0300);
        EXPECT_EQ(script.option7.singleNal, c.singleNal);
        EXPECT_EQ(script.option7.path, 0);
        EXPECT_EQ(script.option7.ppLevel, c.ppLevel);
        EXPECT_EQ(script.option7.ppFlag, 0);
        EXPECT_EQ(script.option7.hwFlags, 0);
    }
}

TEST_F(video_decoder, a_failed_init_keeps_what_it_took_until_uninit) {
    CGlobalContext& context = CGlobalContext::Instance();
    // Taken as a baseline, so the test does not depend on the count starting at 0.
    const uint32_t users = context.GetSlotUsers(kKrvWrapperSlot);
    struct failure_case {
        const char* name;
        void (*fail)(codec_script*);
    };
    // Each entry breaks a later step of Init than the one before: creating the codec, initialising
    // it, setting its decode option.
    const failure_case kCases[] = {
        {"no codec", [](codec_script* s) { s->create_result = -16; }},
        {"codec init", [](codec_script* s) { s->init_result = -1; }},
        {"decode option", [](codec_script* s) { s->option7_result = -1; }},
    };
    for (const failure_case& c : kCases) {
        SCOPED_TRACE(c.name);
        script = {};
        c.fail(&script);
        auto decoder = scripted(&script);
        EXPECT_FALSE(decoder->Init(0, nullptr, allocator.get()));
        // The wrapper is already in use when each of these steps fails, and Init does not undo it:
        // the caller has to call Uninit after a failure too.
        EXPECT_EQ(context.GetSlotUsers(kKrvWrapperSlot), users + 1);
        decoder->Uninit();
        EXPECT_EQ(context.GetSlotUsers(kKrvWrapperSlot), users);
        allocator->AddRef();
        // The AddRef and Release pair reads the count, since Release returns what remains. The 1
        // is the fixture's own reference.
        EXPECT_EQ(allocator->Release(), 1u) << "the allocator's reference is given back";
    }
}

TEST_F(video_decoder, hands_the_units_to_the_codec_per_unit_or_in_one_call) {
    const std::vector<int32_t> kUnitSide = {0, 0, 0, 1, 0};
    auto batch = scripted(&script, false);
    ASSERT_TRUE(batch->Init(0, nullptr, allocator.get()));
    bool ok = false, severe = true;
    decode(batch.get(), &ok, &severe);
    EXPECT_TRUE(ok);
    ASSERT_EQ(script.calls.size(), 1u);
    // The lengths of the three units, in list order within a single call.
    EXPECT_EQ(script.calls[0], (std::vector<uint32_t>{3, 2, 5}));
    EXPECT_EQ(script.unit_side, kUnitSide);
    // A shorter list after a longer one reuses the array; a longer one grows it.
    IContainer* frame = nullptr;
    // Leaves the IDR slice alone, whose 5 bytes must be the only entry although the array once
    // held three.
    EXPECT_TRUE(batch->Decode(std::span(kUnits).subspan(2), &frame, &severe));
    frame->Release();
    EXPECT_EQ(script.calls.back(), (std::vector<uint32_t>{5}));

    codec_script per;
    auto perUnit = scripted(&per, true);
    ASSERT_TRUE(perUnit->Init(0, nullptr, allocator.get()));
    // Only the third call yields a picture, so the decoder must go on after calls that succeed
    // without one.
    decode(perUnit.get(), &ok, &severe);
    EXPECT_TRUE(ok);
    EXPECT_EQ(per.calls, (std::vector<std::vector<uint32_t>>{{3}, {2}, {5}}));
    EXPECT_EQ(per.unit_side, kUnitSide);
    // The first failing unit ends the list.
    per.calls.clear();
    // The sequence set succeeds and the picture set fails with -8, so the slice never reaches the
    // codec: two calls instead of three.
    per.results = {0, -8};
    decode(perUnit.get(), &ok, &severe);
    EXPECT_FALSE(ok);
    EXPECT_EQ(per.calls.size(), 2u);
}

TEST_F(video_decoder, decode_refuses_what_gives_no_picture_and_tells_severe_errors) {
    struct decode_case {
        const char* name;
        bool perUnit;
        void (*set)(codec_script*);
        bool severe;
    };
    // The codec's result is severe from -512 downwards: -512 and -600 are, -511 is not. The
    // picture errors are never severe, because the codec itself succeeded. In the last case 64 x
    // 50 would need 4800 bytes where the buffer has 4608.
    const decode_case kCases[] = {
        {"codec -512", false, [](codec_script* s) { s->results = {-512}; }, true},
        {"codec -511", false, [](codec_script* s) { s->results = {-511}; }, false},
        {"codec -600, unit by unit", true, [](codec_script* s) { s->results = {0, 0, -600}; }, true},
        {"range byte 0", false, [](codec_script* s) { s->range = 0; }, false},
        {"range byte 3", false, [](codec_script* s) { s->range = 3; }, false},
        {"luma outside the buffer table", false, [](codec_script* s) { s->foreign_luma = true; }, false},
        {"region beyond the picture", false, [](codec_script* s) { s->region[2] = 65; }, false},
        {"region above the picture", false, [](codec_script* s) { s->region[1] = -2; }, false},
        {"picture larger than its buffer", false, [](codec_script* s) { s->claimed_rows = 2; }, false},
    };
    for (const decode_case& c : kCases) {
        SCOPED_TRACE(c.name);
        script = {};
        c.set(&script);
        auto decoder = scripted(&script, c.perUnit);
        ASSERT_TRUE(decoder->Init(0, nullptr, allocator.get()));
        // Both start opposite to what is expected, so a decoder that leaves them unwritten fails
        // the test.
        bool ok = true, severe = !c.severe;
        EXPECT_FALSE(decode(decoder.get(), &ok, &severe).get());
        EXPECT_FALSE(ok);
        EXPECT_EQ(severe, c.severe);
        // GetBuffer counted a use for the refused picture. With no frame to carry the buffer on,
        // the decoder has to drop that use itself.
        EXPECT_EQ(decoder->HeldBufferCount(), 0u) << "the picture's use is taken over on every path";
    }
    script = {};
    auto decoder = scripted(&script);
    ASSERT_TRUE(decoder->Init(0, nullptr, allocator.get()));
    bool severe = true;
    IContainer* frame = nullptr;
    // Turned away before the codec is called, yet severe is still written.
    EXPECT_FALSE(decoder->Decode({}, &frame, &severe)) << "an empty list";
    EXPECT_FALSE(severe);
    EXPECT_TRUE(script.calls.empty());
}

// What a picture of one geometry and sample aspect becomes.
struct aspect_case {
    const char* name;
    int width, height;
    int sar[2];
    uint32_t frameWidth, frameHeight;  // 0: the codec's own buffer
};
// Correction only enlarges: an aspect above 1 widens the picture, 704 * 12 / 11 = 768, and one
// below 1 makes it taller, 480 * 4 / 3 = 640. Beyond the limits the picture is passed uncorrected:
// 2048 * 5 = 10240 exceeds 8192, and 48 * 5 = 240 is more than four times 48, while 48 * 4 = 192
// just passes. An aspect with a zero on either side also counts as none.
const aspect_case kAspects[] = {
    {"1:1", 64, 48, {1, 1}, 0, 0},
    {"704 x 576 at 12:11 keeps its height", 704, 576, {12, 11}, 768, 576},
    {"640 x 480 at 3:4 keeps its width", 640, 480, {3, 4}, 640, 640},
    {"no aspect", 64, 48, {0, 0}, 0, 0},
    {"zero width of the aspect", 64, 48, {0, 11}, 0, 0},
    {"zero height of the aspect", 64, 48, {12, 0}, 0, 0},
    {"products beyond 32 bits", 704, 576, {INT32_MIN, INT32_MIN}, 0, 0},
    {"wider than 8192", 2048, 1152, {5, 1}, 0, 0},
    {"taller than four times", 64, 48, {1, 5}, 0, 0},
    {"just four times", 64, 48, {1, 4}, 64, 192},
};

TEST_F(video_decoder, corrects_non_square_pixels_and_passes_square_ones_in_the_codecs_buffer) {
    for (const aspect_case& c : kAspects) {
        SCOPED_TRACE(c.name);
        script = {};
        script.picture_width = c.width;
        // The padding shows that the corrected size is computed from the region: 48 rows at 1:4
        // become 192, not four times 64.
        script.picture_height = c.height + 16;  // a padded picture, the region above it
        script.region[2] = c.width;
        script.region[3] = c.height;
        script.sar[0] = c.sar[0];
        script.sar[1] = c.sar[1];
        script.range = 2;
        auto decoder = scripted(&script);
        ASSERT_TRUE(decoder->Init(0, nullptr, allocator.get()));
        bool ok = false, severe = true;
        const CTvnPtr<IContainer> frame = decode(decoder.get(), &ok, &severe);
        ASSERT_TRUE(ok);
        EXPECT_EQ(GetVideoFrameFormat(frame.get()), static_cast<uint32_t>(VideoPixelFormat_I420));
        EXPECT_EQ(GetVideoFrameFormatFlag(frame.get()), 1u) << "full range";
        EXPECT_EQ(GetVideoFrameTimestamp(frame.get()), 0u) << "the caller stamps frames";
        const TvnSize size = GetVideoFrameSize(frame.get());
        const TvnRect valid = GetVideoFrameValidRect(frame.get());
        // Uncorrected pictures keep the codec's buffer, so the frame has to report the padded
        // height as its size and leave the padding out through the valid rectangle.
        if (c.frameWidth == 0) {
            EXPECT_EQ(GetVideoFrameData(frame.get()), script.picture) << "no copy";
            EXPECT_EQ(size.width, static_cast<uint32_t>(c.width));
            EXPECT_EQ(size.height, static_cast<uint32_t>(c.height + 16));
            EXPECT_EQ(valid.width, c.width);
            EXPECT_EQ(valid.height, c.height);
        } else {
            EXPECT_NE(GetVideoFrameData(frame.get()), script.picture);
            // A corrected picture gets new memory of exactly its own size, without the padding
            // rows: 768 x 576 takes 663552 bytes.
            EXPECT_EQ(size.width, c.frameWidth);
            EXPECT_EQ(size.height, c.frameHeight);
            EXPECT_EQ(valid.x, 0);
            EXPECT_EQ(valid.width, static_cast<int32_t>(c.frameWidth));
            EXPECT_EQ(valid.height, static_cast<int32_t>(c.frameHeight));
            EXPECT_EQ(GetVideoFrameDataSize(frame.get()), c.frameWidth * c.frameHeight * 3 / 2);
        }
    }
}

TEST_F(video_decoder, uninit_gives_back_every_buffer_the_codec_held_once) {
    CGlobalContext& context = CGlobalContext::Instance();
    const uint32_t users = context.GetSlotUsers(kKrvWrapperSlot);
    script.extra_uses = 3;  // the codec keeps each picture as a reference, counted thrice
    auto decoder = scripted(&script);
    ASSERT_TRUE(decoder->Init(0, nullptr, allocator.get()));
    bool ok = false, severe = false;
    CTvnPtr<IContainer> frame = decode(decoder.get(), &ok, &severe);
    ASSERT_TRUE(ok);
    // The returned frame is released at once, but the codec's three uses keep this second buffer
    // in the table.
    decode(decoder.get(), &ok, &severe);
    EXPECT_EQ(decoder->HeldBufferCount(), 2u);
    EXPECT_EQ(g_liveBuffers.load(), 2);
    // A pointer the table does not know changes nothing.
    int foreign = 0;
    // Both calls answer 0 for an unknown pointer as well, so only the counts further down show
    // that nothing happened.
    EXPECT_EQ(decoder->AddRefBuffer(&foreign), 0);
    EXPECT_EQ(decoder->ReleaseBuffer(&foreign), 0);

    // The codec never released its uses, three for each picture. Uninit must still drop the
    // table's reference to each buffer exactly once, or the frame would lose its memory.
    decoder->Uninit();
    EXPECT_EQ(decoder->HeldBufferCount(), 0u);
    EXPECT_EQ(g_liveBuffers.load(), 1) << "only the frame still holds its buffer";
    frame.Reset();
    EXPECT_EQ(g_liveBuffers.load(), 0);
    EXPECT_EQ(context.GetSlotUsers(kKrvWrapperSlot), users);
    EXPECT_EQ(script.uninits, 1);

    // A refusing allocator leaves the codec without memory and the table empty.
    auto again = scripted(&script);
    ASSERT_TRUE(again->Init(0, nullptr, allocator.get()));
    // Set after Init, so that only the buffer request meets the refusal.
    allocator->refuse = true;
    void* data = nullptr;
    int unsplit = 1;
    // Called directly, as a codec would. The table must not keep an entry for memory it never
    // received.
    EXPECT_EQ(again->GetBuffer(&data, &unsplit, 100, 16), -16);
    EXPECT_EQ(again->HeldBufferCount(), 0u);
}

TEST_F(video_decoder, buffer_callbacks_from_several_codec_threads_keep_the_table_whole) {
    auto decoder = scripted(&script);
    ASSERT_TRUE(decoder->Init(0, nullptr, allocator.get()));
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&decoder] {
            for (int i = 0; i < 200; ++i) {
                void* data = nullptr;
                int unsplit = 0;
                // A failed ASSERT leaves only this lambda, so the other workers go on and all of
                // them can still be joined.
                ASSERT_EQ(decoder->GetBuffer(&data, &unsplit, 64, 16), 0);
                // The uses go from 1 to 2 and back to 0 with the two releases, and the last one
                // must remove the entry while other threads change the table.
                decoder->AddRefBuffer(data);
                decoder->ReleaseBuffer(data);
                decoder->ReleaseBuffer(data);
            }
        });
    // The counts below can be relied on only once every worker has ended.
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(decoder->HeldBufferCount(), 0u);
    EXPECT_EQ(g_liveBuffers.load(), 0);
}

TEST_F(video_decoder, options_and_error_reports_reach_the_codec_and_the_listener) {
    // Declared before the decoder, so it outlives the decoder that holds a pointer to it.
    listener heard;
    auto decoder = scripted(&script);
    ASSERT_TRUE(decoder->Init(0, &heard, allocator.get()));
    decoder->SetHardwareDecode(true);
    decoder->SetHardwareDecode(false);
    decoder->ResetToKeyFrame();
    // Option 7 from Init is missing here because the scripted codec stores it separately. A
    // hardware switch is passed on at once, in both directions.
    EXPECT_EQ(script.options, (std::vector<std::pair<int, int32_t>>{{8, 1}, {8, 0}, {9, 1}}));
    int info = 0;
    EXPECT_TRUE(decoder->GetDecoderInfo(&info));
    EXPECT_EQ(info, 777);
    script.option10_result = -1;
    EXPECT_FALSE(decoder->GetDecoderInfo(&info));
    // The codec's own answer comes back, which the script sets to 5.
    EXPECT_EQ(decoder->SetTextOption("threads=2"), 5);
    EXPECT_EQ(script.text, "threads=2");

    ns_util::krvErrorReport report{};
    std::strcpy(report.text, "slice lost");
    // Ten characters and the terminator. The listener must get this number and not a length
    // recomputed from the text.
    report.length = 11;
    // Event 2 is answered with 0 like event 1, so a codec cannot tell that it was ignored.
    EXPECT_EQ(decoder->OnEvent(2, &report), 0);
    EXPECT_EQ(decoder->OnEvent(1, &report), 0);
    ASSERT_EQ(heard.reports.size(), 1u) << "only error reports";
    EXPECT_EQ(heard.reports[0], (std::pair<std::string, int>{"slice lost", 11}));
    decoder->Uninit();
    // The same event reached the listener before Uninit, so the unchanged count below shows that
    // the pointer was cleared.
    EXPECT_EQ(decoder->OnEvent(1, &report), 0) << "the listener is forgotten";
    EXPECT_EQ(heard.reports.size(), 1u);
}

// ---- real streams --------------------------------------------------------------------------

// The Annex-B access unit as NAL units without start codes.
std::vector<VideoDecodeUnit> nal_units(const std::vector<uint8_t>& au) {
    // The units only point into the access unit, so the caller must keep that alive until Decode
    // has returned.
    std::vector<VideoDecodeUnit> units;
    for (const auto nal : miravon::test::split_nal_units(au))
        units.push_back({nal.data(), static_cast<uint32_t>(nal.size())});
    return units;
}

// The MD5 of the frame's valid rectangle, planes one after another as framemd5 hashes them.
std::string valid_md5(IContainer* frame) {
    const TvnSize size = GetVideoFrameSize(frame);
    const TvnRect r = GetVideoFrameValidRect(frame);
    const uint8_t* data = GetVideoFrameData(frame);
    std::vector<uint8_t> planes;
    for (int y = 0; y < r.height; ++y) {
        // Rows are found with the full frame width, because the rectangle may be narrower than the
        // stored picture.
        const uint8_t* row = data + static_cast<size_t>(r.y + y) * size.width + r.x;
        planes.insert(planes.end(), row, row + r.width);
    }
    // The plane offsets come from the stored size, not the rectangle. For a 640 x 368 picture
    // showing 360 rows the chroma planes start at 235520 and 294400.
    const size_t lumaSize = size_t{size.width} * size.height;
    for (const size_t plane : {lumaSize, lumaSize * 5 / 4})
        for (int y = 0; y < r.height / 2; ++y) {
            const uint8_t* row = data + plane + static_cast<size_t>(r.y / 2 + y) * (size.width / 2) + r.x / 2;
            planes.insert(planes.end(), row, row + r.width / 2);
        }
    return miravon::test::md5_hex(planes);
}

// Entry i of both lists belongs to the same picture. This needs streams without B slices, whose
// decoding order is also their output order.
struct stream {
    std::vector<std::vector<uint8_t>> units;
    std::vector<std::string> md5s;
};

// A libx264 stream of ffmpeg's test pattern through `filters`. No B slices, and weighted
// prediction that does not duplicate references: the in-house codec takes neither.
// The reference hashes are of libavcodec's own pixel format, so that no range conversion
// comes between (full-range H.264 decodes as yuvj420p).
stream make_stream(const miravon::test::temp_dir& dir, const std::string& name, const std::string& filters,
                   int frames, const std::string& x264, std::string* path = nullptr,
                   const char* pixelFormat = "yuv420p") {
    stream s;
    const std::string file = dir / name;
    // On failure the stream comes back empty, and the tests notice it by checking the number of
    // units.
    if (!miravon::test::make_h264_file(file, "testsrc2=size=" + filters, frames, "bframes=0:weightp=1:" + x264))
        return s;
    s.md5s = miravon::test::ffmpeg_frame_md5s(file, pixelFormat);
    s.units = miravon::test::access_units(miravon::test::read_file(file));
    // Written only when the file was made, for callers that let ffmpeg read it again.
    if (path) *path = file;
    return s;
}

// The codecs the stream tests run through: libavcodec behind the codec's interface, which
// proves the node's records, buffer accounting and aspect logic on their own; and the
// in-house codec, whose pictures must come out the same.
struct codec_under_test {
    const char* name;
    // A maker and not a codec, because each decoder takes a fresh instance.
    test_decoder::maker make;
};
const codec_under_test kCodecs[] = {
    {"libavcodec", [] { return static_cast<ns_avc::krvIDecoder*>(new miravon::test::avcodec_krv_decoder(AV_CODEC_ID_H264)); }},
    {"in-house", []() -> ns_avc::krvIDecoder* {
         ns_avc::krvIDecoder* made = nullptr;
         // Uses the library's own entry point, so this codec is built the way a program outside
         // the tests would obtain it.
         krvCreateDecoder(&made, 0);
         return made;
     }},
};

class video_decoder_streams : public video_decoder, public testing::WithParamInterface<codec_under_test> {
protected:
    void SetUp() override {
        // The base resets the slot makers first; the check for ffmpeg then skips the test before
        // the loader is installed.
        video_decoder::SetUp();
        if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
        ns_vpp::krv_vpp_install_loader();  // as the program does at start-up
    }
};

INSTANTIATE_TEST_SUITE_P(codecs, video_decoder_streams, testing::ValuesIn(kCodecs),
                         [](const testing::TestParamInfo<codec_under_test>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "in-house" needs another spelling.
                             return std::string(info.param.name == std::string("libavcodec") ? "libavcodec" : "in_house");
                         });

TEST_P(video_decoder_streams, libx264_streams_decode_to_ffmpegs_frames_unit_by_unit_and_in_one_call) {
    const codec_under_test& codec = GetParam();
    miravon::test::temp_dir dir;
    struct stream_case {
        const char* name;
        std::string x264;
        const char* pixelFormat;
        uint32_t flag;
    };
    // Full range changes both expectations: the hashes must come from ffmpeg's yuvj420p output,
    // and the frame must carry flag 1.
    const stream_case kStreams[] = {{"limited range", "", "yuv420p", 0},
                                    {"full range", "fullrange=on", "yuvj420p", 1}};
    for (const stream_case& s : kStreams) {
        const stream clip =
            make_stream(dir, std::string(s.name) + ".264", "640x360:rate=30", 30, s.x264, nullptr, s.pixelFormat);
        ASSERT_EQ(clip.units.size(), 30u);
        ASSERT_EQ(clip.md5s.size(), 30u);
        {
            // A new decoder for each way of feeding. Both must give the same hashes, so splitting
            // the access unit may not change the picture.
            for (const bool perUnit : {false, true}) {
                SCOPED_TRACE(std::string(s.name) + ", " + codec.name + (perUnit ? ", unit by unit" : ", batch"));
                test_decoder decoder(perUnit, codec.make);
                ASSERT_TRUE(decoder.Init(0, nullptr, allocator.get()));
                for (size_t i = 0; i < clip.units.size(); ++i) {
                    IContainer* made = nullptr;
                    bool severe = true;
                    // Every access unit has to give its picture in the same call; nothing may be
                    // held back for reordering.
                    ASSERT_TRUE(decoder.Decode(nal_units(clip.units[i]), &made, &severe)) << "frame " << i;
                    // Released at the end of each round, which the check for zero live buffers
                    // after Uninit relies on.
                    const CTvnPtr<IContainer> frame(made);
                    EXPECT_FALSE(severe);
                    EXPECT_EQ(valid_md5(frame.get()), clip.md5s[i]) << "frame " << i;
                    EXPECT_EQ(GetVideoFrameFormatFlag(frame.get()), s.flag);
                    EXPECT_EQ(GetVideoFrameTimestamp(frame.get()), 0u);
                    const TvnRect r = GetVideoFrameValidRect(frame.get());
                    // 360 is no multiple of the 16-row macroblocks H.264 codes in, so the
                    // rectangle must exclude the coded rows below the picture.
                    EXPECT_EQ(r.width, 640);
                    EXPECT_EQ(r.height, 360);
                }
                decoder.Uninit();
                EXPECT_EQ(g_liveBuffers.load(), 0);
            }
        }
    }
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    // The bytes are widened to int before subtracting, so negative differences square correctly.
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// ffmpeg's bilinear scale of its own decode of `path` to width x height: the I420 pictures
// one after another.
std::string ffmpeg_scaled(const std::string& path, int width, int height) {
    std::string raw;
    // The pictures come through standard output, each width * height * 3 / 2 bytes long. The
    // command's result is not examined here: if it fails, the text is too short and the length
    // check in expect_close_to reports it.
    miravon::test::run_command("ffmpeg -v error -i '" + path + "' -vf scale=" + std::to_string(width) + ":" +
                                   std::to_string(height) + ":flags=bilinear -f rawvideo -pix_fmt yuv420p -",
                               &raw);
    return raw;
}

// The frame is a width x height picture of square pixels close to picture `index` of the
// reference.
void expect_close_to(IContainer* frame, const std::string& reference, size_t index, uint32_t width, uint32_t height) {
    const TvnSize size = GetVideoFrameSize(frame);
    const TvnRect valid = GetVideoFrameValidRect(frame);
    // A failed ASSERT leaves only this helper, and the calling loop goes on with the next picture.
    ASSERT_EQ(size.width, width);
    ASSERT_EQ(size.height, height);
    EXPECT_EQ(valid.x, 0);
    EXPECT_EQ(valid.width, static_cast<int32_t>(width));
    EXPECT_EQ(valid.height, static_cast<int32_t>(height));
    const size_t bytes = size_t{width} * height * 3 / 2;
    // Checked before the pointer arithmetic below, which would otherwise run past a reference that
    // is too short.
    ASSERT_GE(reference.size(), (index + 1) * bytes);
    // Luma and chroma are measured in one run. That works because the frame has no padding and
    // both pictures use the same plane layout.
    EXPECT_GE(psnr(GetVideoFrameData(frame), reinterpret_cast<const uint8_t*>(reference.data()) + index * bytes, bytes),
              35.0)
        << "picture " << index;
}

TEST_P(video_decoder_streams, rescaled_pictures_come_close_to_ffmpegs_bilinear_scale) {
    const codec_under_test& codec = GetParam();
    miravon::test::temp_dir dir;
    struct sar_case {
        const char* filters;
        uint32_t width, height;
    };
    // 704 * 12 / 11 = 768 widens the first picture, and 480 * 4 / 3 = 640 makes the second taller.
    const sar_case kCases[] = {{"704x576,setsar=12/11", 768, 576}, {"640x480,setsar=3/4", 640, 640}};
    for (const sar_case& c : kCases) {
        SCOPED_TRACE(c.filters);
        std::string path;
        const stream clip = make_stream(dir, "sar.264", c.filters, 3, "", &path);
        ASSERT_EQ(clip.units.size(), 3u);
        // ffmpeg scales its own decoding of the same file, so both the codec and the decoder's
        // scaler influence the measured distance.
        const std::string reference = ffmpeg_scaled(path, static_cast<int>(c.width), static_cast<int>(c.height));
        test_decoder decoder(false, codec.make);
        ASSERT_TRUE(decoder.Init(0, nullptr, allocator.get()));
        for (size_t i = 0; i < clip.units.size(); ++i) {
            IContainer* made = nullptr;
            bool severe = false;
            ASSERT_TRUE(decoder.Decode(nal_units(clip.units[i]), &made, &severe));
            const CTvnPtr<IContainer> frame(made);
            expect_close_to(frame.get(), reference, i, c.width, c.height);
        }
    }
}

TEST_F(video_decoder, parses_the_size_from_a_sequence_parameter_set) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    ns_vpp::krv_vpp_install_loader();
    miravon::test::temp_dir dir;
    const stream clip = make_stream(dir, "sps.264", "640x360:rate=30", 1, "");
    ASSERT_FALSE(clip.units.empty());
    // Points into the units list, whose entries point into the clip, so both must stay alive until
    // the set is parsed.
    const VideoDecodeUnit* sps = nullptr;
    const auto units = nal_units(clip.units[0]);
    for (const VideoDecodeUnit& u : units)
        if ((u.data[0] & 0x1f) == 7) sps = &u;
    ASSERT_NE(sps, nullptr);
    // The decoder class itself, without the test's factory, so the codec it creates for itself
    // does the parsing.
    CVideoDecoder2 decoder(false);
    ASSERT_TRUE(decoder.Init(0, nullptr, allocator.get()));
    // Only a pointer is handed out, so it is read while the decoder still exists.
    const SequenceHeaderInfo* info = nullptr;
    ASSERT_TRUE(decoder.ParseSequenceHeader(reinterpret_cast<const char*>(sps->data), static_cast<int>(sps->length), &info));
    EXPECT_EQ(info->width, 640);
    // 360 is the visible height; with 16-row macroblocks the stream codes 23 * 16 = 368 rows.
    EXPECT_EQ(info->height, 360);
}

// ---- H.263 through the codec loader ------------------------------------------------------

std::string g_pluginFolder;
std::unique_ptr<os::module> LoadFromPluginFolder(const char* fileName) {
    // The loader is passed as a plain function pointer and cannot carry state, so the folder comes
    // from a global set beforehand.
    return os::module::load(g_pluginFolder + "/" + fileName);
}

// The pictures of an H.263 stream: each starts at a picture start code, 0000 0000 0000 0000
// 1000 00, which ffmpeg's encoder puts on a byte boundary.
std::vector<std::vector<uint8_t>> h263_pictures(const std::string& bytes) {
    std::vector<size_t> starts;
    // The bound keeps the three bytes read here inside the data, and an input shorter than that
    // gives no pictures.
    for (size_t i = 0; i + 2 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && (static_cast<uint8_t>(bytes[i + 2]) & 0xfc) == 0x80)
            starts.push_back(i);
    std::vector<std::vector<uint8_t>> pictures;
    for (size_t i = 0; i < starts.size(); ++i) {
        // A picture ends where the next one starts, the last one at the end of the data.
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
        pictures.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(starts[i]),
                              bytes.begin() + static_cast<ptrdiff_t>(end));
    }
    return pictures;
}

TEST_F(video_decoder, h263_pictures_from_the_codec_loader_are_copies_equal_to_ffmpegs_frames) {
    g_pluginFolder = MIRAVON_FAKE_PLUGINS;
    SetTrustedModuleLoader(&LoadFromPluginFolder);
    struct reset_loader {
        // The loader is a global setting. A destructor restores it even when a failed ASSERT or a
        // skip leaves the test early, so later tests do not load from this folder.
        ~reset_loader() { SetTrustedModuleLoader(nullptr); }
    } reset;
    // Opening the same library again gives access to the instance the decoder uses, so its
    // counters can be read directly. The handle must stay open as long as plugin is used.
    const auto probe = os::module::load(g_pluginFolder + "/wyq.so");
    ASSERT_TRUE(probe);
    const auto* plugin = static_cast<const fake_wyq_state*>(probe->symbol("fake_wyq"));

    // Standard H.263 sizes have pixels of 12:11, which the decoder makes square; a custom
    // H.263+ size carries its own aspect, square here, and is passed as it is.
    struct h263_case {
        const char* name;
        const char* encoder;
        const char* size;
        uint32_t width, height;
        bool rescaled;
    };
    // 352 * 12 / 11 = 384 columns for CIF, with the height left at 288.
    const h263_case kCases[] = {{"CIF, 12:11", "h263", "352x288", 384, 288, true},
                                {"custom 320 x 240, 1:1", "h263p", "320x240,setsar=1", 320, 240, false}};
    for (const h263_case& c : kCases) {
        SCOPED_TRACE(c.name);
        miravon::test::temp_dir dir;
        const std::string path = dir / "clip.263";
        // Eight pictures with a key frame interval of 4 cover both intra and predicted pictures.
        if (!miravon::test::run_command(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=") + c.size +
                                        " -frames:v 8 -c:v " + c.encoder + " -g 4 -f h263 '" + path + "'"))
            MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with its H.263 encoders");
        const std::vector<std::string> md5s = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
        const std::string scaled =
            c.rescaled ? ffmpeg_scaled(path, static_cast<int>(c.width), static_cast<int>(c.height)) : "";
        const auto pictures = h263_pictures(miravon::test::read_file(path));
        ASSERT_EQ(pictures.size(), 8u);
        ASSERT_EQ(md5s.size(), 8u);

        listener heard;
        CVideoDecoder2_H263 decoder;
        ASSERT_TRUE(decoder.Init(0, &heard, allocator.get()));
        EXPECT_EQ(plugin->decoder_kind, 1);
        EXPECT_EQ(plugin->live_decoders, 1);
        std::set<const uint8_t*> buffers;
        // Holding every frame prevents a freed buffer's address from being given out again, so the
        // number of distinct addresses really is the number of buffers.
        std::vector<CTvnPtr<IContainer>> frames;
        for (size_t i = 0; i < pictures.size(); ++i) {
            IContainer* made = nullptr;
            bool severe = true;
            // An H.263 picture is handed over whole, as a single unit.
            const VideoDecodeUnit unit{pictures[i].data(), static_cast<uint32_t>(pictures[i].size())};
            ASSERT_TRUE(decoder.Decode({&unit, 1}, &made, &severe)) << "picture " << i;
            frames.emplace_back(made);
            EXPECT_FALSE(severe);
            if (c.rescaled) {
                expect_close_to(made, scaled, i, c.width, c.height);
            } else {
                EXPECT_EQ(valid_md5(made), md5s[i]) << "picture " << i;
                EXPECT_EQ(GetVideoFrameSize(made).width, c.width);
                EXPECT_EQ(GetVideoFrameSize(made).height, c.height);
            }
            buffers.insert(GetVideoFrameData(made));
        }
        EXPECT_EQ(buffers.size(), pictures.size()) << "each picture in a buffer of its own";

        IContainer* made = nullptr;
        bool severe = true;
        // This decoder takes one unit per call. Two are refused as an ordinary error, not a severe
        // one.
        const VideoDecodeUnit two[2] = {{pictures[0].data(), 10}, {pictures[1].data(), 10}};
        EXPECT_FALSE(decoder.Decode(two, &made, &severe));
        EXPECT_FALSE(severe);
        int info = 0;
        // This codec offers no such information, so the query must fail.
        EXPECT_FALSE(decoder.GetDecoderInfo(&info));
        // A call that completes no picture succeeds without planes: no frame, nothing read.
        const VideoDecodeUnit empty{pictures[0].data(), 0};
        EXPECT_FALSE(decoder.Decode({&empty, 1}, &made, &severe));
        EXPECT_FALSE(severe);
        // The frames are still held here, so Uninit has to end the plugin's decoder without
        // waiting for them.
        decoder.Uninit();
        EXPECT_EQ(plugin->live_decoders, 0);
        // The codec loader's slot is free again as well, for each of the two streams.
        EXPECT_EQ(CGlobalContext::Instance().GetSlotUsers(6), 0u);
    }
}

}  // namespace
