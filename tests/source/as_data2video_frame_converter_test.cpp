// The screen-share to video frame converter: the share road as the builder wires it, the
// pictures each format becomes, repeats and cursors, the region policy, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "source/as_data2video_frame_converter.h"
#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "tests/source/share_frames.h"
#include "tests/source/test_nodes.h"

namespace as_data2video_frame_converter_test {

using namespace Corvane;
using miravon::test::as_picture;
using miravon::test::cursor_shape;
using miravon::test::frame_bytes;
using miravon::test::make_as_frame;
using miravon::test::make_cursor_frame;
using miravon::test::pattern;
using miravon::test::query;
using miravon::test::test_as_node;
using miravon::test::test_node;

bool Mark(IContainer* frame, const TVNGUID& key) {
    uint8_t value = 0;
    // A missing key reads as false, so an EXPECT_FALSE on a mark accepts both an absent key and a
    // zero.
    return frame->GetBool(key, &value) == CORVANE_OK && value != 0;
}

bool SameRect(const TvnRect& a, const TvnRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A policy that answers as told and remembers what it was asked.
struct test_policy final : IASRegionPolicy {
    // 0 takes the region; the tests use 1 to refuse it, and the whole valid area is then used.
    int32_t answer = 0;
    TvnRect region{};
    struct asked {
        TvnSize frame;
        std::optional<TvnPoint> cursor;
        std::optional<TvnRect> cursorRect;
    };
    std::vector<asked> calls;
    int32_t ChooseRegion(TvnSize frame, const TvnPoint* cursor, const TvnRect* cursorRect, TvnRect* out) override {
        // Null pointers are kept as empty optionals, so a test can tell "no cursor" from a cursor
        // at (0, 0).
        calls.push_back({frame, cursor ? std::optional(*cursor) : std::nullopt,
                         cursorRect ? std::optional(*cursorRect) : std::nullopt});
        *out = region;
        return answer;
    }
};

class as_converter : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
        // Tests with a policy call Make again, which replaces the converter, its input and the
        // sink, so their frame count starts anew.
        Make(nullptr);
    }
    void TearDown() override {
        converter_.Reset();
        sink_.Reset();
        GetContent(0)->Uninit();
    }
    // A converter whose video output feeds a sink that keeps what it gets.
    void Make(IASRegionPolicy* policy) {
        ITvnUnknown* made = nullptr;
        ASSERT_EQ(CreateASData2VideoFrameConverter(policy, &made), CORVANE_OK);
        converter_ = CTvnPtr<ITvnUnknown>(made);
        input_ = query<IASInput>(made, IID_IASInput);
        sink_ = test_node::make();
        sink_->keep_frames = true;
        ASSERT_EQ(query<IVideoOutput>(made, IID_IVideoOutput)->Connect(sink_.get()), CORVANE_OK);
    }
    // Builds a new frame from the picture on each call. Whether it counts as a repeat thus hangs
    // on the picture's id and changed rectangles, not on the container being the same.
    int32_t Send(as_picture& p) { return input_->Deliver(make_as_frame(p).get()); }
    int32_t Send(const cursor_shape& c) { return input_->DeliverCursor(make_cursor_frame(c).get()); }
    std::vector<CTvnPtr<IContainer>> Out() { return sink_->kept(); }
    // Needs at least one kept frame, as back() of an empty list is undefined. The plain pointer
    // stays good because the sink goes on holding the frame.
    IContainer* Last() { return sink_->kept().back().get(); }

    CTvnPtr<ITvnUnknown> converter_;
    CTvnPtr<IASInput> input_;
    CTvnPtr<test_node> sink_;
};

// A 24-bit picture of pixels of one value, the converter's output layout.
as_picture Flat32(uint32_t format, uint32_t w, uint32_t h, uint8_t value) {
    as_picture p;
    p.format = format;
    p.width = w;
    p.height = h;
    // Four bytes a pixel, the fourth holding the value too; the converter's output drops that
    // byte. I420 cases must shrink the buffer afterwards.
    p.pixels.assign(size_t{w} * h * 4, value);
    return p;
}

