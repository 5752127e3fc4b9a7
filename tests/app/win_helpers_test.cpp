/*
 * Checks a set of process and file helpers, mostly against real inputs: argument arrays, ELF
 * images built in a temporary folder, a running child process and the libraries installed on the
 * machine. Each test stands alone and feeds one helper both good and refused input. Where a helper
 * writes to a buffer or string, the test fills it with a known value first, so that a refusal
 * which leaves it alone can be told from one that writes. The folder test also depends on settings
 * held in a shared object, which it has to initialise before each group of calls.
 */
#include "app/win_helpers.h"
#include "app/gmv_util_settings.h"

#include "support/child_process.h"
#include "support/elf_builder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace win_helpers_test {

using miravon::test::temp_dir;

// The match is on the whole argument and is case-sensitive. The answer is whatever element comes
// next, even another option: {"-event", "-exit", "5"} gives "-exit". A name in last place has
// nothing after it and gives null, and a null element is passed over.
TEST(find_option_value, answers_the_argument_after_the_first_match) {
    const struct {
        std::vector<const char*> args;
        const char* name;
        const char* expect;
    } cases[] = {
        {{"miravon", "-event", "12", "-exit", "13", "-pid", "99"}, "-exit", "13"},
        {{"miravon", "-event", "12"}, "-event", "12"},
        {{"miravon", "-event", "12"}, "-pid", nullptr},
        {{"miravon", "-event"}, "-event", nullptr},
        {{"-x", "1", "-x", "2"}, "-x", "1"},
        {{"-event", "-exit", "5"}, "-event", "-exit"},
        {{"-EVENT", "1"}, "-event", nullptr},
        {{"-event=1"}, "-event", nullptr},
        {{nullptr, "-event", "7"}, "-event", "7"},
        {{}, "-event", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* const* first = c.args.data();
        // The range is half-open, so the row without arguments passes two equal pointers and
        // nothing may be read through them.
        const char* got = find_option_value(first, first + c.args.size(), c.name);
        if (c.expect == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.expect);
        }
    }
    const char* args[] = {"-a", "1"};
    EXPECT_EQ(find_option_value(args, args + 2, nullptr), nullptr);
    EXPECT_EQ(find_option_value(nullptr, nullptr, "-a"), nullptr);
}

TEST(version_code, is_that_of_windows_10) {
    EXPECT_EQ(get_os_version_code(), 100);
    EXPECT_EQ(get_os_version_code(), 100) << "from the cache";
}

// The result and the two texts are checked separately, because a call can answer false and still
// have filled the description slot, as the row with flags 2 shows.
struct version_case {
    const char* name;
    std::vector<miravon::test::elf_note> notes;
    // Bit 1 asks for the version and bit 2 for the description, so 3 asks for both.
    uint32_t flags;
    bool result;
    const char* version;      // null: out[0] untouched
    const char* description;  // null: out[64] untouched
};

