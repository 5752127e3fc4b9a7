// Repeaters and the screen-share frame helper: pacing marks, collapsing bursts, copies that
// own their memory, and conversions to I420.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "source/as_frame_helper.h"
#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/repeaters.h"

namespace repeaters_test {

using namespace Corvane;

// Which input frame a delivered copy came from.
constexpr TVNGUID kTagKey = {0x7A61D3E1, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Feeds hand-made frames to a video repeater, a screen-share repeater and the frame helper and
// checks what comes out. For the repeaters, a rig initialises the framework, creates the repeater
// and connects its output to a sink that keeps a reference to every frame. The repeater delivers
// from its own thread, so a test waits on the sink for a number of arrivals, disconnects the
// output and only then reads the list. The helper tests need no sink: they call Process directly
// and compare the returned containers by pointer, keys and bytes.
struct Framework {
    Framework() { EXPECT_EQ(GetContent(0)->Init(), CORVANE_OK); }
    ~Framework() { GetContent(0)->Uninit(); }
};

// Records every frame it receives (with a reference) and can hold a delivery until released.
class RecordingSink final : public CTvnUnknown, public IVideoInput, public IASInput {
public:
    // The added reference is the one the returned pointer takes over. CTvnPtr adopts a raw pointer
    // without counting it, here and in the other helpers below.
    static CTvnPtr<RecordingSink> Make() {
        auto* sink = new RecordingSink;
        sink->AddRef();
        return CTvnPtr<RecordingSink>(sink);
    }
    // The casts matter: the two input interfaces are separate bases, so each has its own address
    // inside the object, and a caller must get the one that matches the id it asked for.
    int32_t QueryInterface(const TVNGUID& iid, void** out) override {
        if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }
    // The class and both interfaces declare these methods, so one override of each sends all
    // reference counting to the single count in CTvnUnknown.
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    int32_t Deliver(IContainer* frame) override { return Record(frame, &frames_); }
    int32_t DeliverCursor(IContainer* cursor) override { return Record(cursor, &cursors_); }

    // Has to be called before the delivery it should stop. A delivery that is already past its
    // wait is not affected.
    void Hold() {
        std::lock_guard l(lock_);
        holding_ = true;
    }
    // Ends the hold for every waiting delivery. The trailing underscore keeps it apart from the
    // reference-counting Release.
    void Release_() {
        std::lock_guard l(lock_);
        holding_ = false;
        changed_.notify_all();
    }
    // Counts pictures and cursors together and returns false if fewer than n have arrived within
    // the bound. The count never goes down, so an arrival before the call is not missed.
    bool WaitFor(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock l(lock_);
        return changed_.wait_for(l, bound, [&] { return frames_.size() + cursors_.size() >= n; });
    }
    // Returns a copy taken under the lock, with a reference to each frame, so a test can read it
    // while the repeater's thread goes on adding.
    std::vector<CTvnPtr<IContainer>> Frames() {
        std::lock_guard l(lock_);
        return frames_;
    }
    std::vector<CTvnPtr<IContainer>> Cursors() {
        std::lock_guard l(lock_);
        return cursors_;
    }

private:
    // Stores and announces the frame before it waits, so WaitFor(1) returns while the sender is
    // still blocked in here. The wait gives up the lock, which lets the test thread read the lists
    // or call Release_. After 20 seconds the delivery returns even if still held, so a failed test
    // cannot hang the repeater's thread.
    int32_t Record(IContainer* frame, std::vector<CTvnPtr<IContainer>>* into) {
        std::unique_lock l(lock_);
        // The list entry adopts this reference. Without it the sender's own release could free a
        // frame the test still reads.
        frame->AddRef();
        into->emplace_back(frame);
        changed_.notify_all();
        changed_.wait_for(l, std::chrono::seconds(20), [this] { return !holding_; });
        return CORVANE_OK;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<CTvnPtr<IContainer>> frames_, cursors_;
    // Read and written only under lock_, like the two lists. The one condition variable serves
    // both new arrivals and the end of a hold, so each waiter tests its own condition.
    bool holding_ = false;
};

// A mark is written only when asked for, so an unmarked frame lacks the key altogether instead of
// holding a zero. All keys are set before the container is locked.
CTvnPtr<IContainer> VideoFrame(uint32_t tag, bool repeated = false, bool jump = false) {
    IContainer* frame = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&frame));
    frame->SetUInt32(kTagKey, tag);
    SetVideoFrameTimestamp(frame, 1);
    if (repeated) frame->SetBool(VFKEY_REPEATED, 1);
    if (jump) frame->SetBool(VFKEY_REGION_JUMP, 1);
    frame->Lock();
    return CTvnPtr<IContainer>(frame);
}

// Gives 0 for a frame without a tag, so the tests number their frames from 1.
uint32_t Tag(IContainer* frame) {
    uint32_t tag = 0;
    frame->GetUInt32(kTagKey, &tag);
    return tag;
}
// Tells a missing key from one stored as zero, which Mark cannot do.
bool Has(IContainer* frame, const TVNGUID& key) {
    uint32_t type = 0;
    return frame->GetItemType(key, &type) == CORVANE_OK;
}
uint8_t Mark(IContainer* frame, const TVNGUID& key) {
    uint8_t value = 0;
    frame->GetBool(key, &value);
    return value;
}

// A failed query is recorded but does not stop the test. It leaves an empty pointer, so callers
// that go on to use the result assert on it first.
template <class I>
CTvnPtr<I> Query(ITvnUnknown* object, const TVNGUID& iid) {
    CTvnPtr<I> p;
    EXPECT_EQ(p.Query(object, iid), CORVANE_OK);
    return p;
}

// A running repeater whose output feeds a recording sink. Members go in reverse order: the
// repeater's thread ends before the sink and the framework go.
template <class R, class In, class Out>
struct Rig {
    // Declared first because a repeater can be created only while the framework is initialised.
    Framework framework;
    CTvnPtr<RecordingSink> sink = RecordingSink::Make();
    CTvnPtr<R> repeater;
    CTvnPtr<In> input;
    CTvnPtr<Out> output;