uint32_t Stride24(uint32_t w) {
    // Rows are padded to a multiple of four bytes: 33 pixels are 792 bits, plus 31 is 823, shifted
    // down 102, and masked 100 bytes for 99 bytes of pixels.
    return ((w * 24 + 31) >> 3) & ~3u;
}

// The bounding box of the 24-bit pixels that differ from `value`.
TvnRect ChangedBox(IContainer* frame, uint8_t value) {
    const TvnSize size = GetVideoFrameSize(frame);
    const uint8_t* data = GetVideoFrameData(frame);
    // The limits start out reversed, so the first differing pixel sets all four. If x1 is still -1
    // at the end, no pixel differed and the rectangle is empty.
    int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    for (uint32_t y = 0; y < size.height; ++y)
        for (uint32_t x = 0; x < size.width; ++x) {
            const uint8_t* p = data + y * Stride24(size.width) + x * 3;
            // A pixel counts as changed as soon as one of its three channels differs.
            if (p[0] == value && p[1] == value && p[2] == value) continue;
            x0 = std::min(x0, int32_t(x)), y0 = std::min(y0, int32_t(y));
            x1 = std::max(x1, int32_t(x)), y1 = std::max(y1, int32_t(y));
        }
    // The limits are inclusive, hence the added 1: columns 62 to 85 make a width of 24.
    return x1 < 0 ? TvnRect{} : TvnRect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

TEST_F(as_converter, the_share_road_turns_each_format_into_a_video_frame) {
    GContent& content = *GetContent(0);
    GHelper& helper = *content.GetHelper();
    ITvnUnknown *converter = nullptr, *adaptor = nullptr, *tee = nullptr;
    ASSERT_EQ(content.CreateASData2VideoFrameConverter(nullptr, &converter), CORVANE_OK);
    ASSERT_EQ(content.CreateVideoDeliverAdaptor(&adaptor), CORVANE_OK);
    ASSERT_EQ(content.CreateVideoTee(&tee), CORVANE_OK);
    const CTvnPtr<ITvnUnknown> hold1(converter), hold2(adaptor), hold3(tee);
    const auto source = test_as_node::make();
    const auto sink = test_node::make();
    sink->keep_frames = true;
    // The nodes are joined in the order the pictures travel: source, converter, adaptor, tee,
    // sink.
    ASSERT_EQ(helper.ConnectAS(static_cast<CTvnUnknown*>(source.get()), converter), CORVANE_OK);
    ASSERT_EQ(helper.ConnectVideo(converter, adaptor), CORVANE_OK);
    ASSERT_EQ(helper.ConnectVideo(adaptor, tee), CORVANE_OK);
    ASSERT_EQ(helper.ConnectVideo(tee, static_cast<CTvnUnknown*>(sink.get())), CORVANE_OK);

    struct road_case {
        const char* name;
        uint32_t format, width, height, flag;
        TvnRect valid;
        uint32_t outFormat, outWidth, outHeight, outFlag;
        TvnRect outValid;
    };
    // Four-byte pictures come out as 24-bit ones with flag 0. The odd I444 size is cut to even,
    // 641 x 481 to 640 x 480. Its valid corner (1, 1) moves inward to (2, 2) while the far edges
    // stay at 640 and 480, which leaves 638 x 478.
    const road_case cases[] = {
        {"I420 as it is", ASPixelFormat_I420, 64, 48, 1, {0, 0, 64, 48}, VideoPixelFormat_I420, 64, 48, 1, {0, 0, 64, 48}},
        {"BGRx top-down", ASPixelFormat_BGRA, 33, 7, 1, {0, 0, 33, 7}, VideoPixelFormat_BGR24, 33, 7, 0, {0, 0, 33, 7}},
        {"BGRx bottom-up", ASPixelFormat_BGRAVFlip, 33, 7, 1, {0, 0, 33, 7}, VideoPixelFormat_BGR24, 33, 7, 0,
         {0, 0, 33, 7}},
        {"I444 of odd size", ASPixelFormat_I444, 641, 481, 1, {1, 1, 639, 479}, VideoPixelFormat_I420, 640, 480, 1,
         {2, 2, 638, 478}},
    };
    // Counted up before each picture, so no two cases share an id; an equal id could be taken for
    // a repeat of the last picture.
    uint32_t id = 10;
    size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        as_picture p;
        p.format = c.format;
        p.width = c.width;
        p.height = c.height;
        p.flag = c.flag;
        p.valid = c.valid;
        p.id = ++id;
        // I420 takes one and a half bytes a pixel, I444 three and the BGRx formats four.
        const size_t bytes = c.format == ASPixelFormat_I420   ? size_t{c.width} * c.height * 3 / 2
                             : c.format == ASPixelFormat_I444 ? size_t{c.width} * c.height * 3
                                                              : size_t{c.width} * c.height * 4;
        p.pixels = pattern(bytes, id);
        source->send(make_as_frame(p).get());
        // The sink keeps the frames of all cases, so the count to wait for grows by one with each
        // picture.
        ASSERT_TRUE(sink->wait_for(++delivered));
        IContainer* out = sink->kept().back().get();
        EXPECT_TRUE(IsValidVideoFrame(out, VideoFrameCheck_Memory));
        EXPECT_EQ(GetVideoFrameFormat(out), c.outFormat);
        EXPECT_EQ(GetVideoFrameFormatFlag(out), c.outFlag);
        EXPECT_EQ(GetVideoFrameSize(out).width, c.outWidth);
        EXPECT_EQ(GetVideoFrameSize(out).height, c.outHeight);
        EXPECT_TRUE(SameRect(GetVideoFrameValidRect(out), c.outValid));
        EXPECT_TRUE(Mark(out, VFKEY_CONTENT_FLAG));
        const std::vector<uint8_t> got = frame_bytes(out);
        if (c.format == ASPixelFormat_I420) {
            EXPECT_EQ(got, p.pixels) << "I420 keeps its bytes";
        }
        if (c.outFormat == VideoPixelFormat_BGR24) {
            ASSERT_GE(got.size(), size_t{Stride24(c.width)} * c.height);
            // The input row that has to come out on top: row 0 of a top-down picture, the last
            // row, 6 of 7, of a bottom-up one.
            const uint32_t first = c.format == ASPixelFormat_BGRA ? 0 : c.height - 1;
            // Compares the top output row, three bytes a pixel, as the fourth input byte is not
            // carried over.
            for (uint32_t x = 0; x < c.width; ++x)
                ASSERT_EQ(0, std::memcmp(&got[x * 3], &p.pixels[(first * c.width + x) * 4], 3)) << "pixel " << x;
        }
    }
    helper.DisconnectASAll(static_cast<CTvnUnknown*>(source.get()));
}

