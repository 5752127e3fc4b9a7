// The trace printers as a sink sees them, the console sink's lines, and the interval timer
// over a tick the test drives.
#include "codec/util/krv_trace.h"
#include "codec/util/krv_timer.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace krv_trace_test {

using namespace ns_util;

// One callback as the sink received it. The text is rebuilt from the pointer and so stops at the
// first NUL, while length is the number the printer passed, so a test can check the two against
// each other.
struct line {
    int level;
    std::string text;  // up to the first NUL
    int length;
    bool terminated;  // the byte at length − 1 is NUL
};

class recording_sink : public krvITraceCallBack {
public:
    krv_result OnTrace(int level, const char* text, int length) override {
        // Copying into a std::string keeps the line valid after the call returns. The length test
        // comes first so that a zero length never reads the byte before the text.
        lines.push_back({level, text, length, length > 0 && text[length - 1] == '\0'});
        return 0;
    }
    std::vector<line> lines;
};

// Installs a sink for one test and removes it again.
class trace_test : public ::testing::Test {
protected:
    void SetUp() override { krv_set_trace(~0u, &sink_); }
    // The registered pointer refers to a member of this fixture, so it has to be withdrawn before
    // the fixture is destroyed.
    void TearDown() override { krv_set_trace(0, nullptr); }
    recording_sink sink_;
};

TEST_F(trace_test, mask_chooses_the_levels_that_reach_the_sink) {
    // Replaces the mask from SetUp, which let every level through, with the error bit alone.
    krv_set_trace(krv_trace_level::error, &sink_);
    krv_trace(krv_trace_level::debug, "dropped %d", 1);
    krv_trace_obj(krv_trace_level::debug, this, "dropped");
    krv_trace(krv_trace_level::error, "kept %d", 8);
    ASSERT_EQ(sink_.lines.size(), 1u);
    EXPECT_EQ(sink_.lines[0].level, 8);
    EXPECT_EQ(sink_.lines[0].text, "kept 8");
    // The length counts the terminating NUL: six characters of "kept 8" plus one.
    EXPECT_EQ(sink_.lines[0].length, 7);

    krv_set_trace(~0u, nullptr);
    krv_trace(krv_trace_level::error, "no sink");  // nothing to call, nothing to crash
    EXPECT_EQ(sink_.lines.size(), 1u);
}

TEST_F(trace_test, long_lines_are_cut_to_the_buffer_and_terminated) {
    // A line holds at most 2048 bytes with its NUL, so 2047 characters are the most that survive.
    // 2047 fits exactly; 2048 loses its last character but reports the same length.
    const struct {
        size_t chars;
        size_t kept;
        int length;
    } kCases[] = {{0, 0, 1}, {2046, 2046, 2047}, {2047, 2047, 2048}, {2048, 2047, 2048}, {3000, 2047, 2048}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.chars);
        sink_.lines.clear();
        const std::string text(c.chars, 'a');
        krv_trace(krv_trace_level::info, "%s", text.c_str());
        ASSERT_EQ(sink_.lines.size(), 1u);
        EXPECT_EQ(sink_.lines[0].text, text.substr(0, c.kept));
        EXPECT_EQ(sink_.lines[0].length, c.length);
        EXPECT_TRUE(sink_.lines[0].terminated);
    }
}

TEST_F(trace_test, object_lines_carry_both_addresses_as_far_as_they_fit) {
    const int object = 0;
    char suffix[64];
    // With 16-digit addresses the suffix is 9 + 16 + 9 + 16 = 50 characters, so the five-character
    // message below gives a length of 5 + 50 + 1 = 56.
    std::snprintf(suffix, sizeof suffix, " trace=0x%016" PRIXPTR ", this=0x%016" PRIXPTR,
                  reinterpret_cast<uintptr_t>(&sink_), reinterpret_cast<uintptr_t>(&object));
    const std::string full_suffix = suffix;
    // The message takes its space first and the suffix gets the rest: 2046 characters, the
    // suffix's leading space and the NUL make 2048.
    const struct {
        size_t chars;
        std::string expect_tail;  // what follows the message
        int length;
    } kCases[] = {
        {5, full_suffix, int(5 + full_suffix.size() + 1)},
        {2046, full_suffix.substr(0, 1), 2048},  // room for one character of it
        {2047, "", 2048},                        // none
        {3000, "", 2048},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.chars);
        sink_.lines.clear();
        const std::string text(c.chars, 'b');
        krv_trace_obj(krv_trace_level::warning, &object, "%s", text.c_str());
        ASSERT_EQ(sink_.lines.size(), 1u);
        const std::string message = text.substr(0, std::min<size_t>(c.chars, 2047));
        EXPECT_EQ(sink_.lines[0].text, message + c.expect_tail);
        EXPECT_EQ(sink_.lines[0].length, c.length);
        EXPECT_TRUE(sink_.lines[0].terminated);
    }
}

TEST(native_trace, prints_each_level_behind_its_prefix) {
    krvCNativeTrace console;
    // Levels are single bits; 32, past the last one with its own prefix, is expected to print as
    // INFO.
    const struct {
        int level;
        const char* expect;
    } kCases[] = {
        {1, "[Krovan][DEBUG] x\n"}, {2, "[Krovan][INFO] x\n"},    {4, "[Krovan][WARNING] x\n"},
        {8, "[Krovan][ERROR] x\n"}, {16, "[Krovan][SERVER] x\n"}, {32, "[Krovan][INFO] x\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.level);
        testing::internal::CaptureStdout();
        const krv_result rc = console.OnTrace(c.level, "x", 2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expect);
        EXPECT_EQ(rc, krv_rc::ok);
    }
    // One capture spans both calls, so the empty output shows that neither a null text nor a zero
    // length printed anything.
    testing::internal::CaptureStdout();
    EXPECT_EQ(console.OnTrace(2, nullptr, 2), krv_rc::trace_no_text);
    EXPECT_EQ(console.OnTrace(2, "x", 0), krv_rc::trace_no_text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The timer takes a plain function pointer, which can't carry state, so the tick lives at
// namespace scope.
uint32_t g_tick_ms = 0;
uint32_t fake_tick() {
    return g_tick_ms;
}

TEST(krv_timer, expires_after_3001_ms_since_the_previous_check) {
    // Each check restarts the interval, whatever it returns, so four checks 2000 ms apart never
    // expire. In the last row the tick goes from 0xfffff000 to 0x1000, below the previous reading,
    // and that check is expected to be false; the next one measures 4000 ms from 0x1000.
    const struct {
        const char* name;
        uint32_t start;
        std::vector<std::pair<uint32_t, bool>> checks;  // advance in ms, expect
    } kCases[] = {
        {"5 s, then 2 s later", 1000, {{5000, true}, {2000, false}}},
        {"every 2 s restarts the interval",
         1000,
         {{2000, false}, {2000, false}, {2000, false}, {2000, false}}},
        {"exactly at the interval", 0, {{3000, false}, {3001, true}, {3002, true}}},
        {"the tick wraps", 0xfffff000u, {{0x2000, false}, {4000, true}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Set before the timer is built, because the first check measures from the tick at
        // construction.
        g_tick_ms = c.start;
        krvCTimer timer(&fake_tick);
        for (const auto& [advance, expect] : c.checks) {
            g_tick_ms += advance;
            EXPECT_EQ(timer.Expired(), expect) << "at " << g_tick_ms;
        }
    }
}

}  // namespace
