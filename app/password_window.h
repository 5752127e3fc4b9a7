// The pairing-code window: a small layered, topmost tool window that shows the pairing
// code in large digits near the top of the screen, and hides itself 15 seconds later.
#pragma once

#include <cstdint>

#include "app/instruction_content.h"
#include "os/ui/window.h"

class password_window : public os::ui::window {
public:
    static constexpr uint32_t kHideTimer = 1000;
    static constexpr uint32_t kHideAfterMs = 15000;
    static constexpr uint32_t kPlaceMessage = os::ui::wm::user + 10;  // 1034: wParam x, lParam y

    explicit password_window(instruction_content& content = instruction_content::instance());

    // A popup at 0, 0, 200 × 60 without an owner.
    bool create();
    // Shows the code for a room at least 201 × 201: drawn, placed below the top of the
    // room's monitor, shown, the display woken, and hidden again after 15 s. False (and
    // nothing shown) when the flag is clear, the room is too small, the window does not
    // exist or it is already visible.
    bool show(bool flag, const os::ui::rect& room);
    bool hide();

protected:
    intptr_t on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) override;

private:
    void draw();
    instruction_content* content_;
};