TEST_F(as_converter, repeats_and_cursors_recompose_only_what_changed) {
    as_picture p = Flat32(ASPixelFormat_BGRA, 400, 300, 40);
    p.valid = {20, 10, 200, 150};  // half the picture size
    p.picture = {400, 300};
    ASSERT_EQ(Send(p), CORVANE_OK);
    ASSERT_EQ(Out().size(), 1u);
    // Stays valid through the test because the sink keeps each frame it gets.
    IContainer* first = Last();

    // Same id without changed rectangles: a copy of the last frame sharing its pixels.
    p.timestamp = 150;
    ASSERT_EQ(Send(p), CORVANE_OK);
    ASSERT_EQ(Out().size(), 2u);
    EXPECT_NE(Last(), first);
    EXPECT_EQ(GetVideoFrameTimestamp(Last()), 150u);
    EXPECT_TRUE(Mark(Last(), VFKEY_REPEATED));
    EXPECT_EQ(GetVideoFrameData(Last()), GetVideoFrameData(first)) << "the same buffer object";

    // Same id with one changed rectangle: converted again.
    p.dirty_count = 1;
    // The id is still the same; the changed rectangle alone makes the converter produce new pixels
    // instead of sharing the old ones.
    p.dirty = {{0, 0, 4, 4}};
    ASSERT_EQ(Send(p), CORVANE_OK);
    ASSERT_EQ(Out().size(), 3u);
    EXPECT_FALSE(Mark(Last(), VFKEY_REPEATED));
    EXPECT_NE(GetVideoFrameData(Last()), GetVideoFrameData(first));

    // A 32 x 32 cursor shown 48 x 48 with its hot spot at (10, 10), at (100, 100): origin
    // (85, 85), drawn at half scale into the valid rectangle.
    cursor_shape cursor;
    cursor.hotspot = {10, 10};
    cursor.display = {48, 48};
    cursor.position = {100, 100};
    cursor.timestamp = 300;
    ASSERT_EQ(Send(cursor), CORVANE_OK);
    ASSERT_EQ(Out().size(), 4u);
    // A frame made because of a cursor carries the cursor's time, not that of the picture under
    // it.
    EXPECT_EQ(GetVideoFrameTimestamp(Last()), 300u);
    EXPECT_TRUE(Mark(Last(), VFKEY_CONTENT_FLAG));
    // The picture size is 400 x 300 and the valid area 200 x 150, so the scale is one half. 85 / 2
    // is 42.5, cut to 42, added to the valid corner (20, 10); 48 / 2 gives the 24.
    EXPECT_TRUE(SameRect(ChangedBox(Last(), 40), TvnRect{20 + 42, 10 + 42, 24, 24}));

    // The same cursor again: nothing.
    ASSERT_EQ(Send(cursor), CORVANE_OK);
    EXPECT_EQ(Out().size(), 4u);

    // Moved by (20, 40): the last picture again, the cursor 10 and 20 pixels further.
    cursor.position = {120, 140};
    cursor.timestamp = 310;
    ASSERT_EQ(Send(cursor), CORVANE_OK);
    ASSERT_EQ(Out().size(), 5u);
    EXPECT_EQ(GetVideoFrameTimestamp(Last()), 310u);
    // The origin is now (105, 125), halved to (52, 62), plus (20, 10) gives (72, 72). A leftover
    // of the old cursor would stretch the box back to (62, 52).
    EXPECT_TRUE(SameRect(ChangedBox(Last(), 40), TvnRect{72, 72, 24, 24}));

    // Wholly outside the picture: the frame still goes out, untouched.
    cursor.position = {5000, 5000};
    // The timestamp is still 310, so the changed position alone is enough to send a frame.
    ASSERT_EQ(Send(cursor), CORVANE_OK);
    ASSERT_EQ(Out().size(), 6u);
    EXPECT_TRUE(SameRect(ChangedBox(Last(), 40), TvnRect{}));

    // A new picture keeps the cursor where it is.
    cursor.position = {100, 100};
    ASSERT_EQ(Send(cursor), CORVANE_OK);
    p.id = 2;
    p.dirty_count = -1;
    ASSERT_EQ(Send(p), CORVANE_OK);
    // The cursor is not sent again after the new picture; the converter draws the one it holds, at
    // the same place as in its first frame.
    EXPECT_TRUE(SameRect(ChangedBox(Last(), 40), TvnRect{62, 52, 24, 24}));
}

