/*
 * Checks the operating-system helpers against the real machine: loading a plugin and finding its
 * symbols, the image path of a process, the search for system libraries, the version code, and the
 * per-user folders. The loader takes absolute paths only, so the library search is tested as its
 * counterpart, turning a plain name into a path the loader accepts. Some tests change the working
 * folder or environment variables, which belong to the whole process.
 */
#include "os/module.h"
#include "os/sysinfo.h"
#include "os/user_folders.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

namespace module_test {

TEST(module, loads_only_absolute_paths) {
    auto m = os::module::load(MIRAVON_TEST_PLUGIN);
    ASSERT_NE(m, nullptr);
    const auto answer = reinterpret_cast<int (*)()>(m->symbol("miravon_test_plugin_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(m->symbol("no_such_symbol"), nullptr);

    // A bare name would be searched for; a relative path depends on the working folder.
    const std::string plugin = MIRAVON_TEST_PLUGIN;
    const std::string folder = plugin.substr(0, plugin.rfind('/'));
    const std::string name = plugin.substr(plugin.rfind('/') + 1);
    const auto old = std::filesystem::current_path();
    // From the plugin's own folder both relative forms name a file that exists, so a null result
    // can only come from the form of the path. The checks up to the restore are EXPECTs, which do
    // not return early and leave the folder changed.
    std::filesystem::current_path(folder);
    EXPECT_EQ(os::module::load(name), nullptr);
    EXPECT_EQ(os::module::load("./" + name), nullptr);
    std::filesystem::current_path(old);
    EXPECT_EQ(os::module::load("libc.so.6"), nullptr);
    EXPECT_EQ(os::module::load(""), nullptr);
    EXPECT_EQ(os::module::load("/nonexistent/libx.so"), nullptr);
}

TEST(module, image_path_of_a_process) {
    std::string path;
    // The expected path is canonical, with symbolic links resolved.
    ASSERT_TRUE(os::process_image_path(getpid(), &path));
    EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_FALSE(os::process_image_path(0, &path));
    EXPECT_FALSE(os::process_image_path(-1, &path));
}

TEST(module, system_libraries_are_found_by_plain_name_only) {
    EXPECT_TRUE(os::system_library_exists("libc.so.6"));
    EXPECT_TRUE(os::system_library_exists("libcrypto.so.3"));
    EXPECT_FALSE(os::system_library_exists("libmiravon-nonexistent.so.1"));
    EXPECT_FALSE(os::system_library_exists(""));
    // The dot names contain no slash, yet would name folders that exist, so looking for a slash
    // alone is not enough.
    EXPECT_FALSE(os::system_library_exists("."));
    EXPECT_FALSE(os::system_library_exists(".."));
    EXPECT_FALSE(os::system_library_exists("../../etc/passwd"));
    EXPECT_FALSE(os::system_library_exists("x86_64-linux-gnu/libc.so.6"));
    const std::string libc = os::system_library_path("libc.so.6");
    ASSERT_FALSE(libc.empty());
    EXPECT_EQ(libc.substr(libc.rfind('/') + 1), "libc.so.6");
    EXPECT_NE(os::module::load(libc), nullptr) << libc;
    EXPECT_EQ(os::system_library_path("../libc.so.6"), "");
    // With a slash at both ends, a folder is absolute and a library name can be appended directly.
    for (const auto& f : os::system_library_folders()) {
        EXPECT_EQ(f.front(), '/');
        EXPECT_EQ(f.back(), '/');
    }
}

TEST(sysinfo, answers_the_newest_version_the_program_knows) {
    EXPECT_EQ(os::version_code(), 100);
}

TEST(user_folders, configuration_and_cache_folders_follow_the_xdg_rules) {
    using miravon::test::scoped_env;
    struct folder_case {
        const char* variable;
        std::string (*folder)();
        const char* under_home;
    };
    const folder_case cases[] = {
        {"XDG_CONFIG_HOME", os::user_config_folder, "/.config"},
        {"XDG_CACHE_HOME", os::user_cache_folder, "/.cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        {
            scoped_env xdg(c.variable, "/tmp/xdg-test");
            scoped_env home("HOME", "/tmp/home-test");
            // The variable's value is the folder itself; the suffix is added only under the home
            // folder.
            EXPECT_EQ(c.folder(), "/tmp/xdg-test");
        }
        {
            scoped_env xdg(c.variable, "relative/xdg");
            scoped_env home("HOME", "/tmp/home-test");
            EXPECT_EQ(c.folder(), std::string("/tmp/home-test") + c.under_home) << "a relative value is ignored";
        }
        {
            // An empty value counts as unset. With HOME gone too, the answer depends on the
            // account running the test, so only its shape is checked, and an empty result is
            // accepted.
            scoped_env xdg(c.variable, "");
            scoped_env home("HOME", std::nullopt);
            const std::string folder = c.folder();
            EXPECT_TRUE(folder.empty() || (folder.front() == '/' && folder.ends_with(c.under_home)))
                << "from the account: " << folder;
        }
    }
}

}  // namespace
