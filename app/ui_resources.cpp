/*
 * Supplies the windows' texts, icons and fonts, preferring two optional modules for texts and the
 * icon. The shared mv_res_library loads both modules when first asked for, keeps their exports as
 * function pointers and starts the localization; a null pointer there means that the feature is
 * absent. mv_load_res_string asks the library first and converts the built-in UTF-8 text when it
 * gets 0. PNG resources bypass the library and are decoded from the program's own data.
 */
#include "app/ui_resources.h"

#include "app/win_helpers.h"
#include "common/platform/util/wide_mb.h"
#include "os/module.h"
#include "os/profile.h"
#include "os/resources/resources.h"
#include "os/user_folders.h"

namespace {

constexpr uint32_t kProgramIcon = 124;
constexpr uint16_t kEnglishUs = 1033;
// Hands the same picture back when it already fits or when a side is not positive, so 0 × 0 asks
// for the natural size. Otherwise the old picture is drawn stretched into a new one and released
// on return.
std::unique_ptr<os::ui::image> scaled(std::unique_ptr<os::ui::image> picture, int cx, int cy) {
    if (!picture || cx <= 0 || cy <= 0 || (picture->width() == cx && picture->height() == cy)) return picture;
    auto out = os::ui::image::create(cx, cy);
    if (!out) return nullptr;
    os::ui::canvas c(*out);
    c.draw_image(*picture, 0, 0, cx, cy);
    return out;
}

}  // namespace

int copy_utf16(std::u16string_view text, char16_t* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    // One unit is kept for the terminator, so a capacity of 1 yields an empty string and 0.
    size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    // A high surrogate at the end of a cut text would lose its partner. With 5 units and capacity
    // 4, n is 3; if text[2] is 0xD83D, n drops to 2. An uncut text is left as it is.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text.copy(buffer, n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

mv_res_library& mv_res_library::instance() {
    // Built on the first call, once even when several threads arrive together.
    static mv_res_library library;
    return library;
}

mv_res_library::mv_res_library() {
    resource_module_ = load_trusted_module("vxWinRes.so");
    localization_module_ = load_trusted_module("tarnel.so");
    // The icon needs the resource module alone, so it is set up before the test that both modules
    // are there.
    if (resource_module_) {
        exports_.resource_module = resource_module_->native_handle();
        exports_.icon = reinterpret_cast<icon_fn>(resource_module_->symbol("vxWinResIconPng"));
    }
    if (!resource_module_ || !localization_module_) return;
    exports_.startup = reinterpret_cast<startup_fn>(localization_module_->symbol("TarnelStartupEx"));
    exports_.shutdown = reinterpret_cast<shutdown_fn>(localization_module_->symbol("TarnelShutdown"));
    exports_.load_string =
        reinterpret_cast<load_string_fn>(localization_module_->symbol("LoadStringFromRes"));
    const std::string config = os::user_config_folder();
    start(config.empty() ? std::string() : config + "/Vexo/data/Vexoapp.ini");
}

// Loads no module itself: the functions in `e` must stay callable until the destructor has run.
mv_res_library::mv_res_library(const exports& e, const std::string& settings_file) : exports_(e) {
    start(settings_file);
}

void mv_res_library::start(const std::string& settings_file) {
    if (!exports_.startup || !exports_.shutdown || !exports_.load_string) {
        // Clearing this one pointer turns the localization off: load_string then answers 0 and the
        // destructor skips the shutdown.
        exports_.load_string = nullptr;  // texts come from the program's table
        return;
    }
    // The client's chosen language, else the user's; 1033 when the settings folder is unknown.
    language_ =
        settings_file.empty()
            ? kEnglishUs
            : static_cast<uint16_t>(os::profile::read_int(settings_file, "VexoChat", "com.vexo.client.langid",
                                                          os::resources::user_ui_language()));
    // Only the low byte carries the answer: 0x101 counts as success, 0x100 as failure.
    started_ = (exports_.startup(exports_.resource_module, language_) & 0xFF) != 0;
    if (!started_) {
        language_ = kEnglishUs;
        started_ = (exports_.startup(exports_.resource_module, kEnglishUs) & 0xFF) != 0;
    }
}

mv_res_library::~mv_res_library() {
    // The destructor body runs before the members are destroyed, so the localization module is
    // still held during this call.
    if (exports_.shutdown && exports_.load_string) exports_.shutdown();
}

int mv_res_library::load_string(uint32_t id, char16_t* buffer, int capacity) const {
    if (exports_.load_string == nullptr || buffer == nullptr || capacity <= 0) return 0;
    const int n = exports_.load_string(id, buffer, capacity);
    // A count equal to the capacity leaves no room for the terminator and is treated as no text:
    // with capacity 64, 63 is the largest accepted. The 0 sends mv_load_res_string to the built-in
    // text.
    return n > 0 && n < capacity ? n : 0;
}

std::unique_ptr<os::ui::image> mv_res_library::icon(uint32_t id, int cx, int cy) const {
    if (exports_.icon == nullptr) return nullptr;
    const uint8_t* png = nullptr;
    size_t bytes = 0;
    if (exports_.icon(id, &png, &bytes) != 1 || png == nullptr) return nullptr;
    return scaled(os::ui::image::decode_png({png, bytes}), cx, cy);
}

int mv_load_res_string(uint32_t id, char16_t* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    if (const int n = mv_res_library::instance().load_string(id, buffer, capacity); n > 0) return n;
    std::u16string text;
    tvn::utf8_to_utf16(os::resources::text(id), text);
    return copy_utf16(text, buffer, capacity);
}

std::unique_ptr<os::ui::image> load_program_icon(int cx, int cy) {
    return mv_res_library::instance().icon(kProgramIcon, cx, cy);
}

std::unique_ptr<os::ui::image> load_png_bitmap(uint32_t id) {
    const auto data = os::resources::png(id);
    if (data.empty()) return nullptr;
    return os::ui::image::decode_png(data);
}

std::unique_ptr<os::ui::image> load_png_image(uint32_t id) {
    return load_png_bitmap(id);
}

std::unique_ptr<os::ui::font> make_ui_font(os::ui::canvas* dc, int height, bool bold, bool antialiased) {
    if (dc == nullptr) return nullptr;
    // The face the windows are designed with first, then what this system has like it.
    const char* families = get_os_version_code() >= 60 ? "Segoe UI,DejaVu Sans,sans-serif"
                                                       : "Arial,Liberation Sans,DejaVu Sans,sans-serif";
    // The sign is dropped, so -12 and 12 give the same font size.
    return std::make_unique<os::ui::font>(families, height < 0 ? -height : height, bold, antialiased);
}
