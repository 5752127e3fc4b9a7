// The login source: digits, masks, pairing glyphs and status overlays drawn at their places
// from the artwork, strings it refuses without touching the screen, artwork of any size cut
// to the screen, and the thread that shows the newest screen every period, repeated until a
// new one comes.
#include <gtest/gtest.h>

#include <string>

#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/global_context.h"
#include "source/recyclable_memory_buffer.h"
#include "source/yrt_login_source.h"
#include "tests/source/fake_services.h"
#include "tests/source/raw_pictures.h"
#include "tests/source/test_nodes.h"

namespace yrt_login_source_test {

using namespace Corvane;
using miravon::test::art_byte;
using miravon::test::art_sizes;
using miravon::test::fake_clock;
using miravon::test::fake_schedule;
using miravon::test::temp_dir;
using miravon::test::test_node;
using miravon::test::write_login_art;

// Picture ids as art_byte takes them. Ids 0 to 4 serve below as screen backgrounds, and status
// overlay n is picture 9 + n, so these numbers must stay in step with what write_login_art writes.
constexpr uint32_t kFont = 7, kGrayFont = 8, kGlyphs = 9;

// Runs a login source against a fake clock, a fake schedule and a sink that keeps its frames. Make
// must come first. After that each Next lets one period pass, so a test decides exactly which Show
// calls fall between two frames.
class login_source : public testing::Test {
protected:
    void SetUp() override { SetMessageImagesFolder(dir_.path()); }
    // The source goes first, before the global context is shut down. Left to the member
    // destructors, it would outlive Uninit.
    void TearDown() override {
        source_.Reset();
        CGlobalContext::Instance().Uninit();
        SetMessageImagesFolder({});
    }

    // Artwork has to be on disk before the source is created, because creation fails without it.
    // The ASSERTs here only leave Make itself, so tests wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    void Make(const art_sizes& sizes = {}) {
        write_login_art(dir_, sizes);
        IYrtLoginSource* made = nullptr;
        ASSERT_EQ(CreateYrtLoginSource(clock_.get(), allocator_.get(), schedule_.get(), &made), CORVANE_OK);
        source_ = CTvnPtr<IYrtLoginSource>(made);
        // Set before connecting, since Next takes its frame from the kept ones.
        sink_->keep_frames = true;
        ASSERT_EQ(made->Connect(sink_.get()), CORVANE_OK);
        ASSERT_EQ(made->Start(), CORVANE_OK);
    }
    // The screen the next period shows.
    IContainer* Next() {
        // One count serves both fakes: the nth call waits for the nth scheduled entry, fires it,
        // then waits for the nth frame at the sink. This holds only while one fired period yields
        // one frame.
        ++periods_;
        EXPECT_EQ(schedule_->wait_added(periods_).due, 40u) << "1000 / 25";
        schedule_->fire(periods_);
        // Null when the frame does not come, so callers check the result before reading pixels.
        if (!sink_->wait_for(periods_)) return nullptr;
        return sink_->kept().back().get();
    }
    // Byte c of the screen pixel (x, y) of a 1280-wide BGR24 frame.
    static uint8_t At(IContainer* frame, uint32_t x, uint32_t y, uint32_t c) {
        // 3840 is 1280 * 3, rows without padding. For a frame of another width this offset would
        // be wrong.
        return GetVideoFrameData(frame)[y * 3840 + x * 3 + c];
    }
    // Artwork picture `id`'s pixel (sx, sy) blended over background `screen` at (x, y).
    static uint8_t Blended(uint32_t screen, uint32_t x, uint32_t y, uint32_t id, uint32_t sx, uint32_t sy,
                           uint32_t c) {
        // Alpha 0 must return the background untouched: through the formula, d = 200 would become
        // (200 * 255) >> 8 = 199. Both products are shifted separately, so each loses its own
        // fraction, and a comparison byte for byte depends on that rounding.
        const uint32_t s = art_byte(id, sx, sy, c), a = art_byte(id, sx, sy, 3), d = art_byte(screen, x, y, c);
        return a == 0 ? static_cast<uint8_t>(d) : static_cast<uint8_t>(((s * a) >> 8) + ((d * (255 - a)) >> 8));
    }
    // Whether the cell-sized block at (x, y) shows cell `cell` of picture `id` over `screen`.
    static bool ShowsCell(IContainer* frame, uint32_t screen, uint32_t x, uint32_t y, uint32_t id, uint32_t cell) {
        // Cells lie side by side, 60 pixels wide, so cell 3 starts at column 180 of the picture.
        // Nine points including the four corners are compared, which catches a cell shifted by a
        // pixel without reading all 3600.
        for (const uint32_t dx : {0u, 31u, 59u})
            for (const uint32_t dy : {0u, 17u, 59u})
                for (uint32_t c = 0; c < 3; ++c)
                    if (At(frame, x + dx, y + dy, c) != Blended(screen, x + dx, y + dy, id, cell * 60 + dx, dy, c))
                        return false;
        return true;
    }
    // Looks at the single pixel (x, y), so callers pick a point that anything drawn there would
    // cover.
    static bool ShowsBackground(IContainer* frame, uint32_t screen, uint32_t x, uint32_t y) {
        for (uint32_t c = 0; c < 3; ++c)
            if (At(frame, x, y, c) != art_byte(screen, x, y, c)) return false;
        return true;
    }