TEST_F(as_converter, a_cursor_on_an_i420_picture_is_blended_on_the_even_grid) {
    as_picture p;
    p.width = 64;
    p.height = 48;
    p.pixels.assign(64 * 48 * 3 / 2, 16);
    // Luma 16 with chroma 128 is black in limited range, so a drawn white cursor changes each luma
    // sample it covers.
    std::fill(p.pixels.begin() + 64 * 48, p.pixels.end(), 128);
    cursor_shape cursor;  // opaque white, 32 x 32 at (9, 7)
    cursor.position = {9, 7};
    // A cursor that comes before the first picture is accepted and held. It makes no frame by
    // itself but is drawn into the picture sent next.
    ASSERT_EQ(Send(cursor), CORVANE_OK);
    EXPECT_TRUE(Out().empty()) << "no picture yet";
    ASSERT_EQ(Send(p), CORVANE_OK);
    const std::vector<uint8_t> got = frame_bytes(Last());
    ASSERT_EQ(got.size(), p.pixels.size());
    // Luma changes exactly inside (8, 6) .. (40, 38): the drawn rectangle rounded down to even.
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const bool inside = x >= 8 && x < 40 && y >= 6 && y < 38;
            ASSERT_EQ(got[y * 64 + x] != 16, inside) << x << ", " << y;
        }
    // White is 235 in limited range; the bound of 200 leaves room for rounding in the conversion
    // and blend.
    EXPECT_GT(got[20 * 64 + 20], 200) << "white, limited range";
}

