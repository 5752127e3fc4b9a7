// The screen-share background nodes: the handler on a recording library where the test must
// see what reaches background extraction (and on the real one for fitting the region), the
// effects module's cut-out on the test module, and the mixer and the winder on their thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/vpp/krv_vpp.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/mask_record.h"
#include "source/memory_buffer.h"
#include "source/virtual_as_background.h"
#include "tests/source/background_frames.h"
#include "tests/source/ezu_module_rig.h"
#include "tests/source/fake_services.h"
#include "tests/source/recording_vpp.h"
#include "tests/source/share_frames.h"
#include "tests/source/test_nodes.h"

namespace Corvane {
namespace virtual_as_background_test {

using miravon::test::as_picture;
using miravon::test::fake_clock;
using miravon::test::frame_shape;
using miravon::test::make_as_frame;
using miravon::test::make_object;
using miravon::test::make_picture;
using miravon::test::plain_allocator;
using miravon::test::recorded;
using miravon::test::test_as_node;
using miravon::test::test_node;
using miravon::test::vpp_log;
namespace method = ns_vpp::krv_vpp_method;

// The recording library logs parameters under packed ids, a method plus a sub-id.
// `handler_rig::sent` matches log entries against these two: sub-id 1 carries the backdrop, sub-id
// 0 the background picture.
constexpr uint32_t kBackdropParam = ns_vpp::krv_vpp_packed_id(method::background_extract, 1);
constexpr uint32_t kBackgroundImageParam = ns_vpp::krv_vpp_packed_id(method::background_extract, 0);
const BackdropColour kGreen{0x03000001, 0, 177, 64, 0};

// An I420 screen-share frame of one grey level.
CTvnPtr<IContainer> share_frame(uint32_t id, uint32_t w = 320, uint32_t h = 180, uint8_t luma = 100,
                                int32_t dirty = -1) {
    // A positive `dirty` also fills the rectangle list with that many equal 16 x 16 entries, so
    // the count and the list agree. The default of -1 leaves the list empty.
    as_picture p;
    p.width = w, p.height = h, p.id = id, p.dirty_count = dirty;
    if (dirty > 0) p.dirty.assign(size_t(dirty), TvnRect{0, 0, 16, 16});
    // The whole buffer is first set to 128, then only the luma plane gets the grey level. For 320
    // x 180 that is 86400 bytes, of which the first 57600 become `luma` and the last 28800 stay
    // neutral chroma.
    p.pixels.assign(size_t{w} * h * 3 / 2, 128);
    std::memset(p.pixels.data(), luma, size_t{w} * h);
    return make_as_frame(p);
}

// Allocates a filled buffer from the plain allocator. The returned pointer carries the reference
// that `Alloc` handed out, which is why there is no `Release` here.
CTvnPtr<IMemoryBuffer> block(uint32_t bytes, uint8_t fill = 0) {
    IMemoryBuffer* made = nullptr;
    EXPECT_EQ(plain_allocator()->Alloc(bytes, &made), CORVANE_OK);
    uint8_t* data = nullptr;
    made->GetData(&data);
    std::memset(data, fill, bytes);
    // The length is set apart from the allocation. `length_of` reads it back, and the mask-size
    // checks below compare it with the frame's size.
    made->SetLength(bytes);
    return CTvnPtr<IMemoryBuffer>(made);
}

uint32_t length_of(IMemoryBuffer* buffer) {
    uint32_t n = 0;
    buffer->GetLength(&n);
    return n;
}

// Gives an empty pointer when the frame has no buffer under `key`, so callers assert on the result
// before they use it. The reference obtained from `GetUnknown` passes to the returned pointer.
CTvnPtr<IMemoryBuffer> mask_of(IContainer* frame, const TVNGUID& key = VFKEY_BACKGROUND_MASK) {
    CTvnPtr<IMemoryBuffer> mask;
    void* out = nullptr;
    if (frame->GetUnknown(key, IID_IMemoryBuffer, &out) == CORVANE_OK)
        mask = CTvnPtr<IMemoryBuffer>(static_cast<IMemoryBuffer*>(out));
    return mask;
}

// A camera frame carrying a mask record of `bytes` under `key`.
CTvnPtr<IContainer> camera_frame(frame_shape s, const TVNGUID* key = nullptr, uint32_t bytes = 0) {
    // The mask must live in this local until `make_picture` returns, because the callback captures
    // it by reference and attaches it while the picture is being built. Give `key` and `bytes`
    // together: a key with zero bytes would attach a null object.
    const auto mask = bytes != 0 ? block(bytes, 0xFF) : CTvnPtr<IMemoryBuffer>();
    s.repeated = false;
    if (key != nullptr) s.before_lock = [&](IContainer* f) { f->SetUnknown(*key, mask.get()); };
    return make_picture(s);
}

// --- the handler ----------------------------------------------------------------------------

// A handler whose type-0 cut-out runs on the recording library.
class recording_handler final : public CVirtualASBackgroundHandler {
public:
    // The log is borrowed, not owned, so whoever creates the handler must keep the log alive
    // longer than the node.
    explicit recording_handler(vpp_log* log) : log_(log) {}
    int made = 0;

protected:
    // Counts attempts, not successes: `made` goes up before the cut-out is built, so a type-1
    // attempt that fails is counted as well. Other types than 0 go to the base class and get the
    // real cut-out.
    std::unique_ptr<CASCutOut> MakeCutOut(uint32_t type) override {
        ++made;
        if (type == 0) return std::make_unique<recorded<CBackgroundExtractApi>>(log_);
        return CVirtualASBackgroundHandler::MakeCutOut(type);
    }

private:
    vpp_log* log_;
};

// Joins a handler to two recording sinks, one for camera frames and one for screen-share frames.
// `log` is declared first and so destroyed last, after the node that writes into it.
struct handler_rig {
    vpp_log log;
    CTvnPtr<recording_handler> node = make_object<recording_handler>(&log);
    CTvnPtr<test_node> video = test_node::make();
    CTvnPtr<test_as_node> share = test_as_node::make();
    explicit handler_rig(uint32_t type = 0) {
        // Frames have to be kept because `camera` hands out raw pointers to them; the sink's
        // reference is what keeps those pointers valid while a test inspects them.
        video->keep_frames = true;
        EXPECT_TRUE(node->Init(type, 0));
        EXPECT_EQ(static_cast<IVideoOutput*>(node.get())->Connect(video.get()), CORVANE_OK);
        EXPECT_EQ(static_cast<IASOutput*>(node.get())->Connect(share.get()), CORVANE_OK);
    }
    // Breaks both links while the node and the sinks still exist. Members are destroyed in reverse
    // order, so without this the rig's pointers to the sinks would go before the node had been
    // disconnected.
    ~handler_rig() {
        static_cast<IVideoOutput*>(node.get())->Disconnect();
        static_cast<IASOutput*>(node.get())->Disconnect();
    }
    IASInput* as_input() { return node.get(); }
    IVideoInput* video_input() { return node.get(); }
    // What the video output sent for this frame (null when nothing).
    IContainer* camera(IContainer* frame, int32_t expected = CORVANE_OK) {
        // The count is taken before the delivery because a refused frame sends nothing, and
        // `r.back()` would then be the output of an earlier call. A frame passed through unchanged
        // comes back as the very same pointer, which the tests use to tell passing from cutting
        // out.
        const size_t before = video->received().size();
        EXPECT_EQ(video_input()->Deliver(frame), expected);
        const auto r = video->received();
        return r.size() > before ? r.back().frame : nullptr;
    }
    // A screen-share picture and a region inside it: the handler is ready to cut out.
    void ready(uint32_t id = 1, TvnRect region = {16, 16, 128, 72}) {
        // The picture has to come first, since `SetRegion` fails while there is no screen-share
        // picture to fit the region into. The default region ends at (144, 88), well inside the
        // default 320 x 180 picture.
        EXPECT_EQ(as_input()->Deliver(share_frame(id).get()), CORVANE_OK);
        EXPECT_EQ(node->SetRegion(&region), CORVANE_OK);
    }
    // Counts how often one parameter reached the library since the rig was made. The log is not
    // cleared between calls, so tests compare running totals.
    size_t sent(uint32_t id) const {
        size_t n = 0;
        for (const auto& p : log.params)
            n += p.id == id;
        return n;
    }
};

TEST(virtual_as_background_handler, creation_refuses_types_and_options_out_of_range) {
    const struct {
        uint32_t type, option;
        int32_t expected;
    } cases[] = {{0, 0, CORVANE_OK}, {0, 2, CORVANE_OK}, {2, 0, CORVANE_E_FAIL}, {0, 3, CORVANE_E_FAIL}};
    // Types 0 and options 0 to 2 bound the accepted side here; type 2 and option 3 are the first
    // values past the range. Type 1 is tried separately because its result depends on the effects
    // module.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << ", " << c.option);
        IVirtualASBackgroundHandler* out = nullptr;
        EXPECT_EQ(CVirtualASBackgroundHandler::Create(c.type, c.option, &out), c.expected);
        EXPECT_EQ(out != nullptr, c.expected == CORVANE_OK);
        if (out != nullptr) {
            // Each interface is obtained through a query on the created object. The smart pointer
            // drops the queried reference at the end of the pass, while the one from `Create` is
            // released by hand afterwards.
            for (const TVNGUID* iid : {&IID_IASInput, &IID_IASInputGuard, &IID_IASOutput, &IID_IVideoInput,
                                       &IID_IVideoInputGuard, &IID_IVideoOutput}) {
                CTvnPtr<ITvnUnknown> pin;
                EXPECT_EQ(pin.Query(out, *iid), CORVANE_OK);
            }
            out->Release();
        }
    }
    // Without the effects module the type-1 cut-out cannot be made.
    SetTrustedModuleLoader(nullptr);
    IVirtualASBackgroundHandler* out = nullptr;
    EXPECT_EQ(CVirtualASBackgroundHandler::Create(1, 0, &out), CORVANE_E_FAIL);
    EXPECT_EQ(out, nullptr);
}

TEST(virtual_as_background_handler, the_region_needs_a_picture_and_is_fitted_into_it) {
    handler_rig rig;
    // Starts with non-zero values so that the zeros checked below prove that `GetRegion` clears
    // the rectangle even when it answers `CORVANE_FALSE`.
    TvnRect region{1, 2, 3, 4};
    EXPECT_EQ(rig.node->GetRegion(&region), CORVANE_FALSE);
    EXPECT_EQ(region.x, 0);
    EXPECT_EQ(region.width, 0);
    EXPECT_EQ(region.height, 0);
    const TvnRect some{0, 0, 64, 36};
    EXPECT_EQ(rig.node->SetRegion(&some), CORVANE_E_FAIL) << "no screen-share picture yet";
    EXPECT_EQ(rig.node->SetRegion(nullptr), CORVANE_E_INVALIDARG);

    ASSERT_EQ(rig.as_input()->Deliver(share_frame(1, 1280, 720).get()), CORVANE_OK);
    const struct {
        TvnRect in;
        int32_t result;
        TvnRect fitted;
    } cases[] = {
        {{100, 101, 640, 360}, CORVANE_OK, {100, 100, 640, 360}},
        {{-20, 51, 321, 181}, CORVANE_OK, {0, 50, 320, 180}},
        {{1000, 600, 640, 360}, CORVANE_OK, {640, 360, 640, 360}},
        {{0, 0, 2560, 1440}, CORVANE_OK, {0, 0, 1280, 720}},
        {{0, 0, 4097, 100}, CORVANE_E_FAIL, {}},
        {{0, 0, 100, 2197}, CORVANE_E_FAIL, {}},
        {{0, 0, 1, 100}, CORVANE_E_FAIL, {}},
    };
    // The fitting rounds to even values, limits the size to the picture and then moves the region
    // inside. For {-20, 51, 321, 181} the size becomes 320 x 180, x is raised to 0 and y drops to
    // 50. For {1000, 600, 640, 360} in 1280 x 720, x becomes 1280 - 640 = 640 and y becomes 720 -
    // 360 = 360. A width of 1 or 4097 and a height of 2197 are refused rather than fitted.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.in.x << ", " << c.in.y << ", " << c.in.width << " x " << c.in.height);
        EXPECT_EQ(rig.node->SetRegion(&c.in), c.result);
        if (c.result != CORVANE_OK) continue;
        TvnRect got{};
        ASSERT_EQ(rig.node->GetRegion(&got), CORVANE_OK);
        EXPECT_EQ(got.x, c.fitted.x);
        EXPECT_EQ(got.y, c.fitted.y);
        EXPECT_EQ(got.width, c.fitted.width);
        EXPECT_EQ(got.height, c.fitted.height);
    }