    temp_dir dir_;
    CTvnPtr<fake_clock> clock_ = fake_clock::make(100);
    CTvnPtr<fake_schedule> schedule_ = fake_schedule::make();
    CTvnPtr<IMemoryBufferAllocator> allocator_ = [] {
        IMemoryBufferAllocator* made = nullptr;
        CreateRecyclableMemoryBufferAllocator(16, "login test", &made);
        return CTvnPtr<IMemoryBufferAllocator>(made);
    }();
    CTvnPtr<test_node> sink_ = test_node::make();
    CTvnPtr<IYrtLoginSource> source_;
    // Periods fired so far, and also the number of frames the sink should have received.
    size_t periods_ = 0;
};

TEST_F(login_source, shows_the_empty_meeting_id_screen_first_and_repeats_a_screen_until_a_new_one) {
    ASSERT_NO_FATAL_FAILURE(Make());
    IContainer* first = Next();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(IsValidVideoFrame(first, VideoFrameCheck_Memory));
    EXPECT_EQ(GetVideoFrameFormat(first), uint32_t(VideoPixelFormat_BGR24));
    EXPECT_EQ(GetVideoFrameSize(first).width, 1280u);
    float rate = 0;
    EXPECT_EQ(first->GetFloat(VFKEY_FRAME_RATE, &rate), CORVANE_OK);
    EXPECT_EQ(rate, 25.0f);
    EXPECT_TRUE(ShowsBackground(first, 0, 640, 243)) << "no digits on the first line";
    EXPECT_TRUE(ShowsBackground(first, 0, 460, 610)) << "no pairing code";
    // A second thread would add its own schedule entries and frames, and upset the count of four
    // checked below.
    EXPECT_EQ(source_->Start(), CORVANE_OK) << "already running: one thread";
    IContainer* again = Next();
    ASSERT_NE(again, nullptr);
    // The repeat carries the same picture memory, not a redrawn copy.
    EXPECT_EQ(GetVideoFrameData(again), GetVideoFrameData(first));

    // Both calls come before the next period fires, so the host key screen replaces the error
    // screen before it is ever sent.
    ASSERT_EQ(source_->ShowMeetingIdErrorScreen("1", nullptr), CORVANE_OK);
    ASSERT_EQ(source_->ShowHostKeyScreen("2", "3", 1, nullptr), CORVANE_OK);
    IContainer* hostKey = Next();
    ASSERT_NE(hostKey, nullptr);
    ASSERT_NE(Next(), nullptr);

    const auto got = sink_->received();
    ASSERT_EQ(got.size(), 4u);
    const bool repeated[] = {false, true, false, true};
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].repeated, repeated[i]) << i;
    EXPECT_TRUE(ShowsBackground(hostKey, 4, 0, 0)) << "only the second of two screens in one period";
    // One 60-pixel cell centred on x 640 starts at 610, and centred on y 418 it starts at 388.
    EXPECT_TRUE(ShowsCell(hostKey, 4, 610, 388, kFont, 3)) << "the host key shown";
}

