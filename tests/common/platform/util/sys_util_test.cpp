/*
 * Tests the system helpers: user folders and paths, CPU use, system version, address texts and
 * patterns, random numbers and block logging. The folder tests point environment variables into a
 * scratch folder, and the module path test runs a copied probe program as a child, since those
 * answers depend on the executable's own name and place. The CPU meter reads a fake clock and a
 * fake target through globals, so its steps build on one another. In the folder and path helpers 0
 * is success, 2 refuses null or blank arguments, and 3 or 24 means that a buffer is too small.
 */
#include "common/platform/util/sys_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "msg_test_support.h"
#include "support/temp_dir.h"

namespace sys_util_test {

using miravon::test::scoped_env;
using miravon::test::temp_dir;

// Collects what the shell command prints until it closes its output; pclose then waits for it to
// end. The result is empty when the command cannot be started.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST(user_folders, appdata_is_created_and_logs_folder_lies_below_it) {
    temp_dir tmp;
    // Two levels are missing here, so creating only the last one would fail.
    const std::string config = tmp / "config/deeper";
    scoped_env xdg("XDG_CONFIG_HOME", config);
    char text[tvn::kLogsFolderSize];
    uint32_t length = sizeof text;
    ASSERT_EQ(tvn::get_appdata_path(text, &length), 0);
    EXPECT_EQ(std::string(text), config);
    EXPECT_EQ(length, config.size() + 1);
    EXPECT_TRUE(tvn::is_directory(config.c_str())) << "created when missing";

    length = static_cast<uint32_t>(config.size());  // no room for the terminator
    EXPECT_EQ(tvn::get_appdata_path(text, &length), 3);
    // The refused call writes back the size it needs, terminator included, the same count that
    // success reports.
    EXPECT_EQ(length, config.size() + 1);
    EXPECT_EQ(tvn::get_appdata_path(nullptr, &length), 2);
    EXPECT_EQ(tvn::get_appdata_path(text, nullptr), 2);

    ASSERT_EQ(tvn::get_logs_folder(text, sizeof text), 0);
    EXPECT_EQ(std::string(text), config + "/Vexo/logs/");
    // The added "/Vexo/logs/" has 11 characters, so this size lacks room for the terminator alone.
    EXPECT_EQ(tvn::get_logs_folder(text, static_cast<uint32_t>(config.size() + 11)), 3);
    EXPECT_EQ(tvn::get_logs_folder(nullptr, sizeof text), 2);
}

TEST(user_folders, without_an_absolute_xdg_folder_the_home_config_folder_serves) {
    temp_dir tmp;
    scoped_env home("HOME", tmp.path());
    // The XDG rules make a relative path invalid, so the value must be passed over, not resolved
    // against the working directory.
    scoped_env xdg("XDG_CONFIG_HOME", std::string("relative/path"));
    char text[tvn::kLogsFolderSize];
    uint32_t length = sizeof text;
    ASSERT_EQ(tvn::get_appdata_path(text, &length), 0);
    EXPECT_EQ(std::string(text), tmp.path() + "/.config");
}

TEST(directories, make_dirs_creates_every_missing_level_and_leaves_existing_ones) {
    temp_dir tmp;
    const std::string deep = tmp / "a/b/c";
    EXPECT_FALSE(tvn::is_directory(deep.c_str()));
    EXPECT_EQ(tvn::make_dirs(deep.c_str()), 0);
    EXPECT_TRUE(tvn::is_directory((tmp / "a").c_str()));
    EXPECT_TRUE(tvn::is_directory(deep.c_str()));
    EXPECT_FALSE(tvn::is_file(deep.c_str()));
    struct stat before;
    ASSERT_EQ(stat(deep.c_str(), &before), 0);
    // A usual umask clears only group and other bits, so it leaves 0700 as it is.
    EXPECT_EQ((before.st_mode & 0777), 0700u) << "folders of logs and settings are private";
    EXPECT_EQ(tvn::make_dirs((deep + "/").c_str()), 0) << "all exist: nothing to do";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(deep), {}), 0);

    miravon::test::write_file(tmp / "f", "x");
    EXPECT_TRUE(tvn::is_file((tmp / "f").c_str()));
    EXPECT_FALSE(tvn::is_directory((tmp / "f").c_str()));
    EXPECT_FALSE(tvn::is_file((tmp / "missing").c_str()));
    // A result of 0 therefore does not prove that the folder exists; is_directory has to tell.
    EXPECT_EQ(tvn::make_dirs((tmp / "f/sub").c_str()), 0) << "a file in the way is not an error";
    EXPECT_FALSE(tvn::is_directory((tmp / "f/sub").c_str()));
}