// A decoded picture's buffer goes on as it is; only a frame with a cursor drawn in gets
// pixels of its own, and the held picture stays clean for the next composition.
TEST_F(as_converter, pixels_are_copied_only_to_draw_a_cursor_or_keep_borrowed_memory) {
    as_picture p;
    p.width = 64;
    p.height = 48;
    p.pixels = pattern(64 * 48 * 3 / 2, 5);
    // A separate copy to compare with, so that a change to the decoded buffer could not go
    // unnoticed.
    const std::vector<uint8_t> original = p.pixels;
    const CTvnPtr<IContainer> owned = make_as_frame(p);
    ASSERT_EQ(input_->Deliver(owned.get()), CORVANE_OK);
    EXPECT_EQ(GetVideoFrameData(Last()), GetASFrameData(owned.get())) << "the decoded buffer itself";

    cursor_shape cursor;
    cursor.position = {9, 7};
    ASSERT_EQ(Send(cursor), CORVANE_OK);
    ASSERT_EQ(Out().size(), 2u);
    // The new buffer is what keeps the decoded one clean: drawing in place would leave the cursor
    // in the picture used for the next composition.
    EXPECT_NE(GetVideoFrameData(Last()), GetASFrameData(owned.get()));
    EXPECT_NE(frame_bytes(Last()), original) << "the cursor is drawn";
    EXPECT_EQ(0, std::memcmp(GetASFrameData(owned.get()), original.data(), original.size()))
        << "the decoded picture is untouched";
    cursor.position = {30, 20};
    ASSERT_EQ(Send(cursor), CORVANE_OK);
    const std::vector<uint8_t> moved = frame_bytes(Last());
    // The sample at (10, 8) lay under the cursor at (9, 7) and is left of and above the new place
    // at (30, 20), so it has to show the picture again.
    EXPECT_EQ(moved[8 * 64 + 10], original[8 * 64 + 10]) << "no trace of the cursor's last place";

    // Borrowed memory is the sender's again after the delivery: the frames keep a copy.
    as_picture b = p;
    // A new id, so that this picture is not taken for a repeat of the owned one.
    b.id = 2;
    b.borrowed = true;
    const CTvnPtr<IContainer> borrowed = make_as_frame(b);
    ASSERT_EQ(input_->Deliver(borrowed.get()), CORVANE_OK);
    // Plays the sender using its memory again. A frame that still pointed there would now read
    // zeros.
    std::fill(b.pixels.begin(), b.pixels.end(), 0);
    EXPECT_EQ(frame_bytes(Last())[0], original[0]);
    // The borrowed memory is zeroed by now, so an unchanged first byte proves that the repeat did
    // not read it again.
    ASSERT_EQ(input_->Deliver(borrowed.get()), CORVANE_OK);  // a repeat shares the copy
    EXPECT_EQ(frame_bytes(Last())[0], original[0]);
}

