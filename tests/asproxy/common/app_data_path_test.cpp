/*
 * These tests run the path functions with environment variables set for one scope and compare
 * whole path strings. Configuration paths come from XDG_CONFIG_HOME and temporary ones from
 * XDG_RUNTIME_DIR, so a variable must be set before the call that reads it. Failing calls must
 * return false and leave the caller's string alone.
 */
#include "asproxy/common/app_data_path.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace app_data_path_test {

using miravon::test::scoped_env;

TEST(app_data_path, files_lie_in_the_makers_folder_of_the_users_configuration) {
    const struct {
        const char* config;
        const char* sub;
        const char* file;
        const char* expect;
    } cases[] = {
        {"/home/u/.config", "data", "corvane.ini", "/home/u/.config/Vexo/data/corvane.ini"},
        {"/home/u/.config/", "data", "Vexoapp.ini", "/home/u/.config/Vexo/data/Vexoapp.ini"},
        {"/home/u/./x/../.config", "data", "corvane.ini", "/home/u/.config/Vexo/data/corvane.ini"},
        {"/cfg", "../data", "a.ini", "/cfg/data/a.ini"},
        {"/", "..", "../../a.ini", "/a.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        scoped_env xdg("XDG_CONFIG_HOME", c.config);
        std::string path;
        ASSERT_TRUE(GetAppDataFilePath(c.sub, c.file, &path));
        EXPECT_EQ(path, c.expect);
    }
    scoped_env xdg("XDG_CONFIG_HOME", "/home/u/./.config/");
    std::string path;
    ASSERT_TRUE(GetAppDataFolderPath(&path));
    EXPECT_EQ(path, "/home/u/.config/Vexo");
    ASSERT_TRUE(GetLogFilePath("miravon.log", &path));
    EXPECT_EQ(path, "/home/u/.config/Vexo/logs/miravon.log");
}

TEST(app_data_path, temporary_files_lie_in_the_private_runtime_folder) {
    miravon::test::temp_dir dir;
    // The XDG rules want mode 0700 on the runtime folder, so it is set explicitly here.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    scoped_env runtime("XDG_RUNTIME_DIR", dir.path());
    std::string path;
    ASSERT_TRUE(GetTempFilePath("./x.dat", &path));
    EXPECT_EQ(path, dir.path() + "/miravon/x.dat");
    path = "unchanged";
    // The name alone exceeds the 259 characters a path may have.
    EXPECT_FALSE(GetTempFilePath(std::string(260, 'n').c_str(), &path));
    EXPECT_EQ(path, "unchanged");
}

TEST(app_data_path, fails_when_the_path_has_no_room) {
    // "/Vexo/data/a" is 12 characters: 259 in all leave room for the terminator.
    scoped_env xdg("XDG_CONFIG_HOME", "/" + std::string(246, 'c'));
    std::string path = "unchanged";
    EXPECT_TRUE(GetAppDataFilePath("data", "a", &path));
    EXPECT_EQ(path.size(), 259u);
    path = "unchanged";
    EXPECT_FALSE(GetAppDataFilePath("data", "ab", &path));
    EXPECT_FALSE(GetAppDataFilePath(nullptr, "a", &path));
    EXPECT_FALSE(GetLogFilePath(std::string(250, 'l').c_str(), &path));
    // 256 characters and the 5 of "/Vexo" make 261.
    scoped_env longer("XDG_CONFIG_HOME", "/" + std::string(255, 'c'));
    EXPECT_FALSE(GetAppDataFolderPath(&path)) << "\"/Vexo\" no longer fits";
    EXPECT_EQ(path, "unchanged");
}

}  // namespace
