// The filter nodes: their command lists (run in order, then deleted); the calls that queue
// commands and the frames that run them; what reaches the filter (the recording library for
// the pre-processing library's filter, the agent's test module for the effects module's)
// and what leaves the node. The real library has no filter: its node passes every frame.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"
#include "source/video_filter.h"
#include "tests/source/background_frames.h"
#include "tests/source/ezu_module_rig.h"
#include "tests/source/recording_vpp.h"
#include "tests/source/test_nodes.h"

namespace video_filter_test {

using namespace Corvane;
using miravon::test::frame_shape;
using miravon::test::make_object;
using miravon::test::make_picture;
using miravon::test::plain_allocator;
using miravon::test::recorded;
using miravon::test::test_node;
using miravon::test::vpp_log;

// Notes its value when it runs and when it goes.
class noting_cmd final : public CVideoFilter::CBaseCmd {
public:
    // The log is borrowed, not owned. It must outlive the command, because the destructor writes
    // to it as well.
    noting_cmd(uint32_t value, std::string* log) : CBaseCmd(value), log_(log) {}
    ~noting_cmd() override { *log_ += "~" + std::to_string(GetValue()); }
    // Only even values succeed, so in the run of 1, 2 and 3 the first and last commands fail while
    // the middle one succeeds.
    bool Execute() override {
        *log_ += "run" + std::to_string(GetValue());
        return GetValue() % 2 == 0;
    }

private:
    std::string* log_;
};

TEST(filter_commands, flushing_runs_every_command_in_order_then_deletes_them) {
    std::string log;
    // The list takes over the commands appended to it: they are created with a bare new below and
    // nothing in the test deletes them.
    CCmdList<CVideoFilter::ICmd> list;
    list.ReleaseAll();
    EXPECT_TRUE(list.IsEmpty()) << "an empty list stays empty";
    for (uint32_t v : {1u, 2u, 3u})
        list.Append(new noting_cmd(v, &log));
    list.Append(nullptr);
    EXPECT_EQ(list.Size(), 3u) << "null is not queued";
    list.ReleaseAll();
    // The order shows two passes: every command runs before the first one is deleted. Deleting
    // each right after its run would give "run1~1run2~2run3~3".
    EXPECT_EQ(log, "run1run2run3~1~2~3") << "a failing command does not stop the others";
    EXPECT_TRUE(list.IsEmpty());

    // The first half's text is dropped so that the next comparison sees only what the second list
    // wrote.
    log.clear();
    {
        // The inner block ends this list's life without a ReleaseAll, so the destructor alone has
        // to delete the two commands. The string lives outside the block and can still be read
        // afterwards.
        CCmdList<CVideoFilter::ICmd> dropped;
        dropped.Append(new noting_cmd(4, &log));
        dropped.Append(new noting_cmd(5, &log));
    }
    EXPECT_EQ(log, "~4~5") << "a list that goes deletes its commands unrun";
}

TEST(filter_commands, any_switched_on_effect_counts) {
    EXPECT_FALSE(CVideoFilter::CFilterSettings{}.HasEffect());
    EXPECT_FALSE(CVideoFilter_EZU::CFilterSettings{}.HasEffect());
    // Index 0 switches on the filter and indexes 1 to 3 switch on effects[0] to effects[2], one at
    // a time in a fresh settings object. A slot left out of HasEffect would fail under its own
    // index.
    for (int i = 0; i < 4; ++i) {
        CVideoFilter::CFilterSettings s;
        (i == 0 ? s.filter : s.effects[i - 1]) = 1;
        EXPECT_TRUE(s.HasEffect()) << i;
        // Only the top bit is set here, so a check that looked at the low bits, or for a signed
        // value above zero, would miss it.
        CVideoFilter_EZU::CFilterSettings e;
        (i == 0 ? e.filter : e.effects[i - 1]) = 0x80000000u;
        EXPECT_TRUE(e.HasEffect()) << i;
    }
}

// --- the nodes ------------------------------------------------------------------------------

// The library's filter parameters: the face record, the data and the switches and values.
constexpr uint32_t kFilterFace = 0x0100001D;
// The value set under this id is four 32-bit integers, which filter_log copies into a setting.
constexpr uint32_t kFilterSetting = 0x0300001D;

// All four bytes differ, so a swapped or wrongly included byte would show. The first three arrive
// as 0x123456 and the fourth, 0x78, is not part of the value.
constexpr CorvaneColor kColour{0x12, 0x34, 0x56, 0x78};
const uint8_t kData[4] = {9, 8, 7, 6};

// Joins a node to a sink so that a test can send one frame and see what came out. It is a template
// because the nodes of both libraries, and the recorded one, are driven the same way.
template <class Node>
struct filter_rig {
    CTvnPtr<Node> node;
    CTvnPtr<test_node> sink = test_node::make();
    explicit filter_rig(CTvnPtr<Node> n) : node(std::move(n)) {
        // Deliver below hands out bare pointers, and a frame made by the node has no other holder
        // in the tests. The sink has to keep its frames for those pointers to stay usable.
        sink->keep_frames = true;
        EXPECT_EQ(node->Connect(sink.get()), CORVANE_OK);
    }
    // What the node delivered for the frame; null for nothing.
    IContainer* deliver(IContainer* frame, int32_t result = CORVANE_OK) {
        // The count is taken first so that a frame left from an earlier delivery is not mistaken
        // for the answer to this one.
        const size_t before = sink->received().size();
        EXPECT_EQ(node->Deliver(frame), result);
        const auto r = sink->received();
        return r.size() > before ? r.back().frame : nullptr;
    }
};

// The shape is taken by value, so clearing its flag does not touch the caller's copy, such as a
// row of a test table.
CTvnPtr<IContainer> frame_of(frame_shape s) {
    s.repeated = false;
    return make_picture(s);
}

// The switches and values the library was given, as {effect, id, kind, value}.
struct setting {
    // The order and width of these fields are the layout of the library's value, since the hook
    // fills them with a plain memory copy. For example {7, 4, 2, 50} sets the strength of effect 7
    // with id 4 to 50 percent.
    int32_t effect, id, kind, value;
    bool operator==(const setting&) const = default;
};
// The hook captures this, so the log must stay where it was built: a copy would carry a hook that
// still writes into the first object. The tests keep it as a local and pass its address to the
// node.
struct filter_log : vpp_log {
    std::vector<setting> settings;
    std::vector<uint8_t> face;  // the last face record set
    filter_log() {
        // The hook only watches. It gives no result of its own on any path, so the refusals a test
        // asks for through the log still take effect.
        hook = [this](const step& s) -> std::optional<ns_util::krv_result> {
            if (s.kind == op::set && s.id == kFilterSetting) {
                setting v;
                std::memcpy(&v, s.value, sizeof v);
                settings.push_back(v);
            }
            if (s.kind == op::set && s.id == kFilterFace) {
                const auto* bytes = static_cast<const uint8_t*>(s.value);
                // Assigning replaces the earlier content, so only the latest record is kept,
                // whereas the settings above pile up in order.
                face.assign(bytes, bytes + sizeof(FaceRecord));
            }
            return std::nullopt;
        };
    }
};
constexpr int32_t kOnOff = 0, kStrength = 2, kColourKind = 1;

TEST(video_filter, calls_are_checked_and_queued) {
    // This node is never given a frame, so nothing empties its queue and the count can only grow.
    const auto node = make_object<CVideoFilter>();
    const struct {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
    } rows[] = {
        {"filter type 5", [&] { return node->SetFilter(5, 1, kData, 4); }, CORVANE_E_INVALIDARG},
        {"filter without data", [&] { return node->SetFilter(0, 1, nullptr, 4); }, CORVANE_E_INVALIDARG},
        {"filter of length 0", [&] { return node->SetFilter(0, 1, kData, 0); }, CORVANE_E_INVALIDARG},
        {"effect type 3", [&] { return node->AddEffect(3, 1, kData, 4, 9, kColour); }, CORVANE_E_INVALIDARG},
        {"effect without data", [&] { return node->AddEffect(0, 1, nullptr, 4, 9, kColour); },
         CORVANE_E_INVALIDARG},
        {"effect of length 0", [&] { return node->AddEffect(0, 1, kData, 0, 9, kColour); },
         CORVANE_E_INVALIDARG},
        {"set effect type 3", [&] { return node->SetEffect(3, 9, kColour); }, CORVANE_E_INVALIDARG},
        {"remove effect type 3", [&] { return node->DelEffect(3); }, CORVANE_E_INVALIDARG},
        {"filter type 4", [&] { return node->SetFilter(4, 1, kData, 4); }, CORVANE_OK},
        {"remove filter", [&] { return node->DelFilter(); }, CORVANE_OK},
        {"effect type 2", [&] { return node->AddEffect(2, 1, kData, 4, 9, kColour); }, CORVANE_OK},
        {"set effect type 2", [&] { return node->SetEffect(2, 9, kColour); }, CORVANE_OK},
        {"remove effect type 2", [&] { return node->DelEffect(2); }, CORVANE_OK},
    };
    // The rows pin both sides of each limit: filter type 4 is taken and 5 refused, effect type 2
    // is taken and 3 refused. A refused call must leave the queue as it was, so the five accepted
    // rows leave five commands in all.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = node->QueuedCommands();
        EXPECT_EQ(row.call(), row.result);
        EXPECT_EQ(node->QueuedCommands(), before + (row.result == CORVANE_OK ? 1 : 0));
    }
}

