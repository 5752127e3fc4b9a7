// What the instruction and pairing-code windows show: one record per process, filled by
// the main window (code, network name, receiver name) and by load() (texts, panel
// pictures, colours). The three fields the main window writes from other threads are
// copied under a lock, bounded by their sizes; painting reads a snapshot of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "os/ui/image.h"

inline constexpr int kLayoutNone = 0;
inline constexpr int kLayoutNormal = 32;
inline constexpr int kLayoutRoom = 33;

class instruction_content {
public:
    static instruction_content& instance();
    instruction_content() = default;

    // Loads the pictures and texts of layout `mode` (32 normal, 33 room) unless loaded.
    void load(int mode);
    // Frees the pictures; the mode becomes 0.
    void free();

    // Bounded copies: at most 15 bytes of code, 63 bytes of network name (UTF-8), 63
    // units of receiver name (UTF-16), each terminated.
    void set_code(const char* text, size_t length);
    void set_network_name(const char* utf8, size_t length);
    void set_receiver_name(const char16_t* text, size_t length);

    struct names {
        std::string code;          // ASCII
        std::string network_name;  // UTF-8
        std::u16string receiver_name;
    };
    names snapshot() const;

    int mode = kLayoutNone;
    std::unique_ptr<os::ui::image> panel_image;
    std::unique_ptr<os::ui::image> room_background;
    char16_t title[64] = {};
    char16_t step1[32] = {};
    char16_t step2[64] = {};
    char16_t step3[32] = {};
    char16_t step4[32] = {};
    char16_t password_label[32] = {};
    char16_t network_hint[256] = {};
    char16_t mirroring_label[32] = {};
    char16_t short_mirroring_label[32] = {};
    char16_t restart_hint[64] = {};
    char16_t finding_hint[256] = {};
    char16_t older_system_hint[256] = {};
    uint32_t main_colour = 0;
    uint32_t value_colour = 0;
    uint32_t hint_colour = 0;

private:
    mutable std::mutex names_mutex_;
    char code_[16] = {};
    char network_name_[64] = {};
    char16_t receiver_name_[64] = {};
};

// The UTF-8 form of a UTF-16 text, as the drawing layer takes it.
std::string to_utf8(std::u16string_view text);

// 0xRRGGBB from the three channels.
constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
    return r << 16 | g << 8 | b;
}
