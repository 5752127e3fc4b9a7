// The framework's settings file, read from the per-user data folder beside the program's
// own settings: keys decoded without regard to case, whole sections of per-device lines and
// format rules, oversize sections ignored, writers that change one key.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "source/config.h"
#include "source/frame_keys.h"
#include "support/temp_dir.h"

namespace config_test {

using namespace Corvane;
using miravon::test::read_file;
using miravon::test::scoped_env;
using miravon::test::temp_dir;
using miravon::test::write_file;

// A user whose configuration folder is a scratch folder.
class config_file : public testing::Test {
protected:
    // The data folder has to exist before anything is written: the last test here shows that a
    // writer returns false once it is gone, so a test without this step would fail for the wrong
    // reason.
    void SetUp() override { std::filesystem::create_directories(dir_ / "Vexo/data"); }
    std::string path() const { return dir_ / "Vexo/data/corvane.ini"; }
    void write(const std::string& text) { write_file(path(), text); }

    temp_dir dir_;
    // Must stay below dir_, because members are built in declaration order and this initialiser
    // reads dir_.path(). Destruction runs in reverse, so the variable's guard ends before the
    // folder does.
    scoped_env xdg_{"XDG_CONFIG_HOME", dir_.path()};
};

TEST_F(config_file, without_a_file_nothing_is_set) {
    CConfig config;
    EXPECT_TRUE(config.Load());
    EXPECT_EQ(config.renderMethod, 0u);
    EXPECT_EQ(config.d3dApi, 0u);
    EXPECT_EQ(config.lightCursorMode, 0u);
    EXPECT_TRUE(config.captureMethodList.empty());
    EXPECT_TRUE(config.formatWhiteList.empty());
    // A missing key is answered with the literal text "not set", not with an empty string, so a
    // caller can tell it from a key without a value.
    EXPECT_EQ(ReadIniString("render", "method"), "not set");
}

// Each row gives a whole file, a pointer to the field it should set and the value expected there.
// A word that is not known, such as "on" for mipmap or 10 for d3dapi, leaves 0, the same as no
// key. The number is read from its leading digits, so 9abc counts as 9 and gives 1, while abc
// gives 0. The last row checks that a method under [render] does not reach captureMethod, whose
// key has the same name in another section.
TEST_F(config_file, keys_decode_without_regard_to_case) {
    const struct {
        const char* file;
        uint32_t CConfig::*field;
        uint32_t expect;
    } cases[] = {
        {"[Render]\nMethod=GDI\n", &CConfig::renderMethod, 2},
        {"[render]\nmethod=d3d\n", &CConfig::renderMethod, 1},
        {"[render]\nmethod=opengl\n", &CConfig::renderMethod, 0},
        {"[render]\nd3dapi=11\n", &CConfig::d3dApi, 2},
        {"[render]\nd3dapi=10\n", &CConfig::d3dApi, 0},
        {"[render]\nd3dapi=9abc\n", &CConfig::d3dApi, 1},
        {"[render]\nd3dapi=abc\n", &CConfig::d3dApi, 0},
        {"[render]\nfliprender=Disable\n", &CConfig::flipRender, 2},
        {"[render]\ndccupsample=enable\n", &CConfig::dccUpsample, 1},
        {"[render]\nmipmap=on\n", &CConfig::mipmap, 0},
        {"[render]\ncustomblt=disable\n", &CConfig::customBlt, 2},
        {"[as view]\nlightcursormode=disable\n", &CConfig::lightCursorMode, 2},
        {"[video capture]\nmethod=MF\n", &CConfig::captureMethod, 2},
        {"[video capture]\nmjpg decode=tj\n", &CConfig::mjpgDecoder, 1},
        {"[camera control]\nforcecorvanestdwb=enable\n", &CConfig::forceStdWb, 1},
        {"[camera control]\nforcecorvanestdpreset=disable\n", &CConfig::forceStdPreset, 2},
        {"[render]\nmethod=gdi\n", &CConfig::captureMethod, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file);
        // A new object for each row, so a value decoded from an earlier row cannot satisfy a later
        // one.
        CConfig config;
        config.Load();
        EXPECT_EQ(config.*c.field, c.expect);
    }
}

TEST_F(config_file, sections_give_per_device_methods_and_format_lists) {
    write(
        "[video capture method]\n"
        "Caméra intégrée=MF\n"
        "Cam A = ds\n"
        "Cam C=dshow\n"
        "no equals sign\n"
        "[video capture format white list]\n"
        "Cam A=mf,nv12,1280,720;*,*,*,*\n"
        "Cam B=ds, "
        "i420,640,480;ds,i420,640;ds,i420,,480;;xx,i420,1,1;ds,png,1,1;ds,MJPG,12a,1;mf,mjpg,*,600;\n"
        "[video capture format black list]\n"
        "Cam D=\n");
    CConfig config;
    config.Load();
    ASSERT_EQ(config.captureMethodList.size(), 2u);
    EXPECT_EQ(config.captureMethodList[0].deviceName, "Caméra intégrée") << "non-ASCII names read whole";
    // These per-device codes are not those of the captureMethod key. Here MF is 1 and ds is 0,
    // because a line that is present always names a method; the single key needs 0 for "not set",
    // so its MF is 2. "Cam C=dshow" and the line without an equals sign add no entry.
    EXPECT_EQ(config.captureMethodList[0].method, 1u);
    EXPECT_EQ(config.captureMethodList[1].deviceName, "Cam A") << "and the next line after it";
    EXPECT_EQ(config.captureMethodList[1].method, 0u);

    ASSERT_EQ(config.formatWhiteList.size(), 2u);
    const auto& a = config.formatWhiteList[0].rules;
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].anyMethod, 0u);
    EXPECT_EQ(a[0].method, 1u);
    EXPECT_EQ(a[0].format, uint32_t(VideoPixelFormat_NV12));
    EXPECT_EQ(a[0].width, 1280u);
    EXPECT_EQ(a[0].height, 720u);
    EXPECT_TRUE(a[1].anyMethod && a[1].anyFormat && a[1].anyWidth && a[1].anyHeight);

    // A blank after a comma, three fields, an unknown method or format, a letter in a number:
    // each drops its rule; an empty width passes as 0.
    const auto& b = config.formatWhiteList[1].rules;
    // The survivors are ds,i420,,480 and mf,mjpg,*,600, in file order. The empty pieces between
    // the doubled semicolons and after the last one add no rule either.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].format, uint32_t(VideoPixelFormat_I420));
    EXPECT_EQ(b[0].anyWidth, 0u);
    EXPECT_EQ(b[0].width, 0u);
    EXPECT_EQ(b[0].height, 480u);
    EXPECT_EQ(b[1].format, kVideoFormatMjpg);
    EXPECT_EQ(b[1].anyWidth, 1u);
    EXPECT_EQ(b[1].height, 600u);

    ASSERT_EQ(config.formatBlackList.size(), 1u);
    EXPECT_EQ(config.formatBlackList[0].deviceName, "Cam D");
    EXPECT_TRUE(config.formatBlackList[0].rules.empty()) << "kept without a rule";
}