    // A stop of the screen-share input drops the picture and keeps the region.
    EXPECT_EQ(static_cast<IASOutput*>(rig.node.get())->Disconnect(), CORVANE_OK);
    CTvnPtr<IASInputGuard> guard;
    ASSERT_EQ(guard.Query(rig.as_input(), IID_IASInputGuard), CORVANE_OK);
    ASSERT_EQ(guard->Stop(), CORVANE_OK);
    EXPECT_EQ(rig.node->SetRegion(&some), CORVANE_E_FAIL);
    TvnRect kept{};
    EXPECT_EQ(rig.node->GetRegion(&kept), CORVANE_OK);
    // 1280 is the width of the last accepted region, the 2560 x 1440 one shrunk to the picture. It
    // also shows that the three refused calls after it did not overwrite the stored region.
    EXPECT_EQ(kept.width, 1280);
}

TEST(virtual_as_background_handler, screen_share_frames_pass_tagged_and_cursors_go_straight_through) {
    handler_rig rig;
    // The frame carries two dirty rectangles so that the test can see an optional item survive the
    // trip through the handler.
    const auto frame = share_frame(7, 320, 180, 100, 2);
    ASSERT_EQ(rig.as_input()->Deliver(frame.get()), CORVANE_OK);
    const auto cursor = miravon::test::make_cursor_frame({});
    ASSERT_EQ(rig.as_input()->DeliverCursor(cursor.get()), CORVANE_OK);
    ASSERT_EQ(rig.share->frames().size(), 1u);
    ASSERT_EQ(rig.share->cursors().size(), 1u);
    EXPECT_EQ(rig.share->cursors()[0].get(), cursor.get());
    IContainer* out = rig.share->frames()[0].get();
    // The tag goes on a new container and the caller's frame is left as it was. Cursors need no
    // tag, so the same object comes out.
    EXPECT_NE(out, frame.get());
    uint32_t tag = 0;
    EXPECT_EQ(out->GetUInt32(ASKEY_BACKGROUND_FRAME_ID, &tag), CORVANE_OK);
    EXPECT_EQ(tag, 7u);
    uint32_t inCount = 0, outCount = 0, dirty = 0;
    frame->GetCount(&inCount);
    out->GetCount(&outCount);
    EXPECT_EQ(outCount, inCount + 1) << "every item of the frame, and the tag";
    EXPECT_EQ(out->GetUInt32(ASKEY_DIRTY_COUNT, &dirty), CORVANE_OK);
    EXPECT_EQ(dirty, 2u);
    // Compares addresses, not contents: the new container refers to the same pixel buffer, so
    // tagging a frame does not copy the picture.
    EXPECT_EQ(GetASFrameData(out), GetASFrameData(frame.get())) << "the same pixels";
}