    // The interface ids come as arguments because the template types do not carry them.
    Rig(int32_t (*create)(R**), const TVNGUID& inputId, const TVNGUID& outputId) {
        R* made = nullptr;
        EXPECT_EQ(create(&made), CORVANE_OK);
        repeater = CTvnPtr<R>(made);
        // Leaves output empty, which the ASSERT_TRUE at the start of each test turns into a stop
        // before anything is dereferenced.
        if (!made) return;
        input = Query<In>(made, inputId);
        output = Query<Out>(made, outputId);
        EXPECT_EQ(output->Connect(sink.get()), CORVANE_OK);
    }
    ~Rig() {
        // Covers tests that leave early through a failed assertion. A test that ran to its end has
        // disconnected already, so the result is not checked.
        if (output) output->Disconnect();
    }
};
using VideoRig = Rig<IVideoRepeater, IVideoInput, IVideoOutput>;
using AsRig = Rig<IASRepeater, IASInput, IASOutput>;

// Deliberately has no Framework object, so the content is never initialised here. Creation must
// then fail and leave the output pointer null.
TEST(video_repeater, needs_the_framework_clock) {
    IVideoRepeater* repeater = nullptr;
    EXPECT_EQ(CreateVideoRepeater(&repeater), CORVANE_E_FAIL);
    EXPECT_EQ(repeater, nullptr);
    EXPECT_EQ(CreateVideoRepeater(nullptr), CORVANE_E_INVALIDARG);
}

// At rate 0 frames that pile up while the consumer is busy collapse to the newest, which
// still says what was dropped: new content (no repeat mark) and a region jump.
TEST(video_repeater, rate_zero_hands_over_the_newest_frame_with_the_marks_of_the_dropped_ones) {
    VideoRig rig(CreateVideoRepeater, IID_IVideoInput, IID_IVideoOutput);
    ASSERT_TRUE(rig.output);

    // The hold comes before the first delivery so that frame 1 gets stuck inside the sink and the
    // repeater's thread is busy.
    rig.sink->Hold();
    EXPECT_EQ(rig.input->Deliver(VideoFrame(1).get()), CORVANE_OK);
    // Frames 2 and 3 may be sent only after frame 1 has reached the sink. Sent sooner, they could
    // replace it and only one frame would arrive.
    ASSERT_TRUE(rig.sink->WaitFor(1));
    EXPECT_EQ(rig.input->Deliver(VideoFrame(2, false, true).get()), CORVANE_OK);
    EXPECT_EQ(rig.input->Deliver(VideoFrame(3, true, false).get()), CORVANE_OK);
    // A null frame is refused and must not disturb frame 3, which is still pending.
    EXPECT_EQ(rig.input->Deliver(nullptr), CORVANE_E_INVALIDARG);
    rig.sink->Release_();
    ASSERT_TRUE(rig.sink->WaitFor(2));
    // Disconnecting before reading the list fixes its length, so the exact count below can be
    // trusted to catch an unwanted repeat.
    rig.output->Disconnect();

    const auto frames = rig.sink->Frames();
    ASSERT_EQ(frames.size(), 2u);  // nothing repeats at rate 0
    EXPECT_EQ(Tag(frames[0].get()), 1u);
    EXPECT_FALSE(Has(frames[0].get(), VFKEY_FRAME_RATE));
    EXPECT_EQ(Tag(frames[1].get()), 3u);
    // Frame 2 was new and frame 3 a repeat, so the pair counts as new. The jump works the other
    // way round: frame 2 alone had it, and it must survive on the frame that replaced it.
    EXPECT_FALSE(Has(frames[1].get(), VFKEY_REPEATED));
    EXPECT_EQ(Mark(frames[1].get(), VFKEY_REGION_JUMP), 1);
}

TEST(video_repeater, repeats_the_last_frame_at_the_rate_and_a_new_rate_applies_at_once) {
    VideoRig rig(CreateVideoRepeater, IID_IVideoInput, IID_IVideoOutput);
    ASSERT_TRUE(rig.output);

    // One frame a second would need four seconds for five copies; the switch to 500 frames
    // a second must cut the running one-second wait short.
    EXPECT_EQ(rig.repeater->SetFrameRate(1), CORVANE_OK);
    EXPECT_EQ(rig.input->Deliver(VideoFrame(7).get()), CORVANE_OK);
    EXPECT_EQ(rig.repeater->SetFrameRate(500), CORVANE_OK);
    // At 500 frames a second five copies take about 8 ms. The 3 second bound is far above that but
    // below the four seconds needed at the old rate, so it passes only if the new rate took effect
    // during the wait.
    EXPECT_TRUE(rig.sink->WaitFor(5, std::chrono::milliseconds(3000)));
    rig.output->Disconnect();

    const auto frames = rig.sink->Frames();
    ASSERT_GE(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Tag(frames[i].get()), 7u);
        // The first copy carries new content and has no mark; each later one shows the same
        // content and must say so.
        EXPECT_EQ(Mark(frames[i].get(), VFKEY_REPEATED), i == 0 ? 0 : 1);
        float rate = 0;
        EXPECT_EQ(frames[i]->GetFloat(VFKEY_FRAME_RATE, &rate), CORVANE_OK);
        // 500 is exact in a float, so the comparison needs no tolerance.
        EXPECT_EQ(rate, 500.0f);
    }
}

