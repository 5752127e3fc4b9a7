// Texts, pictures and fonts of the windows, and how the localization module is started.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/ui_resources.h"
#include "os/ui/canvas.h"
#include "os/ui/image.h"

namespace ui_resources_test {

// The buffer has one unit more than the capacity passed on, so that reading index `n` stays in
// bounds even if the call returned the full capacity. The '#' filling proves that the zero found
// there was written by the call.
std::u16string load(uint32_t id, int capacity = 512) {
    std::vector<char16_t> buffer(static_cast<size_t>(capacity) + 1, u'#');
    const int n = mv_load_res_string(id, buffer.data(), capacity);
    EXPECT_EQ(buffer[static_cast<size_t>(n)], 0) << "not terminated";
    return std::u16string(buffer.data(), static_cast<size_t>(n));
}

// A localization module that records how it was started.
struct fake_module {
    // The exports are plain static functions with no object to carry state, so the record lives in
    // statics. reset() has to run before each library is made, or starts and shutdowns of the
    // previous case would be counted again.
    static inline std::vector<uint16_t> started;
    static inline uint16_t accepts = 0;  // 0: every language
    static inline int shutdowns = 0;
    static int startup(void*, uint16_t language) {
        started.push_back(language);
        // Both results are non-zero, so a caller that tested the whole number would take the
        // refusal 0x100 for a success. Only 0x101 has a low byte other than zero.
        return accepts == 0 || language == accepts ? 0x101 : 0x100;  // only the low byte counts
    }
    static void shutdown() { ++shutdowns; }
    static int load_string(uint32_t id, char16_t* buffer, int capacity) {
        // Nine units are needed: eight letters and the terminator. The copy below adds no
        // terminator, so it is stored separately and left out of the returned length.
        if (id != 63014 || capacity < 9) return 0;
        std::u16string(u"Passwort").copy(buffer, 8);
        buffer[8] = 0;
        return 8;
    }
    static void reset(uint16_t accept) {
        started.clear();
        accepts = accept;
        shutdowns = 0;
    }
};

mv_res_library::exports fake_exports() {
    mv_res_library::exports e;
    e.startup = fake_module::startup;
    e.shutdown = fake_module::shutdown;
    e.load_string = fake_module::load_string;
    return e;
}

std::string scratch_file(const char* name, const std::string& body) {
    const auto dir = std::filesystem::path(MIRAVON_BINARY_DIR) / "scratch" / "ui_resources";
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. An existing file of that name is replaced.
    std::ofstream(path) << body;
    return path.string();
}

TEST(ui_resources, built_in_texts_are_the_programs_own_and_bounded_by_the_buffer) {
    struct text_case {
        uint32_t id;
        int capacity;
        std::u16string want;
    };
    const text_case cases[] = {
        {63008, 512, u"Screen Mirroring"},
        {63014, 32, u"Password"},
        {63017, 32, u"1.  Connect to Wi-Fi network"},
        {63010, 64, u"Don't see it? Restart your device"},
        {63006, 512, u"Screen sharing failed due to rendering. Stop share and try again."},
        {63008, 7, u"Screen"},  // capacity 7: six units and the terminator
        {63008, 1, u""},
        {63011, 512, u""},  // no such text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(load(c.id, c.capacity), c.want);
    }
    // With a capacity of zero not even a terminator may be written, which the untouched 'x' shows.
    // A null buffer also gives 0, whatever capacity is claimed.
    char16_t none[1] = {u'x'};
    EXPECT_EQ(mv_load_res_string(63008, none, 0), 0);
    EXPECT_EQ(none[0], u'x');
    EXPECT_EQ(mv_load_res_string(63008, nullptr, 10), 0);
}

TEST(ui_resources, the_localization_starts_in_the_clients_language_else_the_users_else_english) {
    struct start_case {
        const char* name;
        const char* settings;  // file body; null: no file; "" with no_folder: folder unknown
        bool no_folder;
        const char* lang_env;
        uint16_t accepts;
        // The languages in the order they are tried. With `accepts` at 1033, the client's 1041 is
        // refused and English follows, giving {1041, 1033}. With 9999 neither 1031 nor 1033 fits,
        // so both are tried and the library counts as not started. An unknown folder goes straight
        // to 1033 and passes over the user's French.
        std::vector<uint16_t> want_starts;
        bool want_started;
    };
    const start_case cases[] = {
        {"client's language",
         "[VexoChat]\ncom.vexo.client.langid=2052\n",
         false,
         "de_DE.UTF-8",
         0,
         {2052},
         true},
        {"refused, then English",
         "[VexoChat]\ncom.vexo.client.langid=1041\n",
         false,
         "C",
         1033,
         {1041, 1033},
         true},
        {"no file: the user's language", nullptr, false, "de_DE.UTF-8", 0, {1031}, true},
        {"no file, region picks the id", nullptr, false, "pt_BR.UTF-8", 0, {1046}, true},
        {"no folder: English", nullptr, true, "fr_FR.UTF-8", 0, {1033}, true},
        {"nothing accepted", nullptr, false, "de_DE", 9999, {1031, 1033}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("LANG", c.lang_env, 1);
        // LC_ALL and LC_MESSAGES take precedence over LANG, so a value from the developer's shell
        // would otherwise decide the language.
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        fake_module::reset(c.accepts);
        std::string file;
        if (!c.no_folder) {
            file = scratch_file("Vexoapp.ini", c.settings ? c.settings : "");
            // The file is written first and then removed, so none is left over from the previous
            // case while the path itself stays valid. An empty path stands for the unknown folder,
            // which is a different case.
            if (!c.settings) std::filesystem::remove(file);
        }
        {
            // The block ends the library's life before the shutdowns are counted. Exactly one
            // shutdown is expected in each case, also where every language was refused, and texts
            // are still served from the module in that case.
            mv_res_library lib(fake_exports(), file);
            EXPECT_EQ(fake_module::started, c.want_starts);
            EXPECT_EQ(lib.started(), c.want_started);
            char16_t buffer[32];
            EXPECT_EQ(lib.load_string(63014, buffer, 32), 8);
            EXPECT_EQ(std::u16string(buffer), u"Passwort");
            EXPECT_EQ(lib.load_string(63008, buffer, 32), 0);  // the module lacks it
        }
        EXPECT_EQ(fake_module::shutdowns, 1);
    }
}

TEST(ui_resources, a_localization_module_missing_an_export_is_not_started) {
    fake_module::reset(0);
    auto e = fake_exports();
    // One missing export is enough: startup is not called although it is present, texts give 0,
    // and destroying the library causes no shutdown.
    e.shutdown = nullptr;
    {
        mv_res_library lib(e, "");
        EXPECT_FALSE(lib.started());
        EXPECT_TRUE(fake_module::started.empty());
        char16_t buffer[32];
        EXPECT_EQ(lib.load_string(63014, buffer, 32), 0);
    }
    EXPECT_EQ(fake_module::shutdowns, 0);
}

TEST(ui_resources, the_program_pictures_decode_at_their_sizes) {
    struct picture_case {
        uint32_t id;
        int width, height;
    };
    const picture_case cases[] = {{201, 573, 400}, {204, 520, 150}, {205, 1100, 720}, {206, 24, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto bitmap = load_png_bitmap(c.id);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->width(), c.width);
        EXPECT_EQ(bitmap->height(), c.height);
        EXPECT_NE(load_png_image(c.id), nullptr);
    }
    // An id with no picture gives null, not an empty bitmap.
    EXPECT_EQ(load_png_bitmap(202), nullptr);
    // Without the resource module there is no program icon.
    EXPECT_EQ(load_program_icon(32, 32), nullptr);
}

TEST(ui_resources, ui_fonts_take_the_character_height_and_weight) {
    // Without a canvas there is no font to make, and the result is null.
    EXPECT_EQ(make_ui_font(nullptr, -24, false, false), nullptr);
    // One pixel is enough, because the canvas only serves to make and measure fonts and nothing is
    // drawn.
    auto picture = os::ui::image::create(1, 1);
    os::ui::canvas c(*picture);
    const auto regular = make_ui_font(&c, -24, false, false);
    const auto bold = make_ui_font(&c, -24, true, true);
    ASSERT_NE(regular, nullptr);
    // The negative height asks for a character height, and the font reports it as a positive
    // number: -24 becomes 24.
    EXPECT_EQ(regular->pixel_height(), 24);
    EXPECT_TRUE(bold->bold());
    EXPECT_TRUE(bold->antialiased());
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // family list begins with Segoe UI.
    EXPECT_EQ(regular->families().rfind("Segoe UI", 0), 0u);
    // Bold is wider than regular for the same text, and a larger size is taller.
    EXPECT_GT(c.measure_text(*bold, "Screen Mirroring").width,
              c.measure_text(*regular, "Screen Mirroring").width);
    EXPECT_GT(c.measure_text(*make_ui_font(&c, -48, false, false), "Mg").height,
              c.measure_text(*regular, "Mg").height);
}

}  // namespace
