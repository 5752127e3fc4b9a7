// The two mixers. The video mixer's thread runs on a test clock and timers the test fires,
// so every composition is one fired period: boxes, bars, black for empty ports, stacking,
// overlays in key order with their alpha plane first, repeats of an unchanged picture and the
// event-driven wake-ups. The picture-in-picture mixer composes on the caller's thread: boxes
// as fractions of the main picture, letterboxed and blended ports, repeats, and a main frame
// whose own pixels are never written. Scaled ports are checked against libswscale.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <numeric>
#include <vector>

#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/recyclable_memory_buffer.h"
#include "source/video_mixer.h"
#include "source/video_on_video_mixer.h"
#include "tests/source/fake_services.h"
#include "tests/source/test_buffers.h"
#include "tests/source/test_nodes.h"

namespace video_mixers_test {

using namespace Corvane;
using miravon::test::fake_clock;
using miravon::test::fake_schedule;
using miravon::test::test_buffer;
using miravon::test::test_node;

struct yuv {
    uint8_t y, u, v;
};
// Luma 0 with both chroma planes at the neutral 128. The tests expect this exact value for ports
// without a frame and for the bars around a letterboxed picture.
constexpr yuv kBlack{0, 128, 128};

// A w x h picture of one colour, planes in I420 order.
std::vector<uint8_t> Flat(uint32_t w, uint32_t h, yuv c) {
    // The whole buffer first takes the luma value, then the last third is overwritten with chroma.
    // For 320 x 180 that is luma in bytes 0 to 57599, the second plane up to 71999 and the third
    // up to 86399. Width and height must be even for the planes to add up.
    std::vector<uint8_t> bytes(size_t{w} * h * 3 / 2, c.y);
    std::fill(bytes.begin() + size_t{w} * h, bytes.begin() + size_t{w} * h * 5 / 4, c.u);
    std::fill(bytes.begin() + size_t{w} * h * 5 / 4, bytes.end(), c.v);
    return bytes;
}

// A smooth picture: diagonal ramps in every plane, so bilinear scalers agree closely.
std::vector<uint8_t> Ramp(uint32_t w, uint32_t h) {
    // Luma runs from 16 to just under 216, because x + y stays below w + h. The values change
    // slowly along the diagonal, so a wrong offset or scale shows as a small error that grows with
    // distance.
    std::vector<uint8_t> bytes(size_t{w} * h * 3 / 2);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            bytes[size_t{y} * w + x] = static_cast<uint8_t>(16 + (x + y) * 200 / (w + h));
    // The factor (4 + p) / 4 places plane p at w * h for U and at w * h * 5 / 4 for V. V lies 10
    // above U everywhere, so swapped chroma planes would not compare equal.
    for (uint32_t p = 0; p < 2; ++p)
        for (uint32_t y = 0; y < h / 2; ++y)
            for (uint32_t x = 0; x < w / 2; ++x)
                bytes[size_t{w} * h * (4 + p) / 4 + size_t{y} * (w / 2) + x] =
                    static_cast<uint8_t>(64 + (x + 2 * y) * 120 / (w / 2 + h) + 10 * p);
    return bytes;
}

// Builds a complete memory frame whose valid rectangle covers the whole picture. The bytes are
// copied into a buffer of their own, so the caller's vector may be a temporary. The returned
// pointer carries the reference from creation, which is why there is no Release of the container
// here.
CTvnPtr<IContainer> Frame(uint32_t format, uint32_t w, uint32_t h, const std::vector<uint8_t>& bytes,
                          uint32_t timestamp = 5, uint32_t rotation = 0) {
    IContainer* made = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&made));
    SetVideoFrameFormat(made, format);
    SetVideoFrameFormatFlag(made, 0);
    SetVideoFrameSize(made, w, h);
    SetVideoFrameValidRect(made, TvnRect{0, 0, int32_t(w), int32_t(h)});
    SetVideoFrameRotation(made, rotation);
    SetVideoFrameTimestamp(made, timestamp);
    IMemoryBuffer* buffer = test_buffer::make(uint32_t(bytes.size()));
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::copy(bytes.begin(), bytes.end(), data);
    SetVideoFrameBuffer(made, buffer);
    // Gives up the local reference once the container has the buffer; from here on the buffer
    // lives as long as the frames that hold it.
    buffer->Release();
    // The frame is locked before it is handed out. Tests that need another mark or timestamp
    // therefore copy its items into a new container instead of setting them on this one.
    made->Lock();
    return CTvnPtr<IContainer>(made);
}

// The colour at luma position (x, y) of a tightly packed I420 (or, with `yv12`, YV12) picture.
yuv At(const uint8_t* p, uint32_t w, uint32_t h, uint32_t x, uint32_t y, bool yv12 = false) {
    // Chroma is stored at half size both ways, so the four luma pixels of a 2 x 2 block share one
    // U and one V. For (100, 100) in a 320 x 180 picture the luma index is 32100 and the chroma
    // index is 50 * 160 + 50 = 8050 within its plane.
    const size_t c = size_t{y / 2} * (w / 2) + x / 2, u = size_t{w} * h, v = size_t{w} * h * 5 / 4;
    return {p[size_t{y} * w + x], p[(yv12 ? v : u) + c], p[(yv12 ? u : v) + c]};
}