TEST(directories, split_path_shapes) {
    // The rooms are the buffer sizes passed in, and the lengths are what the same variables must
    // hold afterwards. Lengths leave out the terminator, unlike those of get_appdata_path:
    // "/v/abc" gives 3 and 3 but needs rooms of 4 and 4. With result 24 they still tell the
    // lengths found, so a caller must add one to each before trying again.
    struct split_case {
        const char* name;
        const char* path;
        uint32_t folder_room, name_room;
        int result;
        const char* folder;
        const char* file;
        uint32_t folder_length, name_length;
    };
    const split_case cases[] = {
        {"folder and name", "/var/log/app.log", 64, 64, 0, "/var/log/", "app.log", 9, 7},
        {"trimmed first", " \t/var/x\r\n", 64, 64, 0, "/var/", "x", 5, 1},
        {"name only", "app.log", 64, 64, 0, "", "app.log", 0, 7},
        {"name only, too small", "app.log", 64, 7, 24, "", "", 0, 7},
        {"folder only", "/var/log/", 64, 64, 0, "/var/log/", "", 9, 0},
        {"folder only, too small", "/var/log/", 9, 64, 24, "", "", 9, 0},
        {"name too small", "/var/abc", 64, 3, 24, "", "", 5, 3},
        {"exact fits", "/v/abc", 4, 4, 0, "/v/", "abc", 3, 3},
        {"blank", " \r\n\t", 64, 64, 2, "", "", 64, 64},
        {"empty", "", 64, 64, 2, "", "", 64, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char folder[64], file[64];
        // The fill shows that split_path ends both texts itself, and that it leaves both empty
        // when either buffer is too small.
        std::memset(folder, 'z', sizeof folder);
        std::memset(file, 'z', sizeof file);
        uint32_t fl = c.folder_room, nl = c.name_room;
        EXPECT_EQ(tvn::split_path(c.path, folder, &fl, file, &nl), c.result);
        EXPECT_EQ(fl, c.folder_length);
        EXPECT_EQ(nl, c.name_length);
        // Blank input leaves the lengths at 64 and may leave the buffers full of z with no
        // terminator, so making strings of them could read past their end.
        if (c.result == 2) continue;
        EXPECT_EQ(std::string(folder), c.folder);
        EXPECT_EQ(std::string(file), c.file);
    }
    char b[8];
    uint32_t l = 8;
    EXPECT_EQ(tvn::split_path(nullptr, b, &l, b, &l), 2);
    EXPECT_EQ(tvn::split_path("/a/b", b, nullptr, b, &l), 2);
}

TEST(module_paths, name_stops_at_the_first_dot_and_folder_keeps_its_slash) {
    temp_dir tmp;
    const std::string config = tmp / "cfg";
    // The name has two dots, so cutting at the last one would give "b.c" where "b" is expected.
    const std::string copy = tmp / "b.c.exe";
    std::filesystem::copy_file(SYS_UTIL_PROBE, copy);
    // The variable is set for the child alone, and the quotes keep the shell from splitting the
    // paths.
    const std::string out = run("XDG_CONFIG_HOME='" + config + "' '" + copy + "'");
    EXPECT_EQ(out, "b\n" + tmp.path() + "/\n" + config + "/Vexo/logs/\n");
    char text[8];
    uint32_t length = 1;
    EXPECT_EQ(tvn::get_module_base_name(text, &length), 3);
    // This call asks about the test program itself, so the expected size, 13 characters and a
    // terminator, depends on the name the program is built under.
    EXPECT_EQ(length, std::string("vx_util_tests").size() + 1);
}

// A fake target whose CPU time the test sets.
uint32_t g_tick = 0;
// Nanoseconds, while g_tick counts milliseconds.
uint64_t g_cpu_ns = 0;
bool g_readable = true;
uint32_t fake_tick() {
    return g_tick;
}
// The time is written even when g_readable is false, so the meter has to go by the result and not
// by the value.
bool fake_cpu(int64_t, uint64_t* ns) {
    *ns = g_cpu_ns;
    return g_readable;
}

TEST(cpu_use, percent_of_the_machine_since_the_previous_call) {
    g_tick = 5000;
    g_cpu_ns = 7000000000ull;  // 7 s used before the first call
    g_readable = true;
    // The last argument is the number of processors the percentage is shared over.
    tvn::cpu_usage_meter_t meter(&fake_tick, &fake_cpu, 2);
    EXPECT_EQ(meter.measure(1), -1) << "the first call has no interval";
    struct step {
        const char* name;
        uint32_t advance_ms;
        uint64_t cpu_ms;
        bool readable;
        int32_t expect;
    };
    // One processor busy for 1000 of 1000 ms, shared over two, gives 50. Adding 0xFFFFF000 wraps
    // the 32-bit tick, which moves it back 4096 ms: it goes from 9500 to 9600, 5504 and 6504 in
    // the last steps. The final 11 counts 1000 ms from the tick of 5504 but CPU time from the last
    // accepted call, so a backward tick restarts the time baseline and keeps the CPU baseline.
    const step steps[] = {
        {"one processor busy of two", 1000, 1000, true, 50},
        {"both busy", 500, 1000, true, 100},
        {"idle", 2000, 0, true, 0},
        {"rounded to the nearest", 1000, 25, true, 1},  // (2500 + 500) / 1000 / 2, in 10-µs units
        {"no time passed", 0, 10, true, -1},
        {"unreadable", 100, 10, false, -1},
        {"tick went backwards", 0xFFFFF000u, 10, true, -1},
        // The refused calls kept their baseline: their 30 ms count now. (230 ms + 0.5 s) / 1 s / 2
        {"then measures again", 1000, 200, true, 11},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Both values add up across the steps, so moving or removing one changes what later steps
        // expect.
        g_tick += s.advance_ms;
        g_cpu_ns += s.cpu_ms * 1000000ull;
        g_readable = s.readable;
        EXPECT_EQ(meter.measure(1), s.expect);
    }
    tvn::cpu_usage_meter_t none(&fake_tick, &fake_cpu, 0);
    // This call sets the baseline, so the -1 below comes from the processor count and not from a
    // missing interval.
    none.measure(1);
    g_tick += 100;
    EXPECT_EQ(none.measure(1), -1) << "no processors counted";
}

TEST(cpu_use, real_threads_and_processes_are_readable) {
    EXPECT_GE(tvn::get_processor_count(), 1u);
    EXPECT_EQ(tvn::get_thread_cpu_usage(gettid()), -1) << "first call";
    EXPECT_EQ(tvn::get_process_cpu_usage(getpid()), -1) << "first call";
    EXPECT_EQ(tvn::get_process_id(), static_cast<uint32_t>(getpid()));
}

TEST(operating_system, reports_windows_10_and_describes_linux) {
    uint32_t major = 0, minor = 9, type = 0, product = 9, suite = 9;
    // The version is a fixed 10.0, whatever kernel runs; the description below carries the real
    // release.
    tvn::get_system_info(&major, &minor, &type, &product, &suite);
    EXPECT_EQ(major, 10u);
    EXPECT_EQ(minor, 0u);
    EXPECT_TRUE(tvn::is_os_version(10, 0, 0, 0));
    EXPECT_TRUE(tvn::is_os_version(10, 0, 1, 0));
    EXPECT_FALSE(tvn::is_os_version(6, 1, 0, 0)) << "no legacy branch may switch on";
    EXPECT_FALSE(tvn::is_os_version(10, 0, 3, 0));

    char text[tvn::kOsDescriptionSize];
    // The last byte starts as x, so finding 0 there shows that the function wrote the end of the
    // buffer even for a short text.
    std::memset(text, 'x', sizeof text);
    tvn::get_os_description(text);
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(std::string(text), std::string("Linux ") + u.release + (sizeof(void*) == 8 ? ", 64bits" : ""));
    EXPECT_EQ(text[sizeof text - 1], 0);
    EXPECT_EQ(tvn::is_64bits_system(), sizeof(void*) == 8);

    uint32_t v[4];
    EXPECT_EQ(tvn::get_browser_engine_version(&v[0], &v[1], &v[2], &v[3]), 999);
    EXPECT_EQ(tvn::get_browser_engine_version(nullptr, &v[1], &v[2], &v[3]), 2);
    char version[65];
    // The text form insists on room for 65 characters even though its answer is short, and it
    // succeeds where the numeric form returns 999.
    EXPECT_EQ(tvn::get_browser_engine_version_text(version, 64), 2);
    EXPECT_EQ(tvn::get_browser_engine_version_text(version, 65), 0);
    EXPECT_STREQ(version, "not installed");
}

TEST(address_texts, literals_and_normal_forms) {
    struct literal_case {
        const char* text;
        bool v4, v6;
    };
    // The IPv4 check is strict: inet_aton would take "010" as octal, "0x7f" as hexadecimal and
    // "10.1.2" as a short form, and all three are refused. An IPv6 zone needs text after the
    // percent sign, and brackets are refused here although normalize_ipv6 accepts them.
    const literal_case literals[] = {
        {"10.1.2.3", true, false},       {"255.255.255.255", true, false},    {"0.0.0.0", true, false},
        {"10.1.2", false, false},        {"010.1.2.3", false, false},         {"1.2.3.256", false, false},
        {"0x7f.0.0.1", false, false},    {" 1.2.3.4", false, false},          {"::1", false, true},
        {"fe80::1%12", false, true},     {"fe80::1%", false, false},          {"[::1]", false, false},
        {"::ffff:1.2.3.4", false, true}, {"1:2:3:4:5:6:7:8:9", false, false}, {"", false, false},
    };
    for (const auto& c : literals) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tvn::is_ipv4_address(c.text), c.v4);
        EXPECT_EQ(tvn::is_ipv6_address(c.text), c.v6);
    }
    EXPECT_FALSE(tvn::is_ipv4_address(nullptr));

    uint8_t raw[16];
    // Here 1 is success and 0 is failure, the reverse of the folder helpers. The bytes come out in
    // the order they are written.
    ASSERT_EQ(tvn::parse_address("192.168.7.9", tvn::kAfInet, raw), 1);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), (std::vector<uint8_t>{192, 168, 7, 9}));
    EXPECT_EQ(tvn::parse_address("::1", tvn::kAfInet, raw), 0) << "wrong family";
    // The address has 39 characters, the percent sign 1 and the zone 30, which makes 70.
    const std::string long_text = "0000:0000:0000:0000:0000:0000:0000:0001%" + std::string(30, 'z');
    EXPECT_EQ(tvn::parse_address(long_text.c_str(), tvn::kAfInet6, raw), 0) << "longer than 65";
    char text[tvn::kAddressTextSize];
    EXPECT_EQ(tvn::sockaddr_to_string(7, raw, text, sizeof text), nullptr);

    struct normal_case {
        const char* text;
        const char* address;
        const char* zone;
    };
    const normal_case normals[] = {
        {"[fe80::1%12]", "fe80:0000:0000:0000:0000:0000:0000:1", "12"},
        {"::", "0000:0000:0000:0000:0000:0000:0000:0000", ""},
        {"::1", "0000:0000:0000:0000:0000:0000:0000:1", ""},
        {"1::", "1:0000:0000:0000:0000:0000:0000:0000", ""},
        {"1:2:3:4:5:6::8", "1:2:3:4:5:6:0000:8", ""},
        {"::ffff:1.2.3.4", "0000:0000:0000:0000:0000:ffff:1.2.3.4", ""},
        {"[2001:db8::7]:8080", "2001:db8:0000:0000:0000:0000:0000:7", ""},
        {"::2:3:4:5:6:7:8", "0000:2:3:4:5:6:7:8", ""},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0000", ""},
        {"1:2:3:4::5:6:7:8", "1:2:3:4:5:6:7:8", ""},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", ""},
    };
    for (const auto& c : normals) {
        SCOPED_TRACE(c.text);
        // The old zone must be cleared when the address has none, or it would pass for part of the
        // new one.
        std::string address, zone = "old";
        tvn::normalize_ipv6(c.text, &address, &zone);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(zone, c.zone);
    }
    EXPECT_EQ(tvn::count_colons("a:b::c"), 3u);
    EXPECT_EQ(tvn::count_colons(nullptr), 0u);
}

