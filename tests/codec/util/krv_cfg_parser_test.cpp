/*
 * Checks the ini-style configuration reader from text to typed values and back to text. A test
 * writes a file into a temporary directory, or starts from an empty parser and fills it with Set,
 * and then looks entries up as "section:key" with a key size and a default. Dump closes the
 * circle: its text is compared literally and is also read back by Python's configparser. The
 * string and number helpers are called directly, without a parser. The tests share only the sample
 * text; parsers and directories are local to a test, so none depends on another's entries.
 */
#include "codec/util/krv_cfg_parser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "cfg_test_support.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace ns_util {
namespace krv_cfg_parser_test {

using miravon::test::run_command;
using miravon::test::temp_dir;
using miravon::test::write_file;

std::string dump(const krvCCfgParserBasic& cfg) {
    return test::dump_text(&cfg);
}

// The values are chosen to separate the reader's rules: number prefixes, trailing text, overflow,
// padding, quotes and comment marks. The last entry ends its first line with a backslash, so its
// value goes on in the next line and reads as "onetwo".
constexpr char kFile[] =
    "# test run\n"
    "[Section_Basic]\n"
    "Source_Width = 0x280\n"
    "octal = 0640\n"
    "trailing = 12abc\n"
    "word = abc\n"
    "huge = 99999999999\n"
    "tiny = -99999999999\n"
    "blank =    42   \n"
    "rate = 29.97\n"
    "quoted = \"a;b\" ; comment\n"
    "plain = a;b\n"
    "hashed = a#b\n"
    "Mixed = CamelCase\n"
    "; a comment line\n"
    "[other]\n"
    "split = one\\\n"
    "two\n";

TEST(cfg_reader, typed_lookups_of_a_file) {
    temp_dir dir;
    write_file(dir / "run.cfg", kFile);
    krvCCfgParserBasic cfg((dir / "run.cfg").c_str());
    ASSERT_TRUE(cfg.HasDictionary());

    // The number's prefix picks the base: 0x280 is 2*256 + 8*16 = 640 and 0640 is 6*64 + 4*8 =
    // 416. Reading stops at the first character that is no digit, so "12abc" gives 12 and "abc"
    // gives 0, and values out of range stop at the int limits.
    const struct {
        const char* key;
        int expect;
    } ints[] = {
        {"section_basic:source_width", 640},  // hexadecimal, and names lowered in the file
        {"SECTION_BASIC:Source_Width", 640},  // and in the lookup
        {"section_basic:octal", 416},        {"section_basic:trailing", 12},  {"section_basic:word", 0},
        {"section_basic:huge", INT_MAX},     {"section_basic:tiny", INT_MIN}, {"section_basic:blank", 42},
        {"section_basic:missing", -7},       {"nosuch:source_width", -7},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.key);
        // The default -7 is the value of no entry in the file, so it tells an absent key from one
        // that is present but reads as 0.
        EXPECT_EQ(cfg.GetInt(c.key, 256, -7), c.expect);
    }

    // A semicolon or hash sign ends an unquoted value, while quotes keep it as text. Only names
    // are lowered; "CamelCase" keeps its capitals.
    const struct {
        const char* key;
        const char* expect;
    } texts[] = {
        {"section_basic:quoted", "a;b"}, {"section_basic:plain", "a"},
        {"section_basic:hashed", "a"},   {"section_basic:mixed", "CamelCase"},
        {"other:split", "onetwo"},       {"section_basic:missing", "fallback"},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.key);
        EXPECT_STREQ(cfg.GetString(c.key, 256, "fallback"), c.expect);
    }

    EXPECT_DOUBLE_EQ(cfg.GetDouble("section_basic:rate", 256, 1.0), 29.97);
    // The key exists, so its unreadable text counts as 0.0 and the default of 1.0 is not used.
    EXPECT_DOUBLE_EQ(cfg.GetDouble("section_basic:word", 256, 1.0), 0.0);
    EXPECT_DOUBLE_EQ(cfg.GetDouble("section_basic:missing", 256, 1.5), 1.5);
}

TEST(cfg_reader, key_size_bounds_the_lookup) {
    krvCCfgParserBasic cfg;
    ASSERT_EQ(cfg.Set("s:abc", 256, "1", 256), 0);
    // Only the first key_size characters are read: "s:abcdef" cut to five finds "s:abc".
    EXPECT_EQ(cfg.GetInt("s:abcdef", 5, -1), 1);
    // Six characters make "s:abcd", which was never set, so the default comes back.
    EXPECT_EQ(cfg.GetInt("s:abcdef", 6, -1), -1);
    // Set reads at most value_size characters of a value.
    ASSERT_EQ(cfg.Set("s:v", 256, "12345", 3), 0);
    // With a null default, a failed lookup cannot pass for the text "123".
    EXPECT_STREQ(cfg.GetString("s:v", 256, nullptr), "123");
}