TEST(virtual_as_background_handler, control_calls_change_the_type_only_when_asked_right) {
    handler_rig rig;
    SetTrustedModuleLoader(nullptr);
    // Option 3 is answered with OK here, unlike at creation, yet nothing is replaced. Type 2 is
    // refused outright, and asking for type 0 again with another option keeps the existing
    // cut-out, so `made` is still 1 from `Init`.
    EXPECT_EQ(rig.node->SetType(1, 3), CORVANE_OK);
    EXPECT_EQ(rig.node->SetType(2, 0), CORVANE_E_INVALIDARG);
    EXPECT_EQ(rig.node->SetType(0, 1), CORVANE_OK) << "the type in use, another option";
    EXPECT_EQ(rig.node->made, 1) << "nothing was replaced";
    EXPECT_EQ(rig.node->SetType(1, 0), CORVANE_E_FAIL) << "no effects module";
    // The second count comes from the failed type-1 attempt, as the counter goes up before the
    // module is asked for.
    EXPECT_EQ(rig.node->made, 2);
}

TEST(virtual_as_background_handler, camera_frames_pass_until_a_region_a_picture_and_a_backdrop_exist) {
    handler_rig rig;
    const auto frame = make_picture({.width = 160, .height = 90, .repeated = false});
    EXPECT_EQ(rig.camera(make_picture({.rotation = 45}).get(), CORVANE_E_INVALIDARG), nullptr)
        << "an invalid frame is refused and nothing goes out";
    // The conditions are added one at a time with the same camera frame. Until the last one is
    // met, the output must be the identical container and the library's log must stay empty.
    EXPECT_EQ(rig.camera(frame.get()), frame.get()) << "no region";
    rig.ready();
    EXPECT_EQ(rig.camera(frame.get()), frame.get()) << "type 0 without a backdrop";
    EXPECT_TRUE(rig.log.calls.empty());
    ASSERT_EQ(rig.node->SetBackdrop(&kGreen), CORVANE_OK);
    IContainer* out = rig.camera(frame.get());
    ASSERT_NE(out, frame.get());
    // Exactly one call shows that none of the earlier frames reached background extraction.
    ASSERT_EQ(rig.log.calls.size(), 1u);
    EXPECT_EQ(rig.log.calls[0].method, method::background_extract);
    EXPECT_EQ(rig.log.calls[0].in.width, 160);
}

TEST(virtual_as_background_handler, type_0_output_is_aligned_i420_with_a_mask_of_the_rectangle) {
    handler_rig rig;
    rig.ready(3, {40, 20, 160, 90});
    ASSERT_EQ(rig.node->SetBackdrop(&kGreen), CORVANE_OK);
    const frame_shape shapes[] = {
        {.format = VideoPixelFormat_I420, .width = 640, .height = 360, .rect = {2, 2, 638, 358}},
        {.format = VideoPixelFormat_NV12, .width = 320, .height = 180},
        {.format = VideoPixelFormat_BGR24VFlip, .width = 100, .height = 50},
        {.format = VideoPixelFormat_YUY2, .width = 96, .height = 48, .rotation = 90},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(testing::Message() << "format " << shape.format);
        // The table entry is constant, so the items common to all shapes are set on a copy.
        frame_shape s = shape;
        s.timestamp = 77;
        s.repeated = false;
        const auto frame = make_picture(s);
        IContainer* out = rig.camera(frame.get());
        ASSERT_NE(out, frame.get());
        const TvnRect in = GetVideoFrameValidRect(frame.get());
        const uint32_t rw = uint32_t(in.width), rh = uint32_t(in.height);
        const TvnSize size = GetVideoFrameSize(out);
        EXPECT_EQ(GetVideoFrameFormat(out), uint32_t(VideoPixelFormat_I420));
        // The picture is padded to multiples of 32 across and 16 down, while the valid rectangle
        // keeps the true size. A 100 x 50 rectangle gives (100 + 31) / 32 * 32 = 128 by (50 + 15)
        // / 16 * 16 = 64, thus 128 * 64 * 3 / 2 = 12288 bytes of I420.
        EXPECT_EQ(size.width, (rw + 31) / 32 * 32);
        EXPECT_EQ(size.height, (rh + 15) / 16 * 16);
        EXPECT_EQ(GetVideoFrameDataSize(out), size.width * size.height * 3 / 2);
        const TvnRect valid = GetVideoFrameValidRect(out);
        EXPECT_EQ(valid.x, 0);
        EXPECT_EQ(valid.width, int32_t(rw));
        EXPECT_EQ(valid.height, int32_t(rh));
        EXPECT_EQ(GetVideoFrameTimestamp(out), 77u) << "the input's items";
        // Rotation is only carried along as an item: width and height are not swapped for the 90
        // degree frame.
        EXPECT_EQ(GetVideoFrameRotation(out), s.rotation);
        const auto mask = mask_of(out);
        ASSERT_TRUE(mask);
        // The mask has one byte per pixel of the unpadded rectangle after a 72-byte header. For
        // 100 x 50 that is 5000 + 72 = 5072.
        EXPECT_EQ(length_of(mask.get()), rw * rh + 72);
        // The library's header: the region, the mask's size, the background's id and size.
        uint8_t* record = nullptr;
        mask->GetData(&record);
        uint32_t w[15];
        std::memcpy(w, record, sizeof w);
        // Words 0 to 3 are the region given to `ready`, words 4 to 6 the mask's width, height and
        // width again, and words 12 to 14 the screen-share picture's id 3 and its size of 320 x
        // 180. Word 8 is compared with itself, so its value is left open.
        const uint32_t expected[15] = {40, 20, 160, 90, rw, rh, rw, 0, w[8], 0, 0, 0, 3, 320, 180};
        for (int i = 0; i < 15; ++i)
            EXPECT_EQ(w[i], expected[i]) << "word " << i;
    }
    // Formats the library has no member for pass unchanged.
    const auto rgba = make_picture({.format = VideoPixelFormat_RGBA32, .repeated = false});
    EXPECT_EQ(rig.camera(rgba.get()), rgba.get());
}