TEST(address_patterns, cidr_and_wildcards) {
    // Each pair goes through both matchers, which shows where they differ: a prefix such as /8
    // means nothing to wildcard_match, and a star means nothing to ipv4_match. Equal texts match
    // in both, even "abc", which is no address.
    struct match_case {
        const char* a;
        const char* b;
        bool ip, wild;
    };
    // ip: ipv4_match(a, b); wild: wildcard_match(a, b).
    const match_case cases[] = {
        {"10.1.2.3", "10.0.0.0/8", true, false},
        {"10.1.2.3", "10.0.0.0/0", true, false},
        {"10.1.2.3", "10.1.2.4/32", false, false},
        {"10.1.2.3", "10.1.2.3/32", true, false},
        {" 10.1.2.3 ", "10.1.2.3", true, false},
        {"10.1.2.3", "10.1.2.0/ 24 ", true, false},
        {"10.1.2.3", "10.1.2.0/33", false, false},
        {"10.1.2.3", "10.1.2.0/x", false, false},
        {"10.1.2", "10.0.0.0/8", false, false},
        {"abc", "a?c", false, true},
        {"abc", "a*", false, true},
        {"abc", "*c", false, true},
        {"abc", "b*", false, false},
        {"abc", "a*?", false, false},
        {"abc", "*", false, true},
        {"abc", "abc", true, true},
        {"abcbc", "a*bc", false, true},
        {"aaa", "*aa", false, true},
        {"abxcd", "a*b*c*d", false, true},
        {"abxd", "a*b*c*d", false, false},
        {"ab", "a**b", false, true},
        {"a", "a*a", false, false},
        {"host.example.com", "*.example.com", false, true},
        {"example.com", "*.example.com", false, false},
    };
    // In "abcbc" against "a*bc" the first "bc" leaves text over, so the star has to give way and
    // try the later one. "a?c" matches "abc" but "a*?" does not, unlike in a shell pattern.
    // "*.example.com" needs the dot, so the bare domain fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
        EXPECT_EQ(tvn::ipv4_match(c.a, c.b), c.ip);
        EXPECT_EQ(tvn::wildcard_match(c.a, c.b), c.wild);
    }
    // The list comes first and the address second, the other way round from ipv4_match. The blank
    // after the separator must not spoil the second entry.
    EXPECT_TRUE(tvn::ipv4_in_list("192.168.0.0/16; 10.0.0.0/8", "10.9.9.9", ';'));
    EXPECT_FALSE(tvn::ipv4_in_list("192.168.0.0/16; 10.0.0.0/8", "11.9.9.9", ';'));
    EXPECT_FALSE(tvn::ipv4_in_list("*", "host", ';')) << "only IPv4 literals";
    EXPECT_TRUE(tvn::wildcard_in_list("localhost, *.local", "printer.local", ','));
    EXPECT_FALSE(tvn::wildcard_in_list("localhost, *.local", "example.com", ','));

    // The stale entry shows that the list is replaced, not added to; blank pieces are dropped and
    // the others trimmed.
    std::vector<std::string> list{"stale"};
    tvn::str_split_char(" a ;;b; ; c", &list, ';');
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
    tvn::str_split_char("", &list, ';');
    EXPECT_TRUE(list.empty());
}