TEST_F(login_source, draws_digits_masks_and_pairing_glyphs_at_their_places) {
    ASSERT_NO_FATAL_FAILURE(Make());
    // The 0 after the password asks for mask cells; the 1 in the later call shows the digits.
    ASSERT_EQ(source_->ShowPasswordScreen("12", "4321", 0, "ab12", 0), CORVANE_OK);
    IContainer* masked = Next();
    ASSERT_NE(masked, nullptr);
    // The meeting ID in grey on the first line: two cells centred at x 640, y 243.
    EXPECT_TRUE(ShowsCell(masked, 2, 580, 213, kGrayFont, 1));
    EXPECT_TRUE(ShowsCell(masked, 2, 640, 213, kGrayFont, 2));
    // Four mask cells on the password line, centred on y 418.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(ShowsCell(masked, 2, 520 + 60 * i, 388, kFont, 14)) << i;
    // Pairing glyphs a, b, 1, 2: cells 0, 1, 27, 28 at x 460 + 75 k, y 610.
    const uint32_t cells[] = {0, 1, 27, 28};
    // Letters take cells 0 to 25 and the digits follow, so '1' is 26 + 1 = 27.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_TRUE(ShowsCell(masked, 2, 460 + 75 * k, 610, kGlyphs, cells[k])) << k;
    // Glyphs are 60 wide but 75 apart, so x 520 is the first pixel of the 15-pixel gap. A fifth
    // glyph would start at 460 + 4 * 75 = 760.
    EXPECT_TRUE(ShowsBackground(masked, 2, 520, 610)) << "between two glyphs";
    EXPECT_TRUE(ShowsBackground(masked, 2, 760, 610)) << "no fifth glyph";

    ASSERT_EQ(source_->ShowPasswordErrorScreen(nullptr, "4321", 1, nullptr), CORVANE_OK);
    IContainer* shown = Next();
    ASSERT_NE(shown, nullptr);
    // "4321" read from the left gives cells 4, 3, 2, 1, hence 4 - i.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(ShowsCell(shown, 3, 520 + 60 * i, 388, kFont, 4 - i)) << i;
    EXPECT_TRUE(ShowsBackground(shown, 3, 640, 243)) << "an empty meeting ID draws nothing";
}

TEST_F(login_source, lays_a_status_overlay_over_the_screens_that_take_one) {
    ASSERT_NO_FATAL_FAILURE(Make());
    const struct {
        const char* name;
        uint32_t message;
        bool drawn;
    } cases[] = {{"message 1", 1, true}, {"message 22", 22, true}, {"none", 0, false}, {"23", 23, false}};
    // Messages 1 and 22 are the ends of the drawn range. The numbers just outside it are still
    // accepted with CORVANE_OK, but leave the screen without an overlay.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(source_->ShowMeetingIdScreen("5", nullptr, c.message), CORVANE_OK);
        IContainer* frame = Next();
        ASSERT_NE(frame, nullptr);
        // The 400 x 100 overlay centred: its corner at (440, 310).
        bool drawn = true;
        // Compares the overlay's first and last pixels, (0, 0) and (399, 99). One differing byte
        // is enough to count as not drawn.
        for (uint32_t ch = 0; ch < 3; ++ch)
            drawn = drawn && At(frame, 440, 310, ch) == Blended(0, 440, 310, 9 + c.message, 0, 0, ch) &&
                    At(frame, 839, 409, ch) == Blended(0, 839, 409, 9 + c.message, 399, 99, ch);
        EXPECT_EQ(drawn, c.drawn);
        EXPECT_EQ(ShowsBackground(frame, 0, 439, 310), true) << "left of the overlay";
    }
}