TEST(virtual_as_background_handler, the_background_and_the_backdrop_are_handed_over_once_each) {
    handler_rig rig;
    rig.ready(5);
    ASSERT_EQ(rig.node->SetBackdrop(&kGreen), CORVANE_OK);
    const auto frame = make_picture({.width = 64, .height = 48, .repeated = false});
    ASSERT_NE(rig.camera(frame.get()), frame.get());
    // Repeats the delivery with nothing changed in between, to show that neither parameter is sent
    // per camera frame.
    ASSERT_NE(rig.camera(frame.get()), frame.get());
    EXPECT_EQ(rig.sent(kBackgroundImageParam), 1u) << "two camera frames over one picture";
    EXPECT_EQ(rig.sent(kBackdropParam), 1u);

    // A separate object with equal contents, so the comparison has to be by value; a check of the
    // pointer alone would send it again.
    const BackdropColour same = kGreen;
    ASSERT_EQ(rig.node->SetBackdrop(&same), CORVANE_OK);
    rig.camera(frame.get());
    EXPECT_EQ(rig.sent(kBackdropParam), 1u) << "the same 8 bytes are not sent again";
    BackdropColour other = kGreen;
    // One channel differs by one step, which is enough to make the backdrop count as new.
    other.blue = 65;
    ASSERT_EQ(rig.node->SetBackdrop(&other), CORVANE_OK);
    rig.camera(frame.get());
    EXPECT_EQ(rig.sent(kBackdropParam), 2u);

    // A new screen-share picture is the new background.
    ASSERT_EQ(rig.as_input()->Deliver(share_frame(6).get()), CORVANE_OK);
    rig.camera(frame.get());
    EXPECT_EQ(rig.sent(kBackgroundImageParam), 2u);

    // A new cut-out object starts over: background and backdrop go again.
    SetTrustedModuleLoader(nullptr);
    // A failed change of type is not rolled back. The former type-0 cut-out is gone, which the
    // next camera frame shows by passing unchanged, and type 0 has to be set again before anything
    // is cut out.
    EXPECT_EQ(rig.node->SetType(1, 0), CORVANE_E_FAIL);
    EXPECT_EQ(rig.camera(frame.get()), frame.get()) << "a module object that failed passes frames";
    ASSERT_EQ(rig.node->SetType(0, 0), CORVANE_OK);
    ASSERT_NE(rig.camera(frame.get()), frame.get());
    // Picture 6 and the second backdrop were already sent to the old object, so the third count of
    // each comes purely from the new object having received nothing yet.
    EXPECT_EQ(rig.sent(kBackgroundImageParam), 3u);
    EXPECT_EQ(rig.sent(kBackdropParam), 3u);
}

// --- with background extraction running whole ----------------------------------------------

// A person (an ellipse of skin) before a green screen, and a striped screen to share.
constexpr uint32_t kCamW = 320, kCamH = 180;
// Three bytes per colour in the order Y, U, V, as `person_frame` writes them into the planes.
constexpr uint8_t kSkin[3] = {150, 110, 160}, kScreenGreen[3] = {145, 54, 34};

// The ellipse is centred at (160, 100) with half axes of 60 and 75. It spans x from 100 to 220 and
// y from 25 to 175, so it stays inside the 320 x 180 camera picture.
bool in_person(int x, int y) {
    const double dx = (x - 160.0) / 60.0, dy = (y - 100.0) / 75.0;
    return dx * dx + dy * dy < 1.0;
}
// True when the 9 x 9 block around the pixel holds both person and background. The end-to-end test
// leaves such pixels out, since a cut-out need not place the edge on the exact pixel.
bool near_outline(int x, int y) {
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx)
            if (in_person(x + dx, y + dy) != in_person(x, y)) return true;
    return false;
}

CTvnPtr<IContainer> person_frame(uint32_t timestamp) {
    return make_picture({.width = kCamW,
                         .height = kCamH,
                         .timestamp = timestamp,
                         .repeated = false,
                         .before_lock = [](IContainer* f) {
                             // The planes are laid out tightly at the camera's width, matching the
                             // index arithmetic below. A chroma sample is written by all four
                             // pixels of its 2 x 2 block, and the last of them, the lower right
                             // one, decides its colour.
                             const I420PlanesAt p(GetVideoFrameData(f), kCamW, kCamH);
                             for (uint32_t y = 0; y < kCamH; ++y)
                                 for (uint32_t x = 0; x < kCamW; ++x) {
                                     const uint8_t* c = in_person(int(x), int(y)) ? kSkin : kScreenGreen;
                                     p.y[y * kCamW + x] = c[0];
                                     p.u[(y / 2) * (kCamW / 2) + x / 2] = c[1];
                                     p.v[(y / 2) * (kCamW / 2) + x / 2] = c[2];
                                 }
                         }});
}

// Squares of 8 x 8 pixels alternate between 200 and 60. At (480, 280) the sum is 60 + 35 = 95,
// which is odd, so the value is 60.
uint8_t screen_luma(uint32_t x, uint32_t y) {
    return uint8_t((x / 8 + y / 8) % 2 != 0 ? 60 : 200);
}

CTvnPtr<IContainer> screen_frame(uint32_t id) {
    as_picture p;
    p.width = 640, p.height = 360, p.id = id;
    // 640 x 360 pixels need 345600 bytes. The loops overwrite only the luma, so the chroma stays
    // at a neutral 128.
    p.pixels.assign(640 * 360 * 3 / 2, 128);
    for (uint32_t y = 0; y < 360; ++y)
        for (uint32_t x = 0; x < 640; ++x)
            p.pixels[y * 640 + x] = screen_luma(x, y);
    return make_as_frame(p);
}

TEST(virtual_as_background_handler, a_null_backdrop_after_a_colour_is_learned_from_the_next_frame_once) {
    handler_rig rig;
    rig.ready();
    ASSERT_EQ(rig.node->SetBackdrop(&kGreen), CORVANE_OK);
    const auto frame = person_frame(1);
    ASSERT_NE(rig.camera(frame.get()), frame.get());
    // A null backdrop asks the handler to take the colour from the camera picture. The learning is
    // deferred: it happens with the next frame delivered, not in this call.
    ASSERT_EQ(rig.node->SetBackdrop(nullptr), CORVANE_OK);
    // A separate helper learns from the same frame to supply the expected value, so the test does
    // not depend on a fixed control word.
    IVideoBackgroundExtractHelper* made = nullptr;
    ASSERT_EQ(CVideoBackgroundExtractHelper::Create(&made), CORVANE_OK);
    const CTvnPtr<IVideoBackgroundExtractHelper> helper(made);
    BackdropColour learned;
    ASSERT_EQ(helper->LearnBackdrop(frame.get(), &learned), CORVANE_OK) << "the green screen is learned";
    ASSERT_NE(rig.camera(frame.get()), frame.get());
    ASSERT_EQ(rig.sent(kBackdropParam), 2u) << "learned and handed over";
    // The loop keeps overwriting `word`, so it ends with the most recent backdrop sent, which is
    // the learned one and not the green from before.
    int32_t word = 0;
    for (const auto& p : rig.log.params)
        if (p.id == kBackdropParam) word = p.value;
    EXPECT_EQ(uint32_t(word), learned.control);
    rig.camera(frame.get());
    EXPECT_EQ(rig.sent(kBackdropParam), 2u) << "learned once";
}

