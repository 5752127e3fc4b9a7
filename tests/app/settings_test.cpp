/*
 * Checks how settings are read from and written to an ini file. A test writes the file into a
 * temporary folder, initialises gmv_util_settings on that folder and compares what the getters
 * answer. The settings object is one instance shared by all tests, so each test begins with an
 * init that must replace what the previous one left. Some tests then change the file behind the
 * instance, or store values through it and compare the file's exact text.
 */
#include "app/gmv_util_settings.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <array>
#include <ctime>
#include <filesystem>

namespace settings_test {

using miravon::test::read_file;
using miravon::test::temp_dir;
using miravon::test::write_file;

// A base folder with "data/Vexoapp.ini" holding `content`, and the settings initialised on it.
struct settings_on_file {
    // The order matters: the folder must exist before the file is written, and the file before
    // init, because init reads the values. Text written later is not seen until something reads
    // the file again.
    explicit settings_on_file(const std::string& content) {
        std::filesystem::create_directories(base.path() + "/data");
        write_file(ini(), content);
        s.init("miravon", base.path() + "/bin/miravon", base.path());
    }
    std::string ini() const { return base.path() + "/data/Vexoapp.ini"; }

    temp_dir base;
    // A reference to the shared instance, not a copy. A second settings_on_file in the same scope
    // re-initialises the first one's s as well, so read what you need from the first before making
    // the second.
    gmv_util_settings& s = gmv_util_settings::instance();
};

// The fields stand in the order of the braces in the table below: two rates, rectangle, capture
// mode, then the five switches.
struct values {
    int32_t frame_rate, mouse_rate;
    gmv_rect rect;
    int32_t capture_mode;
    bool show_stat, log, dump_images, dump_audio, log2mem;
};

// Negative numbers do not share one rule: a frame rate of -5 reads as 1, a mouse rate of -1 as 50
// and a capture mode of -3 as 0. A stored 0 stays 0 for both rates. The rectangle is stored as
// corner and size but answered as two corners, so 10,20,300,400 becomes 10,20,310,420.
TEST(settings, section_as_reads_as_the_getters_answer) {
    const struct {
        const char* name;
        const char* file;
        values expect;
    } cases[] = {
        {"nothing stored", "", {0, 0, {0, 0, 0, 0}, 0, false, false, false, false, false}},
        {"share rectangle as corner and size",
         "[AS]\nlastsharerect=10,20,300,400\n",
         {0, 0, {10, 20, 310, 420}, 0, false, false, false, false, false}},
        {"negative rates",
         "[AS]\nframerate=-5\nmouserate=-1\n",
         {1, 50, {0, 0, 0, 0}, 0, false, false, false, false, false}},
        {"rates",
         "[AS]\nframerate=30\nmouserate=0\n",
         {30, 0, {0, 0, 0, 0}, 0, false, false, false, false, false}},
        {"negative capture mode is stored as 0",
         "[AS]\ncapturemode=-3\n",
         {0, 0, {0, 0, 0, 0}, 0, false, false, false, false, false}},
        {"switches above 0 are on",
         "[AS]\ncapturemode=2\nshowstat=2\nlog=1\ndumpimg=1\ndumpaudio=7\nlog2mem=1\n",
         {0, 0, {0, 0, 0, 0}, 2, true, true, true, true, true}},
        {"switches at or below 0 are off",
         "[AS]\nshowstat=0\nlog=-1\ndumpimg=x\ndumpaudio=\nlog2mem=0\n",
         {0, 0, {0, 0, 0, 0}, 0, false, false, false, false, false}},
        {"names in another case",
         "[as]\nFrameRate=25\nLASTSHARERECT=1,2,3,4\n",
         {25, 0, {1, 2, 4, 6}, 0, false, false, false, false, false}},
        {"another section is not read",
         "[XX]\nframerate=25\n",
         {0, 0, {0, 0, 0, 0}, 0, false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_on_file f(c.file);
        const values& e = c.expect;
        EXPECT_EQ(f.s.frame_rate(), e.frame_rate);
        EXPECT_EQ(f.s.mouse_rate(), e.mouse_rate);
        EXPECT_EQ(f.s.last_share_rect(), e.rect);
        // With false the answer comes from what init read; true would read the file again.
        EXPECT_EQ(f.s.capture_mode(false), e.capture_mode);
        EXPECT_EQ(f.s.show_stat(), e.show_stat);
        EXPECT_EQ(f.s.log_enabled(), e.log);
        EXPECT_EQ(f.s.dump_images(), e.dump_images);
        EXPECT_EQ(f.s.dump_audio(), e.dump_audio);
        // Stops the test on null, because the next line goes through the pointer.
        ASSERT_NE(f.s.logger(), nullptr);
        EXPECT_EQ(f.s.logger()->log_to_memory(), e.log2mem);
    }
}

// Zero and negative numbers both fall back to the default here, unlike the rates above:
// maxconnections=3 gives 3, while 0 and -2 give 8. The last two rows of the table differ only in
// which of these they try.
TEST(settings,
     receiver_connection_limits_and_deadlines_keep_their_defaults_unless_a_positive_value_is_stored) {
    // The AirPlay servers' limits, then the share listeners' for connections not yet welcomed.
    const struct {
        const char* file;
        int32_t connections, per_address, head_seconds, idle_seconds, unproved_seconds;
        int32_t share_per_address, share_max, share_seconds;
    } cases[] = {
        {"", 8, 4, 10, 60, 30, 8, 64, 10},
        {"[AS]\nmaxconnections=3\nconnectionsperaddress=2\nheadtimeout=5\nidletimeout=30\nunprovedtimeout=90\n"
         "sharependingperaddress=2\nsharependingmax=20\nsharependingtimeout=3\n",
         3, 2, 5, 30, 90, 2, 20, 3},
        {"[AS]\nmaxconnections=0\nconnectionsperaddress=0\nheadtimeout=0\nidletimeout=0\nunprovedtimeout=0\n"
         "sharependingperaddress=0\nsharependingmax=0\nsharependingtimeout=0\n",
         8, 4, 10, 60, 30, 8, 64, 10},
        {"[AS]\nmaxconnections=-2\nconnectionsperaddress=-1\nheadtimeout=-3\nidletimeout=-4\nunprovedtimeout=-5\n"
         "sharependingperaddress=-1\nsharependingmax=-5\nsharependingtimeout=-2\n",
         8, 4, 10, 60, 30, 8, 64, 10},
    };
    for (const auto& c : cases) {
        // The cases have no name, so the file text itself identifies a failing one.
        SCOPED_TRACE(c.file);
        settings_on_file f(c.file);
        EXPECT_EQ(f.s.max_connections(), c.connections);
        EXPECT_EQ(f.s.connections_per_address(), c.per_address);
        EXPECT_EQ(f.s.head_timeout_seconds(), c.head_seconds);
        EXPECT_EQ(f.s.idle_timeout_seconds(), c.idle_seconds);
        EXPECT_EQ(f.s.unproved_timeout_seconds(), c.unproved_seconds);
        EXPECT_EQ(f.s.share_pending_per_address(), c.share_per_address);
        EXPECT_EQ(f.s.share_pending_max(), c.share_max);
        EXPECT_EQ(f.s.share_pending_timeout_seconds(), c.share_seconds);
    }
}

TEST(settings, legacy_share_ciphers_stay_allowed_unless_switched_off) {
    // The temporary lives until the end of the full expression, so its folder is still there while
    // the getter answers.
    EXPECT_TRUE(settings_on_file("").s.allow_legacy_share_ciphers());
    EXPECT_TRUE(settings_on_file("[AS]\nlegacysharecipher=1\n").s.allow_legacy_share_ciphers());
    EXPECT_FALSE(settings_on_file("[AS]\nlegacysharecipher=0\n").s.allow_legacy_share_ciphers());
}

// In the last row each value is unusable in its own way: zero tries, a negative time and an empty
// reason. Each falls back on its own default of 5, 30 and the standard text.
TEST(settings, the_share_lock_out_keeps_its_defaults_unless_the_file_sets_it) {
    const struct {
        const char* file;
        int32_t tries, seconds;
        const char* reason;
    } cases[] = {
        {"", 5, 30, "too many attempts"},
        {"[AS]\nsharecodetries=3\nsharelockout=120\nsharelockoutreason=wait two minutes\n", 3, 120,
         "wait two minutes"},
        {"[AS]\nsharecodetries=0\nsharelockout=-5\nsharelockoutreason=\n", 5, 30, "too many attempts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        settings_on_file f(c.file);
        EXPECT_EQ(f.s.share_code_tries(), c.tries);
        EXPECT_EQ(f.s.share_lockout_seconds(), c.seconds);
        EXPECT_EQ(f.s.share_lockout_reason(), c.reason);
    }
}

TEST(settings, the_stream_key_module_and_its_test_key_are_read_as_stored) {
    // Read completely before f is made below, since making f initialises the same instance on
    // another file.
    settings_on_file none("");
    EXPECT_EQ(none.s.stream_key_module(), "");
    EXPECT_EQ(none.s.stream_key_test_key(), "");
    settings_on_file f(
        "[AS]\nstreamkeymodule=test-envelope\nstreamkeytestkey=000102030405060708090a0b0c0d0e0f\n");
    EXPECT_EQ(f.s.stream_key_module(), "test-envelope");
    // The key comes back as the text that was stored, 32 hex digits in and 32 out; the getter does
    // not decode it.
    EXPECT_EQ(f.s.stream_key_test_key(), "000102030405060708090a0b0c0d0e0f");
}

// With fewer than three commas the whole rectangle is zero; with more, the rest belongs to the
// fourth field. " 5, -6 ,7x,+8" reads as corner 5,-6 and size 7,8, which gives the far corner
// 5+7=12 and -6+8=2. In the last row 99999999999 saturates to 2147483647 when read, and
// 2147483647+1 wraps to INT32_MIN when the corner is formed.
TEST(settings, share_rectangle_text_is_split_at_its_first_three_commas) {
    const struct {
        const char* text;
        gmv_rect expect;
    } cases[] = {
        {"10,20,300,400", {10, 20, 310, 420}},
        {"10,20", {0, 0, 0, 0}},
        {"10,20,30", {0, 0, 0, 0}},
        {"1,2,3,4,5", {1, 2, 4, 6}},        // the last field reads "4,5" as 4
        {" 5, -6 ,7x,+8", {5, -6, 12, 2}},  // blanks, signs and trailing junk as the C conversion
        {"a,b,c,d", {0, 0, 0, 0}},
        {",,,", {0, 0, 0, 0}},
        {"-10,-20,5,5", {-10, -20, -5, -15}},
        {"2147483647,0,1,99999999999", {2147483647, 0, INT32_MIN, 2147483647}},  // saturate, then wrap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        settings_on_file f(std::string("[AS]\nlastsharerect=") + c.text + "\n");
        EXPECT_EQ(f.s.last_share_rect(), c.expect);
    }
    settings_on_file f("[AS]\nlastsharerect=10,20,300,400\n");
    int32_t x = 0, y = 0, w = 0, h = 0;
    // share_rect hands out the stored form, corner and size, so the last two numbers are 300 and
    // 400 here but 310 and 420 in last_share_rect.
    f.s.share_rect(&x, &y, &w, &h);
    EXPECT_EQ((std::array<int32_t, 4>{x, y, w, h}), (std::array<int32_t, 4>{10, 20, 300, 400}));
}

TEST(settings, share_rectangle_is_written_back_as_corner_and_size) {
    temp_dir base;  // no data folder yet
    auto& s = gmv_util_settings::instance();
    // settings_on_file is not used because it would make the data folder; here the first store has
    // to create both folder and file.
    s.init("miravon", base.path() + "/miravon", base.path());
    s.set_share_rect(-1, 2, 30, 40);
    // The far corner is -1+30=29 and 2+40=42, while the file keeps the size 30,40.
    EXPECT_EQ(s.last_share_rect(), (gmv_rect{-1, 2, 29, 42}));
    EXPECT_EQ(read_file(base.path() + "/data/Vexoapp.ini"), "[AS]\nlastsharerect=-1,2,30,40\n");
    struct stat st;
    ASSERT_EQ(stat((base.path() + "/data").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: everything for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the settings folder is private";

    // A second init reads the file just written, so the values below come from disk and not from
    // what set_share_rect left in memory.
    s.init("miravon", base.path() + "/miravon", base.path());
    int32_t x = 0, y = 0, w = 0, h = 0;
    s.share_rect(&x, &y, &w, &h);
    EXPECT_EQ((std::array<int32_t, 4>{x, y, w, h}), (std::array<int32_t, 4>{-1, 2, 30, 40}));
}

TEST(settings, folders_come_from_the_base_text_or_the_user_configuration_folder) {
    temp_dir config;
    // Must be in place before init, which looks up the user configuration folder when the base
    // text is empty.
    miravon::test::scoped_env xdg("XDG_CONFIG_HOME", config.path());
    std::filesystem::create_directories(config.path() + "/Vexo/data");
    write_file(config.path() + "/Vexo/data/Vexoapp.ini", "[AS]\nframerate=12\n");

    auto& s = gmv_util_settings::instance();
    // The empty third argument selects the configuration folder, with "/Vexo" added to it. A base
    // that is given, as in the second init below, is used without that addition.
    s.init("miravon", "/opt/miravon/miravon", "");
    EXPECT_EQ(s.base_folder(), config.path() + "/Vexo");
    EXPECT_EQ(s.settings_file(), config.path() + "/Vexo/data/Vexoapp.ini");
    EXPECT_EQ(s.frame_rate(), 12);
    EXPECT_EQ(s.module_file_name(), "miravon");
    EXPECT_EQ(s.module_path(), "/opt/miravon/miravon");

    // This folder need not exist. The frame rate of 0 below also shows that the 12 from the
    // previous file is not carried over.
    s.init("miravon", "/opt/miravon/miravon", "/profiles/u1");
    EXPECT_EQ(s.settings_file(), "/profiles/u1/data/Vexoapp.ini");
    EXPECT_EQ(s.frame_rate(), 0) << "a missing file reads as 0";
    EXPECT_EQ(s.logs_folder(), "") << "no step chooses a logs folder";
    EXPECT_EQ(s.settings_file(), "/profiles/u1/data/Vexoapp.ini") << "asking for it keeps the chosen base";
}

// The number is stored under the name followed by "_logIndex", so "old" finds old_logIndex. A name
// without an entry reads as 0.
TEST(settings, rotating_log_numbers_are_kept_per_name) {
    settings_on_file f("[AS]\nold_logIndex=-4\n");
    EXPECT_EQ(f.s.log_index("miravon"), 0);
    f.s.set_log_index("miravon", 3);
    EXPECT_EQ(f.s.log_index("miravon"), 3);
    f.s.set_log_index("miravon", -1);
    EXPECT_EQ(f.s.log_index("miravon"), 3) << "a negative number is not stored";
    f.s.set_log_index("", 5);
    EXPECT_EQ(f.s.log_index(""), 0);
    EXPECT_EQ(f.s.log_index("old"), 0) << "a negative stored number reads as 0";
    // The exact text shows what was not written: no line for the empty name, no -1 for miravon,
    // and the stored -4 left as it was although it reads as 0. The new key goes after the existing
    // one.
    EXPECT_EQ(read_file(f.ini()), "[AS]\nold_logIndex=-4\nmiravon_logIndex=3\n");
}

TEST(settings, reload_and_capture_mode_read_the_file_again) {
    settings_on_file f("[AS]\ncapturemode=1\nmouserate=5\n");
    // Changed after init, so the two plain getters below must still answer 1 and 5.
    write_file(f.ini(), "[AS]\ncapturemode=4\nmouserate=6\n");
    EXPECT_EQ(f.s.capture_mode(false), 1);
    EXPECT_EQ(f.s.mouse_rate(), 5);
    // Asking with true reads more than the capture mode again: the mouse rate moves from 5 to 6
    // with it.
    EXPECT_EQ(f.s.capture_mode(true), 4);
    EXPECT_EQ(f.s.mouse_rate(), 6);
    write_file(f.ini(), "[AS]\nmouserate=-2\n");
    f.s.reload();
    EXPECT_EQ(f.s.mouse_rate(), 50);
}

TEST(settings, the_settings_logger_follows_the_file_on_every_init) {
    settings_on_file f("[AS]\nlog2mem=1\n");
    gmv_logger* logger = f.s.logger();
    ASSERT_NE(logger, nullptr);
    EXPECT_TRUE(logger->initialised()) << "its console handler is enough";
    EXPECT_TRUE(logger->log_to_memory());
    // 10 * 1024 * 1024.
    EXPECT_EQ(logger->memory_threshold(), 10485760u);
    f.s.flush_logger();

    write_file(f.ini(), "[AS]\nlog2mem=0\n");
    f.s.init("miravon", f.base.path() + "/bin/miravon", f.base.path());
    // The logger is asked for again, so the checks do not depend on the earlier pointer outliving
    // the second init.
    ASSERT_NE(f.s.logger(), nullptr);
    EXPECT_FALSE(f.s.logger()->log_to_memory());
    EXPECT_TRUE(f.s.logger()->initialised());
}

TEST(settings, start_time_is_stamped_at_init) {
    const auto stamp_now = [] {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        localtime_r(&now, &t);
        char text[32];
        std::strftime(text, sizeof text, "[%Y%m%d-%H%M%S]", &t);
        return std::string(text);
    };
    // The two stamps enclose the init, so the stamp under test must lie between them, or equal one
    // when all fall within the same second.
    const std::string before = stamp_now();
    settings_on_file f("");
    const std::string after = stamp_now();
    const std::string& stamp = f.s.start_time_stamp();
    ASSERT_EQ(stamp.size(), 17u) << stamp;  // "[YYYYMMDD-HHMMSS]"
    for (size_t i = 0; i < stamp.size(); ++i) {
        // Builds the expected shape by position: brackets at 0 and 16, a dash at 9, and '0'
        // standing for any digit elsewhere. That makes 1+8+1+6+1=17 characters.
        const char expect = i == 0 ? '[' : i == 9 ? '-' : i == 16 ? ']' : '0';
        if (expect == '0') {
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
        } else {
            EXPECT_EQ(stamp[i], expect) << stamp;
        }
    }
    // Comparing text compares times here, because the fields have fixed widths and run from year
    // down to second.
    EXPECT_LE(before, f.s.start_time_stamp());
    EXPECT_LE(f.s.start_time_stamp(), after);
}

}  // namespace