TEST(video_filter, commands_wait_for_the_next_valid_frame_and_run_in_order) {
    filter_log log;
    filter_rig<recorded<CVideoFilter>> r(make_object<recorded<CVideoFilter>>(&log));
    ASSERT_EQ(r.node->SetFilter(2, 7, kData, 4), CORVANE_OK);
    ASSERT_EQ(r.node->DelFilter(), CORVANE_OK);
    ASSERT_EQ(r.node->SetEffect(1, 9, kColour), CORVANE_OK) << "an effect never added";

    // A rotation of 45 degrees makes the frame invalid. The node must refuse it before it touches
    // the queue, or the commands would be spent on a frame that is never delivered.
    EXPECT_EQ(r.deliver(frame_of({.rotation = 45}).get(), CORVANE_E_INVALIDARG), nullptr);
    EXPECT_EQ(r.node->QueuedCommands(), 3u) << "an invalid frame runs nothing";
    EXPECT_TRUE(log.steps.empty());

    const auto frame = frame_of({});
    EXPECT_EQ(r.deliver(frame.get()), frame.get()) << "nothing is on: the frame passes";
    EXPECT_EQ(r.node->QueuedCommands(), 0u);
    // Filter type 2 appears as effect 3. DelFilter is given no id, yet the switch-off carries id
    // 7, so the node has to remember the id of the filter that is on.
    const std::vector<setting> expected = {{3, 7, kOnOff, 1}, {3, 7, kOnOff, 0}};
    EXPECT_EQ(log.settings, expected) << "on, then off; the stray effect sends nothing";
    EXPECT_FALSE(r.node->IsFilterActive());
    // The settings do count as steps of the library; calls holds only the pictures handed to it
    // for processing.
    EXPECT_TRUE(log.calls.empty()) << "no picture reached the filter";
}

