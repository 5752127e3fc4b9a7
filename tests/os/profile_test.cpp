/*
 * Drives the settings-file functions of os::profile through real files in a temporary folder,
 * judging them by the value returned or by the exact bytes left on disk. The tests that go through
 * a table write each case's text to the same a.ini, call the function, then compare, so a case
 * fails under its own name through SCOPED_TRACE. Reads, integer parsing, writes, refusals and
 * deletions are taken in turn. What a write leaves behind is also checked around the file: its
 * mode, a link that leads to it and stray temporary files. Each test owns its folder, so no order
 * between tests is needed.
 */
#include "os/profile.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

namespace profile_test {

using miravon::test::read_file;
using miravon::test::temp_dir;
using miravon::test::write_file;

// One lookup in a file that holds exactly the text in `file`. `section` and `key` are the names
// asked for, which may differ in case from the names in the file.
struct read_case {
    const char* name;
    const char* file;
    const char* section;
    const char* key;
    const char* expect;  // with the default "dflt"
};

// An empty or blank value counts as absent and gives the default. A key counts only inside the
// first section of its name, so the second [AS] is never looked at. Damaged lines are tolerated: a
// line without '=' is passed over, and a header without ']' still opens its section.
TEST(profile, reads_values_as_the_windows_profile_functions_do) {
    const read_case cases[] = {
        {"plain", "[AS]\nlog=1\n", "AS", "log", "1"},
        {"section and key in another case", "[as]\nLOG=1\n", "As", "lOg", "1"},
        {"blanks and tabs around names and values", "  [ AS ]\n \t log \t=  \t 7 x \t\n", "AS", "log", "7 x"},
        {"absent key", "[AS]\nlog=1\n", "AS", "dumpimg", "dflt"},
        {"absent section", "[XX]\nlog=1\n", "AS", "log", "dflt"},
        {"empty value", "[AS]\nlog=\n", "AS", "log", "dflt"},
        {"value of blanks", "[AS]\nlog=   \n", "AS", "log", "dflt"},
        {"key of another section", "[AS]\na=1\n[BB]\nlog=2\n", "AS", "log", "dflt"},
        {"key before every section", "log=3\n[AS]\n", "AS", "log", "dflt"},
        {"first section and first key win", "[AS]\nlog=1\nlog=2\n[AS]\nlog=3\n", "AS", "log", "1"},
        {"value with '=' in it", "[AS]\nk=a=b\n", "AS", "k", "a=b"},
        {"CR LF line ends", "[AS]\r\nlog=5\r\nx=6\r\n", "AS", "log", "5"},
        {"byte-order mark", "\xEF\xBB\xBF[AS]\nlog=9\n", "AS", "log", "9"},
        {"no final line break", "[AS]\nlog=4", "AS", "log", "4"},
        {"line without '='", "[AS]\nlog\nlog=8\n", "AS", "log", "8"},
        {"header without ']'", "[AS\nlog=8\n", "AS", "log", "8"},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path gets new contents for each case, so a reader that kept an earlier file in
        // memory would return stale values here.
        write_file(dir / "a.ini", c.file);
        EXPECT_EQ(os::profile::read_string(dir / "a.ini", c.section, c.key, "dflt", 255), c.expect);
    }
    // A file that does not exist reads like an absent key and raises no error.
    EXPECT_EQ(os::profile::read_string(dir / "missing.ini", "AS", "log", "dflt", 255), "dflt");
}

// The limit of 255 counts characters, not bytes, and it applies to the default as well as to
// stored values.
TEST(profile, cuts_long_values_and_drops_the_defaults_trailing_blanks) {
    temp_dir dir;
    const std::string long_value(300, 'v');
    // 254 ASCII characters, then characters of two and three bytes.
    const std::string wide = std::string(254, 'w') + "\xC3\xA9\xE2\x82\xAC";
    write_file(dir / "a.ini", "[AS]\nlong=" + long_value + "\nwide=" + wide + "\n");
    EXPECT_EQ(os::profile::read_string(dir / "a.ini", "AS", "long", "", 255), std::string(255, 'v'));
    // The 254 letters and the two-byte character make 255 characters in 256 bytes, so the
    // three-byte character is the one that falls away. A cut by bytes would have split the
    // two-byte character.
    EXPECT_EQ(os::profile::read_string(dir / "a.ini", "AS", "wide", "", 255),
              std::string(254, 'w') + "\xC3\xA9")
        << "cut after 255 characters, not inside one";
    // Only trailing blanks of the default go; the two leading ones stay.
    EXPECT_EQ(os::profile::read_string(dir / "a.ini", "AS", "none", "  d  ", 255), "  d");
    EXPECT_EQ(os::profile::read_string(dir / "a.ini", "AS", "none", std::string(300, 'd'), 255),
              std::string(255, 'd'));
}

// An optional sign and the digits after it count, and reading stops at the first other character:
// "12abc" gives 12 and "0x10" gives 0. Values wrap at 32 bits, so 4294967295 becomes -1. Text
// without digits gives 0, while an empty value gives the default.
TEST(profile, reads_integers_in_decimal) {
    const struct {
        const char* value;
        int32_t expect;
    } cases[] = {
        {"42", 42},         {"-1", -1},
        {"+17", 17},        {"12abc", 12},
        {"abc", 0},         {"-", 0},
        {"0x10", 0},        {"2147483647", INT32_MAX},
        {"4294967295", -1}, {"-2147483648", INT32_MIN},
        {"007", 7},         {"", 99 /* the default */},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        write_file(dir / "a.ini", std::string("[AS]\nn=") + c.value + "\n");
        EXPECT_EQ(os::profile::read_int(dir / "a.ini", "AS", "n", 99), c.expect);
    }
    EXPECT_EQ(os::profile::read_int(dir / "a.ini", "AS", "absent", -3), -3);
}

// One write and the whole file expected after it. `after` is compared byte for byte, so it also
// fixes line ends, blank lines and the byte-order mark.
struct write_case {
    const char* name;
    const char* before;  // null: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

// A replaced line is rebuilt as key=value with the file's own spelling of the key, so "  LOG = 5 "
// becomes "LOG=-5". Added lines take the line ends the file already uses, and a missing final line
// break is supplied before anything is appended.
TEST(profile, writes_change_one_line_and_keep_the_rest) {
    const write_case cases[] = {
        {"new file", nullptr, "AS", "log", "1", "[AS]\nlog=1\n"},
        {"empty file", "", "AS", "log", "1", "[AS]\nlog=1\n"},
        {"replaces the value, keeps the key's spelling and every other byte",
         "; comment\n[other]\nLog = 0\n\n[as]\n  LOG = 5 \nx=y\n", "AS", "log", "-5",
         "; comment\n[other]\nLog = 0\n\n[as]\nLOG=-5\nx=y\n"},
        {"adds the key after the section's last line, before blank lines", "[AS]\na=1\n\n[B]\nb=2\n", "AS",
         "c", "3", "[AS]\na=1\nc=3\n\n[B]\nb=2\n"},
        {"adds the key to an empty section", "[AS]\n[B]\n", "as", "c", "3", "[AS]\nc=3\n[B]\n"},
        {"appends the section", "[B]\nb=2\n", "AS", "c", "3", "[B]\nb=2\n[AS]\nc=3\n"},
        {"keeps CR LF line ends", "[B]\r\nb=2\r\n", "AS", "c", "3", "[B]\r\nb=2\r\n[AS]\r\nc=3\r\n"},
        {"replaces inside a CR LF file", "[AS]\r\nc=1\r\nd=2\r\n", "AS", "c", "3", "[AS]\r\nc=3\r\nd=2\r\n"},
        {"no final line break, appended", "[B]\nb=2", "AS", "c", "3", "[B]\nb=2\n[AS]\nc=3\n"},
        {"no final line break, CR LF, appended", "[B]\r\nb=2", "AS", "c", "3",
         "[B]\r\nb=2\r\n[AS]\r\nc=3\r\n"},
        {"no final line break, replaced", "[AS]\nc=1\nd=2", "AS", "c", "3", "[AS]\nc=3\nd=2"},
        {"added to the last section without a final line break", "[AS]\nc=1", "AS", "d", "2",
         "[AS]\nc=1\nd=2\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[AS]\nc=1\n", "AS", "c", "2", "\xEF\xBB\xBF[AS]\nc=2\n"},
        {"empty value", "[AS]\nc=1\n", "AS", "c", "", "[AS]\nc=\n"},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "a.ini";
        // Without this, a case whose `before` is null would start from the file of the case before
        // it.
        std::filesystem::remove(path);
        if (c.before) write_file(path, c.before);
        ASSERT_TRUE(os::profile::write_string(path, c.section, c.key, c.value));
        EXPECT_EQ(read_file(path), c.after);
        // Reading back closes the circle. An empty value was written as "c=", which the reader
        // treats as absent, hence the default.
        EXPECT_EQ(os::profile::read_string(path, c.section, c.key, "dflt", 255), *c.value ? c.value : "dflt");
    }
}

// Each refused text would read back as something else: a line break adds a line of its own, ']'
// ends the header early, '=' in a key moves the split, and a leading '[' turns the key into a
// header. Empty or blank names are refused too.
TEST(profile, refuses_writes_that_would_break_the_file) {
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"", "k", "v"},     {"AS", "", "v"},       {"  ", "k", "v"},  {"AS", "k", "v\nevil=1"},
        {"AS", "k", "v\r"}, {"AS", "k\n[x]", "v"}, {"A]S", "k", "v"}, {"A\nS", "k", "v"},
        {"AS", "k=j", "v"}, {"AS", "[k", "v"},
    };
    temp_dir dir;
    const std::string path = dir / "a.ini";
    write_file(path, "[AS]\nk=1\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "|" + c.key + "|" + c.value);
        EXPECT_FALSE(os::profile::write_string(path, c.section, c.key, c.value));
    }
    // The file is written once before the loop, so this single check covers all the refused writes
    // together.
    EXPECT_EQ(read_file(path), "[AS]\nk=1\n");
    EXPECT_FALSE(os::profile::write_string(dir / "no-folder/a.ini", "AS", "k", "v"))
        << "the folder must exist";
}

