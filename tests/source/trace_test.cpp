// Framework trace: lines reach the installed observer only through its module and level
// masks, formatted and cut at 2047 characters; with no observer nothing is even formatted.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "source/corvane_trace.h"

namespace trace_test {

using namespace Corvane;

// Trace calls are made through the framework's free functions, and what reaches an observer is
// collected as records that the tests then inspect. One recorder serves the trace, log and event
// channels and appends to a single list, so order across channels is visible too. The observers
// and masks are shared by the whole process, so the fixture detaches them after each test. A test
// installs its observer first and narrows the masks afterwards, since installing the trace
// observer opens them all.
struct line {
    uint32_t module;
    uint32_t kind;
    uint32_t level;
    std::string text;
    uint32_t length;
};

// Fields that a channel does not deliver are stored as 0. There is no lock, so tests must trace
// from one thread.
class recorder final : public ITraceObserver, public ITraceLogObserver, public ITraceEventObserver {
public:
    // The text is copied into the record, so it can be checked after the call has returned.
    void Trace(uint32_t module, uint32_t level, const char* text, uint32_t length) override {
        lines.push_back({module, 0, level, text, length});
    }
    void Log(uint32_t module, uint32_t kind, uint32_t level, const char* text) override {
        lines.push_back({module, kind, level, text, 0});
    }
    // The record is kept as its address in decimal and is not read through; the event's value goes
    // into the level field.
    void OnEvent(uint32_t kind, void* record, uint32_t value) override {
        lines.push_back({0, kind, value, std::to_string(reinterpret_cast<uintptr_t>(record)), 0});
    }
    std::vector<line> lines;
};

class trace : public testing::Test {
protected:
    // The body runs before r_ is destroyed, and also when an assertion ends a test early, so no
    // observer pointer outlives the recorder.
    ~trace() override {
        SetTraceObserver(nullptr);
        SetLogObserver(0, nullptr);
        SetEventObserver(0, nullptr);
    }
    recorder r_;
};

TEST_F(trace, nothing_is_formatted_without_an_observer) {
    // Formatting this would read through a bad pointer.
    const char* bad = reinterpret_cast<const char*>(uintptr_t{8});
    Trace(1, "%s", bad);
    TraceThis(1, this, "%s", bad);
    TraceLog(1, 4, "%s", bad);
    TraceEvent(2, nullptr, 0);
    TraceRaw(4, 8, "raw", 4);

    SetTraceObserver(&r_);
    // The module mask is full, so only the empty level mask can stop the line. Set before the
    // observer, these masks would be overwritten.
    SetTraceMasks(0xFFFFFFFF, 0);
    Trace(1, "%s", bad);  // a level that is not enabled is not formatted either
    EXPECT_TRUE(r_.lines.empty());
}

TEST_F(trace, lines_pass_by_module_and_level) {
    SetTraceObserver(&r_);
    // The first argument is the level; Trace itself supplies module 1.
    Trace(2, "frame %d of %s", 7, "tee");
    ASSERT_EQ(r_.lines.size(), 1u);
    EXPECT_EQ(r_.lines[0].module, 1u);
    EXPECT_EQ(r_.lines[0].level, 2u);
    EXPECT_EQ(r_.lines[0].text, "frame 7 of tee");
    EXPECT_EQ(r_.lines[0].length, 15u) << "with the terminating zero";

    struct mask_case {
        const char* name;
        uint32_t module_mask, level_mask;
        uint32_t module, level;
        bool passes;
    };
    // Modules and levels are single bits, and a line needs both of its bits set: 0x14 is 4 + 16
    // and lets module 16 through, while level mask 7 is 1 + 2 + 4 and stops level 8.
    const mask_case cases[] = {
        {"codec line, both enabled", 4, 8, 4, 8, true},
        {"codec module off", 1, 8, 4, 8, false},
        {"level 8 off", 4, 7, 4, 8, false},
        {"module 16 within a wider mask", 0x14, 0xFF, 16, 2, true},
        {"framework module off", 0xFFFFFFFE, 0xFFFFFFFF, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder accumulates, so it is emptied to make the count below belong to this case
        // alone.
        r_.lines.clear();
        SetTraceMasks(c.module_mask, c.level_mask);
        TraceRaw(c.module, c.level, "raw", 4);
        ASSERT_EQ(r_.lines.size(), c.passes ? 1u : 0u);
        if (!c.passes) continue;
        EXPECT_EQ(r_.lines[0].module, c.module);
        EXPECT_EQ(r_.lines[0].text, "raw");
        EXPECT_EQ(r_.lines[0].length, 4u) << "passed unchanged";
    }
    r_.lines.clear();
    SetTraceMasks(0xFFFFFFFE, 0xFFFFFFFF);
    Trace(1, "off");
    TraceThis(1, this, "off");
    EXPECT_TRUE(r_.lines.empty()) << "framework lines need module bit 0";
    SetTraceObserver(&r_);
    Trace(1, "on");
    EXPECT_EQ(r_.lines.size(), 1u) << "installing the observer enables every module and level";
}

TEST_F(trace, lines_are_cut_at_2047_characters) {
    SetTraceObserver(&r_);
    char address[64];
    // This must match what TraceThis appends, so it uses the same object: 8 characters of label
    // and 16 upper-case hex digits, 24 in all.
    std::snprintf(address, sizeof address, " this=0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(this));
    const std::string suffix = address;

    struct cut_case {
        const char* name;
        size_t text_length;
        bool with_this;
        size_t passed_length;  // what the observer is told, terminating zero included
        std::string expect_tail;
    };
    // The limit applies to text and suffix together. 10 + 24 characters fit, and the length told
    // is 35; after 2046 only the suffix's leading space fits.
    const cut_case cases[] = {
        {"short line", 10, false, 11, std::string(10, 'x')},
        {"exactly 2047", 2047, false, 2048, std::string(2047, 'x')},
        {"too long", 5000, false, 2048, std::string(2047, 'x')},
        {"short line with its object", 10, true, 11 + suffix.size(), std::string(10, 'x') + suffix},
        {"2047 leaves no room for the object", 2047, true, 2048, std::string(2047, 'x')},
        {"2046: the object's address is cut", 2046, true, 2048, std::string(2046, 'x') + suffix.substr(0, 1)},
        {"too long with its object", 3000, true, 2048, std::string(2047, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r_.lines.clear();
        const std::string text(c.text_length, 'x');
        if (c.with_this) {
            TraceThis(4, this, "%s", text.c_str());
        } else {
            Trace(4, "%s", text.c_str());
        }
        ASSERT_EQ(r_.lines.size(), 1u);
        EXPECT_EQ(r_.lines[0].length, c.passed_length);
        // The told length must agree with the terminated string that arrived, also when it was
        // cut.
        EXPECT_EQ(r_.lines[0].text.size() + 1, c.passed_length);
        EXPECT_EQ(r_.lines[0].text, c.expect_tail);
    }
}

TEST_F(trace, log_and_event_observers_have_masks_of_their_own) {
    // The log mask selects by level, the event mask by kind: 2 | 8 passes the event of kind 2 and
    // stops kind 4.
    SetLogObserver(4, &r_);
    SetEventObserver(2 | 8, &r_);
    TraceLog(1, 4, "%s() occur an exception!", "Create");
    TraceLog(1, 2, "level 2 is off");
    int record = 0;
    TraceEvent(2, &record, 5);
    TraceEvent(4, &record, 6);
    ASSERT_EQ(r_.lines.size(), 2u);
    // TraceLog's own arguments are kind and level; the module number is not among them and is
    // filled in on the way.
    EXPECT_EQ(r_.lines[0].module, 13u);
    EXPECT_EQ(r_.lines[0].kind, 1u);
    EXPECT_EQ(r_.lines[0].level, 4u);
    EXPECT_EQ(r_.lines[0].text, "Create() occur an exception!");
    EXPECT_EQ(r_.lines[1].kind, 2u);
    EXPECT_EQ(r_.lines[1].level, 5u);
    EXPECT_EQ(r_.lines[1].text, std::to_string(reinterpret_cast<uintptr_t>(&record)));
}

}  // namespace