// ---- screen share ---------------------------------------------------------------------------

struct AsPixels {
    std::vector<uint8_t> bytes;
    CTvnPtr<IContainer> frame;
};

// A BGRA screen-share frame that borrows `pixels`, optionally with one dirty rectangle.
CTvnPtr<IContainer> BorrowedAsFrame(std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, uint32_t id,
                                    uint32_t format = ASPixelFormat_BGRA, bool dirty = false) {
    // The frame holds only the address of the vector's memory, so the caller must keep the vector
    // alive and not resize it while the frame's pixels may be read.
    IContainer* frame = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&frame));
    SetASFrameId(frame, id);
    SetASFrameTimestamp(frame, 1);
    SetASFrameFormat(frame, format);
    // A nonzero flag lets the conversion test tell a flag that was carried over from one that was
    // reset to 0.
    SetASFrameFormatFlag(frame, 1);
    SetASFrameSize(frame, w, h);
    SetASFrameValidRect(frame, {0, 0, int32_t(w), int32_t(h)});
    SetASFrameRawData(frame, pixels.data());
    SetASFrameRawDataSize(frame, uint32_t(pixels.size()));
    if (dirty) {
        // One rectangle is four 32-bit values: x, y, width and height. The blob and the count go
        // together and are both absent when dirty is false.
        const int32_t rect[4] = {0, 0, 1, 1};
        frame->SetBlob(ASKEY_DIRTY_RECTS, rect, sizeof rect);
        frame->SetUInt32(ASKEY_DIRTY_COUNT, 1);
    }
    frame->Lock();
    return CTvnPtr<IContainer>(frame);
}

