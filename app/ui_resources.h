// Texts, pictures, icons and fonts of the windows.
//
// Texts and the program icon come from the optional resource module "vxWinRes.so" and
// localization module "tarnel.so" beside the program, loaded only through the trusted
// module loader; without them the texts come from the program's built-in table and there
// is no icon. The localization module exports
//   int  TarnelStartupEx(void* resource_module, uint16_t language_id);  // low byte: bool
//   void TarnelShutdown(void);
//   int  LoadStringFromRes(uint32_t id, char16_t* buffer, int capacity);  // units copied
// and the resource module exports its icons as PNG files:
//   int  vxWinResIconPng(uint32_t id, const uint8_t** png, size_t* bytes);  // 1 found
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "os/ui/canvas.h"
#include "os/ui/image.h"

namespace os {
class module;
}

// Text `id` into `buffer` (UTF-16, terminated, at most capacity − 1 units, a surrogate
// pair never split): the localization module's when it has one, else the built-in text.
// Answers the units copied; 0 when neither has the text or the buffer holds nothing.
int mv_load_res_string(uint32_t id, char16_t* buffer, int capacity);

// Copies at most capacity − 1 units of `text` and a terminator into `buffer`, never half a
// surrogate pair; answers the units copied (0 for no buffer or capacity).
int copy_utf16(std::u16string_view text, char16_t* buffer, int capacity);

// Icon 124 of the resource module at cx × cy pixels; null without the module.
std::unique_ptr<os::ui::image> load_program_icon(int cx, int cy);

// The program's PNG resource `id` as premultiplied BGRA; null when missing or broken.
std::unique_ptr<os::ui::image> load_png_bitmap(uint32_t id);
std::unique_ptr<os::ui::image> load_png_image(uint32_t id);

// The windows' font: "Segoe UI" (an older system: "Arial", with the usual fallbacks)
// at `height` pixels (negative: the character height, as the windows pass it), bold or
// regular, smoothed or not. Null without a canvas.
std::unique_ptr<os::ui::font> make_ui_font(os::ui::canvas* dc, int height, bool bold, bool antialiased);

// The resource and localization modules of the process.
class mv_res_library {
public:
    using startup_fn = int (*)(void*, uint16_t);
    using shutdown_fn = void (*)();
    using load_string_fn = int (*)(uint32_t, char16_t*, int);
    using icon_fn = int (*)(uint32_t, const uint8_t**, size_t*);

    struct exports {
        void* resource_module = nullptr;  // what TarnelStartupEx is given
        startup_fn startup = nullptr;
        shutdown_fn shutdown = nullptr;
        load_string_fn load_string = nullptr;
        icon_fn icon = nullptr;  // of the resource module
    };

    static mv_res_library& instance();

    // Starts the localization with `e` (all three localization exports present) in the
    // language of the settings file `settings_file` (empty: unknown, 1033).
    mv_res_library(const exports& e, const std::string& settings_file);
    ~mv_res_library();  // TarnelShutdown when started

    int load_string(uint32_t id, char16_t* buffer, int capacity) const;
    std::unique_ptr<os::ui::image> icon(uint32_t id, int cx, int cy) const;
    bool started() const { return started_; }
    uint16_t language() const { return language_; }

    mv_res_library(const mv_res_library&) = delete;
    mv_res_library& operator=(const mv_res_library&) = delete;

private:
    mv_res_library();
    void start(const std::string& settings_file);

    std::unique_ptr<os::module> resource_module_;
    std::unique_ptr<os::module> localization_module_;
    exports exports_;
    bool started_ = false;
    uint16_t language_ = 0;
};