TEST(video_filter, effect_levels_become_percentages_and_colours_one_value) {
    // The level is scaled from 0..255 to 0..100 and the fraction is lost: 128 * 100 / 255 is 50.2
    // and becomes 50.
    const struct {
        uint8_t level;
        int32_t percent;
    } rows[] = {{128, 50}, {255, 100}, {0, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.level));
        filter_log log;
        filter_rig<recorded<CVideoFilter>> r(make_object<recorded<CVideoFilter>>(&log));
        ASSERT_EQ(r.node->AddEffect(1, 4, kData, 4, row.level, kColour), CORVANE_OK);
        // Both commands are queued before any frame, so they run one after the other on the same
        // frame. The change names no id and must reuse id 4 from the effect just added.
        ASSERT_EQ(r.node->SetEffect(1, 255, {1, 2, 3, 4}), CORVANE_OK);
        r.deliver(frame_of({}).get());
        // Effect type 1 appears as effect 7. Adding sends the switch, the strength and the colour;
        // changing sends only the last two. The colour's first byte lands highest, so {1, 2, 3, 4}
        // becomes 0x010203.
        const std::vector<setting> expected = {{7, 4, kOnOff, 1},
                                               {7, 4, kStrength, row.percent},
                                               {7, 4, kColourKind, 0x123456},
                                               {7, 4, kStrength, 100},
                                               {7, 4, kColourKind, 0x010203}};
        EXPECT_EQ(log.settings, expected);
        // This holds for level 0 too: an effect at zero percent is still on until it is removed.
        EXPECT_TRUE(r.node->IsEffectActive(1));
    }
}

