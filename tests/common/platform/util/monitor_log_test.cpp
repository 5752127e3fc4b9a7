// The monitor log: comma-separated records with a fixed number of columns in their own
// daily files, written through module 19 "MON" of the log control table.
#include "common/platform/util/monitor_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/log_control.h"
#include "common/platform/util/logger_file.h"
#include "msg_test_support.h"
#include "support/temp_dir.h"

namespace monitor_log_test {

using miravon::test::read_file;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line end and gives no extra empty line after a final one, so a missing
    // last newline would not show here. Tests that care look at the last byte of the file.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class monitor_log : public testing::Test {
protected:
    std::string logs() const { return home_.path() + "/Vexo/logs/"; }

    // The order of these two members matters: config_ reads home_.path() in its initializer, so
    // home_ must be built first. They are destroyed the other way round, which ends the changed
    // environment before the directory object goes.
    miravon::test::temp_dir home_;
    miravon::test::scoped_env config_{"XDG_CONFIG_HOME", home_.path()};
};

TEST_F(monitor_log, records_have_the_same_columns_with_or_without_an_identifier) {
    struct record_case {
        const char* name;
        tvn::uuid_t id;
        const char* text;
        const char* after_time;
    };
    // An identifier takes a column of its own in front, and the padding behind the text shrinks to
    // make up for it. All zero means no identifier, but {0, 1} is one, so both halves have to be
    // tested. The halves print in upper case as 8-4-4 and 4-12 digits, which turns
    // 0x0123456789ABCDEF into 01234567-89AB-CDEF.
    const record_case cases[] = {
        {"no identifier", {}, "rlb,3,4", "rlb,3,4,,,,,,,,,,,,,,,,,,"},
        {"with an identifier",
         {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull},
         "pkg",
         "01234567-89AB-CDEF-FEDC-BA9876543210,pkg,,,,,,,,,,,,,,,,,"},
        {"identifier with only a low half",
         {0, 1},
         "x",
         "00000000-0000-0000-0000-000000000001,x,,,,,,,,,,,,,,,,,"},
    };
    for (const auto& c : cases)
        tvn::monitor_log_write(c.id, c.text);

    tvn::logger_file* file = tvn::monitor_log_file();
    ASSERT_NE(file, nullptr);
    const std::string name = file->file_name();
    // The name carries the program and the process id, so two processes that log at once write to
    // different files.
    const std::string prefix = logs() + "monitor_vx_util_tests_" + std::to_string(getpid()) + "_";
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    EXPECT_EQ(name.substr(name.size() - 7), "_00.log") << name;
    const auto lines = lines_of(read_file(name));
    // Exactly the records of this test are expected, one line each and in the order written.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(msg_test::after_local_time(lines[i], ','), cases[i].after_time);
    }
    EXPECT_EQ(read_file(name).back(), '\n');
}

TEST_F(monitor_log, registers_module_19_as_mon_up_to_level_3) {
    // A record is written first, so the lookup does not depend on another test having used the log
    // before.
    tvn::monitor_log_write({}, "first");
    tvn::log_control_t* table = tvn::log_control_t::instance();
    std::string module, level;
    ASSERT_TRUE(table->query(tvn::kMonitorModule, 3, &module, &level));
    EXPECT_EQ(module, "MON");
    // Level 3 is the last one registered. The two output pointers may be null when only the answer
    // matters.
    EXPECT_FALSE(table->query(tvn::kMonitorModule, 4, nullptr, nullptr));
}

// Several threads whose first record races: one file, every record whole.
TEST_F(monitor_log, first_records_from_several_threads_share_one_file) {
    // 4 threads with 50 records each give the 200 lines expected below. The file is not opened
    // beforehand, so the first records also compete to create it.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                tvn::monitor_log_write({}, "t" + std::to_string(t) + "," + std::to_string(i));
        });
    }
    // The file is read only after the joins, when no writer is left that could add a line during
    // the count.
    for (auto& w : writers)
        w.join();
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
    const auto lines = lines_of(read_file(tvn::monitor_log_file()->file_name()));
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) {
        const std::string rest = msg_test::after_local_time(line, ',');
        // The text has one comma of its own, and the padding ends in at least 18 more. Together
        // with the leading "t" and the exact line count this catches records that were cut or
        // mixed. A line shorter than 18 characters would make substr throw.
        ASSERT_EQ(rest.substr(rest.size() - 18), std::string(18, ',')) << line;
        ASSERT_EQ(rest[0], 't') << line;
    }
}

}  // namespace