TEST(cfg_reader, unloadable_files_leave_no_dictionary) {
    temp_dir dir;
    // A line holds at most 1023 bytes with its line break.
    const std::string longest = "[s]\nk=" + std::string(1023 - 3, 'v') + "\n";
    // "k=" and the line break take 3 bytes, so 1021 letters make a line of 1024, one over the
    // limit. The longest line that fits carries 1020 letters, the length checked below.
    const std::string too_long = "[s]\nk=" + std::string(1024 - 3, 'v') + "\n";
    write_file(dir / "longest.cfg", longest);
    write_file(dir / "too_long.cfg", too_long);

    krvCCfgParserBasic fits((dir / "longest.cfg").c_str());
    ASSERT_TRUE(fits.HasDictionary());
    EXPECT_EQ(std::string(fits.GetString("s:k", 256, "")).size(), 1020u);

    // One overlong line has the same effect as a file that is not there: lookups return the
    // caller's default, Set refuses with -1 and the dump is empty.
    for (const std::string& path : {dir / "too_long.cfg", dir / "missing.cfg"}) {
        SCOPED_TRACE(path);
        krvCCfgParserBasic cfg(path.c_str());
        EXPECT_FALSE(cfg.HasDictionary());
        EXPECT_EQ(cfg.GetInt("s:k", 256, 5), 5);
        EXPECT_STREQ(cfg.GetString("s:k", 256, "d"), "d");
        EXPECT_EQ(cfg.GetDouble("s:k", 256, 2.5), 2.5);
        EXPECT_EQ(cfg.Set("s:k", 256, "x", 256), -1);
        EXPECT_EQ(dump(cfg), "");
    }
    // A null path also ends without a dictionary, unlike the default constructor, after which Set
    // succeeds in the tests around this one.
    krvCCfgParserBasic none(nullptr);
    EXPECT_FALSE(none.HasDictionary());
}

TEST(cfg_reader, last_line_without_line_break_is_read) {
    temp_dir dir;
    // The text stops right after "0x10", so b is stored only if the end of the file closes a line
    // as a line break does.
    write_file(dir / "open.cfg", "[s]\na = 1\nb = 0x10");
    krvCCfgParserBasic cfg((dir / "open.cfg").c_str());
    ASSERT_TRUE(cfg.HasDictionary());
    EXPECT_EQ(cfg.GetInt("s:a", 256, -1), 1);
    EXPECT_EQ(cfg.GetInt("s:b", 256, -1), 16);
}

TEST(cfg_reader, set_replaces_and_dump_writes_ini) {
    krvCCfgParserBasic cfg;
    // A name without a colon and with a null value creates the section itself, which is how the
    // dump gets its heading.
    EXPECT_EQ(cfg.Set("section_basic", 256, nullptr, 0), 0);
    EXPECT_EQ(cfg.Set("section_basic:workdir", 256, "/tmp/Run", 256), 0);
    EXPECT_STREQ(cfg.GetString("SECTION_BASIC:WORKDIR", 256, nullptr), "/tmp/Run");
    EXPECT_EQ(cfg.Set("section_basic:source_width", 256, "640", 256), 0);
    // Set lowers the names too, so this replaces the entry made one line earlier. The dump
    // therefore has a single source_width line, still after workdir.
    EXPECT_EQ(cfg.Set("Section_Basic:Source_Width", 256, "1280", 256), 0);
    EXPECT_EQ(cfg.GetInt("section_basic:source_width", 256, 0), 1280);
    // A section without keys must still appear in the dump.
    EXPECT_EQ(cfg.Set("empty", 256, nullptr, 0), 0);

    // The library's form: every section after an empty line and followed by one, and an
    // empty line at the end.
    EXPECT_EQ(dump(cfg),
              "\n[section_basic]\n"
              "workdir                        = /tmp/Run\n"
              "source_width                   = 1280\n"
              "\n"
              "\n[empty]\n"
              "\n"
              "\n");
}

TEST(cfg_reader, string_helpers) {
    // Null counts as length 0, and otherwise the second argument caps the result: "abcdef" with 4
    // gives 4.
    EXPECT_EQ(krv_strnlen_or_zero(nullptr, 10), 0u);
    EXPECT_EQ(krv_strnlen_or_zero("abcdef", 4), 4u);
    EXPECT_EQ(krv_strnlen_or_zero("ab", 4), 2u);
    const char* key = "sec:key:more";
    // The first colon separates, so everything after it, "key:more", is the key and may hold
    // further colons.
    EXPECT_EQ(krv_find_key_separator(key), key + 3);
    EXPECT_EQ(krv_find_key_separator("nocolon"), nullptr);

    char s[256], k[256], v[256];
    ASSERT_EQ(krv_format_entry("sec", "key", "value", s, k, v), 1);
    EXPECT_STREQ(s, "sec");
    EXPECT_STREQ(k, "key");
    EXPECT_STREQ(v, "value");
    // The buffers hold 256 characters with the terminator: 255 is the longest text that fits and
    // 256 is refused, whichever of the three parts is too long.
    const std::string longest(255, 'x'), too_long(256, 'y');
    // This accepted call leaves "a" in s, which the last check of the test relies on after four
    // refusals.
    ASSERT_EQ(krv_format_entry("a", "b", longest.c_str(), s, k, v), 1);
    EXPECT_EQ(std::string(v), longest);
    EXPECT_EQ(krv_format_entry(too_long.c_str(), "b", "c", s, k, v), 0);
    EXPECT_EQ(krv_format_entry("a", too_long.c_str(), "c", s, k, v), 0);
    EXPECT_EQ(krv_format_entry("a", "b", too_long.c_str(), s, k, v), 0);
    EXPECT_EQ(krv_format_entry("a", nullptr, "c", s, k, v), 0);
    EXPECT_STREQ(s, "a");  // a refused entry leaves the buffers as they were
}