TEST(video_filter, a_failing_command_keeps_what_it_had_not_reached) {
    // The filter's second switch-on fails, so the first filter was switched off and none is on.
    filter_log log;
    filter_rig<recorded<CVideoFilter>> r(make_object<recorded<CVideoFilter>>(&log));
    r.node->SetFilter(0, 1, kData, 4);
    r.deliver(frame_of({}).get());
    ASSERT_TRUE(r.node->IsFilterActive());
    // The step to refuse is worked out from the steps logged so far, so it has to be set after the
    // first filter's frame. Set earlier, it would hit the first filter instead.
    log.refuseStep = static_cast<int>(log.steps.size()) + 1;  // the new filter's data
    r.node->SetFilter(1, 2, kData, 4);
    r.deliver(frame_of({}).get());
    EXPECT_FALSE(r.node->IsFilterActive());
    // Removing an effect whose switch-off fails leaves it on.
    r.node->AddEffect(0, 3, kData, 4, 10, kColour);
    r.deliver(frame_of({}).get());
    ASSERT_TRUE(r.node->IsEffectActive(0));
    // The switch-on uses this same parameter, so the refusal may only begin once the effect is on.
    log.refuseParam = kFilterSetting;
    r.node->DelEffect(0);
    r.deliver(frame_of({}).get());
    EXPECT_TRUE(r.node->IsEffectActive(0));
}

// A face record of `bytes` bytes, every byte 0x5A, attached to the frame.
std::function<void(IContainer*)> attach_face(uint32_t bytes) {
    // The size is captured by value because the returned function runs after attach_face has
    // returned.
    return [bytes](IContainer* frame) {
        uint8_t* data = nullptr;
        const auto record = AllocateBufferOfLength(plain_allocator().get(), bytes, &data);
        // Any value but zero would do. It has to differ from the zeros that are sent in place of a
        // missing or short record.
        std::memset(data, 0x5A, bytes);
        frame->SetUnknown(VFKEY_FACE_RECORD, record.get());
    };
}

// A 1280 x 720 frame with the valid rectangle {16, 8, 640, 360}, turned 90 degrees, with a
// face record of `faceBytes` (none for 0).
CTvnPtr<IContainer> rect_frame(uint32_t format, uint32_t faceBytes) {
    // The rectangle is half the frame each way, so using the wrong size shows at once. Its offsets
    // are even, which lets them fall on whole chroma samples in I420: 16 and 8 become 8 and 4.
    frame_shape s{.format = format, .width = 1280, .height = 720, .rect = {16, 8, 640, 360}, .rotation = 90};
    s.timestamp = 77;
    s.repeated = false;
    if (faceBytes != 0) s.before_lock = attach_face(faceBytes);
    return make_picture(s);
}

