// The annotation adaptor over a scripted annotation object of the share library: colour
// types, tool codes and attribute records as the library gets them and gives them back,
// notifications mapped to the application's codes, the drawing area cut to the window, the
// start record with its UTF-16 text, and the objects it makes and lets go.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>
#include <string>
#include <vector>

#include "source/as_annoter.h"

namespace as_annoter_test {

using namespace Corvane;

// A field of a packed record as a value: assertions take references, which such fields
// cannot give.
template <class T>
T Copy(T value) {
    return value;
}

// Logs the calls that matter and answers what the test sets.
class fake_annotation final : public gmv_annotation {
public:
    // Calls are kept in order, so a test can compare the whole list or look at back() for the
    // latest. Methods that do not go through note(), such as GetTool, GetColor and GetPalette,
    // leave no entry.
    std::vector<std::string> log;
    // Starts at 1 for the reference that CreateAnnotation hands out without an AddRef of its own.
    // A count of 0 therefore means that the adaptor has given back what it was given.
    int refs = 1;
    // tool_out answers both GetTool and GetToolVariant, so a test sets it again between the two.
    int32_t open_result = 0, start_result = 0, tool_out = 0;
    gmv_shape_attributes shape{};
    gmv_second_attributes second{};
    gmv_text_attributes text{};
    gmv_rect rect{};
    std::u16string started_text;
    // Kept without taking a reference; the tests call through it as the library would, even after
    // a stop.
    gmv_annotation_sink* sink = nullptr;
    struct area {
        int32_t x, y, w, h;
        float scale;
        int32_t ox, oy;
    } last_area{};