TEST(profile, replaces_the_file_whole_keeping_its_mode_and_links) {
    temp_dir dir;
    const std::string real = dir / "real.ini";
    write_file(real, "[AS]\nk=1\n");
    // 0640 differs from the 0600 a new file gets below, so a replacement that took the default
    // mode would be noticed.
    chmod(real.c_str(), 0640);
    const std::string link = dir / "link.ini";
    std::filesystem::create_symlink(real, link);
    const auto before = std::filesystem::status(real);

    // The write goes through the link, and the new contents must arrive in the file it points to.
    // Renaming a new file over the link's own path would replace the link instead.
    ASSERT_TRUE(os::profile::write_string(link, "AS", "k", "2"));
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(read_file(real), "[AS]\nk=2\n");
    EXPECT_EQ(std::filesystem::status(real).permissions(), before.permissions());

    struct stat st;

    ASSERT_TRUE(os::profile::write_string(dir / "fresh.ini", "AS", "k", "1"));
    ASSERT_EQ(stat((dir / "fresh.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "settings are private to the user";
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++files;
    // The three are real.ini, link.ini and fresh.ini.
    EXPECT_EQ(files, 3u) << "no temporary file is left behind";
}

// The input mixes LF and CR LF ends and has a second section of the same name in lower case, whose
// "later=ds" must not appear. Blanks inside a line, as in "Cam A = ds", are kept.
TEST(profile, reads_a_section_line_by_line) {
    temp_dir dir;
    const std::string path = dir / "a.ini";
    write_file(path,
               "[other]\nx=1\n[Video Capture Method]\r\n  Cam A = ds \r\n\r\n; note\r\nno equals\r\n"
               "Caméra=mf\r\n[next]\r\ny=2\r\n[video capture method]\r\nlater=ds\r\n");
    std::vector<std::string> lines;
    ASSERT_TRUE(os::profile::read_section(path, "video capture method", &lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"Cam A = ds", "no equals", "Caméra=mf"}))
        << "the first section of the name, trimmed lines, no blanks or comments";
    EXPECT_FALSE(os::profile::read_section(path, "absent", &lines));
    // The vector still held three lines from the call above, so a failed read has to clear it.
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(os::profile::read_section(dir / "missing.ini", "other", &lines));
}

// Success means the key is not there afterwards, so an absent key and a missing file also return
// true. When the last line has no line break, the break before it goes too: "a=1\nb=2" becomes
// "a=1".
TEST(profile, deletes_one_key_and_keeps_the_rest) {
    const struct {
        const char* name;
        const char* before;  // null: no file
        const char* section;
        const char* key;
        const char* after;  // null: no file
    } cases[] = {
        {"middle key", "[AS]\r\na=1\r\nB = 2\r\nc=3\r\n", "as", "b", "[AS]\r\na=1\r\nc=3\r\n"},
        {"last line without a line break", "[AS]\na=1\nb=2", "AS", "b", "[AS]\na=1"},
        {"the same key of another section stays", "[X]\nb=1\n[AS]\nb=2\n", "AS", "b", "[X]\nb=1\n[AS]\n"},
        {"absent key", "[AS]\na=1\n", "AS", "b", "[AS]\na=1\n"},
        {"no file", nullptr, "AS", "b", nullptr},
    };
    temp_dir dir;
    const std::string path = dir / "a.ini";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.before) write_file(path, c.before);
        EXPECT_TRUE(os::profile::delete_key(path, c.section, c.key));
        if (c.after) {
            EXPECT_EQ(read_file(path), c.after);
        } else {
            // Deleting from a missing file must not create an empty one.
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
    EXPECT_FALSE(os::profile::delete_key(dir.path(), "AS", "b")) << "a folder is not a settings file";
}

}  // namespace