::testing::AssertionResult Near(yuv got, yuv want, int tolerance = 0) {
    // The bytes are promoted to int before the subtraction, so a difference below zero does not
    // wrap. The default tolerance of 0 demands an exact match in all three planes.
    if (std::abs(got.y - want.y) <= tolerance && std::abs(got.u - want.u) <= tolerance &&
        std::abs(got.v - want.v) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << int(got.y) << ", " << int(got.u) << ", " << int(got.v)
                                         << "), want (" << int(want.y) << ", " << int(want.u) << ", "
                                         << int(want.v) << ")";
}

uint8_t Flag(IContainer* frame, const TVNGUID& key) {
    // The result of GetBool is not looked at; the 0 set here is what the caller sees when the call
    // leaves the value alone.
    uint8_t value = 0;
    frame->GetBool(key, &value);
    return value;
}

// Peak signal-to-noise ratio in decibels for 8-bit samples. Equal inputs would divide by zero, so
// they answer a fixed 99. The limit of 35 used by the scaling test corresponds to a mean squared
// error of about 20.6, or roughly 4 to 5 steps per sample.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// libswscale's bilinear scale of a whole I420 picture.
std::vector<uint8_t> SwsBilinear(const std::vector<uint8_t>& in, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh) {
    SwsContext* sws = sws_getContext(int(w), int(h), AV_PIX_FMT_YUV420P, int(ow), int(oh), AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    std::vector<uint8_t> out(size_t{ow} * oh * 3 / 2);
    if (sws == nullptr) return {};
    // The three planes are addressed inside one packed buffer, with half strides for chroma, so
    // both sizes must be even. The same layout is used for the output, which lets the result be
    // compared byte for byte with Crop.
    const uint8_t* src[3] = {in.data(), in.data() + w * h, in.data() + w * h * 5 / 4};
    const int srcStride[3] = {int(w), int(w / 2), int(w / 2)};
    uint8_t* dst[3] = {out.data(), out.data() + ow * oh, out.data() + ow * oh * 5 / 4};
    const int dstStride[3] = {int(ow), int(ow / 2), int(ow / 2)};
    sws_scale(sws, src, srcStride, 0, int(h), dst, dstStride);
    sws_freeContext(sws);
    return out;
}

// The w x h rectangle at (x, y) of a packed I420 picture, itself packed.
std::vector<uint8_t> Crop(const uint8_t* p, uint32_t pw, uint32_t ph, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    // Rows are appended plane by plane, so the result is again packed luma, U, V. The position and
    // size should be even: the chroma planes are cut at half of each value, and an odd one would
    // shift colour against luma.
    std::vector<uint8_t> out;
    for (uint32_t r = 0; r < h; ++r)
        out.insert(out.end(), p + size_t{y + r} * pw + x, p + size_t{y + r} * pw + x + w);
    for (size_t plane : {size_t{pw} * ph, size_t{pw} * ph * 5 / 4})
        for (uint32_t r = 0; r < h / 2; ++r)
            out.insert(out.end(), p + plane + size_t{y / 2 + r} * (pw / 2) + x / 2,
                       p + plane + size_t{y / 2 + r} * (pw / 2) + x / 2 + w / 2);
    return out;
}

// The alignment of 64 matters: the creation test shows both mixers refusing an allocator aligned
// to 8.
CTvnPtr<IMemoryBufferAllocator> FrameAllocator() {
    IMemoryBufferAllocator* made = nullptr;
    EXPECT_EQ(CreateRecyclableMemoryBufferAllocator(64, "mixer test", &made), CORVANE_OK);
    return CTvnPtr<IMemoryBufferAllocator>(made);
}

// ---- the video mixer ---------------------------------------------------------------------------

constexpr uint32_t kW = 320, kH = 180;
// Differs from black and from every port colour in the tests, so a probe can tell an untouched
// background from something drawn over it.
constexpr yuv kBackground{200, 90, 160};

// Connects a mixer to a sink that keeps its frames, with a clock and a schedule under the test's
// control. The mixer's thread moves only when a test fires a timer or, in event-driven mode, when
// a port wakes it. The thread waits between periods, so a test can change ports, clock or settings
// there without racing a composition.
class video_mixer : public testing::Test {
protected:
    void SetUp() override {
        IVideoMixer* made = nullptr;
        ASSERT_EQ(CreateVideoMixer(clock_.get(), allocator_.get(), schedule_.get(), &made), CORVANE_OK);
        mixer_ = CTvnPtr<IVideoMixer>(made);
        CTvnPtr<IVideoOutput> output;
        ASSERT_EQ(output.Query(made, IID_IVideoOutput), CORVANE_OK);
        // Set before connecting, so that no frame can arrive without being kept. Last and LastAt
        // read from the kept frames.
        sink_->keep_frames = true;
        ASSERT_EQ(output->Connect(sink_.get()), CORVANE_OK);
    }
    // Stop comes first so that the thread is no longer composing when the ports and then the mixer
    // are let go. The mixer pointer is null if SetUp failed early.
    void TearDown() override {
        if (mixer_) mixer_->Stop();
        ports_.clear();
        mixer_.Reset();
    }
    void Start() {
        ASSERT_EQ(mixer_->Start(), CORVANE_OK);
        // Waits until the thread has armed its first timer. Only then is there something for Cycle
        // to fire, which is why timers_ begins at 1.
        ASSERT_NE(schedule_->wait_added(1).sink, nullptr);
    }
    // One period: the armed timer fires, the thread composes and arms the next one.
    void Cycle() {
        // Fires the timer numbered timers_ and waits for its successor. The next timer is armed
        // after the composition has been delivered, so when Cycle returns the sink already holds
        // whatever this period produced, and no further waiting is needed before reading it.
        schedule_->fire(timers_);
        ++timers_;
        ASSERT_NE(schedule_->wait_added(timers_).sink, nullptr);
    }
    // The fixture's list owns the port and the returned pointer is only borrowed. Popping the list
    // therefore releases the port, which the stacking test uses to remove one. Layouts are written
    // as visible flag, x0, y0, x1, y1, with x1 and y1 exclusive.
    IVideoMixerInputPort* AddPort(const MixerPortLayout& layout) {
        IVideoMixerInputPort* made = nullptr;
        EXPECT_EQ(mixer_->CreateInputPort(&made), CORVANE_OK);
        ports_.emplace_back(made);
        EXPECT_EQ(made->SetLayout(&layout), CORVANE_OK);
        return made;
    }
    size_t Delivered() { return sink_->received().size(); }
    // Borrowed from the sink, which goes on holding the frame. At least one frame must have been
    // delivered, so tests assert the count first.
    IContainer* Last() { return sink_->kept().back().get(); }
    yuv LastAt(uint32_t x, uint32_t y) { return At(GetVideoFrameData(Last()), kW, kH, x, y); }

    CTvnPtr<fake_clock> clock_ = fake_clock::make(500);
    CTvnPtr<fake_schedule> schedule_ = fake_schedule::make();
    CTvnPtr<IMemoryBufferAllocator> allocator_ = FrameAllocator();
    CTvnPtr<test_node> sink_ = test_node::make();
    CTvnPtr<IVideoMixer> mixer_;
    std::vector<CTvnPtr<IVideoMixerInputPort>> ports_;
    std::vector<uint8_t> background_ = Flat(kW, kH, kBackground);
    size_t timers_ = 1;
};

TEST_F(video_mixer, composes_only_over_a_background_that_never_shrinks) {
    mixer_->SetContentFlag(1);  // read before each period's wait
    Start();
    // The period runs and the next timer is armed even though there is nothing to compose over;
    // Cycle would fail if the thread stopped here.
    Cycle();
    EXPECT_EQ(Delivered(), 0u) << "no background";
    const auto small = Flat(160, 90, kBackground);
    EXPECT_EQ(mixer_->SetBackground(small.data(), 160, 90), CORVANE_OK);
    // The height equals that of the 160 x 90 background in place, so being 2 narrower is enough
    // for the refusal.
    EXPECT_EQ(mixer_->SetBackground(small.data(), 158, 90), CORVANE_E_INVALIDARG);
    EXPECT_EQ(mixer_->SetBackground(background_.data(), kW, kH), CORVANE_OK);
    // Moved from 500 to 640 while the thread waits on its timer. The output must carry the clock's
    // time of the composition, not that of the start.
    clock_->now = 640;
    Cycle();
    ASSERT_EQ(Delivered(), 1u);
    IContainer* out = Last();
    EXPECT_EQ(GetVideoFrameFormat(out), uint32_t(VideoPixelFormat_I420));
    EXPECT_EQ(GetVideoFrameFormatFlag(out), 0u);
    EXPECT_EQ(GetVideoFrameSize(out).width, kW);
    EXPECT_EQ(GetVideoFrameValidRect(out).height, int32_t(kH));
    EXPECT_EQ(GetVideoFrameTimestamp(out), 640u);
    float rate = 0;
    EXPECT_EQ(out->GetFloat(VFKEY_FRAME_RATE, &rate), CORVANE_OK);
    EXPECT_EQ(rate, 30.0f);
    EXPECT_EQ(Flag(out, VFKEY_CONTENT_FLAG), 1);
    EXPECT_TRUE(IsValidVideoFrame(out, VideoFrameCheck_Memory));
    EXPECT_TRUE(Near(LastAt(100, 100), kBackground));
}

TEST_F(video_mixer, ports_show_black_boxes_bars_and_their_pictures_in_stacking_order) {
    ASSERT_EQ(mixer_->SetBackground(background_.data(), kW, kH), CORVANE_OK);
    AddPort({1, 0, 0, 64, 36});                         // visible, no frame: black
    IVideoMixerInputPort* hidden = AddPort({0, 64, 0, 128, 36});
    // The box is 160 x 90 and its picture 80 x 60. Scaled to the full height of 90 the picture is
    // 120 wide, leaving 40, so there is a bar of 20 on each side: black from 160, picture from 180
    // to 299, black from 300.
    IVideoMixerInputPort* pillar = AddPort({1, 160, 90, 320, 180});  // 16:9 box
    const yuv red{82, 90, 240}, green{145, 54, 34};
    // The frame is a temporary that the test drops at the end of the statement, so the port has to
    // hold its own reference until the thread composes.
    ASSERT_EQ(hidden->Deliver(Frame(VideoPixelFormat_I420, 64, 36, Flat(64, 36, red)).get()), CORVANE_OK);
    ASSERT_EQ(pillar->Deliver(Frame(VideoPixelFormat_I420, 80, 60, Flat(80, 60, green)).get()), CORVANE_OK);
    // Two overlapping ports: the later one lies on top until it goes to the bottom.
    IVideoMixerInputPort* under = AddPort({1, 0, 100, 100, 160});
    // This box covers x 50 to 149 and the one before it x 0 to 99, so they share x 50 to 99. The
    // probe at (75, 130) lies in the shared part and shows which port is on top.
    IVideoMixerInputPort* over = AddPort({1, 50, 100, 150, 160});
    ASSERT_EQ(under->Deliver(Frame(VideoPixelFormat_I420, 100, 60, Flat(100, 60, red)).get()), CORVANE_OK);
    ASSERT_EQ(over->Deliver(Frame(VideoPixelFormat_I420, 100, 60, Flat(100, 60, green)).get()), CORVANE_OK);
    Start();
    Cycle();
    ASSERT_EQ(Delivered(), 1u);
    // Probes sit just inside or outside an edge. They are mostly at even positions because chroma
    // is shared by 2 x 2 pixels, so an edge is sharp in all planes only at even coordinates.
    const struct {
        uint32_t x, y;
        yuv want;
        const char* what;
    } first[] = {
        {10, 10, kBlack, "an empty visible port"},     {62, 34, kBlack, "its last even pixel"},
        {66, 10, kBackground, "an invisible port"},    {170, 120, kBlack, "left bar: 4:3 in 16:9"},
        {178, 120, kBlack, "the bar is 20 wide"},      {180, 120, green, "the picture from x 180"},
        {299, 179, green, "to x 299"},                 {300, 100, kBlack, "right bar"},
        {75, 130, green, "the upper of two ports"},    {25, 130, red, "the lower one beside it"},
        {100, 170, kBackground, "below both ports"},
    };
    for (const auto& c : first)
        EXPECT_TRUE(Near(LastAt(c.x, c.y), c.want)) << c.what;

    // Of the two orders taken here, 1 sends the port to the bottom and 0 brings it back to the
    // top. Any new order has to count as a change, or the next period would repeat the old
    // picture.
    EXPECT_EQ(over->SetZOrder(2), CORVANE_E_INVALIDARG);
    ASSERT_EQ(over->SetZOrder(1), CORVANE_OK);
    Cycle();
    ASSERT_EQ(Delivered(), 2u);
    EXPECT_TRUE(Near(LastAt(75, 130), red)) << "moved to the bottom";
    ASSERT_EQ(over->SetZOrder(0), CORVANE_OK);
    Cycle();
    EXPECT_TRUE(Near(LastAt(75, 130), green)) << "back on top";

    // The port made last is the last in the list, and this was its only reference. The picture at
    // (75, 130) then belongs to the lower port again, while (120, 130), which only the removed
    // port covered, falls back to the background.
    ports_.pop_back();  // the upper port goes: it leaves the stack
    Cycle();
    ASSERT_EQ(Delivered(), 4u);
    EXPECT_TRUE(Near(LastAt(75, 130), red));
    EXPECT_TRUE(Near(LastAt(120, 130), kBackground));
}

TEST_F(video_mixer, a_box_reaching_outside_the_background_is_clipped) {
    ASSERT_EQ(mixer_->SetBackground(background_.data(), kW, kH), CORVANE_OK);
    const yuv green{145, 54, 34};
    IVideoMixerInputPort* port = AddPort({1, 280, 150, 400, 240});  // 120 x 90, 40 x 30 of it on the canvas
    ASSERT_EQ(port->Deliver(Frame(VideoPixelFormat_I420, 64, 48, Ramp(64, 48)).get()), CORVANE_OK);
    // The box is 200 x 130, but only its top left 20 x 10 lies on the canvas. Black has to be
    // clipped as pictures are.
    IVideoMixerInputPort* empty = AddPort({1, 300, 170, 500, 300});
    (void)empty;
    // The picture has the size of the box, 40 x 230, so no scaling is involved; only its first 10
    // rows fit above the lower edge at 180.
    IVideoMixerInputPort* flat = AddPort({1, 0, 170, 40, 400});
    ASSERT_EQ(flat->Deliver(Frame(VideoPixelFormat_I420, 40, 230, Flat(40, 230, green)).get()), CORVANE_OK);
    Start();
    Cycle();
    ASSERT_EQ(Delivered(), 1u) << "the composition goes on";
    EXPECT_TRUE(Near(LastAt(278, 148), kBackground));
    EXPECT_TRUE(Near(LastAt(310, 172), kBlack)) << "the empty port, clipped";
    EXPECT_TRUE(Near(LastAt(20, 178), green));
    EXPECT_TRUE(Near(LastAt(42, 178), kBackground));
    // The visible part of the clipped picture is the top-left part of the whole one: its
    // first pixel is the ramp's first (the box is the picture's 4:3 aspect: no bars).
    EXPECT_NEAR(LastAt(280, 150).y, 16, 2);
}

TEST_F(video_mixer, a_yv12_port_frame_is_held_but_fails_every_composition) {
    ASSERT_EQ(mixer_->SetBackground(background_.data(), kW, kH), CORVANE_OK);
    IVideoMixerInputPort* port = AddPort({1, 0, 0, 64, 36});
    // NV12 is refused at delivery. YV12 in the next call passes this check and fails only when the
    // thread composes, so the caller of Deliver gets no sign of it.
    EXPECT_EQ(port->Deliver(Frame(VideoPixelFormat_NV12, 64, 36, Flat(64, 36, kBlack)).get()), CORVANE_E_INVALIDARG);
    ASSERT_EQ(port->Deliver(Frame(VideoPixelFormat_YV12, 64, 36, Flat(64, 36, kBlack)).get()), CORVANE_OK);
    Start();
    Cycle();
    // A second period shows that the failure lasts as long as the frame is held, and that the
    // thread still arms its next timer after a failed composition.
    Cycle();
    EXPECT_EQ(Delivered(), 0u);
    // An empty port is drawn black, which needs no picture, so clearing the frame is enough to let
    // compositions through again.
    ASSERT_EQ(port->ClearFrame(), CORVANE_OK);
    Cycle();
    EXPECT_EQ(Delivered(), 1u);
}

TEST_F(video_mixer, an_unchanged_picture_goes_out_again_marked_repeated_with_a_new_timestamp) {
    ASSERT_EQ(mixer_->SetBackground(background_.data(), kW, kH), CORVANE_OK);
    IVideoMixerInputPort* port = AddPort({1, 0, 0, 64, 36});
    Start();
    Cycle();
    clock_->now = 533;
    Cycle();
    ASSERT_EQ(Delivered(), 2u);
    auto got = sink_->received();
    EXPECT_FALSE(got[0].repeated);
    EXPECT_TRUE(got[1].repeated);
    EXPECT_EQ(got[1].id, 533u);
    // A new container is needed for the new timestamp and the repeat mark, since the first one is
    // already with the receiver. The pixels are shared, as the next check shows.
    EXPECT_NE(got[1].frame, got[0].frame);
    EXPECT_EQ(GetVideoFrameData(sink_->kept()[1].get()), GetVideoFrameData(sink_->kept()[0].get()))
        << "the same picture";

    ASSERT_EQ(port->Deliver(Frame(VideoPixelFormat_I420, 64, 36, Flat(64, 36, kBackground)).get()), CORVANE_OK);
    Cycle();
    got = sink_->received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[2].repeated) << "a port frame makes a new composition";
    // A repeated frame on a port that holds one changes nothing.
    auto repeat = Frame(VideoPixelFormat_I420, 64, 36, Flat(64, 36, kBlack));
    // The repeat mark goes on a fresh container that shares the items of the first. The picture is
    // black while the port holds one in the background colour, so if the port took it the next
    // period would have to compose anew.
    IContainer* marked = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&marked));
    repeat->CopyAllItems(marked);
    marked->SetBool(VFKEY_REPEATED, 1);
    ASSERT_EQ(port->Deliver(marked), CORVANE_OK);
    marked->Release();
    Cycle();
    EXPECT_TRUE(sink_->received().back().repeated);
}

