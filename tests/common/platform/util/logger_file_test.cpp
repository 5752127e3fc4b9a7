// The file logger: numbered ".log" files per day, a size limit that acts after the record
// that crosses it, numbers that come round again and empty the old file.
#include "common/platform/util/logger_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace logger_file_test {

using miravon::test::read_file;
using miravon::test::scoped_env;
using miravon::test::temp_dir;
using tvn::date_time_t;

// A user whose configuration folder is a scratch folder: the logs go to its Vexo/logs.
struct scratch_user {
    // Has to stand before config, whose initializer reads its path; members are built in the order
    // they are declared.
    temp_dir home;
    scoped_env config{"XDG_CONFIG_HOME", home.path()};
    std::string logs() const { return home.path() + "/Vexo/logs/"; }
};

// The test's clock: local time as the test sets it.
date_time_t g_now{2026, 1, 5, 12, 0, 0, 0, 1};
// Ignores its argument, which is there only because the logger's clock takes one, and gives the
// same time until a test changes g_now.
date_time_t test_clock(bool) {
    return g_now;
}

// Reaches the counters that take days or 40 MiB of writing to move for real.
struct probe_logger : tvn::logger_file {
    explicit probe_logger(const char* name = "mv") : logger_file(name, test_clock) {}
    // Moves only the counter. No file grows, so the next record can cross the limit without
    // megabytes being written.
    void set_written(uint32_t n) { bytes_written_ = n; }
    // Changes the number alone and opens nothing: records go on into the file that is already open
    // until the logger moves to another.
    void set_index(uint32_t i) { index_ = i; }
    uint32_t index() const { return index_; }
    uint32_t written() const { return bytes_written_; }
};

int write(tvn::log_it& log, const std::string& text) {
    return log.write(0, 3, text.data(), static_cast<uint32_t>(text.size()));
}

class file_logger : public testing::Test {
protected:
    // Tests move the clock, so each one starts again at noon on 5 January 2026. The loggers are
    // built in the test bodies, after this, and so open that day's file.
    void SetUp() override { g_now = {2026, 1, 5, 12, 0, 0, 0, 1}; }
    std::string file(const char* day, const char* index) {
        return user_.logs() + "mv_" + day + "_" + index + ".log";
    }

    scratch_user user_;
};

TEST_F(file_logger, opens_file_00_of_today_in_the_logs_folder_and_appends_records) {
    probe_logger log;
    EXPECT_EQ(log.file_name(), file("20260105", "00"));
    // Nothing has been written yet, so the file is made when the logger is built and not at the
    // first record.
    EXPECT_TRUE(std::filesystem::exists(file("20260105", "00")));
    EXPECT_EQ(write(log, "first\n"), 0);
    EXPECT_EQ(write(log, "second\n"), 0);
    // Read while the logger is still open, so the records cannot be waiting in a buffer until it
    // closes.
    EXPECT_EQ(read_file(file("20260105", "00")), "first\nsecond\n") << "written through at once";
    EXPECT_EQ(log.written(), 13u);
}