    uint32_t AddRef() override { return ++refs; }
    // Nothing is deleted at 0, since the fakes are members of the fixture; refs and log can still
    // be read after the last release.
    uint32_t Release() override { return --refs; }
    int32_t QueryInterface(uint32_t, void**) override { return -1; }
    int32_t Open() override { return note("open", open_result); }
    int32_t Close() override { return note("close"); }
    int32_t Start(const gmv_annotation_start* s, int32_t a5) override {
        // ADD_FAILURE records the failure and goes on, which also works in a method that returns a
        // value, where the ASSERT macros do not compile.
        if (s->size != sizeof *s || s->version != 0x0A00) ADD_FAILURE() << "start record";
        // The length plus one takes the terminator into the copy, so the comparison also proves
        // that the text ends in a zero. A null text is told apart from an empty one by "(none)".
        started_text = s->text != nullptr ? std::u16string(s->text, std::char_traits<char16_t>::length(s->text) + 1)
                                          : u"(none)";
        sink = s->sink;
        return note("start " + std::to_string(s->a1) + " " + std::to_string(s->a2) + " " + std::to_string(a5),
                    start_result);
    }
    int32_t Stop() override { return note("stop"); }
    int32_t Slot7() override { return 0; }
    int32_t Slot8() override { return 0; }
    int32_t Slot9(int32_t a) override { return note("9 " + std::to_string(a)); }
    int32_t Slot10(int32_t) override { return 0; }
    int32_t SetArea(os::ui::window_handle, int32_t x, int32_t y, int32_t w, int32_t h, float scale, int32_t ox,
                    int32_t oy) override {
        last_area = {x, y, w, h, scale, ox, oy};
        return note("area");
    }
    int32_t Slot12() override { return 0; }
    int32_t Slot13() override { return 0; }
    int32_t SetTool(int32_t tool) override { return note("tool " + std::to_string(tool)); }
    int32_t GetTool(int32_t* tool) override {
        *tool = tool_out;
        return 0;
    }
    int32_t GetToolVariant(int32_t tool, int32_t* variant) override {
        *variant = tool_out;
        return note("variant " + std::to_string(tool));
    }
    int32_t SetToolAttributes(int32_t tool, const gmv_shape_attributes* s, const gmv_second_attributes* se,
                              const gmv_text_attributes* t, const gmv_rect* r) override {
        // The four records are copied without a null check, so the adaptor has to pass all of
        // them. GetToolAttributes gives the same copies back whatever the tool, which makes the
        // round trip possible and lets a test plant odd values in between.
        shape = *s;
        second = *se;
        text = *t;
        rect = *r;
        return note("set attributes " + std::to_string(tool));
    }
    int32_t GetToolAttributes(int32_t tool, gmv_shape_attributes* s, gmv_second_attributes* se, gmv_text_attributes* t,
                              gmv_rect* r) override {
        *s = shape;
        *se = second;
        *t = text;
        *r = rect;
        return note("get attributes " + std::to_string(tool));
    }
    int32_t SetColor(int32_t type, uint8_t r, uint8_t g, uint8_t b, uint8_t a) override {
        return note("color " + std::to_string(type) + " " + std::to_string(r) + " " + std::to_string(g) + " " +
                    std::to_string(b) + " " + std::to_string(a));
    }
    // Fails on each call, so that a test can see a library error turned into the application's own
    // code.
    int32_t GetColor(int32_t, uint8_t*, uint8_t*, uint8_t*, uint8_t*) override { return -5; }
    int32_t Slot21(int32_t) override { return 0; }
    int32_t Slot22() override { return 0; }
    int32_t Slot23(int32_t a) override { return note("23 " + std::to_string(a)); }
    int32_t Slot24(int32_t, int32_t) override { return 0; }
    int32_t Slot25() override { return 0; }
    int32_t Slot26() override { return 0; }
    int32_t Slot27() override { return 0; }
    int32_t Slot28(int32_t) override { return 0; }
    int32_t Slot29(int32_t) override { return 0; }
    int32_t SetPalette(gmv_color, gmv_color, gmv_color) override { return 0; }
    int32_t GetPalette(uint16_t* r, uint16_t* g, uint16_t* b, float* alpha) override {
        *r = 0x1FF;
        *g = 2;
        *b = 3;
        *alpha = 0.5f;
        return 0;
    }
    int32_t Slot32(int32_t) override { return 0; }
    int32_t Slot33(int32_t) override { return 0; }
    int32_t Slot34() override { return 0; }
    int32_t Slot35() override { return 0; }
    int32_t Slot36() override { return 0; }
    int32_t Slot37() override { return 0; }
    int32_t Slot38() override { return 0; }
    int32_t Slot39() override { return 0; }
    int32_t Slot40() override { return 0; }
    int32_t Slot41() override { return 0; }
    int32_t Slot42() override { return 0; }
    int32_t Slot43() override { return 0; }
    int32_t Slot44() override { return 0; }
    int32_t Slot45() override { return 0; }
    int32_t Slot46() override { return note("46"); }
    int32_t Slot47(int32_t) override { return 0; }

private:
    int32_t note(std::string what, int32_t result = 0) {
        // Returning the result from here lets a method log and answer in one expression; without a
        // second argument the answer is 0, success.
        log.push_back(std::move(what));
        return result;
    }
};

// Hands out the annotation objects the test prepared, one per request.
class fake_viewer final : public gmv_viewer {
public:
    std::vector<fake_annotation*> objects;
    size_t made = 0;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t QueryInterface(uint32_t, void**) override { return -1; }
    int32_t Init(const gmv_viewer_init*) override { return 0; }
    int32_t Uninit() override { return 0; }
    int32_t Configure(const gmv_viewer_options*) override { return 0; }
    int32_t Stop() override { return 0; }
    int32_t CreateAnnotation(gmv_annotation** out, uint32_t*) override {
        *out = made < objects.size() ? objects[made++] : nullptr;
        return 0;
    }
    int32_t CreateSession(gmv_remote_control_session**) override { return -1; }
};

// The adaptor as the view holds it, counting its layout hooks.
class test_annoter final : public CTvnUnknown, public CASAnnoter {
public:
    TVN_DECLARE_UNKNOWN
    int layouts = 0;

protected:
    // Counting here shows that a successful start asks for one layout and that refused starts ask
    // for none.
    void UpdateAnnotationLayout() override { ++layouts; }
};
int32_t test_annoter::QueryInterface(const TVNGUID& iid, void** out) {
    // The cast picks the IASAnnoter part of an object with two bases; other ids go on to the base
    // class.
    if (IsEqualTvnGuid(iid, IID_IASAnnoter)) return CopyOut(static_cast<IASAnnoter*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Records what the application is told.
struct app_callback {
    // Has to stay the first member: of() turns the address of this record straight back into the
    // app_callback around it.
    IASAnnotationCallback record;
    std::vector<std::string> log;
    static app_callback* of(IASAnnotationCallback* self) { return reinterpret_cast<app_callback*>(self); }
    static const IASAnnotationCallbackVtbl kTable;
    // Taking the table's address is enough here, so the table itself can be defined further down.
    app_callback() : record{&kTable} {}
};

// Defined once the class is complete, as the entries reach its members.
const IASAnnotationCallbackVtbl app_callback::kTable = {
    [](IASAnnotationCallback* self, int32_t kind, int32_t a, int32_t b, int32_t c) {
        of(self)->log.push_back("event " + std::to_string(kind) + " " + std::to_string(a) + " " +
                                std::to_string(b) + " " + std::to_string(c));
    },
    [](IASAnnotationCallback* self, int32_t code, int32_t a, int32_t) {
        // The last argument is not logged, so the tests make no statement about it.
        of(self)->log.push_back("notify " + std::to_string(code) + " " + std::to_string(a));
    }};

class annoter : public testing::Test {
protected:
    void SetUp() override {
        // The first successful request gets first_ and the next one second_, so a test can tell
        // the replaced object from its successor.
        viewer_.objects = {&first_, &second_};
        // This reference is not given back, as the adaptor is a member of the fixture and not an
        // object of its own on the heap.
        adaptor_.AddRef();
        adaptor_.Attach(&lock_, &viewer_);
    }
    // The library's side sees 1, 2 and 5 from these arguments, which is the "start 1 2 5" of the
    // log.
    int32_t Start(const char* text = nullptr) { return adaptor_.StartAnnotation(1, 2, text, 0, 5, &callback_.record); }

    // Members are destroyed in reverse order. The lock, the annotation objects and the viewer
    // stand before the adaptor so that they outlive it and the pointers given to Attach stay
    // valid.
    CCriticalSection lock_{0};
    fake_annotation first_, second_;
    fake_viewer viewer_;
    test_annoter adaptor_;
    app_callback callback_;
};

TEST_F(annoter, starts_with_a_utf16_text_and_replaces_a_running_object) {
    EXPECT_EQ(adaptor_.SetAnnotationTool(3), CORVANE_E_FAIL) << "nothing started";
    ASSERT_EQ(Start("Grüße ✓"), CORVANE_OK);
    // The added zero matches the terminator that the fake copies along with the text.
    EXPECT_EQ(first_.started_text, std::u16string(u"Grüße ✓") + u'\0');
    EXPECT_EQ(first_.log, (std::vector<std::string>{"open", "start 1 2 5"}));
    EXPECT_EQ(adaptor_.layouts, 1);
    ASSERT_NE(first_.sink, nullptr);
    void* found = nullptr;
    EXPECT_EQ(first_.sink->QueryInterface(kGmvAnnotationSinkId, &found), 0);
    // The sink answers for its own id with the very pointer that the start record carried.
    EXPECT_EQ(found, first_.sink);

    ASSERT_EQ(Start(), CORVANE_OK) << "again over the running object";
    EXPECT_EQ(first_.log.back(), "close") << "the old object is stopped";
    EXPECT_EQ(first_.refs, 0) << "and let go";
    EXPECT_EQ(second_.started_text, u"(none)");
    // Detaching ends a running annotation as a restart does: the object is closed and its last
    // reference given back.
    adaptor_.Detach();
    EXPECT_EQ(second_.log.back(), "close");
    EXPECT_EQ(second_.refs, 0);
}

TEST_F(annoter, refuses_without_a_viewer_or_when_the_library_does) {
    test_annoter lone;
    lone.AddRef();
    lone.Attach(&lock_, nullptr);
    EXPECT_EQ(lone.StartAnnotation(1, 2, nullptr, 0, 5, &callback_.record), CORVANE_E_FAIL);
    // The failed open uses up first_, so the next Start gets second_. The two refusals end
    // differently: an object that does not open is released at once, one that opens but does not
    // start is kept.
    first_.open_result = -1;
    EXPECT_EQ(Start(), CORVANE_E_FAIL) << "an object that does not open";
    EXPECT_EQ(first_.refs, 0);
    // A positive value, so that anything other than 0, and not just a negative result, has to
    // count as a refusal.
    second_.start_result = 7;
    EXPECT_EQ(Start(), CORVANE_E_FAIL) << "a start the library refuses";
    EXPECT_EQ(adaptor_.layouts, 0);
    EXPECT_EQ(adaptor_.SetAnnotationTool(1), CORVANE_OK) << "the object stays";
    uint8_t r, g, b, a;
    // Colour type 0 is accepted and reaches the library, whose -5 comes back as the general
    // failure code.
    EXPECT_EQ(adaptor_.GetAnnotationColor(0, &r, &g, &b, &a), CORVANE_E_FAIL) << "a library error";
}

TEST_F(annoter, maps_colour_types_tools_and_palette_values) {
    // Nothing is started yet, but the answer is the argument error and not CORVANE_E_FAIL: the
    // type is checked before the object.
    EXPECT_EQ(adaptor_.SetAnnotationColor(3, 1, 2, 3, 4), CORVANE_E_INVALIDARG);
    ASSERT_EQ(Start(), CORVANE_OK);
    // Drops "open" and "start", so that the list compared below holds just the calls made from
    // here on.
    first_.log.clear();
    {
        // With the view's lock held by another thread, a refused type answers at once.
        std::latch held(1), done(1);
        std::thread holder([&] {
            CAutoLock hold(&lock_);
            // Signals once the lock is taken; without the wait for it below, the calls could run
            // before the lock is held and prove nothing.
            held.count_down();
            done.wait();
        });
        held.wait();
        EXPECT_EQ(adaptor_.SetAnnotationColor(-1, 1, 2, 3, 4), CORVANE_E_INVALIDARG);
        uint8_t c[4];
        EXPECT_EQ(adaptor_.GetAnnotationColor(3, c, c + 1, c + 2, c + 3), CORVANE_E_INVALIDARG);
        // The lock is let go only after both refused calls have returned. If one of them waited
        // for the lock, the test would hang here instead of failing.
        done.count_down();
        holder.join();
    }
    // Type 2 becomes the library's 4, and each channel keeps its low byte: 0x101 gives 1 and 0x1FF
    // gives 255.
    EXPECT_EQ(adaptor_.SetAnnotationColor(2, 0x101, 2, 3, 0x1FF), CORVANE_OK);
    // 35 is the highest code that passes; 36 is sent on as 0.
    EXPECT_EQ(adaptor_.SetAnnotationTool(36), CORVANE_OK);
    EXPECT_EQ(adaptor_.SetAnnotationTool(0), CORVANE_OK);
    EXPECT_EQ(adaptor_.SetAnnotationTool(35), CORVANE_OK);
    EXPECT_EQ(adaptor_.AnnotationOp5(9, 0), CORVANE_OK);
    EXPECT_EQ(adaptor_.AnnotationOp38(), CORVANE_OK);
    // Comparing the whole list also proves that the refused colour types never reached the
    // library.
    EXPECT_EQ(first_.log, (std::vector<std::string>{"color 4 1 2 3 255", "tool 0", "tool 0", "tool 35", "23 9", "46"}));
    int32_t tool = 9;
    // 40 lies above the highest tool code, so it reads back as 0; tool starts at 9 to show that it
    // is written.
    first_.tool_out = 40;
    EXPECT_EQ(adaptor_.GetAnnotationTool(&tool), CORVANE_OK);
    EXPECT_EQ(tool, 0);
    EXPECT_EQ(adaptor_.GetAnnotationTool(nullptr), CORVANE_E_INVALIDARG);
    first_.tool_out = 4;
    // Both directions are mapped: tool 36 goes in as 0, and the library's answer of 4 comes out as
    // 0.
    EXPECT_EQ(adaptor_.GetToolVariant(36, &tool), CORVANE_OK);
    EXPECT_EQ(tool, 0) << "variants above 3 are 0";
    EXPECT_EQ(first_.log.back(), "variant 0");
    uint8_t r = 0, a = 0;
    // Null pointers are allowed for channels the caller does not want. Alpha 0.5 times 255 is
    // 127.5, cut to 127.
    EXPECT_EQ(adaptor_.GetAnnotationPalette(&r, nullptr, nullptr, &a), CORVANE_OK);
    EXPECT_EQ(r, 0xFF);
    EXPECT_EQ(a, 127);
}

TEST_F(annoter, tool_attributes_reach_the_library_records_and_come_back) {
    ASSERT_EQ(Start(), CORVANE_OK);
    AnnotationToolAttributes in{};
    in.shapeFlag = 1;
    // The styles 5, 2 and 0 of this record are folded into one style word of the library, 6 | 0x30
    // | 0x100 = 0x136.
    in.lineStyle = 5;
    in.shapeStyleB = 2;
    in.shapeStyleC = 0;
    in.shapeValue = -7;
    const uint8_t red[4] = {200, 10, 20, 255};
    std::memcpy(in.shapeColor, red, 4);
    in.secondFlag = 1;
    // Alpha is a byte here and a fraction in the library: 51 / 255 = 0.2, and the 255 of the shape
    // colour gives 1.0.
    in.secondColor[3] = 51;
    in.textFlag = 1;
    std::memcpy(in.text, "hello", 5);
    in.textLast = 0xEE;
    in.textColor[0] = 9;
    in.textSize = 0.4f;
    in.textStyle = 0x1A5;
    const gmv_rect rect{1, 2, 3, 4};
    ASSERT_EQ(adaptor_.SetToolAttributes(36, &rect, &in), CORVANE_OK);
    EXPECT_EQ(first_.log.back(), "set attributes 0");
    EXPECT_EQ(Copy(first_.shape.flag), 1);
    EXPECT_EQ(Copy(first_.shape.style), 6u | 0x30u | 0x100u);
    EXPECT_EQ(Copy(first_.shape.color.r), 200);
    EXPECT_FLOAT_EQ(Copy(first_.shape.color.alpha), 1.0f);
    EXPECT_FLOAT_EQ(Copy(first_.second.color.alpha), 0.2f);
    EXPECT_EQ(Copy(first_.text.last), 0xEE);
    EXPECT_FLOAT_EQ(Copy(first_.text.size), 0.4f);
    EXPECT_EQ(Copy(first_.text.style), 0xA5u) << "bits above 7 dropped";
    in.textSize = 0.5f;
    ASSERT_EQ(adaptor_.SetToolAttributes(1, &rect, &in), CORVANE_OK);
    EXPECT_EQ(Copy(first_.text.size), 0.0f) << "only 0.4 passes";
    // Puts a size that passes back into the library's record; after the 0.5 above, the round trip
    // below would return 0.
    in.textSize = 0.4f;
    ASSERT_EQ(adaptor_.SetToolAttributes(1, &rect, &in), CORVANE_OK);

    AnnotationToolAttributes out{};
    gmv_rect back{};
    ASSERT_EQ(adaptor_.GetToolAttributes(1, &back, &out), CORVANE_OK);
    // The library was given the low eight bits, 0xA5, so the expected record is cut the same way
    // before the comparison.
    in.textStyle &= 0xFF;
    // memcmp compares the raw bytes, including any padding, which is why both records start out
    // zeroed.
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0) << "every field round-trips";
    EXPECT_EQ(back.height, 4);
    first_.shape.style = 0xF;  // outside the library's sets: the caller's values stay
    // 3 differs from the 5 of the previous read, so a value written over it would show.
    out.lineStyle = 3;
    ASSERT_EQ(adaptor_.GetToolAttributes(1, &back, &out), CORVANE_OK);
    EXPECT_EQ(out.lineStyle, 3);
}

TEST_F(annoter, passes_events_and_maps_notifications) {
    ASSERT_EQ(Start(), CORVANE_OK);
    gmv_annotation_sink* sink = first_.sink;
    // The event arrives as kind 2 with the first three values; the fourth is not passed on.
    sink->OnAnnotationEvent(4, 5, 6, 0);
    // Codes 0 and 8 stay as they are, 9, 15, 17 and 20 go up by one, and 16, 21 and -1 are
    // dropped. The second argument passes unchanged, hence "notify 10 9".
    for (const int32_t code : {0, 8, 9, 15, 16, 17, 20, 21, -1}) sink->OnAnnotationNotify(code, code, 0, 0);
    EXPECT_EQ(callback_.log, (std::vector<std::string>{"event 2 4 5 6", "notify 0 0", "notify 8 8", "notify 10 9",
                                                       "notify 16 15", "notify 18 17", "notify 21 20"}));
    ASSERT_EQ(adaptor_.StopAnnotation(), CORVANE_OK);
    // The library may still hold the sink after a stop, so a late call has to be harmless; the log
    // stays at one event and six notifications.
    sink->OnAnnotationNotify(1, 1, 0, 0);
    EXPECT_EQ(callback_.log.size(), 7u) << "no callback after a stop";
}

TEST_F(annoter, lays_out_the_visible_part_of_the_content) {
    adaptor_.SetAnnotationLayout(1, {0, 0, 800, 600}, {0, 0, 10, 10}, 1.0f);  // nothing started: nothing
    ASSERT_EQ(Start(), CORVANE_OK);
    // The content spans -100 to 900 across and 50 to 450 down. Cut to the 800 x 600 window, that
    // leaves x 0, width 800, y 50 and height 400. The offset is the content's corner less the
    // visible corner: -100 - 0 = -100 and 50 - 50 = 0.
    adaptor_.SetAnnotationLayout(1, {0, 0, 800, 600}, {-100, 50, 1000, 400}, 0.75f);
    const auto& a = first_.last_area;
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.y, 50);
    EXPECT_EQ(a.w, 800);
    EXPECT_EQ(a.h, 400);
    EXPECT_EQ(a.scale, 0.75f);
    EXPECT_EQ(a.ox, -100);
    EXPECT_EQ(a.oy, 0);
}

}  // namespace