// The processed frame: the rectangle's size in I420 without a rectangle, the input's other
// items copied.
void expect_filtered(IContainer* out, IContainer* in) {
    // The ASSERT macros return from the function they stand in, so this helper must return void.
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, in);
    EXPECT_EQ(GetVideoFrameFormat(out), uint32_t{VideoPixelFormat_I420});
    EXPECT_EQ(GetVideoFrameSize(out).width, 640u);
    EXPECT_EQ(GetVideoFrameSize(out).height, 360u);
    // I420 has a full luma plane and two quarter-size chroma planes: 640 * 360 * 3 / 2 is 345600
    // bytes, with no padding.
    EXPECT_EQ(GetVideoFrameDataSize(out), 640u * 360 * 3 / 2);
    TvnRect rect{};
    // The picture is already cut to the rectangle. Were the item copied along with the others, the
    // next reader would cut it a second time.
    EXPECT_NE(out->GetBlob(VFKEY_VALID_RECT, &rect, sizeof rect, nullptr), CORVANE_OK)
        << "no valid rectangle";
    EXPECT_EQ(GetVideoFrameTimestamp(out), 77u);
    // The size above is still 640 x 360, not 360 x 640: the picture is not turned, and the
    // rotation is passed on for a later reader to apply.
    EXPECT_EQ(GetVideoFrameRotation(out), 90u);
    EXPECT_EQ(GetVideoFrameFormatFlag(out), GetVideoFrameFormatFlag(in));
}

TEST(video_filter, an_active_filter_makes_an_i420_frame_of_the_rectangle_with_only_a_whole_face_record) {
    const struct {
        uint32_t faceBytes;
        bool read;
    } rows[] = {{0, false}, {500, false}, {1004, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.faceBytes);
        filter_log log;
        filter_rig<recorded<CVideoFilter>> r(make_object<recorded<CVideoFilter>>(&log));
        r.node->SetFilter(0, 1, kData, 4);
        const auto in = rect_frame(VideoPixelFormat_I420, row.faceBytes);
        IContainer* out = r.deliver(in.get());
        expect_filtered(out, in.get());
        ASSERT_EQ(log.calls.size(), 1u);
        // The filter is given the rectangle's width, not the frame's 1280, so the cut happens
        // before the filter and not after it.
        EXPECT_EQ(log.calls[0].in.width, 640);
        ASSERT_EQ(log.face.size(), sizeof(FaceRecord));
        // A record is sent even when the frame has none. With 500 bytes not even the part that
        // exists is used: all 1004 bytes are zero.
        EXPECT_EQ(log.face, std::vector<uint8_t>(sizeof(FaceRecord), row.read ? 0x5A : 0))
            << "a short record is never read: zeros go instead";
        void* face = nullptr;
        // The short record is unfit for the filter but still travels to the output, since the node
        // copies the item without judging its length.
        EXPECT_EQ(out->GetUnknown(VFKEY_FACE_RECORD, IID_IMemoryBuffer, &face) == CORVANE_OK,
                  row.faceBytes != 0);
        // A successful GetUnknown hands over a reference, which has to be given back here.
        if (face != nullptr) static_cast<IMemoryBuffer*>(face)->Release();
    }
}

TEST(video_filter, frames_it_cannot_read_pass_unchanged_with_a_filter_on) {
    const struct {
        const char* name;
        frame_shape shape;
    } rows[] = {
        {"RGBA32", {.format = VideoPixelFormat_RGBA32}},
        // 64 x 48 BGR24: rows of 192 bytes, but 30 x 48 rows of 92 bytes.
        {"24-bit rows short of their padding",
         {.format = VideoPixelFormat_BGR24, .width = 30, .height = 48, .bytes = 30 * 48 * 3}},
    };
    // In the 24-bit row, 30 pixels take 90 bytes, which padding to a multiple of four makes 92.
    // The frame holds 4320 bytes where 48 such rows need 4416, so reading it as padded would run
    // past its end.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        filter_log log;
        filter_rig<recorded<CVideoFilter>> r(make_object<recorded<CVideoFilter>>(&log));
        r.node->SetFilter(0, 1, kData, 4);
        const auto in = frame_of(row.shape);
        EXPECT_EQ(r.deliver(in.get()), in.get());
        // The queued switch-on has run although this frame was not processed: the frame is passed
        // over, but the filter stays on.
        EXPECT_TRUE(r.node->IsFilterActive());
        EXPECT_TRUE(log.calls.empty());
    }
}