// The default 40 MiB limit: the counter is set just below it instead of writing 40 MiB.
TEST_F(file_logger, the_record_that_crosses_the_size_limit_is_the_last_of_its_file) {
    struct limit_case {
        const char* name;
        uint32_t written_before;
        const char* record;
        bool next_file;
    };
    // The limit is 41943040 bytes and is compared after the write. 41943039 + 1 equals it, so the
    // file stays; 41943040 + 1 is above it, so the next file is opened.
    const limit_case cases[] = {
        {"reaches the limit exactly", 41943039, "a", false},
        {"crosses it by one byte", 41943040, "a", true},
        {"a record carries it far past", 41943039, "a longer record\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for each case, set up before the logger that looks for it; otherwise
        // file 00 would still hold the record of the case before.
        scratch_user user;
        probe_logger log;
        log.set_written(c.written_before);
        EXPECT_EQ(write(log, c.record), 0);
        EXPECT_EQ(read_file(user.logs() + "mv_20260105_00.log"), c.record) << "taken whole";
        // The move is made at the end of the crossing write itself, so the index has changed
        // before another record arrives.
        EXPECT_EQ(log.index(), c.next_file ? 1u : 0u);
        EXPECT_EQ(write(log, "next"), 0);
        EXPECT_EQ(read_file(user.logs() + (c.next_file ? "mv_20260105_01.log" : "mv_20260105_00.log")),
                  c.next_file ? std::string("next") : std::string(c.record) + "next");
    }
}

TEST_F(file_logger, set_limits_accepts_one_mib_to_one_gib_and_9_to_99_files) {
    struct limits_case {
        uint32_t size;
        uint32_t count;
        int rc;
    };
    // Both ends of each range are accepted and the value just outside each end is refused with 8.
    const limits_case cases[] = {
        {1048576, 9, 0},    {1073741824, 99, 0}, {1048575, 9, 8},
        {1073741825, 9, 8}, {1048576, 8, 8},     {1048576, 100, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << ", " << c.count);
        // A new logger for each case, so limits accepted earlier play no part in the next result.
        probe_logger log;
        EXPECT_EQ(log.set_limits(c.size, c.count), c.rc);
    }
    // A smaller limit and count take effect: 1 MiB files, numbers 00 to 09.
    probe_logger log;
    ASSERT_EQ(log.set_limits(1048576, 9), 0);
    log.set_written(1048576);
    // The count given is the highest number, not how many files there are: with 9 the numbers run
    // from 00 to 09, and the one after 9 is 0.
    log.set_index(9);
    EXPECT_EQ(write(log, "x"), 0);
    EXPECT_EQ(log.index(), 0u) << "after the max index comes 00";
}

TEST_F(file_logger, after_99_the_numbers_start_again_at_00_which_is_emptied) {
    probe_logger log;
    ASSERT_EQ(write(log, "old content of 00\n"), 0);
    // The file that is open is still 00, so "last of 99" is written there as well and is emptied
    // together with the old content.
    log.set_index(99);
    log.set_written(41943040);
    ASSERT_EQ(write(log, "last of 99\n"), 0);
    EXPECT_EQ(log.index(), 0u);
    EXPECT_EQ(read_file(file("20260105", "00")), "") << "emptied when reopened";
    ASSERT_EQ(write(log, "new\n"), 0);
    EXPECT_EQ(read_file(file("20260105", "00")), "new\n");
}

TEST_F(file_logger, a_write_just_after_midnight_starts_file_00_of_the_new_date) {
    struct day_case {
        const char* name;
        date_time_t next;
        const char* day;
    };
    // The second case keeps the day number, 5, and changes only the month, so a logger that
    // compared days alone would miss it. The third changes the year as well.
    const day_case cases[] = {
        {"next day", {2026, 1, 6, 0, 0, 1, 5, 2}, "20260106"},
        {"same day of the next month", {2026, 2, 5, 0, 0, 1, 5, 4}, "20260205"},
        {"new year", {2027, 1, 1, 0, 0, 0, 1, 5}, "20270101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the logger is built, which opens the file of the day the clock then shows.
        g_now = {2026, 1, 5, 23, 59, 59, 999, 1};
        scratch_user user;
        probe_logger log;
        // Any number but 0 would do: it makes the return to 0 on the new day visible.
        log.set_index(5);
        ASSERT_EQ(write(log, "before midnight\n"), 0);
        g_now = c.next;
        // The date is looked at after the record is written, so the first record past midnight
        // still lands in the old day's file and the one after it opens the new one.
        ASSERT_EQ(write(log, "just after\n"), 0) << "still goes to the open file";
        EXPECT_EQ(log.index(), 0u) << "small file, new day";
        ASSERT_EQ(write(log, "new day\n"), 0);
        EXPECT_EQ(read_file(user.logs() + "mv_" + c.day + "_00.log"), "new day\n");
        EXPECT_EQ(read_file(user.logs() + "mv_20260105_00.log"), "before midnight\njust after\n");
    }
}

TEST_F(file_logger, a_file_that_cannot_be_opened_loses_the_record_and_is_tried_again) {
    probe_logger log;
    // The open file can still be written after its name is gone, so the next write succeeds; only
    // opening file 01 fails, for want of a folder.
    std::filesystem::remove_all(user_.logs());
    log.set_written(41943040);
    EXPECT_EQ(write(log, "goes to the open file\n"), 0) << "the next file cannot be opened";
    EXPECT_FALSE(log.is_open());
    // With no file open, the write tries to open one first. That fails, so the answer is 999 and
    // the record is not kept for later.
    EXPECT_EQ(write(log, "lost\n"), 999);
    std::filesystem::create_directories(user_.logs());
    // The folder is back, so the same attempt now succeeds. The file is 01, because the number had
    // already moved on when the limit was crossed.
    EXPECT_EQ(write(log, "kept\n"), 0);
    EXPECT_EQ(read_file(file("20260105", "01")), "kept\n");
}

// The name is made of the program's name and the process id, so this test holds only while the
// test program is called vx_util_tests.
TEST_F(file_logger, without_a_name_files_are_named_after_the_process) {
    probe_logger log(nullptr);
    const std::string expect =
        user_.logs() + "vx_util_tests_" + std::to_string(getpid()) + "_20260105_00.log";
    EXPECT_EQ(log.file_name(), expect);
    EXPECT_EQ(write(log, "x"), 0);
    EXPECT_EQ(read_file(expect), "x");
}

TEST_F(file_logger, no_logs_folder_no_file) {
    const std::string vexo = user_.home.path() + "/Vexo";
    std::filesystem::create_directories(vexo);
    // An ordinary file takes the place of the folder, so no folder can be made there and no log
    // file can be opened below it.
    miravon::test::write_file(vexo + "/logs", std::string("a file, not a folder"));
    probe_logger log;
    // Building the logger did not fail without a file; the trouble shows only in the result of the
    // write.
    EXPECT_EQ(write(log, "x"), 999);
    EXPECT_EQ(read_file(vexo + "/logs"), "a file, not a folder");
    EXPECT_EQ(std::filesystem::directory_iterator(vexo)->path().filename(), "logs") << "nothing else made";
}

}  // namespace