TEST(random_source, xorshift_steps_and_fifteen_bit_results) {
    // Marsaglia's published xorshift128 seeds and first output.
    uint32_t state[4] = {123456789, 362436069, 521288629, 88675123};
    // The step returns only the low 15 bits, here 17898, while state[3] keeps the full number. The
    // older words move down one place, so state[0] takes the former state[1].
    EXPECT_EQ(tvn::xorshift_step(state), 3701687786u & 0x7FFF);
    EXPECT_EQ(state[3], 3701687786u);
    EXPECT_EQ(state[0], 362436069u);

    bool differ = false;
    const uint32_t first = tvn::rand15();
    for (int i = 0; i < 1000; ++i) {
        const uint32_t r = tvn::rand15();
        EXPECT_LE(r, 32767u);
        // Single draws may repeat by chance, so the test fails only if all 1000 equal the first.
        differ |= r != first;
    }
    EXPECT_TRUE(differ);
    uint8_t id[16];
    tvn::random_id128(id);
    for (int w = 0; w < 4; ++w) {
        uint32_t word;
        std::memcpy(&word, id + 4 * w, 4);
        // The mask picks bits 15 and 31, the top bit of each half, so at most 120 of the 128 bits
        // can vary.
        EXPECT_EQ(word & 0x80008000u, 0u) << "two 15-bit halves";
    }
}