TEST(as_repeater, keeps_its_own_copy_and_strips_changed_rectangles_from_repeats) {
    AsRig rig(CreateASRepeater, IID_IASInput, IID_IASOutput);
    ASSERT_TRUE(rig.output);

    std::vector<uint8_t> pixels(4 * 4 * 4, 0x5A);
    // One frame every 5 ms, so the three arrivals awaited below come quickly: the picture and two
    // repeats of it.
    EXPECT_EQ(rig.repeater->SetFrameRate(200), CORVANE_OK);
    EXPECT_EQ(rig.input->Deliver(BorrowedAsFrame(pixels, 4, 4, 9, ASPixelFormat_BGRA, true).get()),
              CORVANE_OK);
    std::fill(pixels.begin(), pixels.end(), 0);  // the borrowed memory is gone after the call
    ASSERT_TRUE(rig.sink->WaitFor(3));

    // A frame without pixel memory cannot be kept.
    IContainer* empty = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&empty));
    const CTvnPtr<IContainer> hold_empty(empty);
    // The container has neither a raw pointer nor a buffer, so there is nothing to copy, and the
    // caller learns of it from the result.
    EXPECT_EQ(rig.input->Deliver(empty), CORVANE_E_FAIL);

    // Cursors pass straight through, stamped anew.
    IContainer* cursor = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&cursor));
    const CTvnPtr<IContainer> hold_cursor(cursor);
    SetCursorFrameId(cursor, 4);
    SetCursorFrameTimestamp(cursor, 0);
    // The test does not wait for the cursor afterwards, so it must have reached the sink by the
    // time this call returns.
    EXPECT_EQ(rig.input->DeliverCursor(cursor), CORVANE_OK);
    rig.output->Disconnect();

    const auto frames = rig.sink->Frames();
    // More repeats may arrive before the disconnect, so the count is a lower bound and only the
    // first three are examined.
    ASSERT_GE(frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        IContainer* f = frames[i].get();
        EXPECT_EQ(GetASFrameId(f), 9u);
        EXPECT_FALSE(Has(f, ASKEY_RAW_DATA));
        ASSERT_NE(GetASFrameData(f), nullptr);
        // The source was overwritten with zeros right after Deliver, so a repeater that had kept
        // the borrowed pointer would show 0 here on later repeats.
        EXPECT_EQ(GetASFrameData(f)[0], 0x5A);
        // A repeat changes nothing on screen, so only the first copy may name changed areas.
        EXPECT_EQ(Has(f, ASKEY_DIRTY_RECTS), i == 0);
        EXPECT_EQ(Has(f, ASKEY_DIRTY_COUNT), i == 0);
    }
    const auto cursors = rig.sink->Cursors();
    // Exactly one: cursors are not repeated at the frame rate as pictures are.
    ASSERT_EQ(cursors.size(), 1u);
    EXPECT_EQ(GetCursorFrameId(cursors[0].get()), 4u);
    EXPECT_TRUE(Has(cursors[0].get(), CURKEY_TIMESTAMP));
    // The new timestamp goes on a different container, so the caller's cursor is left as it was.
    EXPECT_NE(cursors[0].get(), cursor);
}