TEST(file_version_text, reads_version_and_description) {
    using miravon::test::text_descriptor;
    using miravon::test::version_descriptor;
    const std::string long_text(300, 'd');
    // The last part is padded to four digits but not cut: 4 becomes "0004" and 12345 stays as it
    // is. With flags 3, a wrong signature still leaves an empty description, while a note of
    // another owner leaves both slots untouched.
    const version_case cases[] = {
        {"both",
         {{"Miravon", 1, version_descriptor(1, 2, 3, 4)}, {"Miravon", 2, text_descriptor("Vexo Meetings")}},
         3,
         true,
         "1.2.3.0004",
         "Vexo Meetings"},
        {"version only asked",
         {{"Miravon", 1, version_descriptor(10, 0, 19045, 12345)}},
         1,
         true,
         "10.0.19045.12345",
         nullptr},
        {"largest parts",
         {{"Miravon", 1, version_descriptor(65535, 65535, 65535, 65535)}},
         1,
         true,
         "65535.65535.65535.65535",
         nullptr},
        {"description only asked: no version text, so false",
         {{"Miravon", 1, version_descriptor(1, 2, 3, 4)}, {"Miravon", 2, text_descriptor("Vexo Quarlo")}},
         2,
         false,
         nullptr,
         "Vexo Quarlo"},
        {"no description: empty",
         {{"Miravon", 1, version_descriptor(1, 2, 3, 4)}},
         3,
         true,
         "1.2.3.0004",
         ""},
        {"long description cut to 255 bytes",
         {{"Miravon", 1, version_descriptor(1, 0, 0, 0)}, {"Miravon", 2, text_descriptor(long_text)}},
         3,
         true,
         "1.0.0.0000",
         nullptr},
        {"wrong signature",
         {{"Miravon", 1, version_descriptor(1, 2, 3, 4, 0x12345678)}},
         3,
         false,
         nullptr,
         ""},
        {"no version resource", {{"GNU", 1, version_descriptor(1, 2, 3, 4)}}, 3, false, nullptr, nullptr},
        {"no flags", {{"Miravon", 1, version_descriptor(1, 2, 3, 4)}}, 0, false, nullptr, nullptr},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        miravon::test::elf_spec spec;
        spec.notes = c.notes;
        miravon::test::write_file(dir / "image", miravon::test::build_elf(spec).bytes);
        char out[kFileVersionTextBytes];
        // The filler makes even a lone terminator visible: a slot still starting with '#' was not
        // written.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(get_file_version_text((dir / "image").c_str(), c.flags, out), c.result);
        if (c.version) {
            EXPECT_STREQ(out, c.version);
        } else {
            EXPECT_EQ(out[0], '#');
        }
        // This row is picked by its name, and its null description does not mean untouched. Rename
        // the row and this string must change too, or the '#' check below would run instead.
        if (std::strcmp(c.name, "long description cut to 255 bytes") == 0) {
            EXPECT_EQ(std::string(out + 64), std::string(255, 'd'));
        } else if (c.description) {
            EXPECT_STREQ(out + 64, c.description);
        } else {
            EXPECT_EQ(out[64], '#');
        }
    }
    char out[kFileVersionTextBytes] = {};
    EXPECT_FALSE(get_file_version_text(nullptr, 3, out));
    EXPECT_FALSE(get_file_version_text((dir / "missing").c_str(), 3, out));
}

TEST(process_image_path, names_the_executable_of_another_process) {
    miravon::test::child_process child({"PATH=/usr/bin"});
    ASSERT_TRUE(child.ready);
    std::string path;
    ASSERT_TRUE(get_process_image_path(child.pid, &path));
    // /bin/sh is a symbolic link on many systems, while a process's executable is the file behind
    // it, so the expected path is resolved first.
    EXPECT_EQ(path, std::filesystem::canonical("/bin/sh").string());
    EXPECT_FALSE(get_process_image_path(0, &path));
    EXPECT_FALSE(get_process_image_path(child.pid, nullptr));
}

TEST(system_dll_exists, looks_in_the_system_library_folders) {
    EXPECT_TRUE(system_dll_exists("libc.so.6"));
    // Needs OpenSSL 3 installed on the machine that runs the tests.
    EXPECT_TRUE(system_dll_exists("libssl.so.3"));
    EXPECT_FALSE(system_dll_exists("libmiravon-nonexistent.so"));
    EXPECT_FALSE(system_dll_exists(""));
    EXPECT_FALSE(system_dll_exists(nullptr));
    // A name with a folder part is refused, although the bare libc.so.6 is found above.
    EXPECT_FALSE(system_dll_exists("../lib/libc.so.6"));
}

TEST(is_local_system, never_even_for_root) {
    EXPECT_FALSE(is_local_system());
}

TEST(module_path, joins_the_programs_folder_and_a_name) {
    temp_dir base;
    auto& settings = gmv_util_settings::instance();
    settings.init("miravon", "/opt/miravon/bin/miravon", base.path());
    std::string out = "unchanged";
    const std::string expect = "/opt/miravon/bin/libx.so";
    // The limit counts the terminator: the path has 24 characters, so 25 is accepted and 24 is
    // refused.
    const int fits = static_cast<int>(expect.size()) + 1;
    EXPECT_TRUE(module_path("libx.so", &out, fits));
    EXPECT_EQ(out, expect);
    // Reset once before the failing calls, so the check after them shows that none of them touched
    // the string.
    out = "unchanged";
    EXPECT_FALSE(module_path("libx.so", &out, fits - 1)) << "no room for the terminator";
    EXPECT_FALSE(module_path("libx.so", &out, 0));
    EXPECT_FALSE(module_path(nullptr, &out, 260));
    EXPECT_FALSE(module_path("libx.so", nullptr, 260));
    EXPECT_EQ(out, "unchanged");

    settings.init("", "", base.path());
    EXPECT_FALSE(module_path("libx.so", &out, 260)) << "no module path held";
    settings.init("miravon", "bin/miravon", base.path());
    EXPECT_FALSE(module_path("libx.so", &out, 260)) << "a relative module path";
}

}  // namespace
