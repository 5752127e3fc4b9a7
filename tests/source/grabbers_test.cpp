// Grabbers: callbacks see every frame on the delivering thread before it goes on; data
// grabbers aggregate a frame grabber whose pins count on them, and hand the application plain
// values, never more dirty rectangles than a frame holds; the second video kind lets the
// application hand a picture back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "source/audio_grabbers.h"
#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/grabbers.h"
#include "tests/source/share_frames.h"
#include "tests/source/test_nodes.h"

namespace grabbers_test {

using namespace Corvane;
using miravon::test::as_picture;
using miravon::test::cursor_shape;
using miravon::test::make_as_frame;
using miravon::test::make_cursor_frame;
using miravon::test::pattern;
using miravon::test::query;
using miravon::test::test_as_node;
using miravon::test::test_buffer;
using miravon::test::test_node;

// Every test runs between one Init and one Uninit of the content factory, so grabbers should be
// released before TearDown or by the end of the test body.
class grabbers : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK); }
    void TearDown() override { GetContent(0)->Uninit(); }
    GContent& Content() { return *GetContent(0); }
};

// --- frame grabbers ---------------------------------------------------------------------------

struct as_frame_log final : IASFrameCB_RealTime {
    std::vector<std::thread::id> cursorThreads, frameThreads;
    // Not owned: the test holds the sink, and sets this pointer before the first delivery.
    test_as_node* sink = nullptr;
    size_t seenBefore = 0;  // frames the sink had when the callback ran
    int32_t OnASCursorFrameCB(IContainer*) override {
        cursorThreads.push_back(std::this_thread::get_id());
        return CORVANE_E_FAIL;
    }
    int32_t OnASFrameCB(IContainer*) override {
        frameThreads.push_back(std::this_thread::get_id());
        // Sampling the sink from inside the callback shows the order: 0 means the frame had not
        // yet gone on, 1 would mean the sink got it first.
        if (sink != nullptr) seenBefore = sink->frames().size();
        return CORVANE_E_FAIL;  // a failing callback never stops the frame
    }
};