// ---- the frame helper -----------------------------------------------------------------------

TEST(as_frame_helper, copy_mode_keeps_owned_frames_and_copies_borrowed_ones_once_per_picture) {
    Framework framework;
    CAsFrameHelper helper("test::copy", CAsFrameHelper::Mode_Copy);
    std::vector<uint8_t> pixels(8 * 2 * 4, 0x11);

    const auto borrowed = BorrowedAsFrame(pixels, 8, 2, 1);
    IContainer* first = nullptr;
    ASSERT_TRUE(helper.Process(borrowed.get(), &first));
    // Process hands out a reference, which this pointer takes over. Keeping the frame alive also
    // means its address cannot be reused, so the pointer comparisons below are meaningful.
    const CTvnPtr<IContainer> keep_first(first);
    EXPECT_NE(first, borrowed.get());
    EXPECT_FALSE(Has(first, ASKEY_RAW_DATA));
    EXPECT_FALSE(Has(first, ASKEY_RAW_SIZE));
    ASSERT_EQ(GetASFrameDataSize(first), pixels.size());
    EXPECT_EQ(std::memcmp(GetASFrameData(first), pixels.data(), pixels.size()), 0);

    // The same id without changed rectangles is the same picture: no new copy.
    IContainer* again = nullptr;
    ASSERT_TRUE(helper.Process(BorrowedAsFrame(pixels, 8, 2, 1).get(), &again));
    const CTvnPtr<IContainer> keep_again(again);
    EXPECT_EQ(again, first);
    // Changed rectangles, or a new id, make a new copy.
    IContainer* changed = nullptr;
    // The id is still 1; only the rectangle differs. Going by the id alone would return the old
    // picture and lose the change.
    ASSERT_TRUE(helper.Process(BorrowedAsFrame(pixels, 8, 2, 1, ASPixelFormat_BGRA, true).get(), &changed));
    const CTvnPtr<IContainer> keep_changed(changed);
    EXPECT_NE(changed, first);

    // A frame that owns its memory is used as it is.
    IContainer* owned = nullptr;
    ASSERT_TRUE(helper.Process(first, &owned));
    const CTvnPtr<IContainer> keep_owned(owned);
    IContainer* newId = nullptr;
    // The frame passed in already has its own buffer, so the same container must come back and no
    // pixels are copied.
    ASSERT_TRUE(helper.Process(keep_changed.get(), &newId));
    const CTvnPtr<IContainer> keep_new(newId);
    EXPECT_EQ(newId, changed);
    IContainer* last = nullptr;
    helper.GetLastResult(&last);
    const CTvnPtr<IContainer> keep_last(last);
    EXPECT_EQ(last, changed);
    helper.ReleaseCached();
    // Overwriting last loses nothing, because keep_last still holds the reference from the first
    // call.
    helper.GetLastResult(&last);
    EXPECT_EQ(last, nullptr);
}

