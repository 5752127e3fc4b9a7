// What the meeting client does to drive the receiver's window from its own process: find
// the window by class and title and send it an application message.
//   vx_app_x_sender <class> <title> <message> <wparam> <lparam>
// Exits 0 once the X server has taken the message, 1 when no such window exists, 2 on a
// bad call.
#include <cstdio>
#include <cstdlib>

#include "os/ui/message_loop.h"
#include "os/ui/window.h"

#include <X11/Xlib.h>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <class> <title> <message> <wparam> <lparam>\n", argv[0]);
        return 2;
    }
    const os::ui::window_handle target = os::ui::find_window(argv[1], argv[2]);
    if (target == 0) {
        std::fprintf(stderr, "no window of class '%s' titled '%s'\n", argv[1], argv[2]);
        return 1;
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 1;
    const auto number = [](const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); };
    const bool sent =
        os::ui::send_external_message(d, target, number(argv[3]), number(argv[4]), number(argv[5]));
    XSync(d, False);
    XCloseDisplay(d);
    return sent ? 0 : 1;
}