TEST(virtual_as_background_end_to_end, the_person_is_painted_into_the_region_and_the_screen_kept_outside) {
    IVirtualASBackgroundHandler* madeHandler = nullptr;
    ASSERT_EQ(CVirtualASBackgroundHandler::Create(0, 0, &madeHandler), CORVANE_OK);
    const CTvnPtr<IVirtualASBackgroundHandler> handler(madeHandler);
    const auto clock = fake_clock::make(100);
    ITvnUnknown* madeMixer = nullptr;
    ASSERT_EQ(CVirtualASBackgroundMixer::Create(clock.get(), &madeMixer), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> mixer(madeMixer);
    const auto asIn = miravon::test::query<IASInput>(madeHandler, IID_IASInput);
    const auto videoIn = miravon::test::query<IVideoInput>(madeHandler, IID_IVideoInput);
    const auto asOut = miravon::test::query<IASOutput>(madeHandler, IID_IASOutput);
    const auto videoOut = miravon::test::query<IVideoOutput>(madeHandler, IID_IVideoOutput);
    const auto mixerAs = miravon::test::query<IASInput>(madeMixer, IID_IASInput);
    const auto mixerVideo = miravon::test::query<IVideoInput>(madeMixer, IID_IVideoInput);
    const auto mixerOut = miravon::test::query<IASOutput>(madeMixer, IID_IASOutput);
    const auto sink = test_as_node::make();
    // The chain is handler to mixer to sink, with the screen share and the camera on separate
    // links. It is joined completely before the first delivery so that no frame is lost on the
    // way.
    ASSERT_EQ(asOut->Connect(mixerAs.get()), CORVANE_OK);
    ASSERT_EQ(videoOut->Connect(mixerVideo.get()), CORVANE_OK);
    ASSERT_EQ(mixerOut->Connect(sink.get()), CORVANE_OK);

    // The control word is packed from four bytes, lowest first: 10, 32, 20 and 3 give 0x0314200A.
    const BackdropColour green{10 | 32 << 8 | 20 << 16 | 3 << 24, 0, 177, 64, 0};
    ASSERT_EQ(handler->SetBackdrop(&green), CORVANE_OK);
    ASSERT_EQ(asIn->Deliver(screen_frame(1).get()), CORVANE_OK);
    // The region is the lower right quarter and has exactly the camera's size, so no scaling is
    // involved. Screen pixel (px, py) shows camera pixel (px - 320, py - 180), and the ellipse's
    // centre lands on (480, 280).
    const TvnRect region{320, 180, 320, 180};
    ASSERT_EQ(handler->SetRegion(&region), CORVANE_OK);
    // The first camera frame goes out cut out; the mixer's next passes paint it.
    ASSERT_EQ(videoIn->Deliver(person_frame(1).get()), CORVANE_OK);
    ASSERT_EQ(asIn->Deliver(screen_frame(2).get()), CORVANE_OK);
    ASSERT_EQ(videoIn->Deliver(person_frame(2).get()), CORVANE_OK);
    IContainer* out = nullptr;
    // The mixer emits from its own thread, so the number of plain pictures before the first
    // painted one is not fixed. The loop looks at up to 59 frames and stops when the centre has
    // the skin's luma of 150 instead of the screen's 60. If none does, the last frame goes on to
    // the checks below.
    for (size_t n = 1; n < 60; ++n) {
        ASSERT_TRUE(sink->wait_for(n));
        out = sink->frames()[n - 1].get();
        // The person's middle, on a dark stripe of the screen.
        if (std::abs(int(GetASFrameData(out)[280 * 640 + 480]) - kSkin[0]) <= 12) break;
    }
    ASSERT_NE(out, nullptr);
    const uint8_t* y = GetASFrameData(out);
    ASSERT_NE(y, nullptr);
    uint32_t outside = 0, wrongOutside = 0, counted = 0, right = 0;
    for (uint32_t py = 0; py < 360; ++py)
        for (uint32_t px = 0; px < 640; ++px) {
            const uint8_t got = y[py * 640 + px];
            if (px < 320 || py < 180) {
                ++outside;
                // Outside the region the comparison is exact, because those pixels should be the
                // screen's own and not the result of any blending.
                wrongOutside += got != screen_luma(px, py);
                continue;
            }
            const int cx = int(px) - 320, cy = int(py) - 180;
            if (near_outline(cx, cy)) continue;
            ++counted;
            const int expected = in_person(cx, cy) ? kSkin[0] : screen_luma(px, py);
            // Inside, a difference of 12 is allowed for the blending. The nearest screen value to
            // the skin is 200, which is 50 away, so person and screen cannot be mistaken for each
            // other.
            right += std::abs(int(got) - expected) <= 12;
        }
    EXPECT_EQ(wrongOutside, 0u) << "of " << outside << ": the screen is unchanged outside the region";
    EXPECT_GE(double(right) / counted, 0.95) << "the person inside the region, the screen around them";
    asOut->Disconnect();
    videoOut->Disconnect();
    mixerOut->Disconnect();
}

// --- the effects module's cut-out -----------------------------------------------------------

class virtual_as_background_module : public miravon::test::ezu_module_rig {};

TEST_F(virtual_as_background_module, an_object_that_fails_its_init_fails_creation) {
    // A non-zero result makes the test module's object fail its init. Setting it back to 0
    // afterwards shows that the earlier failure does not stop a later creation.
    ezu_->program.object_init_result = 5;
    IVirtualASBackgroundHandler* out = nullptr;
    EXPECT_EQ(CVirtualASBackgroundHandler::Create(1, 0, &out), CORVANE_E_FAIL);
    EXPECT_EQ(out, nullptr);
    ezu_->program.object_init_result = 0;
    ASSERT_EQ(CVirtualASBackgroundHandler::Create(1, 2, &out), CORVANE_OK);
    out->Release();
}

TEST_F(virtual_as_background_module, type_1_output_is_the_rectangle_rounded_down_to_even) {
    ezu_->program.mask_flags = 1;
    IVirtualASBackgroundHandler* made = nullptr;
    ASSERT_EQ(CVirtualASBackgroundHandler::Create(1, 0, &made), CORVANE_OK);
    const CTvnPtr<IVirtualASBackgroundHandler> node(made);
    CTvnPtr<IASInput> as;
    CTvnPtr<IVideoInput> input;
    CTvnPtr<IVideoOutput> output;
    ASSERT_EQ(as.Query(made, IID_IASInput), CORVANE_OK);
    ASSERT_EQ(input.Query(made, IID_IVideoInput), CORVANE_OK);
    ASSERT_EQ(output.Query(made, IID_IVideoOutput), CORVANE_OK);
    const auto sink = test_node::make();
    sink->keep_frames = true;
    ASSERT_EQ(output->Connect(sink.get()), CORVANE_OK);
    // The picture is delivered before `SetRegion`, which needs it. No backdrop is set: the type-1
    // cut-out works without one.
    ASSERT_EQ(as->Deliver(share_frame(9).get()), CORVANE_OK);
    const TvnRect region{0, 0, 64, 36};
    ASSERT_EQ(node->SetRegion(&region), CORVANE_OK);
    // Both sides are odd so that the rounding shows: 641 x 361 becomes 640 x 360.
    const auto frame =
        make_picture({.format = VideoPixelFormat_BGR24, .width = 641, .height = 361, .repeated = false});
    ASSERT_EQ(input->Deliver(frame.get()), CORVANE_OK);
    ASSERT_EQ(sink->received().size(), 1u);
    IContainer* out = sink->received()[0].frame;
    ASSERT_NE(out, frame.get());
    EXPECT_EQ(GetVideoFrameSize(out).width, 640u);
    EXPECT_EQ(GetVideoFrameSize(out).height, 360u);
    EXPECT_EQ(GetVideoFrameValidRect(out).width, 640);
    EXPECT_EQ(GetVideoFrameValidRect(out).height, 360);
    const auto mask = mask_of(out);
    ASSERT_TRUE(mask);
    // 640 * 360 mask bytes and the 72-byte header: 230400 + 72 = 230472.
    EXPECT_EQ(length_of(mask.get()), 230472u);
    output->Disconnect();
}

// --- the mixer and the winder ---------------------------------------------------------------

// Paints what the special method's mix and wind operations are asked for: the output's luma
// (or the mask) set to a mark the test recognises.
constexpr uint8_t kPainted = 222;

// Shared rig for the two nodes that pair screen-share pictures with camera frames and emit from a
// thread of their own. The library is replaced by a recorder whose hook leaves a visible mark, so
// a test can tell a painted frame from a plain one without real blending.
template <class Node>
struct pairer_rig {
    vpp_log log;
    CTvnPtr<fake_clock> clock = fake_clock::make(5000);
    CTvnPtr<recorded<Node>> node = make_object<recorded<Node>>(&log);
    CTvnPtr<test_as_node> sink = test_as_node::make();
    pairer_rig() {
        // Must be in place before `Init`, so that the node can make no call that goes past it.
        // Only control operations are answered here, with result 0; for other steps the hook gives
        // no result.
        log.hook = [](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
            if (s.kind != vpp_log::op::control) return std::nullopt;
            // Reads only the first pointer of the argument, so one hook serves mixing and winding
            // alike. It relies on both argument structures starting with the output picture.
            auto* out = *static_cast<ns_util::krvPicture**>(s.argument);
            // Goes row by row because the stride may be larger than the width. Only plane 0 is
            // marked; chroma is left alone.
            for (int32_t y = 0; y < out->height; ++y)
                std::memset(out->plane[0] + y * out->stride[0], kPainted, size_t(out->width));
            return 0;
        };
        EXPECT_TRUE(node->Init(clock.get()));
        EXPECT_EQ(static_cast<IASOutput*>(node.get())->Connect(sink.get()), CORVANE_OK);
    }
    ~pairer_rig() { release(); }
    // Dropping the node ends its thread, so afterwards a test can read `log.steps` with nobody
    // writing to it. The null check lets the destructor call this again after a test has done so.
    void release() {
        if (!node) return;
        static_cast<IASOutput*>(node.get())->Disconnect();
        node.Reset();
    }
    IASInput* as_input() { return node.get(); }
    IVideoInput* video_input() { return node.get(); }
    // The n-th emitted frame (from 1), waiting for it.
    IContainer* emitted(size_t n) {
        // On a timeout the failure is recorded and null is returned, so callers check the pointer.
        // The sink keeps its frames, which is why a raw pointer is enough.
        EXPECT_TRUE(sink->wait_for(n));
        const auto f = sink->frames();
        return f.size() >= n ? f[n - 1].get() : nullptr;
    }
    IContainer* latest_after(size_t more) {
        // Counts from the frames present now. Tests that have just delivered something ask for two
        // more, because the first may come from a pass that began before the delivery, while the
        // second began after it.
        const size_t have = sink->frames().size();
        return emitted(have + more);
    }
};
using mixer_rig = pairer_rig<CVirtualASBackgroundMixer>;
using winder_rig = pairer_rig<CVirtualASBackgroundWinder>;

TEST(virtual_as_background_mixer, only_screen_share_frames_give_copies_with_new_ids_and_times) {
    mixer_rig rig;
    const auto frame = share_frame(40, 320, 180, 100, 1);
    ASSERT_EQ(rig.as_input()->Deliver(frame.get()), CORVANE_OK);
    IContainer* first = rig.emitted(1);
    ASSERT_NE(first, nullptr);
    // The clock is moved while the thread runs, so the second frame may carry either time. Only
    // the first and third have a certain value, and only those are checked.
    rig.clock->now = 6000;
    IContainer* third = rig.emitted(3);
    ASSERT_NE(third, nullptr);
    const auto frames = rig.sink->frames();
    // The ids are the mixer's own and start at 1, whatever the source picture's id, which is 40
    // here.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(GetASFrameId(frames[i].get()), i + 1);
    EXPECT_EQ(GetASFrameTimestamp(first), 5000u);
    EXPECT_EQ(GetASFrameTimestamp(third), 6000u) << "the clock's time of each pass";
    uint32_t dirty = 0;
    EXPECT_EQ(third->GetUInt32(ASKEY_DIRTY_COUNT, &dirty), CORVANE_OK) << "every item of the picture";
    EXPECT_EQ(GetASFrameSize(third).width, 320u);
    EXPECT_NE(first, third);
}

TEST(virtual_as_background_mixer, camera_frames_alone_emit_nothing) {
    mixer_rig rig;
    mixer_rig clock_of_passes;  // a second node's passes stand for this one's
    ASSERT_EQ(clock_of_passes.as_input()->Deliver(share_frame(1).get()), CORVANE_OK);
    // One byte per pixel plus the 72-byte header: 3072 + 72 = 3144. The masks are valid, so it is
    // the lack of a picture and not a bad mask that keeps the node silent.
    const uint32_t mask = 64 * 48 + 72;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(rig.video_input()->Deliver(
                      camera_frame({.width = 64, .height = 48}, &VFKEY_BACKGROUND_MASK, mask).get()),
                  CORVANE_OK);
    // Proving that nothing happens needs some measure of time. Three passes of the second node
    // give the silent one the chance to emit.
    ASSERT_NE(clock_of_passes.emitted(3), nullptr);
    EXPECT_TRUE(rig.sink->frames().empty());
    ASSERT_EQ(rig.as_input()->Deliver(share_frame(2).get()), CORVANE_OK);
    // The id also rules out a frame that was numbered but not delivered: the first one out is
    // still 1.
    EXPECT_EQ(GetASFrameId(rig.emitted(1)), 1u) << "nothing went out before";
    EXPECT_EQ(rig.video_input()->Deliver(make_picture({.rotation = 45}).get()), CORVANE_E_INVALIDARG);
}

// Whether an emitted frame is the plain picture: a copy of its items, the same pixels.
bool is_plain(IContainer* out, IContainer* picture_source_of_pixels) {
    // Compares buffer addresses. A plain output shares the source's pixels, whereas a painted one
    // has a buffer of its own.
    return GetASFrameData(out) == GetASFrameData(picture_source_of_pixels);
}

TEST(virtual_as_background_mixer, the_person_is_painted_into_a_frame_of_the_picture_s_geometry_only) {
    mixer_rig rig;
    ASSERT_EQ(rig.as_input()->Deliver(share_frame(3, 320, 180, 100, 2).get()), CORVANE_OK);
    // This first frame was emitted before any camera frame arrived, so its pixel address stands
    // for the plain picture in the checks below.
    IContainer* plain = rig.emitted(1);
    const auto camera = camera_frame({.width = 64, .height = 48}, &VFKEY_BACKGROUND_MASK, 64 * 48 + 72);
    ASSERT_EQ(rig.video_input()->Deliver(camera.get()), CORVANE_OK);
    IContainer* out = nullptr;
    // The camera frame is picked up by some later pass, so the test waits through up to 50 of them
    // for a frame with different pixels.
    for (int pass = 0; pass < 50 && (out == nullptr || is_plain(out, plain)); ++pass)
        out = rig.latest_after(1);
    ASSERT_NE(out, nullptr);
    ASSERT_FALSE(is_plain(out, plain));
    EXPECT_EQ(GetASFrameData(out)[0], kPainted);
    uint32_t count = 0, dirty = 0;
    out->GetCount(&count);
    EXPECT_EQ(count, 9u) << "buffer, format, flag, size, rectangle, picture and source size, id, time";
    // A painted frame is built anew with a fixed set of items, so the dirty rectangles of the
    // source picture are not carried over, unlike in a plain copy.
    EXPECT_NE(out->GetUInt32(ASKEY_DIRTY_COUNT, &dirty), CORVANE_OK);
    EXPECT_EQ(GetASFrameSize(out).width, 320u);
    EXPECT_EQ(GetASFrameDataSize(out), 320u * 180 * 3 / 2);
    // Ends the thread first, because the loop below walks through steps which that thread records.
    rig.release();
    bool alt = false;
    for (const auto& s : rig.log.steps)
        alt |= s.first == vpp_log::op::control && s.second == ns_vpp::krv_vpp_packed_id(method::special, 3);
    EXPECT_TRUE(alt) << "the 72-byte record goes to the operation that reads it";
}

TEST(virtual_as_background_mixer, the_library_paints_the_masked_person_into_the_picture_s_valid_rectangle) {
    // The real special method: the screen's valid rectangle starts at (64, 32), the person
    // goes at (100, 50) inside it, opaque on the left half of the camera picture.
    const auto clock = fake_clock::make(1);
    ITvnUnknown* made = nullptr;
    ASSERT_EQ(CVirtualASBackgroundMixer::Create(clock.get(), &made), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> node(made);
    const auto sink = test_as_node::make();
    const auto output = miravon::test::query<IASOutput>(made, IID_IASOutput);
    ASSERT_EQ(output->Connect(sink.get()), CORVANE_OK);
    constexpr uint32_t kW = 640, kH = 360, kPw = 160, kPh = 120;
    // `place` is relative to the valid rectangle, so the person's upper left corner in the picture
    // is at (64 + 100, 32 + 50) = (164, 82).
    const TvnRect valid{64, 32, 512, 288}, place{100, 50, int32_t(kPw), int32_t(kPh)};
    as_picture screen;
    screen.width = kW, screen.height = kH, screen.valid = valid;
    screen.pixels.assign(kW * kH * 3 / 2, 128);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            screen.pixels[y * kW + x] = uint8_t(16 + (x + y) % 200);
    const auto record = block(kPw * kPh + 72);
    uint8_t* bytes = nullptr;
    record->GetData(&bytes);
    // 18 words make the 72 bytes of the header. Fifteen are given and the language sets the other
    // three to zero.
    const uint32_t header[18] = {
        uint32_t(place.x),     uint32_t(place.y),     kPw, kPh, kPw, kPh, kPw, 0, 0, 0, 0, 0, 1,
        uint32_t(valid.width), uint32_t(valid.height)};
    std::memcpy(bytes, header, sizeof header);
    // The left 80 bytes of each mask row become opaque. The right 80 keep the zero fill from
    // `block`, so the screen must show through there.
    for (uint32_t y = 0; y < kPh; ++y)
        std::memset(MaskRecordData(bytes) + y * kPw, 255, kPw / 2);
    const auto camera = make_picture(
        {.width = kPw, .height = kPh, .fill = 230, .repeated = false, .before_lock = [&](IContainer* f) {
             f->SetUnknown(VFKEY_BACKGROUND_MASK, record.get());
         }});
    const auto videoIn = miravon::test::query<IVideoInput>(made, IID_IVideoInput);
    const auto asIn = miravon::test::query<IASInput>(made, IID_IASInput);
    // The camera frame goes in first. Alone it emits nothing, so it is already waiting when the
    // screen picture sets the passes going.
    ASSERT_EQ(videoIn->Deliver(camera.get()), CORVANE_OK);
    ASSERT_EQ(asIn->Deliver(make_as_frame(screen).get()), CORVANE_OK);
    ASSERT_TRUE(sink->wait_for(2));
    IContainer* out = sink->frames()[1].get();
    uint32_t count = 0;
    out->GetCount(&count);
    ASSERT_EQ(count, 9u) << "a picture of the pairing, not the plain one";
    const uint8_t* y = GetASFrameData(out);
    uint32_t wrong = 0;
    for (int32_t py = valid.y; py < valid.y + valid.height; ++py)
        for (int32_t px = valid.x; px < valid.x + valid.width; ++px) {
            const int32_t cx = px - valid.x - place.x, cy = py - valid.y - place.y;
            // Only the opaque half counts as person: picture columns 164 to 243 and rows 82 to
            // 201. The screen's luma runs from 16 to 215, so the camera's 230 stays clear of it by
            // far more than the tolerance of 2.
            const bool person = cx >= 0 && cx < int32_t(kPw / 2) && cy >= 0 && cy < int32_t(kPh);
            const int expected = person ? 230 : screen.pixels[size_t(py) * kW + size_t(px)];
            wrong += std::abs(int(y[size_t(py) * kW + size_t(px)]) - expected) > 2;
        }
    EXPECT_EQ(wrong, 0u) << "the person where the mask is opaque, the screen everywhere else";
    output->Disconnect();
}

TEST(virtual_as_background_mixer, frames_it_cannot_pair_emit_the_plain_picture) {
    const struct {
        const char* name;
        CTvnPtr<IContainer> camera;
    } cases[] = {
        {"no mask", camera_frame({.width = 64, .height = 48})},
        {"RGBA32", camera_frame({.format = VideoPixelFormat_RGBA32, .width = 64, .height = 48},
                                &VFKEY_BACKGROUND_MASK, 64 * 48 + 72)},
        // The mask of a 320 x 180 frame on a 640 x 360 one would be read past its end.
        {"a smaller frame's mask",
         camera_frame({.width = 640, .height = 360}, &VFKEY_BACKGROUND_MASK, 320 * 180 + 72)},
        {"a smaller frame's short mask",
         camera_frame({.width = 640, .height = 360}, &VFKEY_BACKGROUND_MASK_SHORT, 320 * 180 + 68)},
    };
    // Each case gets a new rig, so no waiting picture or recorded step carries over from the one
    // before. In the last two cases the record covers 320 * 180 = 57600 mask bytes, but the frame
    // needs 640 * 360 = 230400.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mixer_rig rig;
        const auto picture = share_frame(3, 320, 180, 100, 1);
        // Delivering the camera frame first means that it is already there when the picture starts
        // the passes, so a plain result comes from the refusal and not from bad timing.
        ASSERT_EQ(rig.video_input()->Deliver(c.camera.get()), CORVANE_OK);
        ASSERT_EQ(rig.as_input()->Deliver(picture.get()), CORVANE_OK);
        IContainer* out = rig.latest_after(2);
        ASSERT_NE(out, nullptr);
        uint32_t dirty = 0;
        EXPECT_EQ(out->GetUInt32(ASKEY_DIRTY_COUNT, &dirty), CORVANE_OK) << "all items of the picture";
        EXPECT_NE(GetASFrameData(out)[0], kPainted);
        // The steps are read only after the node and its thread are gone.
        rig.release();
        for (const auto& s : rig.log.steps)
            EXPECT_NE(s.first, vpp_log::op::control) << "the library is not asked";
    }
}

TEST(virtual_as_background_winder, carries_the_very_camera_frame_with_a_72_byte_mask) {
    winder_rig rig;
    const auto camera = camera_frame({.width = 64, .height = 48}, &VFKEY_BACKGROUND_MASK, 64 * 48 + 72);
    ASSERT_EQ(rig.video_input()->Deliver(camera.get()), CORVANE_OK);
    ASSERT_EQ(rig.as_input()->Deliver(share_frame(3, 320, 180, 100, 1).get()), CORVANE_OK);
    IContainer* out = rig.latest_after(2);
    ASSERT_NE(out, nullptr);
    void* person = nullptr;
    ASSERT_EQ(out->GetUnknown(ASKEY_PERSON_FRAME, IID_IContainer, &person), CORVANE_OK);
    // Takes over the reference from `GetUnknown`, so it is released when the test ends.
    const CTvnPtr<IContainer> held(static_cast<IContainer*>(person));
    // With a 72-byte header nothing has to be converted, so the winder attaches the delivered
    // container itself and makes no copy.
    EXPECT_EQ(held.get(), camera.get());
    uint32_t dirty = 0;
    EXPECT_EQ(out->GetUInt32(ASKEY_DIRTY_COUNT, &dirty), CORVANE_OK) << "all items of the picture";
}

TEST(virtual_as_background_winder, builds_a_72_byte_mask_from_a_68_byte_one_on_a_copy) {
    winder_rig rig;
    const auto camera = camera_frame({.width = 64, .height = 48, .timestamp = 31},
                                     &VFKEY_BACKGROUND_MASK_SHORT, 64 * 48 + 68);
    ASSERT_EQ(rig.video_input()->Deliver(camera.get()), CORVANE_OK);
    ASSERT_EQ(rig.as_input()->Deliver(share_frame(3).get()), CORVANE_OK);
    IContainer* out = rig.latest_after(2);
    ASSERT_NE(out, nullptr);
    void* person = nullptr;
    ASSERT_EQ(out->GetUnknown(ASKEY_PERSON_FRAME, IID_IContainer, &person), CORVANE_OK);
    const CTvnPtr<IContainer> copy(static_cast<IContainer*>(person));
    // The new mask is added to a copy so that the delivered camera frame, which others may hold,
    // is not altered.
    EXPECT_NE(copy.get(), camera.get());
    EXPECT_EQ(GetVideoFrameTimestamp(copy.get()), 31u) << "all items of the camera frame";
    const auto mask = mask_of(copy.get());
    ASSERT_TRUE(mask);
    // The mask area stays at 3072 bytes and the header grows from 68 to 72, so the record is 3144
    // bytes long.
    EXPECT_EQ(length_of(mask.get()), 64u * 48 + 72);
    uint8_t* record = nullptr;
    mask->GetData(&record);
    uint32_t words[6];
    std::memcpy(words, record, sizeof words);
    // Words 4 and 5 hold the mask's width and height, in the same places as in the handler's
    // record.
    EXPECT_EQ(words[4], 64u);
    EXPECT_EQ(words[5], 48u);
    EXPECT_EQ(MaskRecordData(record)[0], kPainted) << "the library's mask";

    // A short record too small for the frame is not handed to the library.
    const auto small = camera_frame({.width = 64, .height = 48}, &VFKEY_BACKGROUND_MASK_SHORT, 32 * 24 + 68);
    // The record has 32 * 24 + 68 = 836 bytes, while a 64 x 48 frame needs 3072 for the mask
    // alone. The picture still goes out, just without a person.
    ASSERT_EQ(rig.video_input()->Deliver(small.get()), CORVANE_OK);
    ASSERT_EQ(rig.as_input()->Deliver(share_frame(4).get()), CORVANE_OK);
    IContainer* later = rig.latest_after(2);
    ASSERT_NE(later, nullptr);
    EXPECT_NE(later->GetUnknown(ASKEY_PERSON_FRAME, IID_IContainer, &person), CORVANE_OK);
}

TEST(virtual_as_background_winder, a_stop_of_the_video_input_drops_the_waiting_camera_frame) {
    winder_rig rig;
    ASSERT_EQ(rig.as_input()->Deliver(share_frame(3).get()), CORVANE_OK);
    rig.sink->hold();  // the thread stays in its first delivery
    ASSERT_NE(rig.emitted(1), nullptr);
    const auto camera = camera_frame({.width = 64, .height = 48}, &VFKEY_BACKGROUND_MASK, 64 * 48 + 72);
    // The thread is held in the sink at this point, so the camera frame can only wait. That fixes
    // the order: `Stop` surely comes before any pass could have used the frame.
    ASSERT_EQ(rig.video_input()->Deliver(camera.get()), CORVANE_OK);
    CTvnPtr<IVideoInputGuard> guard;
    ASSERT_EQ(guard.Query(rig.video_input(), IID_IVideoInputGuard), CORVANE_OK);
    ASSERT_EQ(guard->Stop(), CORVANE_OK);
    rig.sink->release();
    // Two frames are checked, so the camera frame must be missing from the first pass after the
    // hold as well as from the one after it.
    for (size_t n = 2; n <= 3; ++n) {
        IContainer* out = rig.emitted(n);
        ASSERT_NE(out, nullptr);
        void* person = nullptr;
        EXPECT_NE(out->GetUnknown(ASKEY_PERSON_FRAME, IID_IContainer, &person), CORVANE_OK) << n;
    }
}

TEST(virtual_as_background_pairers, need_a_clock_and_end_their_thread_when_destroyed) {
    ITvnUnknown* out = nullptr;
    EXPECT_EQ(CVirtualASBackgroundMixer::Create(nullptr, &out), CORVANE_E_FAIL);
    EXPECT_EQ(CVirtualASBackgroundWinder::Create(nullptr, &out), CORVANE_E_FAIL);
    EXPECT_EQ(out, nullptr);
    // Taken before either rig exists, so the comparison at the end covers the nodes, sinks, clocks
    // and frames made in the block.
    const int before = GetLiveObjectCount();
    {
        // This winder receives nothing, whereas the mixer is already emitting, so both an idle and
        // a busy thread have to end. A thread still running could keep objects alive and the count
        // would not return to its start.
        winder_rig winder;
        mixer_rig mixer;
        ASSERT_EQ(mixer.as_input()->Deliver(share_frame(1).get()), CORVANE_OK);
        ASSERT_NE(mixer.emitted(1), nullptr);
    }
    EXPECT_EQ(GetLiveObjectCount(), before) << "both nodes are gone, their threads joined";
}

}  // namespace
}  // namespace Corvane
