// Frame keys and validators: which frames a node may take (every format's geometry and byte
// count, rectangles that overflow, GPU frames against buffers, dirty counts, cursor strides),
// pairs that keep their signs, and copies that stop referring to borrowed memory.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "source/frame_attributes.h"
#include "source/video_accel_frame.h"
#include "test_buffers.h"

namespace frame_attributes_test {

using namespace Corvane;
using miravon::test::test_allocator;
using miravon::test::test_buffer;

CTvnPtr<IContainer> NewFrame() {
    IContainer* frame = nullptr;
    // The check is not fatal because a fatal one cannot be used in a function that returns a
    // value. If creation fails, the message is recorded and the returned pointer holds null.
    EXPECT_TRUE(CreateFrameContainer(&frame));
    return CTvnPtr<IContainer>(frame);
}

CTvnPtr<IMemoryBuffer> NewBuffer(uint32_t length) {
    return CTvnPtr<IMemoryBuffer>(test_buffer::make(length));
}

// Frames that are only judged need no real memory behind the length they claim.
CTvnPtr<IMemoryBuffer> ClaimingBuffer(uint32_t length) {
    // The cases claim lengths of up to 0xFFFFFFFF bytes, which should not be allocated for a yes
    // or no answer. Use NewBuffer where a test reads or writes the bytes.
    return CTvnPtr<IMemoryBuffer>(test_buffer::make_claiming(length));
}

class test_accel_frame final : public CTvnUnknown, public IVideoAccelFrame {
public:
    explicit test_accel_frame(void* surface) : surface_(surface) {}
    TVN_DECLARE_UNKNOWN
    int32_t GetSharedHandle(void** out) override {
        *out = surface_;
        // Succeeds even when the surface is null, so the missing surface shows in the returned
        // pointer and not in the status. The validator cases with a null surface depend on this.
        return CORVANE_OK;
    }

private:
    // Not owned and not dereferenced here; the tests pass a made-up address.
    void* surface_;
};

int32_t test_accel_frame::QueryInterface(const TVNGUID& iid, void** out) {
    // The class has two interface bases, and the cast selects the part of the object that callers
    // of IVideoAccelFrame expect. Other identifiers are left to the base class.
    if (IsEqualTvnGuid(iid, IID_IVideoAccelFrame)) return CopyOut(static_cast<IVideoAccelFrame*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// A video frame as a producer would fill it; absent fields stay out of the frame.
struct video_frame_plan {
    uint32_t format = VideoPixelFormat_I420;
    uint32_t width = 640, height = 480;
    // Left empty, the frame has no buffer at all, which differs from a buffer of 0 bytes: the
    // table below tests both.
    std::optional<uint32_t> length;  // a buffer of this many bytes
    std::optional<TvnRect> rect;
    std::optional<uint32_t> flag;
    std::optional<uint32_t> rotation;
    bool gpu = false;  // a GPU frame of this surface:
    void* surface = nullptr;
    bool timestamp = true;

    video_frame_plan with_rect(int32_t x, int32_t y, int32_t w, int32_t h) const {
        // Works on a copy, so one base plan can serve many cases and none of them changes it for
        // the next.
        video_frame_plan s = *this;
        s.rect = TvnRect{x, y, w, h};
        return s;
    }
    video_frame_plan with_flag(uint32_t f) const {
        video_frame_plan s = *this;
        s.flag = f;
        return s;
    }
    video_frame_plan with_rotation(uint32_t degrees) const {
        video_frame_plan s = *this;
        s.rotation = degrees;
        return s;
    }
    video_frame_plan without_timestamp() const {
        video_frame_plan s = *this;
        s.timestamp = false;
        return s;
    }
    // A GPU frame of this surface, beside the buffer or (gpu_only) without one.
    video_frame_plan with_gpu(void* surface, bool gpu_only) const {
        video_frame_plan s = *this;
        s.gpu = true;
        s.surface = surface;
        // Clearing the length makes build() skip the buffer, and the GPU surface is then the
        // frame's only source of pixels.
        if (gpu_only) s.length = std::nullopt;
        return s;
    }

    CTvnPtr<IContainer> build() const {
        CTvnPtr<IContainer> frame = NewFrame();
        if (timestamp) SetVideoFrameTimestamp(frame.get(), 40);
        SetVideoFrameFormat(frame.get(), format);
        SetVideoFrameSize(frame.get(), width, height);
        // The temporary pointer to the buffer is gone when this statement ends. From then on the
        // reference held by the frame keeps the buffer alive.
        if (length) SetVideoFrameBuffer(frame.get(), ClaimingBuffer(*length).get());
        if (rect) SetVideoFrameValidRect(frame.get(), *rect);
        if (flag) SetVideoFrameFormatFlag(frame.get(), *flag);
        if (rotation) SetVideoFrameRotation(frame.get(), *rotation);
        if (gpu) {
            // The local pointer ends with this block, so the frame must hold a reference of its
            // own by then. The AddRef by hand follows the same pattern as the other doubles made
            // with new.
            CTvnPtr<test_accel_frame> accel(new test_accel_frame(surface));
            accel->AddRef();
            SetVideoFrameAccelFrame(frame.get(), static_cast<IVideoAccelFrame*>(accel.get()));
        }
        return frame;
    }
};

video_frame_plan Video(uint32_t format, uint32_t w, uint32_t h, uint32_t length) {
    video_frame_plan s;
    s.format = format;
    s.width = w;
    s.height = h;
    // The length is set even when it is 0, giving an empty buffer. A frame without a buffer comes
    // from with_gpu with gpu_only set.
    s.length = length;
    return s;
}

TEST(video_frame_validator, judges_formats_geometry_and_buffers) {
    void* const surface = reinterpret_cast<void*>(0x1000);
    // The base plans have exactly the bytes their formats need, 460800 for this I420 picture, so a
    // case derived from them is refused for the property it changes and not for its length.
    const video_frame_plan i420 = Video(VideoPixelFormat_I420, 640, 480, 640 * 480 * 3 / 2);
    const video_frame_plan rgb = Video(VideoPixelFormat_RGB24, 640, 480, 640 * 480 * 3);
    const video_frame_plan yuy2 = Video(VideoPixelFormat_YUY2, 640, 480, 640 * 480 * 2);
    // The length of 0 plays no part, because gpu_only removes the buffer. What is left to refuse
    // is the odd width of 63.
    const video_frame_plan odd_gpu = Video(VideoPixelFormat_I420, 63, 64, 0).with_gpu(surface, true);
    struct video_case {
        const char* name;
        video_frame_plan frame;
        // Which memory the caller accepts: 0 for either kind, 1 for a memory buffer, 2 for a GPU
        // surface. Mode 3 is refused even for a good frame.
        uint32_t mode;
        bool valid;
    };
    // Lengths are tested on both sides of the limit: RGBA 2 x 2 needs 16 bytes, and I420 with
    // alpha 4 x 4 needs 16 + 4 + 4 + 16 = 40. Cases with an odd size get more bytes than they
    // need, so the geometry alone decides. 65536 * 65536 * 4 is 2 to the 34th, which is 0 in 32
    // bits and would fit any buffer. A rectangle at -16 with width 32 ends at 16, inside the
    // picture, so the start must be checked as well. I420 rectangles need even rows because two
    // rows share chroma; YUY2 rectangles need only even columns.
    const std::vector<video_case> cases = {
        {"I420 640x480", i420, 1, true},
        {"I420 with an odd width", Video(VideoPixelFormat_I420, 641, 480, 641 * 480 * 2), 1, false},
        {"NV21 with an odd height", Video(VideoPixelFormat_NV21, 640, 479, 640 * 480 * 2), 1, false},
        {"YUY2 with an odd width", Video(VideoPixelFormat_YUY2, 641, 480, 641 * 480 * 2), 1, false},
        {"UYVY with an odd height", Video(VideoPixelFormat_UYVY, 640, 479, 640 * 479 * 2), 1, true},
        {"RGB24 with an odd width", Video(VideoPixelFormat_RGB24, 641, 480, 641 * 480 * 3), 1, true},
        {"RGBA 2x2, 15 bytes", Video(VideoPixelFormat_RGBA32, 2, 2, 15), 1, false},
        {"RGBA 2x2, 16 bytes", Video(VideoPixelFormat_RGBA32, 2, 2, 16), 1, true},
        {"BGR24vflip 3x1, 8 bytes", Video(VideoPixelFormat_BGR24VFlip, 3, 1, 8), 1, false},
        {"YV12 2x2, 5 bytes", Video(VideoPixelFormat_YV12, 2, 2, 5), 1, false},
        {"I420 with alpha 4x4, 39 bytes", Video(VideoPixelFormat_I420A, 4, 4, 39), 1, false},
        {"I420 with alpha 4x4, 40 bytes", Video(VideoPixelFormat_I420A, 4, 4, 40), 1, true},
        {"no format", Video(0, 2, 2, 16), 1, false},
        {"format past the last", Video(14, 2, 2, 16), 1, false},
        {"MJPG is no frame format", Video(kVideoFormatMjpg, 2, 2, 16), 1, false},
        {"empty size", Video(VideoPixelFormat_RGB24, 0, 480, 16), 1, false},
        {"bytes past 32 bits", Video(VideoPixelFormat_BGRA32, 65536, 65536, 0xFFFFFFFF), 1, false},
        {"empty buffer", Video(VideoPixelFormat_RGB24, 1, 1, 0), 1, false},
        {"rectangle past the right edge", rgb.with_rect(600, 0, 600, 480), 1, false},
        {"rectangle inside", rgb.with_rect(40, 0, 600, 480), 1, true},
        {"rectangle whose end wraps", rgb.with_rect(-16, 0, 32, 480), 1, false},
        {"rectangle without height", rgb.with_rect(0, 0, 640, 0), 1, false},
        {"I420 rectangle at an odd row", i420.with_rect(0, 1, 640, 478), 1, false},
        {"YUY2 rectangle at an odd row", yuy2.with_rect(2, 1, 600, 7), 1, true},
        {"YUY2 rectangle at an odd column", yuy2.with_rect(1, 0, 600, 8), 1, false},
        {"full-range flag", i420.with_flag(1), 1, true},
        {"flag 2", i420.with_flag(2), 1, false},
        {"rotation 270", i420.with_rotation(270), 1, true},
        {"rotation 45", i420.with_rotation(45), 1, false},
        {"no timestamp", i420.without_timestamp(), 1, false},
        {"unknown mode", i420, 3, false},
        {"GPU frame without a surface beside a good buffer, either", i420.with_gpu(nullptr, false), 0, false},
        {"GPU frame without a surface beside a good buffer, memory", i420.with_gpu(nullptr, false), 1, true},
        {"GPU frame only, either", i420.with_gpu(surface, true), 0, true},
        {"GPU frame only, GPU", i420.with_gpu(surface, true), 2, true},
        {"GPU frame only, memory", i420.with_gpu(surface, true), 1, false},
        {"GPU frame of an odd I420 size", odd_gpu, 2, false},
        {"buffer only, GPU", i420, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CTvnPtr<IContainer> frame = c.frame.build();
        // Not fatal, so one wrong verdict does not hide those of the cases after it; the trace
        // gives the name of the case.
        EXPECT_EQ(IsValidVideoFrame(frame.get(), c.mode), c.valid);
    }
    EXPECT_FALSE(IsValidVideoFrame(nullptr, 0));
}

// A screen-share frame over owned or borrowed memory.
struct as_frame_plan {
    // The defaults make a valid frame by themselves: 4 x 2 BGRA pixels of 4 bytes are the 32 bytes
    // of `length`. A case states just what it changes, and a change of format or size keeps the 32
    // bytes unless it sets its own length.
    uint32_t format = ASPixelFormat_BGRA;
    uint32_t width = 4, height = 2;
    uint32_t length = 32;
    bool raw = false;  // borrowed memory instead of a buffer
    bool raw_size = true;
    bool picture_size = true;
    std::optional<TvnRect> rect;
    std::optional<uint32_t> flag;
    // The count and the bytes are set apart from each other so that a case can make them disagree.
    std::optional<uint32_t> dirty_count;
    std::optional<uint32_t> dirty_bytes;

    // Borrowed memory lives in `memory`; without it a buffer only claims its length.
    CTvnPtr<IContainer> build(std::vector<uint8_t>* memory) const {
        CTvnPtr<IContainer> frame = NewFrame();
        SetASFrameId(frame.get(), 7);
        SetASFrameTimestamp(frame.get(), 40);
        SetASFrameFormat(frame.get(), format);
        SetASFrameSize(frame.get(), width, height);
        if (picture_size) SetASFramePictureSize(frame.get(), width, height);
        // Twice the frame's size, so that the copy test can tell this key from the others: a
        // source width of 8 beside a width of 4.
        SetASFrameSourceSize(frame.get(), width * 2, height * 2);
        if (raw) {
            // Must come before data() is read, since assign may move the vector's storage. The
            // frame keeps a bare pointer, so `memory` has to outlive it and must not be resized
            // meanwhile. A raw plan therefore needs a non-null `memory`.
            memory->assign(length, 0xAB);
            SetASFrameRawData(frame.get(), memory->data());
            if (raw_size) SetASFrameRawDataSize(frame.get(), length);
        } else {
            SetASFrameBuffer(frame.get(),
                             (memory == nullptr ? ClaimingBuffer(length) : NewBuffer(length)).get());
        }
        if (rect) SetASFrameValidRect(frame.get(), *rect);
        if (flag) SetASFrameFormatFlag(frame.get(), *flag);
        // Written straight to the container, which lets the plan store a count that does not match
        // the rectangles.
        if (dirty_count) frame->SetUInt32(ASKEY_DIRTY_COUNT, *dirty_count);
        if (dirty_bytes) {
            const std::vector<uint8_t> rects(*dirty_bytes, 0);
            frame->SetBlob(ASKEY_DIRTY_RECTS, rects.data(), *dirty_bytes);
        }
        return frame;
    }
};

TvnRect Rect(int32_t x, int32_t y, int32_t w, int32_t h) {
    return {x, y, w, h};
}

// Applies a change to a fresh default plan, so that a row of the table can be written as a lambda
// with just its differences and rows do not influence one another.
template <class Change>
as_frame_plan AS(Change change) {
    as_frame_plan s;
    change(s);
    return s;
}

TEST(screen_share_frame_validator, judges_formats_memory_and_dirty_rectangles) {
    // A 4 x 2 picture needs 32 bytes as BGRA, 24 as I444 and 12 as I420, and each limit is also
    // tried with one byte less. A dirty rectangle takes 16 bytes, so three need 48. The count
    // 0x10000001 times 16 is 0x100000010, which is 16 in 32 bits: exactly the bytes given, so a
    // 32-bit product would accept it.
    const struct {
        const char* name;
        as_frame_plan frame;
        bool valid;
    } cases[] = {
        {"BGRA 4x2", as_frame_plan{}, true},
        {"BGRA bottom-up", AS([](auto& s) { s.format = ASPixelFormat_BGRAVFlip; }), true},
        {"RGBA is not taken", AS([](auto& s) { s.format = ASPixelFormat_RGBA; }), false},
        {"RGBA bottom-up is not taken", AS([](auto& s) { s.format = ASPixelFormat_RGBAVFlip; }), false},
        {"I444 4x2", AS([](auto& s) { s.format = ASPixelFormat_I444, s.length = 24; }), true},
        {"NV12 with an odd height", AS([](auto& s) { s.format = ASPixelFormat_NV12, s.height = 3; }), false},
        {"I420 with an odd width", AS([](auto& s) { s.format = ASPixelFormat_I420, s.width = 3; }), false},
        {"I420 4x2, 12 bytes", AS([](auto& s) { s.format = ASPixelFormat_I420, s.length = 12; }), true},
        // Cursor drawing and conversion walk the whole picture: short memory is refused.
        {"I420 4x2, 11 bytes", AS([](auto& s) { s.format = ASPixelFormat_I420, s.length = 11; }), false},
        {"BGRA 4x2, 31 bytes", AS([](auto& s) { s.length = 31; }), false},
        {"I444 4x2, 23 bytes", AS([](auto& s) { s.format = ASPixelFormat_I444, s.length = 23; }), false},
        {"BGRA past 32 bits", AS([](auto& s) { s.width = s.height = 65536, s.length = 0xFFFFFFFF; }), false},
        {"borrowed memory", AS([](auto& s) { s.raw = true; }), true},
        {"borrowed memory, short", AS([](auto& s) { s.raw = true, s.length = 31; }), false},
        {"borrowed memory without its length", AS([](auto& s) { s.raw = true, s.raw_size = false; }), false},
        {"empty memory", AS([](auto& s) { s.length = 0; }), false},
        {"no picture size", AS([](auto& s) { s.picture_size = false; }), false},
        {"empty width", AS([](auto& s) { s.width = 0; }), false},
        {"rectangle inside", AS([](auto& s) { s.rect = Rect(1, 1, 3, 1); }), true},
        {"rectangle past the bottom", AS([](auto& s) { s.rect = Rect(0, 1, 4, 2); }), false},
        {"flag 2", AS([](auto& s) { s.flag = 2; }), false},
        {"3 dirty rectangles in 48 bytes", AS([](auto& s) { s.dirty_count = 3, s.dirty_bytes = 48; }), true},
        {"3 dirty rectangles in 47 bytes", AS([](auto& s) { s.dirty_count = 3, s.dirty_bytes = 47; }), false},
        {"a dirty count without rectangles", AS([](auto& s) { s.dirty_count = 1; }), false},
        {"a dirty count whose bytes pass 32 bits",
         AS([](auto& s) { s.dirty_count = 0x10000001, s.dirty_bytes = 16; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the frame, so it is destroyed after it and the borrowed pointer stays
        // good for the frame's whole life.
        std::vector<uint8_t> memory;
        const CTvnPtr<IContainer> frame = c.frame.build(c.frame.raw ? &memory : nullptr);
        EXPECT_EQ(IsValidASFrame(frame.get()), c.valid);
    }
    EXPECT_FALSE(IsValidASFrame(nullptr));
}

TEST(cursor_frame_validator, needs_masks_and_colours_that_hold_the_image) {
    // An image needs stride * (height - 1) plus one row, as nothing has to follow the last row:
    // two rows 8 apart need 8 + 4 = 12 bytes. Monochrome rows come in 4-byte words, so 33 pixels
    // take 8 bytes. At 32 bits per pixel the mask still has one bit per pixel, 10 rows of 4 bytes
    // for 10 x 10, while the colours take 400. Three rows 0x7FFFFFFF apart end at 0x100000002,
    // which is 2 in 32 bits, and 0x40000000 * 4 becomes 0, so both would pass if computed in 32
    // bits.
    const struct {
        const char* name;
        TvnSignedSize size;
        // Bytes from one row to the next. It applies to both blocks of a monochrome image, but to
        // the colours alone at 32 bits per pixel.
        int32_t stride;
        uint8_t bpp;
        uint32_t mask, color;
        bool valid;
    } cases[] = {
        {"32x32 monochrome", {32, 32}, 4, 1, 128, 128, true},
        {"32x32 monochrome, mask short", {32, 32}, 4, 1, 127, 128, false},
        {"32x32 monochrome, colour short", {32, 32}, 4, 1, 128, 127, false},
        {"33 wide takes two words a row", {33, 1}, 8, 1, 7, 8, false},
        {"32x2 monochrome, rows 8 apart end at byte 12", {32, 2}, 8, 1, 12, 12, true},
        {"32x2 monochrome, rows 8 apart, mask 11", {32, 2}, 8, 1, 11, 12, false},
        {"32x2 monochrome, rows 8 apart, colour 11", {32, 2}, 8, 1, 12, 11, false},
        {"32x2 monochrome, rows 64 apart", {32, 2}, 64, 1, 8, 12, false},
        {"32x2 monochrome, rows 2 MiB apart", {32, 2}, 0x200000, 1, 8, 12, false},
        {"one row: the stride is never stepped", {32, 1}, 0x7FFFFFFF, 1, 4, 4, true},
        {"last row's start passes 32 bits", {32, 3}, 0x7FFFFFFF, 1, 0xFFFFFFFF, 0xFFFFFFFF, false},
        {"10x10 colour", {10, 10}, 40, 32, 40, 400, true},
        {"10x10 colour, stride 39", {10, 10}, 39, 32, 40, 400, false},
        {"10x10 colour, colour short", {10, 10}, 40, 32, 40, 399, false},
        {"10x10 colour, mask short", {10, 10}, 40, 32, 39, 400, false},
        {"8 bits per pixel", {10, 10}, 10, 8, 40, 400, false},
        {"no width", {0, 10}, 40, 32, 40, 400, false},
        {"negative height", {10, -10}, 40, 32, 40, 400, false},
        {"widest image, little memory", {0x7FFFFFFF, 1}, 0x7FFFFFFF, 1, 1000, 1000, false},
        {"colour stride whose width*4 passes 32 bits",
         {0x40000000, 1},
         0x7FFFFFFF,
         32,
         0xFFFFFFFF,
         0xFFFFFFFF,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsCursorImageSizeValid(c.size, c.stride, c.bpp, c.mask, c.color), c.valid);
    }
}

TEST(cursor_frame, default_arrow_is_a_valid_frame_with_its_tip_at_the_hot_spot) {
    CTvnPtr<test_allocator> allocator(new test_allocator);
    allocator->AddRef();
    const CTvnPtr<IContainer> frame = NewFrame();
    ASSERT_TRUE(FillDefaultCursorFrame(frame.get(), allocator.get()));
    frame->SetUInt32(CURKEY_TIMESTAMP, 1);
    // The default arrow comes without a position, so the frame is refused until one is set. The
    // same frame passes two lines later, which shows that the position was all it lacked.
    EXPECT_FALSE(IsValidCursorFrame(frame.get())) << "the receiver adds the position";
    SetCursorFramePosition(frame.get(), 100, -5);
    EXPECT_TRUE(IsValidCursorFrame(frame.get()));

    EXPECT_EQ(GetCursorFrameId(frame.get()), 0xFFFFFFFFu);
    const TvnPoint position = GetCursorFramePosition(frame.get());
    EXPECT_EQ(position.x, 100);
    EXPECT_EQ(position.y, -5) << "a negative second element keeps the first";
    const uint8_t* mask = GetCursorFrameMaskData(frame.get());
    const uint8_t* color = GetCursorFrameColorData(frame.get());
    // 32 rows of 4 bytes. The assertion is fatal because the checks below read the mask at fixed
    // offsets, up to byte 76.
    ASSERT_EQ(GetCursorFrameMaskSize(frame.get()), 128u);
    // The leftmost pixel of a byte is its highest bit. Pixel (1, 2) is in byte 2 * 4 + 0 = 8 at
    // shift 6. In the mask, 0 means that the pixel is drawn and 1 that the screen shows through.
    const auto bit = [](const uint8_t* rows, int x, int y) {
        return (rows[y * 4 + x / 8] >> (7 - x % 8)) & 1;
    };
    EXPECT_EQ(bit(mask, 0, 0), 0) << "the tip is drawn";
    EXPECT_EQ(bit(color, 0, 0), 0) << "in the outline's black";
    EXPECT_EQ(bit(mask, 2, 0), 1) << "the first row is two pixels wide";
    EXPECT_EQ(bit(color, 1, 2), 1) << "the body is white";
    EXPECT_EQ(bit(mask, 0, 19), 1) << "nothing below the arrow";

    // Turns the allocator's failure on after the good case, to check that the fill reports it by
    // returning false.
    allocator->refuse = true;
    const CTvnPtr<IContainer> refused = NewFrame();
    EXPECT_FALSE(FillDefaultCursorFrame(refused.get(), allocator.get()));
}

TEST(frame_keys, getters_give_the_absent_value_and_the_whole_frame_as_valid_rectangle) {
    const CTvnPtr<IContainer> frame = NewFrame();
    EXPECT_EQ(GetVideoFrameFormat(frame.get()), 0u);
    EXPECT_EQ(GetVideoFrameData(frame.get()), nullptr);
    SetVideoFrameSize(frame.get(), 640, 480);
    // No rectangle has been stored yet, so the getter answers with the size of the frame. Next, a
    // stored rectangle without width is treated like a missing one, and one with an area is
    // returned as stored.
    const TvnRect whole = GetVideoFrameValidRect(frame.get());
    EXPECT_EQ(whole.width, 640);
    EXPECT_EQ(whole.height, 480);
    SetVideoFrameValidRect(frame.get(), TvnRect{8, 8, 0, 100});
    EXPECT_EQ(GetVideoFrameValidRect(frame.get()).width, 640) << "a stored rectangle without width";
    SetVideoFrameValidRect(frame.get(), TvnRect{8, 6, 100, 50});
    EXPECT_EQ(GetVideoFrameValidRect(frame.get()).y, 6);

    // Puts a pair under a key that is read as a single number. The raw getter reports the
    // mismatch, while the plain getter cannot tell it from a missing key and returns 0.
    frame->SetPair(VFKEY_FORMAT, 1, 2);
    // Starts at 99, which is neither the absent value nor a part of the pair, so a write on the
    // failing path would show.
    uint32_t format = 99;
    EXPECT_EQ(GetVideoFrameFormatRaw(frame.get(), &format), CORVANE_E_TYPEMISMATCH);
    EXPECT_EQ(format, 99u) << "nothing stored on failure";
    EXPECT_EQ(GetVideoFrameFormat(frame.get()), 0u) << "another type reads as absent";

    // 0x101 is 257, whose low 8 bits are 1. The value is read back through the container to see
    // what was really stored.
    SetCursorFrameVisible(frame.get(), 0x101);
    uint32_t stored = 0;
    frame->GetUInt32(CURKEY_VISIBLE, &stored);
    EXPECT_EQ(stored, 1u) << "the low 8 bits are kept";
    SetAudioFrameBitsPerSample(frame.get());
    EXPECT_EQ(GetAudioFrameBitsPerSample(frame.get()), 16u);
}

TEST(frame_copies, a_kept_screen_share_frame_owns_its_memory) {
    CTvnPtr<test_allocator> allocator(new test_allocator);
    allocator->AddRef();
    std::vector<uint8_t> borrowed;
    as_frame_plan plan;
    plan.raw = true;
    const CTvnPtr<IContainer> source = plan.build(&borrowed);
    // Gives each byte its own value in place of the 0xAB from build(). Elements are written in
    // place, so the pointer stored in the frame stays valid.
    for (size_t i = 0; i < borrowed.size(); ++i)
        borrowed[i] = static_cast<uint8_t>(i);

    const CTvnPtr<IContainer> copy = NewFrame();
    ASSERT_TRUE(CopyASFrameOwningData(source.get(), allocator.get(), copy.get()));
    void* raw = nullptr;
    // The pointer to borrowed memory must be gone from the copy, and not merely be overruled by
    // the new buffer, because the memory behind it may end with the delivery.
    EXPECT_EQ(copy->GetPointer(ASKEY_RAW_DATA, &raw), CORVANE_E_KEYNOTFOUND);
    ASSERT_EQ(GetASFrameDataSize(copy.get()), 32u);
    // Assigning the same size overwrites the bytes where they are. A copy that still read the
    // borrowed memory would now see 0 at index 31 instead of 31.
    borrowed.assign(borrowed.size(), 0);  // the delivery is over
    const uint8_t* owned = GetASFrameData(copy.get());
    EXPECT_EQ(owned[31], 31);
    EXPECT_TRUE(IsValidASFrame(copy.get()));
    EXPECT_EQ(GetASFrameSourceSize(copy.get()).width, 8u) << "the other keys came along";

    // A frame that already owns its buffer keeps sharing it.
    const CTvnPtr<IContainer> again = NewFrame();
    // The count must not move during the second copy, and the data address must be the same: the
    // buffer is shared and nothing is duplicated.
    const uint32_t before = allocator->allocations;
    ASSERT_TRUE(CopyASFrameOwningData(copy.get(), allocator.get(), again.get()));
    EXPECT_EQ(allocator->allocations, before);
    EXPECT_EQ(GetASFrameData(again.get()), owned);

    allocator->refuse = true;
    const CTvnPtr<IContainer> failed = NewFrame();
    EXPECT_FALSE(CopyASFrameOwningData(source.get(), allocator.get(), failed.get()));
    // A failed copy must not leave the target with the source's pointer, or a caller that ignores
    // the result would keep memory it does not own. The getter for the data then finds nothing.
    EXPECT_EQ(failed->GetPointer(ASKEY_RAW_DATA, &raw), CORVANE_E_KEYNOTFOUND) << "no borrowed memory left";
    EXPECT_EQ(GetASFrameData(failed.get()), nullptr);
}

TEST(frame_copies, a_cloned_buffer_has_its_own_bytes) {
    CTvnPtr<test_allocator> allocator(new test_allocator);
    allocator->AddRef();
    const CTvnPtr<IMemoryBuffer> source = NewBuffer(5);
    uint8_t* data = nullptr;
    source->GetData(&data);
    std::memcpy(data, "abcde", 5);
    IMemoryBuffer* made = nullptr;
    ASSERT_TRUE(CloneMemoryBuffer(allocator.get(), source.get(), &made));
    // Takes over the reference that CloneMemoryBuffer returned, so `made` can be reused below
    // without losing the clone.
    const CTvnPtr<IMemoryBuffer> clone(made);
    uint8_t* copied = nullptr;
    uint32_t length = 0;
    clone->GetData(&copied);
    clone->GetLength(&length);
    // Fatal, because memcmp would read past the end of a shorter clone.
    ASSERT_EQ(length, 5u);
    // Equal bytes alone would also hold for a shared buffer. The differing address proves that the
    // clone has storage of its own.
    EXPECT_NE(copied, data);
    EXPECT_EQ(std::memcmp(copied, "abcde", 5), 0);

    const CTvnPtr<IMemoryBuffer> empty = NewBuffer(0);
    // Reset so that the last check means something: after both refusals, for an empty source and
    // for a missing allocator, the output must still be null.
    made = nullptr;
    EXPECT_FALSE(CloneMemoryBuffer(allocator.get(), empty.get(), &made));
    EXPECT_FALSE(CloneMemoryBuffer(nullptr, source.get(), &made));
    EXPECT_EQ(made, nullptr);
}

}  // namespace
