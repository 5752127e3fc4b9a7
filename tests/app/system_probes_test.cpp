// The probes that need no service: the largest display mode's choice, the cache folder
// and its fallback, the user name, and the bus probes when there is no bus at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/system_probes.h"
#include "common/platform/util/wide_mb.h"

namespace fs = std::filesystem;

namespace system_probes_test {

// Empties and recreates the folder on every call, so that files left by an earlier run cannot
// change a result. The folder stays in place after the test.
fs::path scratch(const char* name) {
    const auto dir = fs::path(MIRAVON_BINARY_DIR) / "scratch" / "system_probes" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(system_probes, the_largest_mode_is_the_last_one_larger_in_either_dimension) {
    struct mode_case {
        const char* name;
        std::vector<os::ui::size> modes;
        os::ui::size want;
    };
    // A mode replaces the current choice as a pair as soon as one dimension is larger, even if the
    // other shrinks: after 2560x1080, the mode 1920x1200 wins because 1200 > 1080. In the last
    // case 800x1080 is larger in neither dimension, so 1920x1080 stays.
    const mode_case cases[] = {
        {"none", {}, {0, 0}},
        {"one", {{1920, 1080}}, {1920, 1080}},
        {"wider, then taller: the pair is replaced whole", {{2560, 1080}, {1920, 1200}}, {1920, 1200}},
        {"taller, then wider", {{1920, 1200}, {2560, 1080}}, {2560, 1080}},
        {"smaller later is ignored", {{1920, 1080}, {1280, 720}}, {1920, 1080}},
        {"equal is not larger", {{1920, 1080}, {1920, 1080}, {800, 1080}}, {1920, 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick_max_display_mode(c.modes), c.want);
    }
}

TEST(system_probes, the_cache_folder_falls_back_to_a_private_temporary_folder) {
    const auto base = scratch("cache");
    const std::string uid = std::to_string(getuid());
    // A regular file where a parent folder is expected makes every path beneath it impossible to
    // create, whatever rights the user running the test has.
    const auto blocker = base / "a-file";
    std::ofstream(blocker) << "not a folder";
    struct cache_case {
        const char* name;
        fs::path config;    // XDG_CONFIG_HOME
        bool temp_is_link;  // the temporary folder's entry is a symbolic link
        bool temp_open;     // the temporary folder's entry is open to others
        std::string want;   // empty: false
    };
    const cache_case cases[] = {
        {"the configuration folder", base / "config", false, false,
         (base / "config/Vexo/data/mvcache/").string()},
        {"configuration unusable", blocker / "config", false, false,
         (base / "tmp" / ("mvcache-" + uid)).string() + "/"},
        {"temporary entry is a link", blocker / "config", true, false, ""},
        {"temporary entry open to others", blocker / "config", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty temporary folder. remove_all deletes a symbolic link
        // itself and not its target, which matters here because the link of the third case points
        // back at `base`.
        fs::remove_all(base / "tmp");
        fs::create_directories(base / "tmp");
        const auto entry = base / "tmp" / ("mvcache-" + uid);
        if (c.temp_is_link) fs::create_directory_symlink(base, entry);
        if (c.temp_open) {
            fs::create_directory(entry);
            // The mode is set explicitly because the umask usually strips the write bits for
            // others from a newly created folder.
            chmod(entry.c_str(), 0777);
        }
        setenv("XDG_CONFIG_HOME", c.config.c_str(), 1);
        setenv("TMPDIR", (base / "tmp").c_str(), 1);
        std::string path = "untouched";
        EXPECT_EQ(find_cache_folder(&path), !c.want.empty());
        // A refused case has no folder to inspect, so only the return value is checked for it.
        if (c.want.empty()) continue;
        EXPECT_EQ(path, c.want);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The probe files are gone again.
        size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(path))
            ++files;
        EXPECT_EQ(files, 0u);
    }
}

TEST(system_probes, the_user_name_is_the_login_name) {
    // The expected name comes from the id command, which resolves the effective user id, and not
    // from environment variables such as USER.
    FILE* p = popen("id -un", "r");
    ASSERT_NE(p, nullptr);
    std::array<char, 256> line{};
    const bool read = fgets(line.data(), line.size(), p) != nullptr;
    pclose(p);
    ASSERT_TRUE(read);
    std::string want(line.data());
    while (!want.empty() && want.back() == '\n')
        want.pop_back();
    char16_t buffer[kUserNameUnits];
    // With no zeros in the buffer beforehand, a missing terminator shows up in the comparison.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    get_user_name(buffer);
    std::string got;
    tvn::utf16_to_utf8(buffer, got);
    EXPECT_EQ(got, want);
}

TEST(system_probes, without_a_system_bus_nothing_is_found_and_the_name_stays) {
    // No socket can exist at this path, so connecting to the bus fails even on a machine that runs
    // one.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/miravon-test-bus", 1);
    EXPECT_FALSE(is_apple_bonjour_available());
    // The earlier text shows that a failed lookup leaves the caller's buffer alone instead of
    // clearing it.
    char name[kWifiNameBytes] = "previous";
    get_wifi_network_name(name);
    EXPECT_STREQ(name, "previous");
}

}  // namespace