TEST_F(grabbers, frame_grabbers_call_back_on_the_delivering_thread_before_the_frame_goes_on) {
    // Declared before the grabber that calls it, and so destroyed after it.
    as_frame_log log;
    ITvnUnknown* made = nullptr;
    EXPECT_EQ(Content().CreateASFrameGrabber(nullptr, &made), CORVANE_E_FAIL);
    ASSERT_EQ(Content().CreateASFrameGrabber(&log, &made), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> grabber(made);
    const auto sink = test_as_node::make();
    log.sink = sink.get();
    ASSERT_EQ(query<IASOutput>(made, IID_IASOutput)->Connect(sink.get()), CORVANE_OK);
    const auto input = query<IASInput>(made, IID_IASInput);

    as_picture p;
    p.width = p.height = 4;
    // 24 bytes are 4 x 4 x 3 / 2, one full plane and two quarter planes.
    p.pixels.resize(24);
    // Delivery happens on a second thread, so a callback on that thread differs from one on the
    // test's. Joining before the log is read means its vectors need no lock.
    std::thread([&] {
        input->Deliver(make_as_frame(p).get());
        input->DeliverCursor(make_cursor_frame(cursor_shape{}).get());
    }).join();
    ASSERT_EQ(log.frameThreads.size(), 1u);
    EXPECT_NE(log.frameThreads[0], std::this_thread::get_id());
    EXPECT_EQ(log.seenBefore, 0u) << "the callback ran before the sink got the frame";
    // Both callbacks return a failure, and yet the frame and the cursor must arrive.
    EXPECT_EQ(sink->frames().size(), 1u);
    EXPECT_EQ(sink->cursors().size(), 1u);
    EXPECT_EQ(log.cursorThreads.size(), 1u);
}

// Returns a replacement when one is set and null otherwise; null lets the delivered frame go on
// unchanged.
struct replacing_callback final : IVideoFrameCB_RealTime {
    CTvnPtr<IContainer> replacement;
    int calls = 0;
    uint32_t OnVideoFrameCB(IContainer*, IContainer** out) override {
        ++calls;
        // The reference added here leaves with the out pointer, so the callback's own reference
        // still holds the frame for the comparison at the end of the test.
        if (replacement) replacement->AddRef();
        *out = replacement.get();
        return 0;
    }
};

TEST_F(grabbers, a_video_frame_grabber_sends_the_replacement_instead) {
    replacing_callback callback;
    ITvnUnknown* made = nullptr;
    ASSERT_EQ(Content().CreateVideoFrameGrabber(&callback, &made), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> grabber(made);
    const auto sink = test_node::make();
    ASSERT_EQ(query<IVideoOutput>(made, IID_IVideoOutput)->Connect(sink.get()), CORVANE_OK);
    const auto input = query<IVideoInput>(made, IID_IVideoInput);
    input->Deliver(miravon::test::make_frame(1).get());
    // Frame 1 passed with no replacement set. From here on each delivery sends frame 2, so
    // delivering frame 3 must give the sink the ids 1 and 2, and 3 must never appear.
    callback.replacement = miravon::test::make_frame(2);
    input->Deliver(miravon::test::make_frame(3).get());
    const auto got = sink->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 1u);
    EXPECT_EQ(got[1].id, 2u);
    // The same container, not a copy with an equal id. The callback still holds it, so its address
    // cannot have been reused.
    EXPECT_EQ(got[1].frame, callback.replacement.get());
}

// --- aggregation --------------------------------------------------------------------------------

struct null_as_data final : IASDataCallback {
    // The aggregation test delivers no frames, so the bodies of these callbacks have nothing to
    // do; the grabbers only need a callback to be created with.
    void OnCursorData(uint32_t, const uint8_t*, uint32_t, const TvnSize*, const CursorPlacement*, uint32_t) override {}
    void OnFrameData(uint32_t, const uint8_t*, uint32_t, const FrameDataFormat*, const TvnRect*, const TvnRect*,
                     uint32_t, const TvnSize*, uint32_t) override {}
};
struct null_video_data final : IVideoDataCallback {
    void OnFrameData(const uint8_t*, uint32_t, const FrameDataFormat*, const TvnRect*, uint32_t, uint32_t) override {}
};
struct null_audio_data final : IAudioDataCB_RealTime {
    int32_t OnAudioData(const uint8_t*, uint32_t, const AudioDataFormat*, uint32_t) override { return 0; }
};

// Reads a count by adding a reference and returning what is left after dropping it again. The
// caller must hold a reference already, or the Release here would destroy the object.
uint32_t Count(ITvnUnknown* object) {
    object->AddRef();
    return object->Release();
}

TEST_F(grabbers, data_grabbers_answer_their_inner_grabbers_pins_on_their_own_count) {
    null_as_data asData;
    null_video_data videoData;
    null_audio_data audioData;
    struct pair_case {
        const char* name;
        std::function<int32_t(ITvnUnknown**)> create;
        // The input, the output and the input guard of the kind, all of which belong to the inner
        // frame grabber.
        TVNGUID pins[3];
    };
    const pair_case cases[] = {
        {"video", [&](ITvnUnknown** o) { return Content().CreateVideoDataGrabber(&videoData, o); },
         {IID_IVideoInput, IID_IVideoOutput, IID_IVideoInputGuard}},
        {"screen-share", [&](ITvnUnknown** o) { return Content().CreateASDataGrabber(&asData, o); },
         {IID_IASInput, IID_IASOutput, IID_IASInputGuard}},
        {"audio", [&](ITvnUnknown** o) { return Content().CreateAudioDataGrabber(&audioData, o); },
         {IID_IAudioInput, IID_IAudioOutput, IID_IAudioInputGuard}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Objects from the factory's Init may already be alive, so the checks compare with this
        // number and not with zero.
        const int32_t live = GetLiveObjectCount();
        ITvnUnknown* grabber = nullptr;
        ASSERT_EQ(c.create(&grabber), CORVANE_OK);
        EXPECT_EQ(GetLiveObjectCount(), live + 2) << "the data grabber and its frame grabber";
        EXPECT_EQ(Count(grabber), 1u);
        for (const TVNGUID& pin : c.pins) {
            void* out = nullptr;
            ASSERT_EQ(grabber->QueryInterface(pin, &out), CORVANE_OK);
            auto* inner = static_cast<ITvnUnknown*>(out);
            EXPECT_NE(static_cast<void*>(inner), static_cast<void*>(grabber)) << "the inner object's interface";
            // One reference is the creator's and one came with the queried pin. Had the pin
            // counted on the inner object, the outer count would still be 1.
            EXPECT_EQ(Count(grabber), 2u) << "its reference counts on the data grabber";
            // The third reference is taken through the pin and shows up in the shared count; the
            // Release that follows brings it back to 2.
            EXPECT_EQ(inner->AddRef(), 3u);
            EXPECT_EQ(inner->Release(), 2u);
            void* identity = nullptr;
            ASSERT_EQ(inner->QueryInterface(IID_ITvnUnknown, &identity), CORVANE_OK);
            EXPECT_EQ(identity, static_cast<void*>(grabber)) << "one identity: the data grabber's";
            // The identity query added a reference of its own. Dropping it and then the pin's
            // brings the count back to 1, which the next pin's checks rely on.
            static_cast<ITvnUnknown*>(identity)->Release();
            inner->Release();
        }
        // The creator's reference is the last one, so this must end both objects. If a pin had
        // leaked a reference, the result would be above 0.
        EXPECT_EQ(grabber->Release(), 0u);
        EXPECT_EQ(GetLiveObjectCount(), live) << "the inner grabber went with it";
    }
}

// --- the screen-share data grabber ----------------------------------------------------------------

struct as_data_log final : IASDataCallback {
    struct cursor {
        uint32_t id;
        const uint8_t* image;
        // A copy of the pixels, so that the checks after the call do not read through image, whose
        // memory may no longer hold the same picture.
        std::vector<uint8_t> bytes;
        TvnSize size;
        CursorPlacement placement;
    };
    struct frame {
        uint32_t id, length;
        FrameDataFormat format;
        TvnRect valid;
        // Kept apart from the list, because an empty vector cannot tell a null pointer from an
        // empty array.
        bool dirtyNull;
        std::vector<TvnRect> dirty;
        uint32_t dirtyCount;
        TvnSize picture;
        uint32_t timestamp;
    };
    std::vector<cursor> cursors;
    std::vector<frame> frames;
    void OnCursorData(uint32_t id, const uint8_t* image, uint32_t length, const TvnSize* size,
                      const CursorPlacement* placement, uint32_t) override {
        // Copies everything while the call runs; size and placement are dereferenced without a
        // check, so the grabber has to pass both.
        cursors.push_back({id, image, std::vector<uint8_t>(image, image + length), *size, *placement});
    }
    void OnFrameData(uint32_t id, const uint8_t*, uint32_t length, const FrameDataFormat* format, const TvnRect* valid,
                     const TvnRect* dirty, uint32_t dirtyCount, const TvnSize* picture, uint32_t timestamp) override {
        // With dirty rectangles present, dirtyCount elements are read from the pointer, so a count
        // larger than the list would make this copy run past its end.
        frames.push_back({id, length, *format, *valid, dirty == nullptr,
                          dirty ? std::vector<TvnRect>(dirty, dirty + dirtyCount) : std::vector<TvnRect>{}, dirtyCount,
                          *picture, timestamp});
    }
};

class as_data_grabber : public grabbers {
protected:
    void SetUp() override {
        grabbers::SetUp();
        ITvnUnknown* made = nullptr;
        ASSERT_EQ(Content().CreateASDataGrabber(&log_, &made), CORVANE_OK);
        grabber_ = CTvnPtr<ITvnUnknown>(made);
        input_ = query<IASInput>(made, IID_IASInput);
    }
    // Members would otherwise live until after TearDown, so the grabber and its input are released
    // by hand before the base class uninitialises the factory.
    void TearDown() override {
        input_.Reset();
        grabber_.Reset();
        grabbers::TearDown();
    }
    // Declared before the grabber that calls it, so it is destroyed later.
    as_data_log log_;
    CTvnPtr<ITvnUnknown> grabber_;
    CTvnPtr<IASInput> input_;
};

TEST_F(as_data_grabber, reuses_the_cursor_image_of_the_same_id_and_size_and_places_it) {
    cursor_shape c;
    // The image is 32 pixels wide and shown at 48, so the hotspot scales from 10 to 10 x 48 / 32 =
    // 15, and the placement is 100 - 15 = 85 on both axes.
    c.hotspot = {10, 10};
    c.display = {48, 48};
    c.position = {100, 100};
    c.bgra.assign(32 * 32 * 4, 0x11);
    input_->DeliverCursor(make_cursor_frame(c).get());
    // The sender changed the pixels but not the key. Id and size decide whether the image is
    // expanded again, so the old bytes 0x11 are expected.
    c.bgra.assign(32 * 32 * 4, 0x22);  // new bitmaps, same id and size
    input_->DeliverCursor(make_cursor_frame(c).get());
    // Only the id changes here; the bitmaps are still the 0x22 ones, which now come through.
    c.id = 8;
    input_->DeliverCursor(make_cursor_frame(c).get());
    ASSERT_EQ(log_.cursors.size(), 3u);
    EXPECT_EQ(log_.cursors[1].bytes[0], 0x11) << "the cached image";
    EXPECT_EQ(log_.cursors[2].bytes[0], 0x22) << "a new id expands again";
    EXPECT_EQ(log_.cursors[0].placement.x, 85);
    EXPECT_EQ(log_.cursors[0].placement.y, 85);
    EXPECT_EQ(log_.cursors[0].placement.displayWidth, 48u);
    EXPECT_EQ(log_.cursors[0].size.width, 32u);

    IContainer* empty = nullptr;
    // A container with no cursor attributes at all, which must neither reach the callback nor
    // disturb the log.
    ASSERT_TRUE(CreateFrameContainer(&empty));
    const CTvnPtr<IContainer> held(empty);
    EXPECT_EQ(grabber_->QueryInterface(IID_IASInput, nullptr), CORVANE_E_POINTER);
    input_->DeliverCursor(empty);
    EXPECT_EQ(log_.cursors.size(), 3u) << "an incomplete cursor frame is not passed on";
}

TEST_F(as_data_grabber, passes_no_more_dirty_rectangles_than_the_frame_holds) {
    struct dirty_case {
        const char* name;
        // Separates a frame without the count attribute from one that carries a count of 0; the
        // callback must see a null list in both cases.
        int32_t count;  // negative: no count at all
        std::vector<TvnRect> rects;
        bool expectNull;
        uint32_t expectCount;
    };
    // The last count is chosen to overflow: 0x10000001 x 16 bytes is 0x100000010, which in 32 bits
    // is just 16, exactly the size of the one-rectangle list. A size check done in 32 bits would
    // accept it; the list really holds 16 / 16 = 1 rectangle.
    const dirty_case cases[] = {
        {"no count", -1, {}, true, 0},
        {"count 0", 0, {}, true, 0},
        {"two", 2, {{1, 2, 3, 4}, {5, 6, 7, 8}}, false, 2},
        {"count beyond a 16-byte list", 0x10000001, {{1, 2, 3, 4}}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        as_picture p;
        p.width = 8, p.height = 2;
        p.pixels.resize(24);
        p.dirty_count = c.count;
        p.dirty = c.rects;
        p.picture = {640, 480};
        // The grabber checks nothing else: a count beyond its list reaches it too.
        input_->Deliver(make_as_frame(p).get());
        ASSERT_FALSE(log_.frames.empty());
        // All cases share one log, so the newest entry is the one that belongs to this case.
        const auto& got = log_.frames.back();
        EXPECT_EQ(got.dirtyNull, c.expectNull);
        EXPECT_EQ(got.dirtyCount, c.expectCount);
        // The cases without rectangles leave dirty empty, where element 0 must not be read.
        if (!c.rects.empty()) {
            EXPECT_EQ(got.dirty[0].width, c.rects[0].width);
        }
        EXPECT_EQ(got.picture.width, 640u);
        // 8 x 2 x 3 / 2 = 24 bytes.
        EXPECT_EQ(got.length, 24u);
    }
}

// --- the second video data grabber --------------------------------------------------------------

struct allocating_callback final : IVideoDataCallback2 {
    // Swapped between deliveries to say what the callback does with the toolkit; while empty,
    // nothing is allocated.
    std::function<void(IVideoDataGrabber2Toolkit*)> act;
    void OnFrameData(const uint8_t*, uint32_t, const FrameDataFormat*, const TvnRect*, uint32_t, uint32_t,
                     IVideoDataGrabber2Toolkit* toolkit) override {
        if (act) act(toolkit);
    }
};

CTvnPtr<IContainer> VideoFrame(uint32_t w, uint32_t h, uint32_t timestamp, bool withRate) {
    IContainer* made = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&made));
    SetVideoFrameFormat(made, VideoPixelFormat_I420);
    SetVideoFrameSize(made, w, h);
    SetVideoFrameTimestamp(made, timestamp);
    if (withRate) made->SetFloat(VFKEY_FRAME_RATE, 12.5f);
    IMemoryBuffer* buffer = test_buffer::make(w * h * 3 / 2);
    SetVideoFrameBuffer(made, buffer);
    // Gives up the creator's reference, so that the buffer lives as long as the frame that now
    // carries it.
    buffer->Release();
    // Comes last, after every attribute has been set.
    made->Lock();
    return CTvnPtr<IContainer>(made);
}

TEST_F(grabbers, the_toolkit_allocates_once_per_call_by_the_format_rules) {
    allocating_callback callback;
    ITvnUnknown* made = nullptr;
    // A null callback is refused at creation, so delivery does not have to deal with one.
    EXPECT_EQ(Content().CreateVideoDataGrabber2(nullptr, &made), CORVANE_E_FAIL);
    ASSERT_EQ(Content().CreateVideoDataGrabber2(&callback, &made), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> grabber(made);
    const auto sink = test_node::make();
    // The checks further down look into the frames themselves, so the sink has to hold on to them
    // and not merely note their arrival.
    sink->keep_frames = true;
    ASSERT_EQ(query<IVideoOutput>(made, IID_IVideoOutput)->Connect(sink.get()), CORVANE_OK);
    const auto input = query<IVideoInput>(made, IID_IVideoInput);

    struct length_case {
        uint32_t format;
        uint32_t length;  // of a 4 x 2 picture; 0 refused
    };
    // The picture has 8 pixels: 12 bytes are 1.5 per pixel, 16 are 2, 24 are 3 and 32 are 4.
    // Format 13 is refused and must leave the length at 0.
    const length_case lengths[] = {{1, 12}, {2, 12}, {11, 12}, {12, 12}, {3, 16}, {4, 16}, {9, 32},
                                   {10, 32}, {5, 24}, {6, 24}, {7, 24}, {8, 24}, {13, 0}};
    for (const auto& c : lengths) {
        SCOPED_TRACE(c.format);
        // Both are fresh for every format, so a refused call cannot show the length of the one
        // before.
        int32_t result = 0;
        uint32_t length = 0;
        callback.act = [&](IVideoDataGrabber2Toolkit* t) {
            result = t->AllocOutputFrame(c.format, 0, {4, 2}, {0, 0, 4, 2}, 0, nullptr, &length);
        };
        // The callback runs within Deliver, so result and length are set when it returns. Every
        // delivery is a new call, which is why each format may allocate again.
        input->Deliver(VideoFrame(16, 16, 1, false).get());
        EXPECT_EQ(result, c.length == 0 ? CORVANE_E_INVALIDARG : CORVANE_OK);
        EXPECT_EQ(length, c.length);
    }

    // Twice in one call: the second refused, the first buffer used; the replacement keeps the
    // input's timestamp and frame rate.
    uint8_t* first = nullptr;
    int32_t second = 0, odd = 0;
    callback.act = [&](IVideoDataGrabber2Toolkit* t) {
        // The refused odd size comes first on purpose: it must not use up the single allocation of
        // this call, since the BGR24 request after it has to succeed.
        odd = t->AllocOutputFrame(VideoPixelFormat_I420, 0, {3, 2}, {0, 0, 3, 2}, 0, nullptr, nullptr);
        t->AllocOutputFrame(VideoPixelFormat_BGR24, 0, {2, 2}, {0, 0, 2, 2}, 90, &first, nullptr);
        // 2 x 2 pixels of 3 bytes are the 12 bytes filled here.
        std::memset(first, 0x5A, 12);
        second = t->AllocOutputFrame(VideoPixelFormat_I420, 0, {2, 2}, {0, 0, 2, 2}, 0, nullptr, nullptr);
    };
    // The loop above has already left frames in the sink, so only the growth from here is checked.
    const size_t before = sink->kept().size();
    input->Deliver(VideoFrame(16, 16, 77, true).get());
    EXPECT_EQ(odd, CORVANE_E_INVALIDARG) << "I420 of an odd width";
    EXPECT_EQ(second, CORVANE_E_FAIL);
    IContainer* out = sink->kept().back().get();
    // The sink's frame points at the very buffer the callback filled, so the pixels were not
    // copied on the way.
    EXPECT_EQ(GetVideoFrameData(out), first);
    EXPECT_EQ(GetVideoFrameFormat(out), uint32_t(VideoPixelFormat_BGR24));
    EXPECT_EQ(GetVideoFrameRotation(out), 90u);
    EXPECT_EQ(GetVideoFrameTimestamp(out), 77u);
    // 12.5 has an exact binary form, so plain equality is enough.
    float rate = 0;
    EXPECT_EQ(out->GetFloat(VFKEY_FRAME_RATE, &rate), CORVANE_OK);
    EXPECT_EQ(rate, 12.5f);

    // Nothing allocated: the input itself goes on.
    callback.act = nullptr;
    const auto plain = VideoFrame(16, 16, 5, false);
    input->Deliver(plain.get());
    EXPECT_EQ(sink->kept().back().get(), plain.get());
    // One frame for each of the two deliveries: the replacement in place of its input, then the
    // plain input. The refused allocations sent nothing of their own.
    EXPECT_EQ(sink->kept().size(), before + 2);
}

// --- audio --------------------------------------------------------------------------------------

struct audio_log final : IAudioFrameCB_RealTime, IAudioDataCB_RealTime {
    // Counts the calls of the frame callback, while formats grows with the data callback, so one
    // log serves both kinds of grabber without mixing them.
    int frames = 0;
    std::vector<AudioDataFormat> formats;
    int32_t OnAudioFrame(IContainer*) override { return ++frames, CORVANE_OK; }
    int32_t OnAudioData(const uint8_t*, uint32_t, const AudioDataFormat* format, uint32_t) override {
        formats.push_back(*format);
        return CORVANE_OK;
    }
};

// Takes audio frames.
class audio_sink final : public CTvnUnknown, public IAudioInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer*) override { return ++frames, CORVANE_OK; }
    int frames = 0;
};
int32_t audio_sink::QueryInterface(const TVNGUID& iid, void** out) {
    // The class has two bases, so the cast is needed to hand out the address of the IAudioInput
    // part; every other interface is left to the base class.
    if (IsEqualTvnGuid(iid, IID_IAudioInput)) return CopyOut(static_cast<IAudioInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

CTvnPtr<IContainer> AudioFrame(bool withParam3) {
    IContainer* made = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&made));
    SetAudioFrameParam1(made, 48000);
    SetAudioFrameParam2(made, 2);
    SetAudioFrameBitsPerSample(made);
    // When left out, the frame has no such attribute, which the data grabber must report as 0 and
    // not as a leftover value.
    if (withParam3) SetAudioFrameParam3(made, 9);
    SetAudioFrameTimestamp(made, 3);
    made->Lock();
    return CTvnPtr<IContainer>(made);
}