TEST_F(as_converter, the_upstream_reconnecting_or_no_consumer_changes_what_is_repeated) {
    // Nothing downstream: delivery answers 0 and the frame is kept.
    ASSERT_EQ(query<IVideoOutput>(converter_.get(), IID_IVideoOutput)->Disconnect(), CORVANE_OK);
    as_picture p = Flat32(ASPixelFormat_BGRA, 16, 16, 9);
    // A missing consumer is not an error for the upstream, and the conversion still becomes the
    // frame to repeat.
    ASSERT_EQ(Send(p), CORVANE_OK);
    ASSERT_EQ(query<IVideoOutput>(converter_.get(), IID_IVideoOutput)->Connect(sink_.get()), CORVANE_OK);
    ASSERT_EQ(Send(p), CORVANE_OK);
    // One frame, not two: the first delivery had nobody to go to and is not sent later.
    ASSERT_EQ(Out().size(), 1u);
    EXPECT_TRUE(Mark(Last(), VFKEY_REPEATED)) << "the cached frame is repeated";

    // A new upstream: the same id converts anew.
    const auto source = test_as_node::make();
    ASSERT_EQ(source->Connect(input_.get()), CORVANE_OK);
    ASSERT_EQ(source->Disconnect(), CORVANE_OK);
    // Connecting again drops the frame to repeat. Ids are thus compared within one connection, and
    // an id that a new sender happens to use again does not bring back an old picture.
    ASSERT_EQ(source->Connect(input_.get()), CORVANE_OK);
    source->send(make_as_frame(p).get());
    ASSERT_EQ(Out().size(), 2u);
    EXPECT_FALSE(Mark(Last(), VFKEY_REPEATED));
    EXPECT_TRUE(Mark(Last(), VFKEY_CONTENT_FLAG));
    source->Disconnect();
}

TEST_F(as_converter, the_region_policy_narrows_the_valid_rectangle_and_marks_jumps) {
    test_policy policy;
    Make(&policy);
    struct region_case {
        const char* name;
        uint32_t format;
        int32_t answer;
        TvnRect region;
        TvnRect expectValid;
        bool jump;
    };
    // Pictures 400 x 300 with the valid rectangle (10, 20, 380, 270).
    const region_case cases[] = {
        {"I420: rounded down to even", ASPixelFormat_I420, 0, {3, 5, 101, 51}, {12, 24, 100, 50}, true},
        {"same size, moved 80", ASPixelFormat_BGRA, 0, {82, 4, 100, 50}, {92, 24, 100, 50}, false},
        {"moved 81", ASPixelFormat_BGRA, 0, {163, 4, 100, 50}, {173, 24, 100, 50}, true},
        {"moved 80 down", ASPixelFormat_BGRA, 0, {163, 84, 100, 50}, {173, 104, 100, 50}, false},
        {"new size", ASPixelFormat_BGRA, 0, {163, 84, 100, 51}, {173, 104, 100, 51}, true},
        {"refused: the whole valid area", ASPixelFormat_BGRA, 1, {1, 1, 1, 1}, {10, 20, 380, 270}, false},
    };
    uint32_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        as_picture p = Flat32(c.format, 400, 300, 1);
        // Flat32 makes four bytes a pixel; I420 needs one and a half.
        if (c.format == ASPixelFormat_I420) p.pixels.resize(400 * 300 * 3 / 2);
        p.valid = {10, 20, 380, 270};
        // Each case needs a new id so that the picture is converted, and the policy asked, again.
        p.id = ++id;
        policy.answer = c.answer;
        policy.region = c.region;
        ASSERT_EQ(Send(p), CORVANE_OK);
        EXPECT_TRUE(SameRect(GetVideoFrameValidRect(Last()), c.expectValid));
        EXPECT_EQ(Mark(Last(), VFKEY_REGION_JUMP), c.jump);
        // The policy is given the size of the valid area, 380 x 270, and not the 400 x 300 of the
        // whole picture.
        EXPECT_EQ(policy.calls.back().frame.width, 380u);
        EXPECT_EQ(policy.calls.back().frame.height, 270u);
        EXPECT_FALSE(policy.calls.back().cursor) << "no cursor held";
    }

    // With a cursor the policy learns its point and rectangle scaled into the valid area.
    cursor_shape cursor;
    cursor.hotspot = {10, 10};
    cursor.display = {48, 48};
    cursor.position = {100, 100};
    policy.answer = 1;
    as_picture p = Flat32(ASPixelFormat_BGRA, 200, 100, 1);
    p.valid = {0, 0, 100, 50};
    p.id = ++id;
    ASSERT_EQ(Send(p), CORVANE_OK);
    // The policy is asked again when a cursor arrives; the call looked at below comes from this
    // delivery, as none was held when the picture came.
    ASSERT_EQ(Send(cursor), CORVANE_OK);
    const auto& asked = policy.calls.back();
    ASSERT_TRUE(asked.cursor && asked.cursorRect);
    EXPECT_EQ(asked.cursor->x, 50);
    // The valid area is half the picture size, so 100 becomes 50. That equals the height of the
    // area: the point is passed on without being cut to it.
    EXPECT_EQ(asked.cursor->y, 50);
    // The origin 85 is halved to 42 and the 48 pixels shown to 24, the same rounding as for the
    // drawn cursor.
    EXPECT_TRUE(SameRect(*asked.cursorRect, TvnRect{42, 42, 24, 24}));
}

