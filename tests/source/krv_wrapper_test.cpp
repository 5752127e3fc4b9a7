// The codec's trace sink and the GPU wrapper: codec trace lines reach the trace observer as
// module 4 with their levels mapped while a codec wrapper exists, and nothing reaches it
// once the last user gave the wrapper back; a GPU wrapper whose platform cannot be made
// leaves the codec wrapper's count as it was, and one whose platform is made holds a use
// while it lives; platform error reports go out as kind 2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/util/krv_trace.h"
#include "source/corvane_trace.h"
#include "source/global_context.h"
#include "source/krv_wrapper.h"
#include "tests/source/gpu_platform_scopes.h"

namespace krv_wrapper_test {

using namespace Corvane;

// One row per callback of either observer interface. Trace lines and events share the list, so a
// size check on it counts both.
struct traced {
    uint32_t module;
    uint32_t level;
    std::string text;
    uint32_t length;
};

class trace_recorder final : public ITraceObserver, public ITraceEventObserver {
public:
    // The text is copied into a string up to its terminator, while the length is kept as reported.
    // That lets a test tell a wrong length from a wrong text.
    void Trace(uint32_t module, uint32_t level, const char* text, uint32_t length) override {
        lines.push_back({module, level, text, length});
    }
    // An event is stored with module 0 and its kind in the level field. The record is read as a
    // terminated string from its first byte, so it must begin with text.
    void OnEvent(uint32_t kind, void* record, uint32_t value) override {
        lines.push_back({0, kind, static_cast<const char*>(record), value});
    }
    std::vector<traced> lines;
};

// The GPU wrapper's maker comes first and the codec wrapper's second; a null second entry makes
// the codec wrapper unobtainable.
const ExternalSlotMakers kCodecWrappers = {&CKrvRhqWrapper::Make, &CKrvWrapper::Make};

class krv_wrapper : public testing::Test {
protected:
    void SetUp() override {
        // The context is one shared instance that outlives each test, and one test below replaces
        // the makers, so they are set afresh every time.
        context_.SetExternalSlotMakers(kCodecWrappers);
        SetTraceObserver(&recorder_);
        SetEventObserver(0xFFFFFFFF, &recorder_);
    }
    void TearDown() override {
        context_.Uninit();
        // The recorder is a member of the fixture and dies with it, so both global observer
        // pointers must be cleared before then.
        SetTraceObserver(nullptr);
        SetEventObserver(0, nullptr);
    }