TEST_F(config_file, a_section_too_large_to_read_whole_is_ignored) {
    // Lines of 99 characters, 100 with their terminators: 163 and the final terminator take
    // 16301 of the 16382 characters a section may fill; 164 take more.
    const auto section = [](int lines) {
        std::string text = "[video capture method]\n";
        for (int i = 0; i < lines; ++i) {
            // Starting at 100000 keeps the number at six digits, so each name has 13 characters.
            // With 83 blanks and "=ds" a line comes to 99, whatever its index.
            std::string name = "camera " + std::to_string(100000 + i);
            text += name + std::string(99 - name.size() - 3, ' ') + "=ds\n";
        }
        return text + "[render]\nmethod=gdi\n";
    };
    write(section(163));
    CConfig config;
    config.Load();
    EXPECT_EQ(config.captureMethodList.size(), 163u);

    write(section(164));
    // The same object is loaded again on purpose: an empty list now also shows that Load drops the
    // 163 entries of the previous file. With 164 lines the section needs 16401 characters.
    config.Load();
    EXPECT_TRUE(config.captureMethodList.empty()) << "ignored whole, not cut";
    EXPECT_EQ(config.renderMethod, 2u) << "the rest of the file still reads";
}

TEST_F(config_file, writers_set_or_delete_one_key) {
    write("; forced by support\n[render]\nmethod=gdi\nmipmap=enable\n");
    // The four writes cover four cases: replace a value in place, append a key to an existing
    // section, delete a key with 0, and create a section at the end of the file. The comment line
    // at the top must survive them.
    EXPECT_TRUE(CConfig::WriteRenderMethod(1));
    EXPECT_TRUE(CConfig::WriteD3dApi(2));
    EXPECT_TRUE(CConfig::WriteMipmap(0));
    EXPECT_TRUE(CConfig::WriteCaptureMethod(2));
    EXPECT_EQ(read_file(path()),
              "; forced by support\n[render]\nmethod=d3d\nd3dapi=11\n[video capture]\nmethod=mf\n");

    CConfig config;
    config.Load();
    EXPECT_EQ(config.renderMethod, 1u);
    EXPECT_EQ(config.d3dApi, 2u);
    EXPECT_TRUE(CConfig::WriteFlipRender(2));
    EXPECT_EQ(config.flipRender, 0u) << "the loaded values do not change";

    std::filesystem::remove_all(dir_ / "Vexo");
    EXPECT_FALSE(CConfig::WriteCustomBlt(1)) << "the data folder is missing";
}

}  // namespace
