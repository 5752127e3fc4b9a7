// A popup window of the ui layer shown on its own UI thread, for tests that draw a real
// window under Xvfb and read it back from another X client.
#pragma once

#include <memory>

#include "os/ui/window.h"
#include "support/ui_thread.h"

namespace Corvane::test {

struct ShownWindow {
    miravon::test::ui_thread ui;
    std::unique_ptr<os::ui::window> w = std::make_unique<os::ui::window>();
    os::ui::window_handle handle = 0;
    ShownWindow(const os::ui::rect& r, const char* className) {
        if (!ui.ok()) return;
        ui.on_stop([this] { w.reset(); });
        handle = ui.call([&] {
            os::ui::create_params p;
            p.class_name = className;
            p.title = className;
            p.styles = os::ui::style::popup;
            p.bounds = r;
            return w->create(p) && w->show(true) ? w->handle() : os::ui::window_handle(0);
        });
    }
    ~ShownWindow() { ui.stop(); }
};

}  // namespace Corvane::test