TEST_F(video_mixer, the_period_follows_the_rate_less_the_time_the_work_took) {
    ASSERT_EQ(mixer_->SetBackground(background_.data(), kW, kH), CORVANE_OK);
    Start();
    EXPECT_EQ(schedule_->wait_added(1).due, 33u) << "30 frames a second";
    // Holds the thread inside the delivery, so that the clock can be moved in the middle of a
    // period. The wait for one frame below makes sure the thread has got there before the clock
    // changes.
    sink_->hold();
    schedule_->fire(1);
    ASSERT_TRUE(sink_->wait_for(1));
    // At 10 frames a second the period is 100 ms. The 30 ms that pass during the held delivery are
    // taken off, which gives the 70 expected below.
    mixer_->SetFrameRate(10);
    clock_->now += 30;  // the delivery takes 30 ms
    sink_->release();
    EXPECT_EQ(schedule_->wait_added(2).due, 70u);
    // A rate of 0 has no period: the next composition waits for ever (not for 1000 / 0).
    mixer_->SetFrameRate(0);
    // The rate was changed after timer 2 had been armed, so that timer keeps its 70 ms; the rate
    // of 0 first shows in the wait that follows this composition.
    schedule_->fire(2);
    EXPECT_EQ(schedule_->wait_added(3).due, UINT32_MAX);
}

