// The message dialog: a modeless dialog with an icon, one text and an OK button. Its
// kind decides the icon (16 error, 48 warning) and what OK does: an error closes the
// owner (the main window), every other kind only hides the dialog.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "os/ui/geometry.h"
#include "os/ui/window.h"

namespace os::ui {
class image;
}

class CMessageDlg : public os::ui::window {
public:
    static constexpr int kIconError = 16;
    static constexpr int kIconWarning = 48;
    static constexpr int kIconInformation = 64;
    static constexpr uint32_t kIdOk = 1;
    static constexpr uint32_t kIdCancel = 2;

    CMessageDlg();
    ~CMessageDlg() override;

    // Creates the dialog on first use (owned by `owner`), then shows `text` with the kind.
    void show(std::u16string_view text, int kind, os::ui::window_handle owner);

    // Where the controls are, in client pixels (from the dialog's units and font).
    os::ui::rect ok_button() const { return ok_; }
    os::ui::rect text_box() const { return text_box_; }
    os::ui::rect icon_box() const { return icon_box_; }
    int kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The icon shown now: 128 (the program's), kIconError or kIconWarning.
    int icon_shown() const { return icon_shown_; }

protected:
    intptr_t on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) override;

private:
    bool create_dialog(os::ui::window_handle owner);
    void init_dialog();
    void paint();

    std::unique_ptr<os::ui::image> error_icon_;
    std::unique_ptr<os::ui::image> warning_icon_;
    std::unique_ptr<os::ui::image> program_icon_;
    int kind_ = 0;
    int icon_shown_ = 128;
    std::string text_;
    os::ui::window_handle owner_ = 0;
    os::ui::rect ok_, text_box_, icon_box_;
    bool pressed_ok_ = false;
};
