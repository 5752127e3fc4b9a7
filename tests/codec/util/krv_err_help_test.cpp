// Public categories of internal codes, the error reporter's throttle on an injected clock,
// its text limits, and the destroy entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/util/krv_err_help.h"

namespace ns_util {
namespace krv_err_help_test {

// The internal code of an error number raised at a place.
constexpr krv_result code_of(uint32_t place, uint32_t error) {
    // The packed value is subtracted from zero, so place and number can be read only after the
    // code is negated again. code_of(7, 1) packs 0x00070001 and gives 0xfff8ffff. An error of
    // 0x10000 or more would run into the place bits.
    return 0u - ((place << 16) | error);
}

// The literal 0xffb3ffee negates to 0x004c0012, place 76 with error 18, and so shares its category
// with the object row. The 0x200 flag takes another 512 off the result: 65 gives -64, and 65 with
// the flag gives -576. A flag without a number falls into category -256, hence -768 for 0x200
// alone.
TEST(krv_map_error_code, maps_error_numbers_to_categories_and_flags) {
    struct {
        const char* name;
        krv_result code;
        int32_t expect;
    } const cases[] = {
        {"success", 0, 0},
        {"place only", 0xfe860000, 0},
        {"general 1", code_of(7, 1), -1},
        {"general 7", code_of(7, 7), -1},
        {"state 8", code_of(7, 8), -8},
        {"state 15", code_of(7, 15), -8},
        {"object 18", code_of(3, 18), -16},
        {"resources 47", code_of(3, 47), -16},
        {"hardware 52", code_of(3, 52), -48},
        {"null out-pointer 65", code_of(100, 65), -64},
        {"65 with the key-picture flag", code_of(100, 65 | 0x200), -576},
        {"bitstream 128", code_of(100, 128), -128},
        {"bitstream 255", code_of(100, 255), -128},
        {"300", code_of(100, 300), -256},
        {"key-picture flag alone", code_of(100, 0x200), -768},
        {"0x400 alone", code_of(100, 0x400), -256},
        {"both flags alone", code_of(100, 0x600), -768},
        {"0x400 ignored", code_of(100, 65 | 0x400), -64},
        {"creation failure of the processing object", 0xffb3ffee, -16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(krvMapErrorCode(c.code), c.expect);
    }
}

class event_recorder final : public krvIEventCallBack {
public:
    int OnEvent(int event, const void* data) override {
        // The whole array is copied, not just the text up to its terminator, so that a test can
        // check the bytes behind it too.
        const auto* r = static_cast<const krvErrorReport*>(data);
        events.push_back({event, std::string(r->text, sizeof r->text), r->length});
        return 0;
    }
    struct event {
        int id;
        std::string text;  // all 64 bytes
        int32_t length;
    };
    std::vector<event> events;
};

// Tests set the time here by hand, so the throttle is exercised without waiting. The clock counts
// its calls as well, and a test that checks the count resets it first.
uint64_t g_now_us = 0;
int g_clock_reads = 0;
uint64_t test_clock() {
    ++g_clock_reads;
    return g_now_us;
}

constexpr uint64_t kSecond = 1000000;

TEST(krv_err_help, throttles_to_one_report_per_five_seconds_over_the_whole_clock) {
    event_recorder sink;
    krvCErrHelp help(&sink, &test_clock);
    // An accepted throttled report becomes the reference, and the next must come more than 5 s
    // after it. From 10 s, the report at 15.1 s passes; the one at 20.1 s, exactly 5 s on, does
    // not. The quiet spell of 2400 s is 2,400,000,000 us, more than a signed 32-bit difference can
    // hold.
    struct {
        const char* name;
        uint64_t at;
        int throttle;
        bool passes;
    } const steps[] = {
        {"first throttled", 10 * kSecond, 1, true},
        {"4.9 s later", 14 * kSecond + 900000, 1, false},
        {"unthrottled within the spell", 14 * kSecond + 950000, 0, true},
        {"5.1 s after the last accepted (the unthrottled one moved nothing)", 15 * kSecond + 100000, 1, true},
        {"exactly 5 s later", 20 * kSecond + 100000, 1, false},
        {"after 40 quiet minutes", 15 * kSecond + 100000 + 2400 * kSecond, 1, true},
        {"and again 1 s later", 16 * kSecond + 100000 + 2400 * kSecond, 1, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        sink.events.clear();
        g_now_us = s.at;
        help.Report(s.throttle, "[P]=%d", -24707137);
        EXPECT_EQ(sink.events.size(), s.passes ? 1u : 0u);
    }
}

TEST(krv_err_help, a_text_of_63_characters_arrives_whole_and_a_longer_one_empty) {
    event_recorder sink;
    krvCErrHelp help(&sink, &test_clock);
    const std::string fits(63, 'x');
    help.Report(0, "%s", fits.c_str());
    // The added mark makes 64 characters, which need 65 bytes with the terminator and no longer
    // fit.
    help.Report(0, "%s!", fits.c_str());
    help.Report(0, "[P]=%d", -24707137);
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[0].id, 1);
    EXPECT_EQ(sink.events[0].text, fits + '\0');
    // The length includes the terminator: 63 + 1 here, 13 + 1 for the short text below.
    EXPECT_EQ(sink.events[0].length, 64);
    EXPECT_EQ(sink.events[1].text, std::string(64, '\0')) << "no cut text that passes for a whole one";
    EXPECT_EQ(sink.events[1].length, -1);
    EXPECT_EQ(sink.events[2].text.c_str(), std::string("[P]=-24707137"));
    EXPECT_EQ(sink.events[2].length, 14);
}

TEST(krv_err_help, without_a_callback_nothing_happens) {
    g_clock_reads = 0;
    krvCErrHelp help(nullptr, &test_clock);
    help.Report(1, "[P]=%d", -1);
    EXPECT_EQ(g_clock_reads, 0) << "the throttle is not even consulted";
}

struct counted {
    explicit counted(int* alive) : alive(alive) { ++*alive; }
    virtual ~counted() { --*alive; }
    int* alive;
};

TEST(krv_destroy_interface, deletes_through_the_virtual_destructor_and_ignores_null) {
    int alive = 0;
    // A count back at 0 shows that the destructor ran exactly once.
    EXPECT_EQ(krvDestroyInterface(new counted(&alive)), 0);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(krvDestroyInterface(nullptr), 0);
    EXPECT_EQ(krvDestroyInterface(static_cast<counted*>(nullptr)), 0);
}

}  // namespace
}  // namespace ns_util