TEST(video_mixer_event_driven, only_the_largest_visible_port_or_the_lowest_of_equals_leads) {
    const MixerPortLayout big{1, 0, 0, 640, 360}, small{1, 0, 0, 320, 180}, hidden{0, 0, 0, 1280, 720};
    // The hidden layout is the largest, yet it neither leads nor keeps the big one from leading.
    // Of two equal boxes index 0 wins, so exactly one port leads. Index 2 in a stack of two lies
    // past the end and answers false.
    const struct {
        std::vector<MixerPortLayout> stack;
        size_t index;
        bool leads;
    } cases[] = {
        {{big, small}, 0, true},   {{big, small}, 1, false},  {{small, big}, 1, true},
        {{big, hidden}, 0, true},  {{hidden}, 0, false},      {{big, big}, 0, true},
        {{big, big}, 1, false},    {{small}, 0, true},        {{big, small}, 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LeadsEventDrivenMixing(c.stack.data(), c.stack.size(), c.index), c.leads)
            << "port " << c.index << " of " << c.stack.size();
}

TEST_F(video_mixer, event_driven_the_largest_port_wakes_the_thread_which_also_runs_every_80_ms) {
    ASSERT_EQ(mixer_->SetBackground(background_.data(), kW, kH), CORVANE_OK);
    mixer_->SetEventDriven(1);
    IVideoMixerInputPort* big = AddPort({1, 0, 0, 160, 90});
    IVideoMixerInputPort* small = AddPort({1, 160, 90, 240, 135});
    Start();
    EXPECT_EQ(schedule_->wait_added(1).due, 80u);
    // The smaller port delivers first, so its picture is already in place when the larger one
    // wakes the thread.
    ASSERT_EQ(small->Deliver(Frame(VideoPixelFormat_I420, 80, 46, Flat(80, 46, kBlack)).get()), CORVANE_OK);
    ASSERT_EQ(big->Deliver(Frame(VideoPixelFormat_I420, 160, 90, Flat(160, 90, kBlack)).get()), CORVANE_OK);
    ASSERT_TRUE(sink_->wait_for(1)) << "woken without a timer";
    // Being woken by a port makes the thread take back the timer it was waiting on. Left armed,
    // timer 1 could still fire and cause an extra wake-up.
    EXPECT_TRUE(schedule_->wait_removed(1));
    EXPECT_EQ(schedule_->wait_added(2).due, 80u);
    schedule_->fire(2);
    ASSERT_TRUE(sink_->wait_for(2)) << "the 80 ms period";
    EXPECT_EQ(schedule_->wait_added(3).due, 80u);
}

TEST_F(video_mixer, overlays_need_even_places_inside_the_background_and_blend_in_key_order) {
    const auto overlay = Flat(32, 32, kBlack);
    const MixerOverlayDesc good{overlay.data(), 32, 32, 0, 0, 32, 32};
    EXPECT_EQ(mixer_->SetOverlay(1, &good), CORVANE_E_FAIL) << "no background yet";
    ASSERT_EQ(mixer_->SetBackground(background_.data(), kW, kH), CORVANE_OK);
    // Changes one field of a valid description and sets it under key 1, so each refusal below can
    // be traced to a single rule.
    auto with = [&](auto change) {
        MixerOverlayDesc d = good;
        change(d);
        return mixer_->SetOverlay(1, &d);
    };
    EXPECT_EQ(mixer_->SetOverlay(1, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(with([](MixerOverlayDesc& d) { d.picture = nullptr; }), CORVANE_E_INVALIDARG);
    EXPECT_EQ(with([](MixerOverlayDesc& d) { d.width = 31; }), CORVANE_E_INVALIDARG);
    EXPECT_EQ(with([](MixerOverlayDesc& d) { d.height = 0; }), CORVANE_E_INVALIDARG);
    EXPECT_EQ(with([](MixerOverlayDesc& d) { d.x0 = 3; }), CORVANE_E_INVALIDARG);
    EXPECT_EQ(with([](MixerOverlayDesc& d) { d.x1 = kW + 2; }), CORVANE_E_INVALIDARG);
    EXPECT_EQ(with([](MixerOverlayDesc& d) { d.y0 = 40; }), CORVANE_E_INVALIDARG) << "y0 > y1";
    // The far edges may equal the background's size, as they are exclusive. The 32 x 32 picture is
    // stretched to fit, so the target box need not match its size.
    EXPECT_EQ(with([](MixerOverlayDesc& d) { d.x1 = kW, d.y1 = kH; }), CORVANE_OK);
    MixerOverlayDesc read;
    EXPECT_EQ(mixer_->GetOverlay(1, &read), CORVANE_OK);
    EXPECT_EQ(read.x1, int32_t(kW));
    // An unknown key answers CORVANE_FALSE rather than an error code, while removing a key that is
    // not there counts as success.
    EXPECT_EQ(mixer_->GetOverlay(2, &read), CORVANE_FALSE);
    EXPECT_EQ(mixer_->GetOverlay(1, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(mixer_->RemoveOverlay(1), CORVANE_OK);
    EXPECT_EQ(mixer_->RemoveOverlay(1), CORVANE_OK);
    EXPECT_EQ(mixer_->GetOverlay(1, &read), CORVANE_FALSE);

    // Overlays as ConvertBgra32ToI420Alpha writes them: alpha plane, luma plane, U, V. The
    // left half of each is transparent, the right half opaque in the overlay's colour.
    auto Overlay = [](yuv c) {
        // The 2560 bytes split into alpha up to 1023, luma up to 2047, U up to 2303 and V up to
        // 2559. Alpha and luma are full size, the chroma planes 16 x 16.
        std::vector<uint8_t> bytes(32 * 32 * 2 + 16 * 16 * 2);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x)
                bytes[y * 32 + x] = x < 16 ? 0 : 255;
        std::fill(bytes.begin() + 32 * 32, bytes.begin() + 32 * 32 * 2, c.y);
        std::fill(bytes.begin() + 32 * 32 * 2, bytes.begin() + 32 * 32 * 2 + 256, c.u);
        std::fill(bytes.begin() + 32 * 32 * 2 + 256, bytes.end(), c.v);
        return bytes;
    };
    const yuv red{82, 90, 240}, green{145, 54, 34};
    const auto upper = Overlay(green), lower = Overlay(red);
    // Each 32 x 32 overlay is stretched to 64 x 64. Key 9 covers x 100 to 163 and is opaque from
    // 132; key -4 covers 116 to 179 and is opaque from 148. So 110 shows the background, 156 is
    // opaque in both and 172 lies only in key -4.
    const MixerOverlayDesc high{upper.data(), 32, 32, 100, 40, 164, 104};  // key 9
    const MixerOverlayDesc low{lower.data(), 32, 32, 116, 40, 180, 104};   // key -4, overlapping
    // The higher key is set first, so a result in call order would put key -4 on top and fail the
    // probe at 156.
    ASSERT_EQ(mixer_->SetOverlay(9, &high), CORVANE_OK);
    ASSERT_EQ(mixer_->SetOverlay(-4, &low), CORVANE_OK);
    Start();
    Cycle();
    ASSERT_EQ(Delivered(), 1u);
    // A tolerance of 1 leaves room for rounding in the blend and the scaling of the alpha plane.
    EXPECT_TRUE(Near(LastAt(110, 60), kBackground, 1)) << "transparent left half";
    EXPECT_TRUE(Near(LastAt(156, 60), green, 1)) << "key 9 over key -4";
    EXPECT_TRUE(Near(LastAt(172, 60), red, 1)) << "the lower overlay's opaque half";
}

TEST_F(video_mixer, port_pictures_are_scaled_close_to_libswscale_and_turned_by_their_rotation) {
    ASSERT_EQ(mixer_->SetBackground(background_.data(), kW, kH), CORVANE_OK);
    const auto ramp = Ramp(640, 360);
    IVideoMixerInputPort* port = AddPort({1, 0, 0, 160, 90});
    ASSERT_EQ(port->Deliver(Frame(VideoPixelFormat_I420, 640, 360, ramp).get()), CORVANE_OK);
    // A picture 16 wide and 32 high, turned a quarter clockwise, fills a 32 x 16 box: its
    // bottom-left corner (dark) lands at the top left.
    std::vector<uint8_t> tall = Flat(16, 32, kBackground);
    for (uint32_t y = 16; y < 32; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            tall[y * 16 + x] = 10;
    // The turned picture is 32 x 16, the size of its box, so it is not scaled and the values can
    // be checked exactly. The dark 8 x 16 corner becomes 16 x 8 and covers x 200 to 215, y 100 to
    // 107. Turned the other way it would land at the bottom right.
    IVideoMixerInputPort* turned = AddPort({1, 200, 100, 232, 116});
    ASSERT_EQ(turned->Deliver(Frame(VideoPixelFormat_I420, 16, 32, tall, 5, 90).get()), CORVANE_OK);
    Start();
    Cycle();
    ASSERT_EQ(Delivered(), 1u);
    const uint8_t* got = GetVideoFrameData(Last());
    const auto peer = SwsBilinear(ramp, 640, 360, 160, 90);
    const auto box = Crop(got, kW, kH, 0, 0, 160, 90);
    EXPECT_GE(Psnr(box.data(), peer.data(), 160 * 90), 35.0) << "luma";
    // Both chroma planes are measured together: 7200 bytes following the 14400 of luma, in the
    // same order in both buffers.
    EXPECT_GE(Psnr(box.data() + 160 * 90, peer.data() + 160 * 90, 160 * 90 / 2), 35.0) << "chroma";
    EXPECT_EQ(At(got, kW, kH, 202, 102).y, 10) << "the dark corner, turned to the top left";
    EXPECT_EQ(At(got, kW, kH, 202, 114).y, kBackground.y);
    EXPECT_EQ(At(got, kW, kH, 230, 102).y, kBackground.y);
}

TEST(video_mixer_creation, checks_its_services_and_answers_in_the_content_table) {
    const auto clock = fake_clock::make(0);
    const auto schedule = fake_schedule::make();
    const auto allocator = FrameAllocator();
    IMemoryBufferAllocator* eight = nullptr;
    ASSERT_EQ(CreateMemoryBufferAllocator(8, &eight), CORVANE_OK);
    const CTvnPtr<IMemoryBufferAllocator> unaligned(eight);
    IVideoMixer* made = nullptr;
    // A missing result pointer is an invalid argument, whereas a missing or unsuitable service is
    // a plain failure.
    EXPECT_EQ(CreateVideoMixer(clock.get(), allocator.get(), schedule.get(), nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(CreateVideoMixer(clock.get(), unaligned.get(), schedule.get(), &made), CORVANE_E_FAIL);
    EXPECT_EQ(CreateVideoMixer(nullptr, allocator.get(), schedule.get(), &made), CORVANE_E_FAIL);
    EXPECT_EQ(CreateVideoMixer(clock.get(), allocator.get(), nullptr, &made), CORVANE_E_FAIL);
    IVideoOnVideoMixer* pip = nullptr;
    EXPECT_EQ(CreateVideoOnVideoMixer(unaligned.get(), &pip), CORVANE_E_FAIL);

    ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
    EXPECT_EQ(GetContent(0)->CreateVideoMixer(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(GetContent(0)->CreateVideoOnVideoMixer(nullptr), CORVANE_E_INVALIDARG);
    ASSERT_EQ(GetContent(0)->CreateVideoMixer(&made), CORVANE_OK);
    IVideoMixerInputPort* port = nullptr;
    EXPECT_EQ(made->CreateInputPort(nullptr), CORVANE_E_INVALIDARG);
    ASSERT_EQ(made->CreateInputPort(&port), CORVANE_OK);
    CTvnPtr<IVideoInputGuard> guard;
    EXPECT_EQ(guard.Query(port, IID_IVideoInputGuard), CORVANE_OK);
    // The queried interface holds a reference to the port. It is given back here so that the
    // Release further down is the last one.
    guard.Reset();
    // A negative left edge, a box without width and a box whose top lies below its bottom.
    const MixerPortLayout bad[] = {{1, -2, 0, 4, 4}, {1, 4, 0, 4, 4}, {1, 0, 6, 4, 4}};
    for (const auto& layout : bad)
        EXPECT_EQ(port->SetLayout(&layout), CORVANE_E_INVALIDARG);
    // The box lies far outside any background used here and its far edges are odd, which overlays
    // would not be allowed.
    const MixerPortLayout outside{7, 5000, 5000, 6001, 5003};
    EXPECT_EQ(port->SetLayout(&outside), CORVANE_OK) << "neither the flag nor the background is checked";
    MixerPortLayout read;
    EXPECT_EQ(port->GetLayout(&read), CORVANE_OK);
    EXPECT_EQ(read.x1, 6001);
    made->Release();  // the port keeps its mixer
    EXPECT_EQ(port->ClearFrame(), CORVANE_OK);
    port->Release();
    ASSERT_EQ(GetContent(0)->CreateVideoOnVideoMixer(&pip), CORVANE_OK);
    pip->Release();
    GetContent(0)->Uninit();
}

// ---- the picture-in-picture mixer --------------------------------------------------------------

constexpr uint32_t kMainW = 1280, kMainH = 720;
constexpr yuv kMain{120, 100, 150};

// Delivering a main frame composes on the calling thread, so the result is in the sink when
// Deliver returns. No clock, timer or Stop is needed, unlike in the other fixture.
class pip_mixer : public testing::Test {
protected:
    void SetUp() override {
        IVideoOnVideoMixer* made = nullptr;
        ASSERT_EQ(CreateVideoOnVideoMixer(allocator_.get(), &made), CORVANE_OK);
        mixer_ = CTvnPtr<IVideoOnVideoMixer>(made);
        ASSERT_EQ(input_.Query(made, IID_IVideoInput), CORVANE_OK);
        CTvnPtr<IVideoOutput> output;
        ASSERT_EQ(output.Query(made, IID_IVideoOutput), CORVANE_OK);
        sink_->keep_frames = true;
        ASSERT_EQ(output->Connect(sink_.get()), CORVANE_OK);
    }
    void TearDown() override {
        ports_.clear();
        input_.Reset();
        mixer_.Reset();
    }
    IVideoOnVideoMixerInputPort* AddPort(const PipPortLayout& layout) {
        IVideoOnVideoMixerInputPort* made = nullptr;
        EXPECT_EQ(mixer_->CreateInputPort(&made), CORVANE_OK);
        ports_.emplace_back(made);
        EXPECT_EQ(made->SetLayout(&layout), CORVANE_OK);
        return made;
    }
    // Delivers a main frame; the frame that came out of it, or null.
    IContainer* Main(IContainer* frame) {
        // A main frame may be dropped although Deliver succeeds, so the count before the call
        // decides whether the last kept frame is a new one. The returned pointer stays valid
        // because the sink goes on holding the frame.
        const size_t before = sink_->received().size();
        EXPECT_EQ(input_->Deliver(frame), CORVANE_OK);
        const auto kept = sink_->kept();
        return kept.size() > before ? kept.back().get() : nullptr;
    }
    uint64_t Checksum(IContainer* frame) {
        const uint8_t* p = GetVideoFrameData(frame);
        // Multiplying before each addition makes the sum depend on the order of the bytes, so
        // moved pixels are noticed too. Overflow wraps in the unsigned type and does no harm.
        return std::accumulate(p, p + GetVideoFrameDataSize(frame), uint64_t{0},
                               [](uint64_t s, uint8_t b) { return s * 31 + b; });
    }

    CTvnPtr<IMemoryBufferAllocator> allocator_ = FrameAllocator();
    CTvnPtr<test_node> sink_ = test_node::make();
    CTvnPtr<IVideoOnVideoMixer> mixer_;
    CTvnPtr<IVideoInput> input_;
    std::vector<CTvnPtr<IVideoOnVideoMixerInputPort>> ports_;
    CTvnPtr<IContainer> main_ = Frame(VideoPixelFormat_I420, kMainW, kMainH, Flat(kMainW, kMainH, kMain), 100);
};

TEST_F(pip_mixer, without_ports_the_main_frame_itself_goes_on) {
    EXPECT_EQ(Main(main_.get()), main_.get());
}

TEST_F(pip_mixer, a_port_box_is_a_fraction_of_the_main_picture_letterboxed_in_black) {
    const yuv green{145, 54, 34};
    // Three quarters of 1280 x 720 is (960, 540), so the box is the last 320 x 180. The 64 x 36
    // picture has the same 16:9 shape and fills it without bars.
    IVideoOnVideoMixerInputPort* corner = AddPort({1, 0.75f, 0.75f, 1.0f, 1.0f});
    ASSERT_EQ(corner->Deliver(Frame(VideoPixelFormat_I420, 64, 36, Flat(64, 36, green)).get()), CORVANE_OK);
    IVideoOnVideoMixerInputPort* square = AddPort({1, 0.0f, 0.0f, 0.25f, 0.25f});  // 320 x 180
    ASSERT_EQ(square->Deliver(Frame(VideoPixelFormat_I420, 60, 60, Flat(60, 60, green)).get()), CORVANE_OK);
    const uint64_t before = Checksum(main_.get());
    IContainer* out = Main(main_.get());
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, main_.get());
    EXPECT_EQ(Checksum(main_.get()), before) << "the main frame's pixels stay as they were";
    EXPECT_EQ(GetVideoFrameTimestamp(out), 100u);
    EXPECT_EQ(GetVideoFrameFormat(out), uint32_t(VideoPixelFormat_I420));
    const uint8_t* p = GetVideoFrameData(out);
    const struct {
        uint32_t x, y;
        yuv want;
    } probes[] = {
        {958, 538, kMain}, {960, 540, green}, {1279, 719, green}, {958, 719, kMain}, {1279, 538, kMain},
        // 180 high, 180 wide in a 320 wide box: bars of 70 on each side.
        {68, 90, kBlack},  {70, 90, green},   {249, 90, green},   {250, 90, kBlack}, {330, 90, kMain},
    };
    for (const auto& c : probes)
        EXPECT_TRUE(Near(At(p, kMainW, kMainH, c.x, c.y), c.want)) << c.x << ", " << c.y;
}

TEST_F(pip_mixer, layouts_take_fractions_and_an_inverted_box_is_skipped) {
    IVideoOnVideoMixerInputPort* port = AddPort({1, 0, 0, 1, 1});
    // The limits 0 and 1 themselves are allowed, as the port's first layout shows; each entry here
    // has one value just outside them.
    const PipPortLayout bad[] = {{1, 1.2f, 0, 1, 1}, {1, 0, -0.1f, 1, 1}, {1, 0, 0, 1, 1.01f}};
    for (const auto& layout : bad)
        EXPECT_EQ(port->SetLayout(&layout), CORVANE_E_INVALIDARG);
    // Unlike the video mixer's ports, this port accepts a box whose left edge lies right of its
    // right edge. It is passed over when composing, so the main picture must be unchanged at,
    // between and beyond the two edges at x 320 and 640.
    const PipPortLayout inverted{1, 0.5f, 0.0f, 0.25f, 0.5f};
    ASSERT_EQ(port->SetLayout(&inverted), CORVANE_OK);
    ASSERT_EQ(port->Deliver(Frame(VideoPixelFormat_I420, 64, 36, Flat(64, 36, kBlack)).get()), CORVANE_OK);
    IContainer* out = Main(main_.get());
    ASSERT_NE(out, nullptr) << "nothing to draw is no failure";
    const uint8_t* p = GetVideoFrameData(out);
    for (uint32_t x : {0u, 320u, 500u, 700u})
        EXPECT_TRUE(Near(At(p, kMainW, kMainH, x, 100), kMain));
}

TEST_F(pip_mixer, a_repeated_main_frame_re_sends_the_last_composition_until_a_port_changes) {
    IVideoOnVideoMixerInputPort* port = AddPort({1, 0, 0, 0.5f, 0.5f});
    ASSERT_EQ(port->Deliver(Frame(VideoPixelFormat_I420, 64, 36, Flat(64, 36, kBlack)).get()), CORVANE_OK);
    IContainer* first = Main(main_.get());
    ASSERT_NE(first, nullptr);
    // Makes a main frame that shares the items of the first, pixels included, but has a new
    // timestamp and the repeat mark.
    auto Repeated = [&](uint32_t timestamp) {
        IContainer* made = nullptr;
        EXPECT_TRUE(CreateFrameContainer(&made));
        main_->CopyAllItems(made);
        SetVideoFrameTimestamp(made, timestamp);
        made->SetBool(VFKEY_REPEATED, 1);
        return CTvnPtr<IContainer>(made);
    };
    // The port frame left the mixer dirty: the first repeated main frame composes again.
    IContainer* second = Main(Repeated(200).get());
    ASSERT_NE(second, nullptr);
    // Comparing addresses is enough to tell a new composition from an old one: the sink still
    // holds the earlier frames, so their buffers cannot have been recycled for this one.
    EXPECT_NE(GetVideoFrameData(second), GetVideoFrameData(first));
    EXPECT_EQ(Flag(second, VFKEY_REPEATED), 0) << "composed frames drop the mark";
    IContainer* third = Main(Repeated(300).get());
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(GetVideoFrameData(third), GetVideoFrameData(second)) << "the last composition again";
    EXPECT_EQ(GetVideoFrameTimestamp(third), 300u);
    EXPECT_EQ(Flag(third, VFKEY_REPEATED), 1);

    ASSERT_EQ(port->Deliver(Frame(VideoPixelFormat_I420, 64, 36, Flat(64, 36, kMain)).get()), CORVANE_OK);
    IContainer* fourth = Main(Repeated(400).get());
    ASSERT_NE(fourth, nullptr);
    EXPECT_NE(GetVideoFrameData(fourth), GetVideoFrameData(third)) << "a port frame: composed again";
    EXPECT_TRUE(Near(At(GetVideoFrameData(fourth), kMainW, kMainH, 10, 10), kMain));
}

TEST_F(pip_mixer, a_bgra_port_is_blended_stretched_by_its_alpha) {
    // Flat colour at alpha 128, 40 x 30, stretched over x 640-1280, y 0-360.
    const uint8_t b = 40, g = 200, r = 90, a = 128;
    std::vector<uint8_t> bgra(40 * 30 * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = b, bgra[i + 1] = g, bgra[i + 2] = r, bgra[i + 3] = a;
    }
    // The box is 640 x 360 and the picture 4:3. Letterboxed it would cover only x 720 to 1199, so
    // the probes at 642 and 1278 prove that it is stretched.
    IVideoOnVideoMixerInputPort* port = AddPort({1, 0.5f, 0, 1.0f, 0.5f});
    ASSERT_EQ(port->Deliver(Frame(VideoPixelFormat_BGRA32, 40, 30, bgra).get()), CORVANE_OK);
    IContainer* out = Main(main_.get());
    ASSERT_NE(out, nullptr);
    // The colour in limited-range BT.601 (the main frame's flag is 0), blended by a / 255.
    const double y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
    const double u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
    const double v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
    auto mix = [&](double fg, uint8_t bg) { return uint8_t(std::lround((fg * a + bg * (255.0 - a)) / 255)); };
    // The port's colour converts to about (143.9, 74.0, 91.1). At alpha 128 over the main colour
    // (120, 100, 150) this gives (132, 87, 120). The probes allow 2 steps for rounding in the
    // conversion and the blend.
    const yuv want{mix(y, kMain.y), mix(u, kMain.u), mix(v, kMain.v)};
    const uint8_t* p = GetVideoFrameData(out);
    for (uint32_t x : {642u, 900u, 1278u})
        EXPECT_TRUE(Near(At(p, kMainW, kMainH, x, 200), want, 2)) << x;
    EXPECT_TRUE(Near(At(p, kMainW, kMainH, 636, 200), kMain));
    EXPECT_TRUE(Near(At(p, kMainW, kMainH, 900, 362), kMain));
}

TEST_F(pip_mixer, a_content_port_uses_the_general_scaler) {
    const auto ramp = Ramp(640, 360);
    IVideoOnVideoMixerInputPort* port = AddPort({1, 0, 0, 0.25f, 0.25f});  // 320 x 180
    auto frame = Frame(VideoPixelFormat_I420, 640, 360, ramp);
    // The content flag is added to a new container that shares the picture, and the port is
    // expected to pick its scaler by that flag.
    IContainer* content = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&content));
    frame->CopyAllItems(content);
    content->SetBool(VFKEY_CONTENT_FLAG, 1);
    ASSERT_EQ(port->Deliver(content), CORVANE_OK);
    content->Release();
    IContainer* out = Main(main_.get());
    ASSERT_NE(out, nullptr);
    const auto drawn = Crop(GetVideoFrameData(out), kMainW, kMainH, 0, 0, 320, 180);

    // The same scale through both scalers of a processing object of our own.
    struct process : CVideoProcess {
    } own;
    std::vector<uint8_t> general(320 * 180 * 3 / 2), bilinear(320 * 180 * 3 / 2);
    for (auto* target : {&general, &bilinear}) {
        // The address of the target vector selects the member function, so both scalers run with
        // identical planes, strides and sizes: 640 x 360 down to 320 x 180.
        auto scale = target == &general ? &CVideoProcess::ScaleI420General : &CVideoProcess::ScaleI420;
        ASSERT_TRUE((own.*scale)(ramp.data(), ramp.data() + 640 * 360, ramp.data() + 640 * 360 * 5 / 4, 640, 320,
                                 640, 360,
                                 target->data(), target->data() + 320 * 180, target->data() + 320 * 180 * 5 / 4, 320,
                                 160, 320, 180));
    }
    // Without this check the comparison below would pass even if the mixer had used the other
    // scaler.
    ASSERT_NE(general, bilinear) << "the two scalers differ on this picture";
    EXPECT_EQ(drawn, general);
}

TEST_F(pip_mixer, a_port_that_cannot_be_converted_drops_the_main_frame) {
    IVideoOnVideoMixerInputPort* port = AddPort({1, 0, 0, 0.5f, 0.5f});
    ASSERT_EQ(port->Deliver(Frame(VideoPixelFormat_RGBA32, 16, 16, std::vector<uint8_t>(16 * 16 * 4, 7)).get()),
              CORVANE_OK)
        << "any memory frame is taken";
    // The failure surfaces only when composing. Main still expects Deliver to succeed, so the drop
    // shows solely as nothing reaching the sink.
    EXPECT_EQ(Main(main_.get()), nullptr);
    ASSERT_EQ(port->ClearFrame(), CORVANE_OK);
    EXPECT_NE(Main(main_.get()), nullptr);
}

TEST_F(pip_mixer, a_turned_yv12_main_picture_comes_out_upright_as_i420) {
    // With no port at all the main frame would go on as it is, still YV12 and unturned; an empty
    // port is enough to take the composing path.
    AddPort({1, 0, 0, 0.5f, 0.5f});  // no frame: nothing drawn, but composed
    // 64 x 40 YV12, its left half dark: padded to 64 x 48 and turned a quarter clockwise it
    // is 48 x 64, the picture 40 wide from x 8, with the dark half on top.
    std::vector<uint8_t> bytes = Flat(64, 40, {200, 30, 220});  // V plane first in YV12: V 30, U 220
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            bytes[y * 64 + x] = 20;
    // Turned clockwise, row y of the padded picture becomes column 47 - y. Rows 0 to 39 land in
    // columns 47 down to 8, and the 8 rows of padding in columns 0 to 7, hence the valid rectangle
    // from x 8.
    const auto main = Frame(VideoPixelFormat_YV12, 64, 40, bytes, 7, 90);
    IContainer* out = Main(main.get());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(GetVideoFrameFormat(out), uint32_t(VideoPixelFormat_I420));
    EXPECT_EQ(GetVideoFrameRotation(out), 0u) << "already turned";
    const TvnSize size = GetVideoFrameSize(out);
    ASSERT_EQ(size.width, 48u);
    ASSERT_EQ(size.height, 64u);
    const TvnRect valid = GetVideoFrameValidRect(out);
    EXPECT_EQ(valid.x, 8);
    EXPECT_EQ(valid.width, 40);
    EXPECT_EQ(valid.height, 64);
    const uint8_t* p = GetVideoFrameData(out);
    // The dark columns 0 to 31 became rows 0 to 31, so row 10 is dark and row 50 bright. Planes
    // copied without the swap would give U 30 and V 220 here.
    EXPECT_TRUE(Near(At(p, 48, 64, valid.x + 4, 10), {20, 220, 30})) << "U and V in I420 order";
    EXPECT_EQ(At(p, 48, 64, valid.x + 4, 50).y, 200);
}

}  // namespace