    CGlobalContext& context_ = CGlobalContext::Instance();
    trace_recorder recorder_;
    // As a member it is in force before SetUp runs and until after TearDown, which covers every
    // GPU wrapper a test makes.
    miravon::test::no_gpu_runtime noRuntime_;
};

TEST_F(krv_wrapper, codec_trace_lines_reach_the_observer_as_module_4_with_mapped_levels) {
    CKrvWrapper* wrapper = context_.AcquireKrvWrapper();
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(ns_util::g_krvTraceSink, wrapper);
    EXPECT_EQ(ns_util::g_krvTraceMask, 0xFFFFFFFFu) << "every level";
    struct level_case {
        int codec;
        uint32_t framework;
    };
    // Codec levels 1, 2, 4 and 8 keep their value, 16 becomes 4 and 32 becomes 1. The value 3 is
    // no single bit and comes out as 1.
    const level_case cases[] = {{1, 1}, {2, 2}, {4, 4}, {8, 8}, {16, 4}, {32, 1}, {3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        recorder_.lines.clear();
        ns_util::krv_trace(c.codec, "decoder %d ready", 7);
        ASSERT_EQ(recorder_.lines.size(), 1u);
        EXPECT_EQ(recorder_.lines[0].module, 4u);
        EXPECT_EQ(recorder_.lines[0].level, c.framework);
        EXPECT_EQ(recorder_.lines[0].text, "decoder 7 ready");
        // "decoder 7 ready" has 15 characters, and the terminator makes 16.
        EXPECT_EQ(recorder_.lines[0].length, 16u) << "the length counts the terminator";
    }
    recorder_.lines.clear();
    // Calling the sink directly skips the formatting, so the length is whatever the caller says:
    // 99 for a text of three characters.
    wrapper->OnTrace(16, "raw", 99);
    ASSERT_EQ(recorder_.lines.size(), 1u);
    EXPECT_EQ(recorder_.lines[0].length, 99u) << "the codec's length is passed unchanged";
    context_.ReleaseKrvWrapper(wrapper);
}

TEST_F(krv_wrapper, after_the_last_release_no_line_reaches_a_freed_sink) {
    CKrvWrapper* first = context_.AcquireKrvWrapper();
    CKrvWrapper* second = context_.AcquireKrvWrapper();
    // Both calls give the same object and count two uses, so the sink must survive the first
    // release and go with the second.
    ASSERT_EQ(first, second);
    context_.ReleaseKrvWrapper(first);
    ns_util::krv_trace(8, "still one user");
    EXPECT_EQ(recorder_.lines.size(), 1u);
    context_.ReleaseKrvWrapper(second);
    EXPECT_EQ(ns_util::g_krvTraceSink, nullptr);
    ns_util::krv_trace(8, "nobody listens");  // under the address sanitizer a freed sink would be caught here
    EXPECT_EQ(recorder_.lines.size(), 1u);

    CKrvWrapper* again = context_.AcquireKrvWrapper();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ns_util::g_krvTraceSink, again) << "a new wrapper is installed again";
    ns_util::krv_trace(8, "back");
    // The list is not cleared in this test: one line from the time of two users, none while there
    // was no sink, and this one.
    EXPECT_EQ(recorder_.lines.size(), 2u);
    context_.ReleaseKrvWrapper(again);

    // A wrapper that is not the sink leaves the installed one alone when it goes.
    ns_util::krvCNativeTrace native;
    ns_util::krv_set_trace(0xFFFFFFFF, &native);
    { CKrvWrapper bystander; }
    EXPECT_EQ(ns_util::g_krvTraceSink, &native);
    // The sink is a local object here, so the global pointer has to be reset before the test
    // returns.
    ns_util::krv_set_trace(0, nullptr);
}

TEST_F(krv_wrapper, a_gpu_wrapper_holds_a_codec_wrapper_use_while_its_platform_lives) {
    // Users of the codec wrapper's slot are compared with a starting count, so the test does not
    // depend on that count being zero.
    const uint32_t before = context_.GetSlotUsers(5);
    {
        CKrvRhqWrapper gpu;
        ASSERT_TRUE(gpu.Init()) << "a platform is made even where it will never be ready";
        ASSERT_NE(gpu.GetPlatform(), nullptr);
        EXPECT_EQ(gpu.GetPlatform()->IsReady(), 0) << "no run time";
        EXPECT_EQ(context_.GetSlotUsers(5), before + 1);
    }
    EXPECT_EQ(context_.GetSlotUsers(5), before);
}

TEST_F(krv_wrapper, a_gpu_wrapper_without_a_platform_leaves_the_codec_wrappers_count) {
    // Declared first and therefore destroyed last, so GPU processing stays off for the whole test.
    const miravon::test::gpu_switched_off off;
    // A use held from outside keeps the count above zero, so one release too many after the failed
    // Init would show as a drop.
    CKrvWrapper* held = context_.AcquireKrvWrapper();
    ASSERT_NE(held, nullptr);
    const uint32_t before = context_.GetSlotUsers(5);
    {
        CKrvRhqWrapper gpu;
        EXPECT_FALSE(gpu.Init()) << "the user switched GPU processing off";
        EXPECT_EQ(gpu.GetPlatform(), nullptr);
        EXPECT_EQ(context_.GetSlotUsers(5), before) << "right after the failed Init";
    }
    EXPECT_EQ(context_.GetSlotUsers(5), before);
    // The same failure by way of the context: the caller gets null, and neither the GPU slot nor
    // the codec slot keeps a use.
    EXPECT_EQ(context_.AcquireKrvRhqWrapper(), nullptr);
    EXPECT_EQ(context_.GetSlotUsers(4), 0u);
    EXPECT_EQ(context_.GetSlotUsers(5), before);
    context_.ReleaseKrvWrapper(held);

    context_.SetExternalSlotMakers({&CKrvRhqWrapper::Make, nullptr});
    CKrvRhqWrapper orphan;
    EXPECT_FALSE(orphan.Init()) << "no codec wrapper to be had";
}

TEST_F(krv_wrapper, gpu_error_reports_go_to_the_event_observer_as_kind_2) {
    CKrvRhqWrapper gpu;
    ns_util::krvErrorReport report{};
    std::strcpy(report.text, "clBuildProgram failed");
    report.length = static_cast<int32_t>(std::strlen(report.text));
    EXPECT_EQ(gpu.OnEvent(3, &report), 0);
    EXPECT_TRUE(recorder_.lines.empty()) << "only event 1 is an error report";
    // Event 3 also returned 0, so the return value does not tell whether a report was passed on;
    // only the recorder shows it.
    EXPECT_EQ(gpu.OnEvent(1, &report), 0);
    ASSERT_EQ(recorder_.lines.size(), 1u);
    EXPECT_EQ(recorder_.lines[0].level, 2u);
    EXPECT_EQ(recorder_.lines[0].text, "clBuildProgram failed");
    // "clBuildProgram failed" has 21 characters. The terminator is not counted here, unlike in a
    // codec trace line.
    EXPECT_EQ(recorder_.lines[0].length, 21u);
}

}  // namespace