TEST(video_filter, the_library_without_a_filter_passes_every_frame) {
    filter_rig<CVideoFilter> r(make_object<CVideoFilter>());
    r.node->SetFilter(0, 1, kData, 4);
    r.node->AddEffect(0, 1, kData, 4, 128, kColour);
    // The recorded node turns this same kind of frame into a new one, so its passing here comes
    // from the library and not from the frame.
    const auto in = rect_frame(VideoPixelFormat_I420, 0);
    EXPECT_EQ(r.deliver(in.get()), in.get());
    EXPECT_FALSE(r.node->IsFilterActive());
    EXPECT_FALSE(r.node->IsEffectActive(0));
}

TEST(video_filter, queued_commands_go_with_the_node_unrun) {
    filter_log log;
    {
        // The log is declared outside the block so that it outlives the node and also catches
        // anything sent while the node goes.
        const auto node = make_object<recorded<CVideoFilter>>(&log);
        node->SetFilter(0, 1, kData, 4);
        node->AddEffect(0, 1, kData, 4, 1, kColour);
    }
    EXPECT_TRUE(log.steps.empty());
    EXPECT_EQ(log.made, 0) << "the library was never made";
}

TEST(video_filter, calls_from_another_thread_apply_with_the_next_frame) {
    filter_log log;
    filter_rig<recorded<CVideoFilter>> r(make_object<recorded<CVideoFilter>>(&log));
    constexpr int kCalls = 200;
    // The caller only queues, while the library is called inside Deliver on the test's own thread.
    // The log is therefore written by one thread and needs no lock.
    std::thread caller([&] {
        for (int i = 0; i < kCalls; ++i)
            r.node->AddEffect(0, i, kData, 4, 255, kColour);
    });
    // How many calls fall between two frames is left to chance. The checks below hold for any
    // split, even if every call comes before the first frame or after the last of these.
    for (int i = 0; i < 50; ++i)
        r.deliver(frame_of({}).get());
    caller.join();
    // The join comes first, so the queue can no longer grow and this one frame must empty it.
    r.deliver(frame_of({}).get());
    EXPECT_EQ(r.node->QueuedCommands(), 0u);
    int switchedOn = 0;
    // Only values of 1 are counted, so switch-offs among the settings do not disturb the total.
    for (const setting& s : log.settings)
        switchedOn += s.kind == kOnOff && s.value == 1;
    EXPECT_EQ(switchedOn, kCalls) << "every call ran once";
    ASSERT_FALSE(log.settings.empty());
    EXPECT_EQ(log.settings.back().id, kCalls - 1) << "in call order";
}

// --- over the effects module ----------------------------------------------------------------

using miravon::test::kEzuGetParam;
using miravon::test::kEzuSetInputs;
using miravon::test::kEzuSetParam;

// A property call carries the effect, the id, the kind and the value as words 0 to 3, the same
// order as a setting above.
constexpr uint32_t kEzuEffectData = 0xB0003, kEzuProperty = 0xB0004, kEzuSettings = 0xB0002;

class video_filter_ezu : public miravon::test::ezu_module_rig {};

TEST_F(video_filter_ezu, commands_reach_the_module_as_effect_blocks_levels_and_colours) {
    filter_rig<CVideoFilter_EZU> r(make_object<CVideoFilter_EZU>());
    r.node->SetFilter(2, 5, kData, 4);
    r.node->AddEffect(1, 6, kData, 4, 128, kColour);
    // The call log is emptied after the commands are queued, so the counts below cover just the
    // frame that runs them.
    ezu_->calls = 0;
    r.deliver(frame_of({}).get());
    EXPECT_TRUE(r.node->IsFilterActive());
    EXPECT_TRUE(r.node->IsEffectActive(1));
    ASSERT_EQ(Count(kEzuSetParam, kEzuEffectData), 2);
    const fake_ezu_call* filter = Nth(kEzuSetParam, kEzuEffectData, 0);
    EXPECT_EQ(Word(filter, 0), 3u) << "filter type 2 is effect 3";
    EXPECT_EQ(Word(filter, 1), 5u);
    EXPECT_EQ(Word(Nth(kEzuSetParam, kEzuEffectData, 1), 0), 7u) << "effect type 1 is effect 7";
    // Switch-on of both, then the effect's level and colour.
    ASSERT_EQ(Count(kEzuSetParam, kEzuProperty), 4);
    // Calls are numbered from 0. The filter's and the effect's switch-ons are 0 and 1, which makes
    // the level 2 and the colour 3.
    const fake_ezu_call* level = Nth(kEzuSetParam, kEzuProperty, 2);
    const fake_ezu_call* colour = Nth(kEzuSetParam, kEzuProperty, 3);
    EXPECT_EQ(Word(level, 0), 7u);
    EXPECT_EQ(Word(level, 1), 6u);
    EXPECT_EQ(Word(level, 3), 50u);
    EXPECT_EQ(Word(colour, 3), 0x123456u);
}