TEST_F(login_source, refuses_bad_strings_and_keeps_the_screen) {
    ASSERT_NO_FATAL_FAILURE(Make());
    ASSERT_EQ(source_->ShowMeetingIdScreen("7", nullptr, 0), CORVANE_OK);
    IContainer* before = Next();
    ASSERT_NE(before, nullptr);
    const std::string digits21(21, '9'), digits22(22, '9');
    // The calls run while this array is being filled, so all five refusals are over before the
    // next period fires.
    const struct {
        const char* name;
        int32_t result;
    } cases[] = {
        {"meeting ID with a letter", source_->ShowMeetingIdScreen("12a", nullptr, 0)},
        {"password with a space", source_->ShowPasswordScreen("1", "12 3", 1, nullptr, 0)},
        {"host key past 21 digits", source_->ShowHostKeyErrorScreen("1", digits22.c_str(), 1, nullptr)},
        {"pairing code of six", source_->ShowMeetingIdErrorScreen("1", "abcdef")},
        {"pairing code with a hyphen", source_->ShowMeetingIdScreen("1", "ab-1", 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, CORVANE_E_INVALIDARG) << c.name;
    IContainer* after = Next();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(GetVideoFrameData(after), GetVideoFrameData(before)) << "the screen before, repeated";
    EXPECT_TRUE(sink_->received().back().repeated);
    // 21 cells of 60 take 1260 of the 1280 pixels, while 22 would need 1320. The pairing code also
    // shows that capitals and fewer than four characters are accepted.
    EXPECT_EQ(source_->ShowMeetingIdScreen(digits21.c_str(), "Zz9", 0), CORVANE_OK) << "21 digits fill the line";
}

TEST_F(login_source, cuts_artwork_larger_than_the_screen_to_it) {
    // A small background, overlays larger than it, fonts taller than a line's room.
    ASSERT_NO_FATAL_FAILURE(Make({.background_w = 642, .background_h = 362, .cell_w = 60, .cell_h = 500,
                                  .overlay_w = 1400, .overlay_h = 800}));
    // 21 cells make 1260 pixels against a screen of 642, so the digits overrun the width as well
    // as the height.
    const std::string digits21(21, '8');
    ASSERT_EQ(source_->ShowPasswordScreen(digits21.c_str(), "123", 1, "abcde", 5), CORVANE_OK);
    IContainer* frame = Next();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(IsValidVideoFrame(frame, VideoFrameCheck_Memory));
    EXPECT_EQ(GetVideoFrameSize(frame).width, 642u);
    // A row is 642 * 3 = 1926 bytes, rounded up to a multiple of four: 1928.
    EXPECT_EQ(GetVideoFrameDataSize(frame), 1928u * 362);
}

TEST(login_source_content, answers_in_the_content_table_once_the_artwork_is_there) {
    temp_dir dir;
    SetMessageImagesFolder(dir.path());
    ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
    IYrtLoginSource* made = nullptr;
    EXPECT_EQ(GetContent(0)->CreateYrtLoginSource(&made), CORVANE_E_FAIL) << "no artwork";
    // The artwork is still missing here, so this result shows that the null pointer is refused
    // before the artwork is looked for.
    EXPECT_EQ(GetContent(0)->CreateYrtLoginSource(nullptr), CORVANE_E_INVALIDARG);
    write_login_art(dir, {.background_w = 64, .background_h = 36, .cell_w = 4, .cell_h = 4, .overlay_w = 8,
                          .overlay_h = 8});
    // The same content succeeds now, so the earlier failure was not remembered.
    ASSERT_EQ(GetContent(0)->CreateYrtLoginSource(&made), CORVANE_OK);
    CTvnPtr<IVideoOutput> output;
    EXPECT_EQ(output.Query(made, IID_IVideoOutput), CORVANE_OK);
    // Both references to the source are given up before the content is shut down.
    output.Reset();
    made->Release();
    GetContent(0)->Uninit();
    SetMessageImagesFolder({});
}

}  // namespace