TEST(cfg_reader, numbers_read_as_32_bit_strtol_and_strtoul) {
    // Signed and unsigned reading part at the top bit: a one, thirty zeros and a one are
    // 0x80000001, which fits only the unsigned type. "-101" in base 2 is -5, or 2^32 - 5 =
    // 0xfffffffb unsigned. A sign must stand directly before the digits, so "- 5" and "--5" give
    // 0.
    const struct {
        const char* text;
        int base;
        int32_t as_signed;
        uint32_t as_unsigned;
    } cases[] = {
        {"101", 2, 5, 5},
        {"  -101", 2, -5, 0xfffffffb},
        {"10000000000000000000000000000001", 2, INT32_MAX, 0x80000001},
        {"111111111111111111111111111111111", 2, INT32_MAX, UINT32_MAX},
        {"12x", 2, 1, 1},
        {"x", 2, 0, 0},
        {"0x1F", 0, 31, 31},
        {"- 5", 0, 0, 0},
        {"--5", 0, 0, 0},
        {"+7", 0, 7, 7},
        {"-99999999999", 0, INT32_MIN, UINT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(krv_text_to_int32(c.text, c.base), c.as_signed);
        EXPECT_EQ(krv_text_to_uint32(c.text, c.base), c.as_unsigned);
    }
}

// Python's configparser reads the dump back to the same sections, keys and values.
TEST(cfg_reader, dump_read_back_by_configparser) {
    // Importing the module is the probe, so an interpreter without configparser skips the test as
    // well.
    if (!run_command("/usr/bin/python3 -c 'import configparser'"))
        MIRAVON_SKIP_NOT_INSTALLED("/usr/bin/python3");
    temp_dir dir;
    write_file(dir / "in.cfg",
               "[Section_Basic]\nWorkDir = \"/tmp/a;b c\"\nsource_width = 1280\nname = x # note\n"
               "[section_enc_spatial_0_capability_param]\ncustom_max_mbps=300\nempty=\n"
               "[Lonely]\n");
    krvCCfgParserBasic cfg((dir / "in.cfg").c_str());
    ASSERT_TRUE(cfg.HasDictionary());
    // Percent, equals and colon have a meaning in ini files, so this value shows whether the dump
    // still reads back unchanged. The next entry does the same for a key with a colon in it.
    ASSERT_EQ(cfg.Set("section_basic:percent", 256, "50% =:", 256), 0);
    ASSERT_EQ(cfg.Set("section_basic:odd:key", 256, "v", 256), 0);
    std::FILE* out = std::fopen((dir / "dump.ini").c_str(), "w");
    ASSERT_NE(out, nullptr);
    cfg.Dump(out);
    // Closing flushes the buffered text; Python opens the file by name and would otherwise find it
    // incomplete.
    std::fclose(out);

    std::string listing;
    ASSERT_TRUE(run_command("/usr/bin/python3 '" MIRAVON_SOURCE_DIR "/tests/codec/util/ini_read_back.py' '" +
                                (dir / "dump.ini") + "'",
                            &listing));
    // A row with an empty key stands for the section itself, so "lonely" is expected although it
    // has no entries.
    const std::map<std::pair<std::string, std::string>, std::string> expect = {
        {{"section_basic", ""}, ""},
        {{"section_basic", "workdir"}, "/tmp/a;b c"},
        {{"section_basic", "source_width"}, "1280"},
        {{"section_basic", "name"}, "x"},
        {{"section_basic", "percent"}, "50% =:"},
        {{"section_basic", "odd:key"}, "v"},
        {{"section_enc_spatial_0_capability_param", ""}, ""},
        {{"section_enc_spatial_0_capability_param", "custom_max_mbps"}, "300"},
        {{"section_enc_spatial_0_capability_param", "empty"}, ""},
        {{"lonely", ""}, ""},
    };
    std::map<std::pair<std::string, std::string>, std::string> got;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // A listing line is section, tab, key, tab, value. Without a tab, a is npos and a + 1
        // wraps to 0, so the second search fails as well and checking b covers both.
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        ASSERT_NE(b, std::string::npos) << line;
        got[{line.substr(0, a), line.substr(a + 1, b - a - 1)}] = line.substr(b + 1);
    }
    EXPECT_EQ(got, expect);
    // The same rows are looked up in the parser, so the dump is compared with what GetString
    // returns and not only with the table.
    for (const auto& [name, value] : got) {
        if (name.second.empty()) continue;
        EXPECT_STREQ(cfg.GetString((name.first + ":" + name.second).c_str(), 256, nullptr), value.c_str());
    }
}

}  // namespace
}  // namespace ns_util
