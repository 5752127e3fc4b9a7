/*
 * Writes small ini files into a temporary folder and reads them back through gmv_profile_file,
 * covering trimmed strings, raw copies into a caller's buffer, and writes. The write test also
 * compares the whole file text, so a refused call that still touched the file would show.
 */
#include "app/gmv_profile_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace profile_file_test {

using miravon::test::read_file;
using miravon::test::temp_dir;
using miravon::test::write_file;

TEST(profile_file, strings_are_trimmed_cut_and_defaulted) {
    temp_dir dir;
    const std::string path = dir / "Vexoapp.ini";
    // The version value has blanks on both sides, and the long one has 300 characters, of which
    // get_string returns 255.
    write_file(path, "[AS]\nversion=  1.2.3 \nempty=\nblanks=    \nlong=" + std::string(300, 'x') +
                         "\ninner=a  b\n");
    const gmv_profile_file file(path, 0);
    const struct {
        const char* key;
        const char* dflt;
        std::string expect;
    } cases[] = {
        {"version", "d", "1.2.3"},
        {"absent", "d", "d"},
        {"empty", "d", "d"},
        {"blanks", "d", "d"},
        {"long", "d", std::string(255, 'x')},
        {"inner", "d", "a  b"},
        {"absent", "  padded default  ", "padded default"},
        {"absent", "   ", "   "},  // made only of blanks: unchanged
        {"absent", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / '" + c.dflt + "'");
        EXPECT_EQ(file.get_string("AS", c.key, c.dflt), c.expect);
    }
    // A null default is accepted: it does not disturb a value that is present, and an absent key
    // then reads as empty.
    EXPECT_EQ(file.get_string("AS", "version", nullptr), "1.2.3");
    EXPECT_EQ(file.get_string("AS", "absent", nullptr), "");
}

TEST(profile_file, raw_strings_fill_a_caller_buffer) {
    temp_dir dir;
    // The u value is two characters of two UTF-8 bytes each. A 4-byte buffer has room for 3 bytes
    // and the NUL, so the second character would be split and is dropped whole, giving length 2.
    write_file(dir / "a.ini", "[AS]\nk=abcdef\nu=\xC3\xA9\xC3\xA9\n");
    const gmv_profile_file file(dir / "a.ini", 0);
    char buffer[4] = {'z', 'z', 'z', 'z'};
    EXPECT_EQ(file.get_string_raw("AS", "k", "", buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(file.get_string_raw("AS", "u", "", buffer, sizeof buffer), 2u) << "never half a character";
    EXPECT_STREQ(buffer, "\xC3\xA9");
    // A default is cut to the buffer just as a stored value is.
    EXPECT_EQ(file.get_string_raw("AS", "none", "dflt  ", buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "dfl");
    EXPECT_EQ(file.get_string_raw("AS", "k", "", nullptr, 4), 0u);
    EXPECT_EQ(file.get_string_raw("AS", "k", "", buffer, 0), 0u);
}

TEST(profile_file, writes_integers_and_texts) {
    temp_dir dir;
    const std::string path = dir / "a.ini";
    gmv_profile_file file(path, 7);
    EXPECT_TRUE(file.set_int("AS", "n", -5));
    EXPECT_EQ(read_file(path), "[AS]\nn=-5\n");
    EXPECT_EQ(file.get_int("AS", "n", 0), -5);
    EXPECT_TRUE(file.set_string("AS", "t", "x y"));
    EXPECT_EQ(file.get_string("AS", "t", ""), "x y");

    EXPECT_FALSE(file.set_string("AS", nullptr, "v"));
    EXPECT_FALSE(file.set_string("AS", "k", nullptr));
    EXPECT_FALSE(file.set_string("", "k", "v"));
    EXPECT_FALSE(file.set_string(nullptr, "k", "v"));
    EXPECT_EQ(read_file(path), "[AS]\nn=-5\nt=x y\n") << "refused writes change nothing";

    // The flag is replaced even when the path is null.
    EXPECT_TRUE(file.set_path(nullptr, 3));
    EXPECT_EQ(file.path(), path) << "a null path keeps the stored one";
    EXPECT_EQ(file.flag(), 3);
    EXPECT_TRUE(file.set_path((dir / "b.ini").c_str(), 4));
    // The new path has no file yet, so the default 11 comes back instead of the -5 stored under
    // the old path.
    EXPECT_EQ(file.get_int("AS", "n", 11), 11);
}

}  // namespace