TEST_F(as_converter, refused_frames_leave_the_state_as_it_was) {
    as_picture p = Flat32(ASPixelFormat_BGRA, 16, 16, 9);
    ASSERT_EQ(Send(p), CORVANE_OK);

    as_picture bad = p;
    // One byte short, 1023 instead of 1024. The new id on the next line keeps it from passing as a
    // repeat.
    bad.pixels.resize(16 * 16 * 4 - 1);  // shorter than its size
    bad.id = 99;
    EXPECT_EQ(Send(bad), CORVANE_E_INVALIDARG);
    IContainer* made = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&made));
    const CTvnPtr<IContainer> partial(made);
    // With just an id set the frame lacks the other cursor keys and is refused as a whole; nothing
    // of it may be held.
    SetCursorFrameId(made, 3);
    EXPECT_EQ(input_->DeliverCursor(made), CORVANE_E_FAIL) << "keys missing";
    EXPECT_EQ(input_->DeliverCursor(nullptr), CORVANE_E_FAIL);
    EXPECT_EQ(Out().size(), 1u);

    // The same id as the first picture is still a repeat, which shows that the refused id 99 did
    // not take its place.
    ASSERT_EQ(Send(p), CORVANE_OK);
    ASSERT_EQ(Out().size(), 2u);
    EXPECT_TRUE(Mark(Last(), VFKEY_REPEATED)) << "the last frame is still the one to repeat";
    EXPECT_TRUE(SameRect(ChangedBox(Last(), 9), TvnRect{})) << "no cursor was taken";
}

// A sender may state a picture size of 0: the cursor then has no frame of reference.
TEST_F(as_converter, a_zero_picture_size_draws_no_cursor_and_gives_the_policy_the_valid_size) {
    test_policy policy;
    policy.answer = 1;
    Make(&policy);
    cursor_shape cursor;
    cursor.position = {4, 4};
    ASSERT_EQ(Send(cursor), CORVANE_OK);
    as_picture p = Flat32(ASPixelFormat_BGRA, 64, 32, 9);
    p.with_picture_size = false;
    p.picture = {0, 0};
    p.valid = {0, 0, 60, 30};
    ASSERT_EQ(Send(p), CORVANE_OK);
    ASSERT_EQ(Out().size(), 1u);
    EXPECT_TRUE(SameRect(ChangedBox(Last(), 9), TvnRect{}));
    // 60 comes from the valid rectangle; the picture itself is 64 wide and its stated size is 0.
    EXPECT_EQ(policy.calls.back().frame.width, 60u);
    // A cursor is held at this point, but with no picture size to scale by, the policy is told of
    // none.
    EXPECT_FALSE(policy.calls.back().cursor);
}