TEST(text_block_log, long_text_goes_in_1024_character_lines_between_banners) {
    std::string text(2500, 'q');
    // The two marks stand where the second and third pieces must begin, so a split one character
    // off would show.
    text[1024] = 'r';
    text[2048] = 's';
    int dummy = 0;
    const std::string logged =
        msg_test::logged_during([&] { tvn::log_text_block(text.size(), text.data(), true, &dummy); });
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = logged.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(logged.substr(from, nl - from));
    // BEGIN, pieces of 1024, 1024 and 452 characters, and END.
    ASSERT_EQ(lines.size(), 5u);
    char address[32];
    // The object's address is padded to 16 hexadecimal digits and ends each of the five lines,
    // banners included.
    std::snprintf(address, sizeof address, ", obj = 0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&dummy)));
    const std::string suffix = address;
    EXPECT_NE(lines[0].find("\tINFO\t================== BEGIN[2500] ==================" + suffix),
              std::string::npos);
    EXPECT_NE(lines[1].find("\t" + std::string(1024, 'q') + suffix), std::string::npos);
    EXPECT_NE(lines[2].find("\tr" + std::string(1023, 'q') + suffix), std::string::npos);
    EXPECT_NE(lines[3].find("\ts" + std::string(451, 'q') + suffix), std::string::npos);
    EXPECT_NE(lines[4].find("================== END ==================" + suffix), std::string::npos);

    const std::string plain = msg_test::logged_during([] { tvn::log_text_block(3, "abc", false, nullptr); });
    // Without banners and with a null object the line ends right after the text, with no address
    // suffix.
    EXPECT_EQ(plain.substr(plain.size() - 5), "\tabc\n");
}

}  // namespace
