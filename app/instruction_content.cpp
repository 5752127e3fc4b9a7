/*
 * Holds what an instruction display shows: images, texts and colours chosen by layout mode, and
 * three names that are set separately. One process-wide object carries it all. Loading replaces
 * the images and refills the texts when the mode changes, without taking the names' lock; the
 * setters and the snapshot share that lock.
 */
#include "app/instruction_content.h"

#include <algorithm>
#include <cstring>

#include "app/ui_resources.h"
#include "common/platform/util/wide_mb.h"

namespace {

template <size_t N>
void load_text(uint32_t id, char16_t (&field)[N]) {
    // Emptied first, so that a load that writes nothing leaves an empty text and not the previous
    // mode's.
    field[0] = 0;
    mv_load_res_string(id, field, static_cast<int>(N));
}

}  // namespace

instruction_content& instruction_content::instance() {
    static instruction_content content;
    return content;
}

void instruction_content::load(int new_mode) {
    // Reloading the current mode costs nothing; to force a fresh load, call free() first, which
    // resets the mode.
    if (new_mode == mode) return;
    free();
    if (new_mode == kLayoutNormal) {
        panel_image = load_png_bitmap(201);
        load_text(63013, title);
        load_text(63007, network_hint);
    } else if (new_mode == kLayoutRoom) {
        panel_image = load_png_bitmap(205);
        room_background = load_png_image(205);
        load_text(63015, title);
        load_text(63016, network_hint);
    }
    mode = new_mode;
    load_text(63017, step1);
    load_text(63018, step2);
    load_text(63019, step3);
    load_text(63020, step4);
    load_text(63014, password_label);
    load_text(63008, mirroring_label);
    load_text(63009, short_mirroring_label);
    load_text(63010, restart_hint);
    load_text(63021, finding_hint);
    load_text(63022, older_system_hint);
    main_colour = rgb(38, 48, 58);
    value_colour = rgb(0, 0, 0);
    hint_colour = rgb(128, 128, 128);
}

void instruction_content::free() {
    panel_image.reset();
    room_background.reset();
    mode = kLayoutNone;
}

void instruction_content::set_code(const char* text, size_t length) {
    std::lock_guard lock(names_mutex_);
    // Longer input is cut to leave room for the NUL; null or empty input clears the code.
    const size_t n = text ? std::min(length, sizeof code_ - 1) : 0;
    if (n) std::memcpy(code_, text, n);
    code_[n] = 0;
}

void instruction_content::set_network_name(const char* utf8, size_t length) {
    std::lock_guard lock(names_mutex_);
    const size_t n = utf8 ? std::min(length, sizeof network_name_ - 1) : 0;
    if (n) std::memcpy(network_name_, utf8, n);
    network_name_[n] = 0;
}

void instruction_content::set_receiver_name(const char16_t* text, size_t length) {
    std::lock_guard lock(names_mutex_);
    // Counted in UTF-16 units: a 70-unit name keeps its first 63, with the NUL at index 63.
    const size_t n = text ? std::min<size_t>(length, 63) : 0;
    std::copy(text, text + n, receiver_name_);
    receiver_name_[n] = 0;
}

instruction_content::names instruction_content::snapshot() const {
    // One lock spans all three reads, so no setter can run between them.
    std::lock_guard lock(names_mutex_);
    return {code_, network_name_, receiver_name_};
}

std::string to_utf8(std::u16string_view text) {
    std::string out;
    tvn::utf16_to_utf8(text, out);
    return out;
}