// NV12 passes the screen-share validator: it becomes I420 of the same samples.
TEST_F(as_converter, nv12_pictures_become_i420) {
    as_picture p;
    p.format = ASPixelFormat_NV12;
    p.width = 8;
    p.height = 4;
    p.flag = 1;
    p.pixels = pattern(8 * 4 * 3 / 2, 5);
    ASSERT_EQ(Send(p), CORVANE_OK);
    IContainer* out = Last();
    EXPECT_EQ(GetVideoFrameFormat(out), VideoPixelFormat_I420);
    EXPECT_EQ(GetVideoFrameFormatFlag(out), 1u);
    // The 8 x 4 picture has 32 luma bytes, copied as they are, followed by 16 bytes of chroma in
    // pairs.
    std::vector<uint8_t> want(p.pixels.begin(), p.pixels.begin() + 32);
    // The first byte of each pair makes up the first chroma plane and the second byte the other,
    // eight samples each: bytes 32, 34, 36 and on, then 33, 35, 37 and on.
    for (int i = 0; i < 8; ++i)
        want.push_back(p.pixels[32 + 2 * i]);
    for (int i = 0; i < 8; ++i)
        want.push_back(p.pixels[32 + 2 * i + 1]);
    EXPECT_EQ(frame_bytes(out), want);
}

TEST_F(as_converter, one_bit_cursor_rows_beyond_their_bitmaps_are_refused) {
    IContainer* made = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&made));
    const CTvnPtr<IContainer> cursor(made);
    const CTvnPtr<IMemoryBuffer> mask(miravon::test::test_buffer::make(128)), color(miravon::test::test_buffer::make(128));
    SetCursorFrameId(made, 4);
    SetCursorFrameTimestamp(made, 1);
    SetCursorFrameHotspot(made, 0, 0);
    SetCursorFrameSize(made, 32, 32);  // 4 bytes a row: 128 bytes fit ...
    // 32 rows at this distance need about 2 KB, far more than the 128 bytes of either bitmap.
    SetCursorFrameStride(made, 64);    // ... but rows 64 bytes apart run past them
    SetCursorFrameVisible(made, 1);
    SetCursorFrameBitsPerPixel(made, 1);
    SetCursorFrameMask(made, mask.get());
    SetCursorFrameColor(made, color.get());
    SetCursorFrameDisplaySize(made, 32, 32);
    SetCursorFramePosition(made, 0, 0);
    EXPECT_FALSE(IsValidCursorFrame(made));
    EXPECT_EQ(input_->DeliverCursor(made), CORVANE_E_FAIL);
    // Just the stride is changed, so the acceptance that follows shows it was the sole reason for
    // the refusal.
    SetCursorFrameStride(made, 4);
    EXPECT_EQ(input_->DeliverCursor(made), CORVANE_OK);
}

TEST(cursor_origin, is_the_position_less_the_scaled_hot_spot) {
    // The hot spot is scaled from the shape's size to the shown size: 10 * 48 / 32 = 15, and 100 -
    // 15 = 85.
    EXPECT_EQ(CursorOrigin({100, 100}, {10, 10}, {48, 48}, {32, 32}).x, 85);
    EXPECT_EQ(CursorOrigin({100, 100}, {10, 10}, {48, 48}, {32, 32}).y, 85);
    // Multiplying comes before dividing: 3 * 10 / 3 is 10, while dividing first would give 3 * 3 =
    // 9 and an origin of -9.
    EXPECT_EQ(CursorOrigin({0, 0}, {3, 3}, {10, 10}, {3, 3}).x, -10);
    // The scaled hot spot is 1000000, and taking that from INT32_MIN would overflow; the result
    // stays at the limit.
    EXPECT_EQ(CursorOrigin({INT32_MIN, 0}, {1, 0}, {1000000, 1}, {1, 1}).x, INT32_MIN) << "saturates";
}

}  // namespace