TEST(as_frame_helper, convert_mode_gives_even_sized_limited_range_i420) {
    Framework framework;
    struct convert_case {
        const char* name;
        uint32_t format;
        uint32_t w, h;
        uint8_t fill;     // every byte of the source
        size_t short_by;  // bytes taken off the source's length
        bool ok;
        uint8_t y, u, v;  // expected samples
        uint32_t flag;
    };
    // White BGRx/RGBx is Y 235, chroma 128 in limited range; I420 and I444 planes keep their
    // samples.
    const convert_case kCases[] = {
        {"odd BGRx", ASPixelFormat_BGRA, 33, 17, 0xFF, 0, true, 235, 128, 128, 0},
        {"bottom-up RGBx", ASPixelFormat_RGBAVFlip, 6, 4, 0xFF, 0, true, 235, 128, 128, 0},
        {"I444", ASPixelFormat_I444, 8, 6, 0x40, 0, true, 0x40, 0x40, 0x40, 1},
        {"NV12", ASPixelFormat_NV12, 8, 6, 0x60, 0, true, 0x60, 0x60, 0x60, 1},
        {"I420", ASPixelFormat_I420, 9, 7, 0x30, 0, true, 0x30, 0x30, 0x30, 1},
        {"pixels shorter than the size", ASPixelFormat_BGRA, 33, 17, 0xFF, 1, false, 0, 0, 0, 0},
        {"unknown format", 9, 8, 8, 0xFF, 0, false, 0, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new helper for each case, so no result kept from one format can reach the next,
        // although all the frames share id 3.
        CAsFrameHelper helper("test::convert", CAsFrameHelper::Mode_ConvertToI420);
        // I444 takes three bytes a pixel, I420 and NV12 one and a half, anything else four. The
        // BGRx case gives 33 * 17 * 4 = 2244 bytes. The short case has 2243 and must be refused.
        // The unknown format gets four bytes a pixel, so it is refused for its format and not for
        // its length.
        const size_t full = c.format == ASPixelFormat_I444 ? size_t(c.w) * c.h * 3
                            : c.format == ASPixelFormat_I420 || c.format == ASPixelFormat_NV12
                                ? size_t(c.w) * c.h * 3 / 2
                                : size_t(c.w) * c.h * 4;
        std::vector<uint8_t> pixels(full - c.short_by, c.fill);
        const auto frame = BorrowedAsFrame(pixels, c.w, c.h, 3, c.format, true);
        IContainer* out = nullptr;
        ASSERT_EQ(helper.Process(frame.get(), &out), c.ok);
        if (!c.ok) continue;
        const CTvnPtr<IContainer> result(out);
        // Clearing the lowest bit rounds down to even, as 4:2:0 chroma needs: 33x17 becomes 32x16
        // and 9x7 becomes 8x6.
        const uint32_t ew = c.w & ~1u, eh = c.h & ~1u;
        EXPECT_EQ(GetASFrameFormat(out), uint32_t(ASPixelFormat_I420));
        EXPECT_EQ(GetASFrameFormatFlag(out), c.flag);
        EXPECT_EQ(GetASFrameSize(out).width, ew);
        EXPECT_EQ(GetASFrameSize(out).height, eh);
        EXPECT_FALSE(Has(out, ASKEY_RAW_DATA));
        const bool resized = ew != c.w || eh != c.h;
        // The changed rectangles survive only at an unchanged size. The 33x17 and 9x7 pictures
        // lose them, while 6x4 and 8x6 keep them.
        EXPECT_EQ(Has(out, ASKEY_DIRTY_COUNT), !resized);
        const TvnRect valid = GetASFrameValidRect(out);
        EXPECT_EQ(valid.width, int32_t(ew));
        EXPECT_EQ(valid.height, int32_t(eh));
        ASSERT_EQ(GetASFrameDataSize(out), ew * eh * 3 / 2);
        const uint8_t* data = GetASFrameData(out);
        // Samples the ends of the planes. For 32x16 these are bytes 0 and 511 of the luma, 512 as
        // the first U and 767 as the last V, so a wrong plane offset or a short fill shows up. One
        // step of difference is allowed for rounding.
        EXPECT_NEAR(data[0], c.y, 1);
        EXPECT_NEAR(data[ew * eh - 1], c.y, 1);
        EXPECT_NEAR(data[ew * eh], c.u, 1);
        EXPECT_NEAR(data[ew * eh * 3 / 2 - 1], c.v, 1);
    }
}

}  // namespace