TEST_F(grabbers, audio_grabbers_call_back_for_every_frame_and_connect_through_the_data_grabber) {
    // Declared first, so it outlives both grabbers that call it.
    audio_log log;
    ITvnUnknown* made = nullptr;
    EXPECT_EQ(Content().CreateAudioFrameGrabber(nullptr, &made), CORVANE_E_FAIL);
    EXPECT_EQ(Content().CreateAudioFrameGrabber(&log, nullptr), CORVANE_E_POINTER);
    // An aggregated grabber lends its identity and count to an outer object, so creating one
    // without an outer is refused.
    EXPECT_EQ(CAudioFrameGrabber::CreateAggregated(nullptr, &log, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(Content().CreateAudioDataGrabber(nullptr, &made), CORVANE_E_FAIL);

    ASSERT_EQ(Content().CreateAudioFrameGrabber(&log, &made), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> frameGrabber(made);
    const auto input = query<IAudioInput>(made, IID_IAudioInput);
    input->Deliver(AudioFrame(true).get());
    input->Deliver(AudioFrame(true).get());
    // No sink was ever connected, so the callback cannot depend on there being a receiver.
    EXPECT_EQ(log.frames, 2) << "unconnected, still called back";

    ASSERT_EQ(Content().CreateAudioDataGrabber(&log, &made), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> dataGrabber(made);
    auto* sink = new audio_sink;
    // The test's own reference, held until the end, so that sink can still be read after the
    // grabber has let go of it.
    sink->AddRef();
    const CTvnPtr<audio_sink> held(sink);
    ASSERT_EQ(query<IAudioOutput>(made, IID_IAudioOutput)->Connect(sink), CORVANE_OK);
    const auto dataInput = query<IAudioInput>(made, IID_IAudioInput);
    dataInput->Deliver(AudioFrame(false).get());
    // The output was asked of the data grabber but belongs to its inner grabber, so one delivery
    // must both reach the sink and log one format.
    EXPECT_EQ(sink->frames, 1) << "connecting the data grabber connected its frame grabber";
    ASSERT_EQ(log.formats.size(), 1u);
    EXPECT_EQ(log.formats[0].param1, 48000u);
    EXPECT_EQ(log.formats[0].bitsPerSample, 16u);
    EXPECT_EQ(log.formats[0].param3, 0u) << "absent";
    // Ends the connection while grabber and sink are both still held.
    query<IAudioOutput>(made, IID_IAudioOutput)->Disconnect();
}

}  // namespace
