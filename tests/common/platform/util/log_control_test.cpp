// The routing table of log records: 256 modules by 32 levels, two destinations per cell.
#include "common/platform/util/log_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/platform/util/singleton_life.h"

namespace log_control_test {

using tvn::log_control_t;

// A destination that keeps what it was given.
struct recording_log final : tvn::log_it {
    // The text piles up over calls, so a test that reuses one object across cases clears it in
    // between, while calls keeps the total.
    int write(uint32_t module, uint32_t level, const char* data, uint32_t length) override {
        text.append(data, length);
        ++calls;
        return answer;
    }
    std::string text;
    int calls = 0;
    // What write returns. A test sets it to a value such as 999 to see whether the table hands on
    // a destination's answer or gives its own.
    int answer = 0;
};

// Sends text without its terminating zero, so "rec" goes out with length 3. With file left null
// the record goes through the table's cells; text itself must not be null.
int write(log_control_t& t, uint32_t module, uint32_t level, const char* text, tvn::log_it* file = nullptr) {
    return t.write(module, level, text, static_cast<uint32_t>(std::char_traits<char>::length(text)), file);
}

// Three results are told apart here: 2 for a number outside the table, 5 for a module that is not
// registered, and 0 for a record that was written or quietly dropped. Since 0 covers both, each
// case also says whether the text must have arrived.
TEST(log_control, results_for_modules_and_levels) {
    log_control_t t;
    recording_log a;
    // The first number past the 256 rows; it is refused even though the other arguments are valid.
    EXPECT_EQ(t.register_module(256, "X", 3, &a), 2);
    ASSERT_EQ(t.register_module(7, "SEVEN", 3, &a), 0);
    struct write_case {
        const char* name;
        uint32_t module;
        uint32_t level;
        int rc;
        bool written;
    };
    const write_case cases[] = {
        {"registered, level 0", 7, 0, 0, true},
        {"registered, its max level", 7, 3, 0, true},
        {"above the module's max level: dropped", 7, 4, 0, false},
        {"level above 31", 7, 32, 2, false},
        {"module above 255", 256, 0, 2, false},
        {"module not registered", 8, 0, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The destination is shared by all cases, so a record kept from the case before would make
        // a dropped one look written.
        a.text.clear();
        EXPECT_EQ(write(t, c.module, c.level, "rec"), c.rc);
        EXPECT_EQ(a.text, c.written ? "rec" : "");
    }
    EXPECT_EQ(t.set_primary(8, 0, &a), 5);
    EXPECT_EQ(t.set_primary(7, 32, &a), 2);
    EXPECT_EQ(t.set_module_flags(256, 3), 2);
    EXPECT_EQ(t.reset_module(9), 5);
}

// In the flags, 2 switches on the primary destination and 1 the secondary, so 3 writes to both and
// 0 to neither.
TEST(log_control, cell_flags_switch_the_two_destinations) {
    struct flag_case {
        int32_t flags;
        bool secondary_is_primary;
        int primary_calls;
        int secondary_calls;
    };
    const flag_case cases[] = {
        {3, false, 1, 1}, {2, false, 1, 0}, {1, false, 0, 1},
        {0, false, 0, 0}, {3, true, 1, 0},  // one destination in both places is written once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << (c.secondary_is_primary ? ", same" : ""));
        log_control_t t;
        recording_log primary, secondary;
        ASSERT_EQ(t.register_module(19, "MON", 3, &primary), 0);
        t.set_all(c.secondary_is_primary ? &primary : &secondary, log_control_t::kSecondary);
        // The flags are set after both destinations are in place, so the case's value is the one
        // in force when the record is written.
        ASSERT_EQ(t.set_module_flags(19, c.flags), 0);
        // The result is 0 for every flag value, so a record that no destination takes is not an
        // error.
        EXPECT_EQ(write(t, 19, 2, "x"), 0);
        EXPECT_EQ(primary.calls, c.primary_calls);
        EXPECT_EQ(secondary.calls, c.secondary_calls);
    }
}

TEST(log_control, a_given_file_takes_the_record_alone_and_answers_for_it) {
    log_control_t t;
    recording_log routed, file;
    // Differs from every code the table gives in these tests, so a result of 999 can only have
    // come from the file.
    file.answer = 999;
    ASSERT_EQ(t.register_module(19, "MON", 3, &routed), 0);
    EXPECT_EQ(write(t, 19, 0, "line", &file), 999);
    EXPECT_EQ(file.text, "line");
    EXPECT_EQ(routed.calls, 0);
    // Level 4 is above the registered 3, so the record is dropped with 0 before the file is asked;
    // otherwise the result would be 999 and calls would be 2.
    EXPECT_EQ(write(t, 19, 4, "line", &file), 0) << "the level check comes first";
    EXPECT_EQ(file.calls, 1);
}

TEST(log_control, registration_routes_levels_up_to_the_max_and_set_primary_changes_one_cell) {
    log_control_t t;
    recording_log a, b;
    ASSERT_EQ(t.register_module(3, "AS", 40, &a), 0) << "a max level above 31 becomes 31";
    EXPECT_EQ(write(t, 3, 31, "31"), 0);
    EXPECT_EQ(a.text, "31");
    // Registering the same module again replaces its max level, 31 before and 1 now, which is why
    // level 2 is dropped below.
    ASSERT_EQ(t.register_module(3, nullptr, 1, &a), 0);
    // Comes after the registration, which routes levels 0 and 1 to a; only the cell for level 0
    // then moves to b.
    ASSERT_EQ(t.set_primary(3, 0, &b), 0);
    a.text.clear();
    // Each record's text is its own level, so what a destination holds shows which levels reached
    // it.
    for (const char* level : {"0", "1", "2"})
        write(t, 3, static_cast<uint32_t>(level[0] - '0'), level);
    EXPECT_EQ(b.text, "0");
    EXPECT_EQ(a.text, "1") << "level 2 is above the new max level";
    std::string name;
    // Asked at level 1, the new max, because query refuses a level above it.
    ASSERT_TRUE(t.query(3, 1, &name, nullptr));
    EXPECT_EQ(name, "AS") << "a null name keeps the old one";
}

// A row counts as registered when the id it carries equals its number. A reset puts 0 there, so
// row 5 is refused with 5, while row 0 still matches and takes the record with 0, though no
// destination is left to write it to.
TEST(log_control, reset_module_leaves_a_row_of_id_0_that_writes_nothing) {
    log_control_t t;
    recording_log a;
    ASSERT_EQ(t.register_module(5, "PhoneUI", 4, &a), 0);
    ASSERT_EQ(t.reset_module(5), 0);
    EXPECT_EQ(write(t, 5, 0, "x"), 5) << "the row no longer carries its number";
    ASSERT_EQ(t.register_module(0, "App", 4, &a), 0);
    ASSERT_EQ(t.reset_module(0), 0);
    EXPECT_EQ(write(t, 0, 0, "x"), 0);
    EXPECT_EQ(a.calls, 0) << "every cell cleared";
    std::string name;
    ASSERT_TRUE(t.query(0, 4, &name, nullptr));
    EXPECT_EQ(name, "NN/AA");
}

TEST(log_control, query_answers_names_only_for_records_that_would_be_kept) {
    log_control_t t;
    // No destination is given, yet query answers true below: it does not need one named at
    // registration.
    ASSERT_EQ(t.register_module(12, "QOS", 3, nullptr), 0);
    std::string module, level;
    EXPECT_TRUE(t.query(12, 2, &module, &level));
    EXPECT_EQ(module, "QOS");
    EXPECT_EQ(level, "WARNING");
    struct refused_case {
        const char* name;
        uint32_t module;
        uint32_t level;
        uint8_t max_level;
    };
    // The last column is the table's global max level. With 32 the first four cases are refused
    // for their own reason; in the fifth, level 3 passes the module's limit of 3 but not the
    // global 2; 255 refuses even level 0.
    const refused_case cases[] = {
        {"above the module's max level", 12, 4, 32},
        {"level above 31", 12, 32, 32},
        {"module above 255", 256, 0, 32},
        {"module not registered", 11, 0, 32},
        {"above the global max level", 12, 3, 2},
        {"table disabled", 12, 0, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.set_max_level(c.max_level);
        EXPECT_FALSE(t.query(c.module, c.level, &module, &level));
    }
    EXPECT_EQ(t.max_level(), 255);
    // The last case left the table disabled, so it has to be enabled again before query can answer
    // true.
    t.set_max_level(31);
    EXPECT_EQ(t.max_level(), 31);
    // Either name may be left out by passing null.
    EXPECT_TRUE(t.query(12, 0, nullptr, nullptr));
    EXPECT_EQ(t.apply_defaults(), 10) << "query applied them already";
}

TEST(log_control, level_names) {
    log_control_t t;
    const char* expected[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "FUNC", "N/A"};
    // The list has seven entries, so index 6 checks the first level without a name of its own.
    // Levels up to 31 answer "N/A", and 32, outside the table, answers null.
    for (uint32_t i = 0; i < std::size(expected); ++i)
        EXPECT_STREQ(t.level_name(i), expected[i]) << i;
    EXPECT_STREQ(t.level_name(31), "N/A");
    EXPECT_EQ(t.level_name(32), nullptr);
    EXPECT_EQ(t.set_level_name(32, "X"), 8);
    EXPECT_EQ(t.set_level_name(6, "TRACE"), 0);
    EXPECT_STREQ(t.level_name(6), "TRACE");
    // A null name takes the given one away again, so the level goes back to "N/A".
    EXPECT_EQ(t.set_level_name(6, nullptr), 0);
    EXPECT_STREQ(t.level_name(6), "N/A");
}

TEST(log_control, process_defaults_reach_new_registrations_and_apply_defaults) {
    recording_log sink;
    log_control_t* t = log_control_t::instance();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(log_control_t::instance(), t);
    // Has to come before the registration below, which names no destination and relies on this
    // default.
    tvn::set_log_destination(&sink, log_control_t::kPrimary);
    tvn::register_log_module(12, "QOS");
    EXPECT_EQ(write(*t, 12, 31, "qos"), 0) << "registered with max level 31";
    EXPECT_EQ(sink.text, "qos");
    // Registered straight on the table with a null destination, so its record can reach sink only
    // through apply_defaults.
    ASSERT_EQ(t->register_module(1, "UTIL", 3, nullptr), 0);
    // Has to be the first application on this table: once the defaults are applied, the call
    // answers 10.
    ASSERT_EQ(t->apply_defaults(), 0);
    EXPECT_EQ(write(*t, 1, 0, "util"), 0);
    EXPECT_EQ(sink.text, "qosutil") << "the default destination with the default flags";
    tvn::set_log_destination(nullptr, 1);
}

// The exit status carries the result: 0 only if instance() answers null after run_all and the late
// registration returned normally. The first instance() call is there so that a table exists to be
// destroyed.
TEST(log_control, a_destroyed_table_is_not_created_again) {
    // In a child process: the table stays gone for the rest of the process.
    EXPECT_EXIT(
        {
            log_control_t::instance();
            tvn::singleton_life_t::run_all();  // what library shut-down runs
            const bool gone = log_control_t::instance() == nullptr;
            tvn::register_log_module(2, "late");  // does nothing, does not fail
            std::exit(gone ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