TEST_F(video_filter_ezu, an_active_filter_makes_an_i420_frame_of_the_rectangle) {
    for (const uint32_t faceBytes : {0u, 500u, 1004u}) {
        SCOPED_TRACE(faceBytes);
        filter_rig<CVideoFilter_EZU> r(make_object<CVideoFilter_EZU>());
        r.node->SetFilter(0, 1, kData, 4);
        const auto in = rect_frame(VideoPixelFormat_I420, faceBytes);
        // Each pass builds a new node over the same module, so the log must be emptied for the
        // first settings call and the input count to belong to this pass.
        ezu_->calls = 0;
        expect_filtered(r.deliver(in.get()), in.get());
        const fake_ezu_call* settings = Nth(kEzuSetParam, kEzuSettings, 0);
        // Nth gives null when there is no such call; stopping here keeps the lines below from
        // reading through it.
        ASSERT_NE(settings, nullptr);
        ASSERT_EQ(settings->bytes, 1004u);
        const uint8_t expected = faceBytes == 1004 ? 0x5A : 0;
        for (uint32_t i = 0; i < 1004; ++i)
            ASSERT_EQ(settings->record[i], expected) << "byte " << i << ": only a whole record is read";
        EXPECT_EQ(Count(kEzuSetInputs, 1), 1);
    }
}

TEST_F(video_filter_ezu, rgba32_passes_unchanged_with_a_filter_on) {
    filter_rig<CVideoFilter_EZU> r(make_object<CVideoFilter_EZU>());
    r.node->SetFilter(0, 1, kData, 4);
    const auto in = frame_of({.format = VideoPixelFormat_RGBA32});
    EXPECT_EQ(r.deliver(in.get()), in.get());
    EXPECT_TRUE(r.node->IsFilterActive());
    EXPECT_EQ(Count(kEzuSetInputs, 1), 0);
}

TEST_F(video_filter_ezu, a_failing_level_leaves_the_effect_on_in_the_module_but_not_in_the_node) {
    filter_rig<CVideoFilter_EZU> r(make_object<CVideoFilter_EZU>());
    r.node->AddEffect(0, 1, kData, 4, 10, kColour);
    r.deliver(frame_of({}).get());  // opens the module's object
    ASSERT_TRUE(r.node->IsEffectActive(0));
    // The first effect is removed before the refusal is set up, so the next frame's property calls
    // come from the new effect alone and can be counted.
    r.node->DelEffect(0);
    r.deliver(frame_of({}).get());
    ASSERT_FALSE(r.node->IsEffectActive(0));

    // The new effect's switch-on goes through, its level is refused.
    ezu_->calls = 0;
    // The refusal is aimed at the second property call. The switch-on is the first and passes; the
    // level is the second and fails.
    ezu_->program.answers[0] = {kEzuSetParam, kEzuProperty, 2, 1};
    r.node->AddEffect(0, 2, kData, 4, 10, kColour);
    r.deliver(frame_of({}).get());
    const fake_ezu_call* on = Nth(kEzuSetParam, kEzuProperty, 0);
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(Word(on, 3), 1u) << "switched on in the module";
    // Two calls also means that no switch-off follows the refused level, which is why the module
    // and the node differ afterwards.
    EXPECT_EQ(Count(kEzuSetParam, kEzuProperty), 2) << "the colour is not sent after the level failed";
    // The node marks an effect as on only when all its settings have gone through, so the
    // switch-on alone is not enough.
    EXPECT_FALSE(r.node->IsEffectActive(0));
}

}  // namespace
