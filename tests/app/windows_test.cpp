// The instruction, pairing-code and message windows under Xvfb (96 DPI, one 1920 × 1080
// monitor): where they draw what, read back as another X client sees the pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/instruction_content.h"
#include "app/instruction_window.h"
#include "app/message_dlg.h"
#include "app/password_window.h"
#include "app/ui_resources.h"
#include "os/ui/canvas.h"
#include "os/ui/image.h"
#include "support/service_fixture.h"
#include "support/setup_skip.h"
#include "support/ui_test_window.h"
#include "support/ui_thread.h"

// Xlib last: its macros (None, Bool, Status) would break the test framework's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using miravon::test::recording;
using miravon::test::recording_window;
using miravon::test::ui_thread;
namespace ui = os::ui;

namespace {

// These are compared both with the layout's item colours and with grabbed pixels, so they have to
// be in 0xRRGGBB order: kMain is 0x26303A.
constexpr uint32_t kNormalText = rgb(51, 35, 35);
constexpr uint32_t kHint = rgb(128, 128, 128);
constexpr uint32_t kMain = rgb(38, 48, 58);

// The window's pixels as another client reads them (0xRRGGBB).
struct grabbed {
    // Both stay 0 when the grab failed, which is why the tests assert the width before they read
    // single pixels.
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    // Rows are stored one after another from the top, and the mask drops whatever the server puts
    // above the 24 colour bits. There is no bounds check, so the caller must stay inside the
    // window.
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] & 0xFFFFFF; }
    // Whether the box holds a pixel of exactly this colour.
    bool has(const ui::rect& box, uint32_t colour) const {
        // The box is clipped to the window, so one that reaches past an edge, or a failed grab,
        // finds nothing there instead of reading outside the vector.
        for (int y = std::max(0, box.y); y < std::min(height, box.bottom()); ++y)
            for (int x = std::max(0, box.x); x < std::min(width, box.right()); ++x)
                if (at(x, y) == colour) return true;
        return false;
    }
    // Unlike has(), this does not clip, so the box must lie wholly inside the window. An empty box
    // answers true.
    bool all(const ui::rect& box, uint32_t colour) const {
        for (int y = box.y; y < box.bottom(); ++y)
            for (int x = box.x; x < box.right(); ++x)
                if (at(x, y) != colour) return false;
        return true;
    }
};

// A second connection to the X server, separate from the one the windows use. It reads pixels from
// the server and sends input as events, so the tests do not reach into the windows' own drawing or
// handlers.
struct other_client {
    Display* d = XOpenDisplay(nullptr);
    ~other_client() {
        if (d) XCloseDisplay(d);
    }
    grabbed grab(ui::window_handle w) {
        grabbed g;
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, w, &a)) return g;
        // XGetImage on a window needs it to be mapped and inside the screen, so a window has to be
        // shown before it is grabbed.
        XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!image) return g;
        g.width = a.width;
        g.height = a.height;
        // Row by row, the order that at() computes its index from.
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                g.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)));
        XDestroyImage(image);
        return g;
    }
    // The event is taken by value so that the target window can be filled in here for every kind
    // of event.
    void send(ui::window_handle w, XEvent e, long mask) {
        e.xany.window = w;
        XSendEvent(d, w, False, mask, &e);
        // Xlib buffers requests. Without the flush the event could sit in this client while the
        // test waits for its effect.
        XFlush(d);
    }
    // Coordinates are relative to the window. The press and the release share one position, so the
    // pair counts as a click on whatever lies there.
    void click(ui::window_handle w, int x, int y) {
        XEvent e{};
        e.xbutton.type = ButtonPress;
        e.xbutton.button = Button1;
        e.xbutton.x = x;
        e.xbutton.y = y;
        send(w, e, ButtonPressMask);
        e.xbutton.type = ButtonRelease;
        send(w, e, ButtonReleaseMask);
    }
    void key(ui::window_handle w, KeySym sym) {
        XEvent e{};
        e.xkey.type = KeyPress;
        // X key events carry a keycode, not a symbol, so the symbol is translated with this
        // display's keyboard map. Only the press is sent, with no modifiers set.
        e.xkey.keycode = XKeysymToKeycode(d, sym);
        send(w, e, KeyPressMask);
    }
    // Sends what a window manager sends when the title bar's close button is used: a WM_PROTOCOLS
    // message whose first value is the WM_DELETE_WINDOW atom.
    void close_button(ui::window_handle w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        // With an empty mask the X server delivers the event to the client that created the
        // window, whatever events that client selected.
        send(w, e, NoEventMask);
    }
};

// The normal panel's items are already in window coordinates. The room panel's are relative to the
// panel, so for those the caller passes the panel's corner as dx and dy.
ui::rect box_of(const panel_item& item, int dx = 0, int dy = 0) {
    return {item.x + dx, item.y + dy, item.width, item.height};
}

// Widths as the windows measure them.
int measured(const std::u16string& text, int size, bool bold, bool aa) {
    // Measuring needs a canvas but draws nothing, so one pixel is enough.
    auto scratch = ui::image::create(1, 1);
    ui::canvas c(*scratch);
    std::string s;
    for (char16_t ch : text)
        s += static_cast<char>(ch);  // the tests' texts are ASCII
    return c.measure_text(*make_ui_font(&c, -size, bold, aa), s).width;
}

// A UI thread with an owner window, the content record and the windows under test.
struct window_setup {
    // Members are destroyed in reverse order, so the thread object and the content outlive the
    // windows declared below them. The windows need that: tests change the content after the
    // windows are built and expect them to show it.
    ui_thread ui;
    instruction_content content;
    std::unique_ptr<recording_window> owner = std::make_unique<recording_window>();
    std::unique_ptr<instruction_window> instruction;
    std::unique_ptr<recording<password_window>> code_window;
    std::unique_ptr<recording<CMessageDlg>> dialog;

    window_setup() {
        instruction = std::make_unique<instruction_window>(content);
        code_window = std::make_unique<recording<password_window>>(content);
        dialog = std::make_unique<recording<CMessageDlg>>();
        // The windows are released when the UI thread stops, the owner last, because the
        // instruction window and the dialog are given its handle.
        ui.on_stop([this] {
            dialog.reset();
            code_window.reset();
            instruction.reset();
            owner.reset();
        });
        // Without a running UI thread no owner window is made. Every test therefore asserts
        // ui.ok() before it uses the setup.
        if (!ui.ok()) return;
        ui.call([this] {
            ui::create_params p;
            p.class_name = "MiravonTestOwner";
            p.title = "air render";
            p.styles = ui::style::popup;
            p.bounds = {100, 100, 924, 668};
            return owner->create(p);
        });
    }
    // The destructor's body runs before any member is destroyed, so the thread is stopped while
    // the content and the window pointers still exist.
    ~window_setup() { ui.stop(); }

    // The instruction window prepared for `mode` and painted; answers its items.
    std::vector<panel_item> show_instruction(int mode) {
        return ui.call([&] {
            // The window is created on the first call only, so a test can switch the same window
            // from the normal to the room panel. If creation fails the list is empty and the size
            // checks in the tests stop there.
            if (!instruction->is_window() && !instruction->create(owner->handle(), owner->window_rect()))
                return std::vector<panel_item>{};
            instruction->prepare(mode);
            instruction->show(true);
            // Repaints before the call returns, so that a grab made afterwards shows this mode and
            // not what was drawn earlier.
            instruction->invalidate();
            instruction->update();
            return instruction->layout();
        });
    }
};

}  // namespace

class windows : public ::testing::Test {
protected:
    void SetUp() override { MIRAVON_REQUIRE_SERVICE("xvfb"); }
};

// The items come in a fixed order: the title, three step labels, the network name, the icon, the
// two other bold names and three hints. The expected table is indexed the same way.
TEST_F(windows, the_normal_panel_draws_the_steps_names_and_hints_where_the_layout_says) {
    window_setup s;
    ASSERT_TRUE(s.ui.ok());
    s.content.set_network_name("Miravon Lab", 11);
    s.content.set_receiver_name(u"Vexo-tester", 11);
    const auto items = s.show_instruction(kLayoutNormal);
    ASSERT_EQ(items.size(), 11u);
    const ui::size client = s.ui.call([&] { return s.instruction->client_size(); });
    EXPECT_EQ(client, (ui::size{1920, 1080}));  // the work area of its monitor
    EXPECT_EQ(s.instruction->panel_size(), (ui::size{573, 400}));
    // Integer division, so the odd remainder is dropped: the panel starts at x = 673 and y = 340,
    // which puts the title at 813, 400.
    const int px = (1920 - 573) / 2, py = (1080 - 400) / 2;
    // The bold names follow their labels, whose widths depend on the font, so these widths are
    // taken from the layout and only the gaps are fixed.
    const int w1 = items[1].width, w2 = items[2].width, w3 = items[3].width;
    // The icon is not text and does not get the extra 10 pixels. The name after it starts 30
    // pixels further on and does get them.
    const int icon_x = px + 132 + w2 + 12;
    struct expected {
        const char* text;
        int x, y, size;
        bool bold, aa;
        uint32_t colour;
    };
    // The layout's points plus the 10 pixels every text is drawn from them.
    const expected want[] = {
        {"On your iPhone or iPad:", px + 140, py + 60, 32, true, false, kNormalText},
        {"1.  Connect to Wi-Fi network", px + 140, py + 164, 24, false, false, kNormalText},
        {"2.  Tap", px + 140, py + 216, 24, false, false, kNormalText},
        {"3.  Choose", px + 140, py + 320, 24, false, false, kNormalText},
        {"Miravon Lab", px + 130 + w1 + 12 + 10, py + 159, 29, true, true, 0},
        {"", icon_x, py + 221, 0, false, false, 0},
        {"Screen Mirroring", icon_x + 30 + 10, py + 211, 29, true, true, 0},
        {"Vexo-tester", px + 130 + w3 + 12 + 10, py + 315, 29, true, true, 0},
        {"How to find it: swipe down from the top right corner of the screen", px + 170, py + 256, 16, false,
         false, kHint},
        {"On iOS 11 or earlier, swipe up from the bottom of the screen", px + 170, py + 280, 16, false, false,
         kHint},
        {"Don't see it? Restart your device", px + 170, py + 360, 16, false, false, kHint},
    };
    other_client c;
    const grabbed g = c.grab(s.instruction->handle());
    ASSERT_EQ(g.width, 1920);
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(want[i].text);
        const auto& item = items[i];
        EXPECT_EQ(item.x, want[i].x);
        EXPECT_EQ(item.y, want[i].y);
        if (item.kind == panel_item::icon) {
            EXPECT_EQ(item.width, 24);
            EXPECT_EQ(item.height, 20);
            EXPECT_TRUE(g.has(box_of(item), kMain)) << "the mirroring icon is not drawn";
            // For the icon only the position, size and colour count; the text columns of its row
            // are fillers.
            continue;
        }
        EXPECT_EQ(item.utf8, want[i].text);
        EXPECT_EQ(item.size, want[i].size);
        EXPECT_EQ(item.bold, want[i].bold);
        EXPECT_EQ(item.antialiased, want[i].aa);
        EXPECT_EQ(item.colour, want[i].colour);
        EXPECT_GT(item.width, 0);
        // The pixels only prove that something in this colour was drawn in the box. Which text it
        // is was settled by the comparisons with the layout above.
        EXPECT_TRUE(g.has(box_of(item), item.colour)) << "no ink of the text's colour in its box";
    }
    // The frame along the edges, white inside, and the panel's corner (no text there) white.
    for (auto [x, y] : {std::pair{0, 0}, {9, 9}, {1910, 540}, {960, 1075}})
        EXPECT_EQ(g.at(x, y), 0xF4F4F4u);
    // Together with the frame colour found at 9, 9 this pins the frame's inner edge to within a
    // pixel or so.
    EXPECT_EQ(g.at(11, 11), 0xFFFFFFu);
    EXPECT_TRUE(g.all({px, py, 100, 40}, 0xFFFFFF));
}

TEST_F(windows, the_network_slot_shows_the_hint_without_a_name_and_nothing_for_a_name_too_long) {
    struct network_case {
        const char* name;
        std::string network;
        const char* normal_text;  // what the normal panel shows in the name's place
        const char* room_label;   // the room panel's first row
        bool room_value;
    };
    // The limit lies between 31 and 32 characters. A name of 32 is blank on the normal panel, but
    // it still counts as a name: the room panel keeps the Wi-Fi label and does not fall back to
    // the one for an empty name.
    const network_case cases[] = {
        {"named", "Miravon Lab", "Miravon Lab", "1.  Connect to Wi-Fi network", true},
        {"empty", "", "Please connect to the same network as this PC.",
         "Connect to the same network as this room", false},
        {"32 characters", std::string(32, 'n'), "", "1.  Connect to Wi-Fi network", true},
        {"31 characters", std::string(31, 'n'), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
         "1.  Connect to Wi-Fi network", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new setup for each case, so no network name is left over from the one before.
        window_setup s;
        ASSERT_TRUE(s.ui.ok());
        ASSERT_TRUE(s.ui.ok());
        s.content.set_network_name(c.network.data(), c.network.size());
        const auto normal = s.show_instruction(kLayoutNormal);
        ASSERT_EQ(normal.size(), 11u);
        EXPECT_EQ(normal[4].utf8, c.normal_text);
        const auto room = s.show_instruction(kLayoutRoom);
        // Without a value the first row has only its label, and item 2 belongs to another row. At
        // least three items are needed before it may be looked at.
        ASSERT_GE(room.size(), 3u);
        EXPECT_EQ(room[1].utf8, c.room_label);
        EXPECT_EQ(room[1].y, 222);
        // With a value the row's second item is on the same line in bold.
        EXPECT_EQ(room[2].y == 222 && room[2].bold, c.room_value);
    }
}

TEST_F(windows, measuring_widens_the_normal_panel_for_a_long_receiver_name) {
    window_setup s;
    ASSERT_TRUE(s.ui.ok());
    s.content.set_network_name("Miravon Lab", 11);
    const std::u16string name = u"Conference Room Receiver With A Long Descriptive Name";
    s.content.set_receiver_name(name.data(), name.size());
    // Creates the window and prepares the mode, which has to come before measure(). The items
    // themselves are not needed here.
    s.show_instruction(kLayoutNormal);
    const ui::size before = s.instruction->panel_size();
    const ui::size after = s.ui.call([&] {
        s.instruction->measure();
        return s.instruction->panel_size();
    });
    // The longest row is the third: its label and the name, from the panel's left + 72 + 20.
    const int row3 = 130 + measured(u"3.  Choose", 24, false, false) + measured(name, 29, true, true);
    // Guards the test itself: if the name fitted in the usual 573 pixels, the next check would not
    // show any widening.
    EXPECT_GT(row3 + 92, 573);
    EXPECT_EQ(after.width, 72 + 20 + row3);
    EXPECT_EQ(after.height, before.height + 20);
}

TEST_F(windows, the_room_panel_cuts_a_long_receiver_name_and_shows_the_code) {
    window_setup s;
    ASSERT_TRUE(s.ui.ok());
    const std::u16string name =
        u"Conference Room Receiver With A Very Long Descriptive Name That Does Not Fit";
    // Passes 63 of the 76 characters, so the content holds the name up to "That". The panel then
    // cuts it further to fit.
    s.content.set_receiver_name(name.data(), 63);
    s.content.set_network_name("Miravon Lab", 11);
    s.content.set_code("4821", 4);
    const auto items = s.show_instruction(kLayoutRoom);
    EXPECT_EQ(s.instruction->panel_size(), (ui::size{1100, 720}));
    ASSERT_EQ(items.size(), 12u);  // title, 5 labels, 5 values, one extra
    EXPECT_EQ(items[0].utf8, "Share iPhone/iPad/Mac Screen");
    EXPECT_EQ(items[0].x, 96);
    EXPECT_EQ(items[0].y, 66);
    EXPECT_EQ(items[0].size, 40);
    EXPECT_EQ(items[0].colour, kMain);
    struct row_case {
        size_t label, value;
        const char* label_text;
        int y;
    };
    // Rows are 92 pixels apart. Index 7 is left out because the restart hint comes right after the
    // third row's value, which shifts the later rows by one.
    const row_case rows[] = {{1, 2, "1.  Connect to Wi-Fi network", 222},
                             {3, 4, "2.  Tap", 314},
                             {5, 6, "3.  Choose", 406},
                             {8, 9, "4.  Password", 498},
                             {10, 11, "Password", 590}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label_text);
        EXPECT_EQ(items[r.label].utf8, r.label_text);
        EXPECT_EQ(items[r.label].x, 176);
        EXPECT_EQ(items[r.label].y, r.y);
        // A value starts 15 pixels after its label's measured width, so it moves with the font.
        EXPECT_EQ(items[r.value].x, 176 + items[r.label].width + 15);
        EXPECT_TRUE(items[r.value].bold);
    }
    EXPECT_EQ(items[2].utf8, "Miravon Lab");
    EXPECT_EQ(items[4].utf8, "Screen Mirroring");
    EXPECT_EQ(items[9].utf8, "Mirroring");
    EXPECT_EQ(items[11].utf8, "4821");

    // The name is cut: what is left fits before the panel's width − 40, one more character
    // would not, and "..." follows.
    const std::string& cut = items[6].utf8;
    ASSERT_GT(cut.size(), 3u);
    ASSERT_EQ(cut.substr(cut.size() - 3), "...");
    // The text is ASCII, so one byte of the shown string stands for one character of the name and
    // the kept length can be taken from the byte count.
    const std::u16string kept(name.begin(), name.begin() + static_cast<long>(cut.size() - 3));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), cut.substr(0, cut.size() - 3));
    const int value_x = items[6].x;
    EXPECT_LE(value_x + measured(kept, 34, true, false), 1100 - 40);
    // With the check above this fixes the cut from both sides: the kept part ends at 1060 or
    // before, and one character more would pass it. The dots are not counted in that width.
    EXPECT_GT(value_x + measured(name.substr(0, kept.size() + 1), 34, true, false), 1100 - 40);
    // The restart hint no longer fits after it and moves under the row.
    EXPECT_EQ(items[7].utf8, "Don't see it? Restart your device");
    EXPECT_EQ(items[7].x, 176);
    // The row's y plus 45, so 451, and x is back at the labels' column.
    EXPECT_EQ(items[7].y, 406 + 11 + 34);
    EXPECT_EQ(items[7].size, 20);

    // On screen: the panel is centred, its texts in their colours.
    const int px = (1920 - 1100) / 2, py = (1080 - 720) / 2;
    other_client c;
    const grabbed g = c.grab(s.instruction->handle());
    ASSERT_EQ(g.width, 1920);
    // These items are relative to the panel, so its corner at 410, 180 is added to find them in
    // the full-screen window.
    EXPECT_TRUE(g.has(box_of(items[0], px, py), kMain));
    EXPECT_TRUE(g.has(box_of(items[6], px, py), 0x000000));
    EXPECT_TRUE(g.has(box_of(items[11], px, py), 0x000000));
    EXPECT_TRUE(g.has(box_of(items[7], px, py), kHint));
    EXPECT_EQ(g.at(px + 550, py + 30), 0xFFFFFFu);  // the panel picture's card
}

// Reads the window through a separate program as well, so the result does not rest on the Xlib
// grab alone. The picture stays in the build folder afterwards.
TEST_F(windows, a_screenshot_of_the_instruction_window_shows_the_panel) {
    if (std::system("command -v import >/dev/null 2>&1") != 0)
        MIRAVON_SKIP_NOT_INSTALLED("ImageMagick's import");
    window_setup s;
    ASSERT_TRUE(s.ui.ok());
    s.content.set_network_name("Miravon Lab", 11);
    const auto items = s.show_instruction(kLayoutNormal);
    ASSERT_EQ(items.size(), 11u);
    const auto dir = std::filesystem::path(MIRAVON_BINARY_DIR) / "scratch" / "screenshots";
    std::filesystem::create_directories(dir);
    const auto file = dir / "instruction_normal.png";
    char command[512];
    // import takes the X window id in hexadecimal. The quotes keep a build path with spaces in one
    // piece for the shell.
    std::snprintf(command, sizeof command, "import -window 0x%lx '%s'", s.instruction->handle(),
                  file.c_str());
    ASSERT_EQ(std::system(command), 0);
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them C++ reads the line
    // as a function declaration.
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto shot = ui::image::decode_png(data);
    ASSERT_NE(shot, nullptr);
    ASSERT_EQ(shot->width(), 1920);
    EXPECT_EQ(shot->pixel(3, 3) & 0xFFFFFF, 0xF4F4F4u);
    // The title's ink is where the layout put it.
    bool ink = false;
    // Stops at the first pixel of the title's colour, since one is enough.
    for (int y = items[0].y; y < items[0].y + items[0].height && !ink; ++y)
        for (int x = items[0].x; x < items[0].x + items[0].width && !ink; ++x)
            ink = (shot->pixel(x, y) & 0xFFFFFF) == kNormalText;
    EXPECT_TRUE(ink);
}

TEST_F(windows, the_pairing_code_shows_for_a_large_enough_room_and_hides_after_15_seconds) {
    window_setup s;
    ASSERT_TRUE(s.ui.ok());
    s.content.set_code("4821", 4);
    // The test thread sets the time while the UI thread reads it, hence the atomic. The clock
    // holds its own share, because this variable is destroyed before the setup that stops the
    // loop.
    auto now = std::make_shared<std::atomic<uint64_t>>(50000);
    s.ui.call([&] {
        s.ui.loop()->set_clock([now] { return now->load(); });
        s.content.load(kLayoutRoom);
        return s.code_window->create();
    });
    struct show_case {
        const char* name;
        bool flag;
        ui::rect room;
        bool shown;
    };
    // The room must be more than 200 pixels in both directions: 200 is refused on either side, and
    // 201 by 201 is accepted below. A clear flag refuses a room of any size tried here.
    const show_case refused[] = {
        {"200 wide", true, {0, 0, 200, 600}, false},
        {"200 high", true, {0, 0, 600, 200}, false},
        {"flag clear", false, {0, 0, 800, 600}, false},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(s.ui.call([&] { return s.code_window->show(c.flag, c.room); }));
        EXPECT_FALSE(s.ui.call([&] { return s.code_window->is_visible(); }));
    }
    ASSERT_TRUE(s.ui.call([&] { return s.code_window->show(true, {300, 400, 201, 201}); }));
    EXPECT_FALSE(s.ui.call([&] {
        return s.code_window->show(true, {300, 400, 201, 201});
    }));  // already shown
    // The background's size, centred across the work area, 60 pixels below its top.
    const ui::rect r = s.ui.call([&] { return s.code_window->window_rect(); });
    // The room's own position plays no part: although it starts at 300, 400, the window lands at x
    // = 700, y = 60.
    EXPECT_EQ(r, (ui::rect{(1920 - 520) / 2, 60, 520, 150}));
    // The code in 100-pixel digits right of the label.
    other_client c;
    const grabbed g = c.grab(s.code_window->handle());
    const int label_width = measured(u"Password", 28, false, false);
    EXPECT_TRUE(g.has({63, 66, label_width, 30}, kMain));
    // The label starts at 63, so the digits are looked for from 93 pixels plus the label's width.
    // Black sets them apart from the label, which is drawn in kMain.
    EXPECT_TRUE(g.has({label_width + 30 + 63, 20, 200, 110}, 0x000000));

    struct hide_case {
        uint64_t at;
        bool visible;
    };
    // The clock started at 50000, so the window is still up at 64999 and gone at 65000.
    for (const auto& h : {hide_case{50000 + 14999, true}, hide_case{50000 + 15000, false}}) {
        SCOPED_TRACE(h.at);
        now->store(h.at);
        // Moving the test clock does not rouse a sleeping loop, so it is woken to look at its
        // timers again. The empty call after it makes a round trip through the UI thread before
        // visibility is asked.
        s.ui.loop()->wake();
        s.ui.call([] { return 0; });
        EXPECT_EQ(s.ui.call([&] { return s.code_window->is_visible(); }), h.visible);
    }
    // The timer must be gone once it has fired, or it would still be set when the code is shown
    // again.
    EXPECT_FALSE(s.ui.call(
        [&] { return s.ui.loop()->has_timer(s.code_window->handle(), password_window::kHideTimer); }));
    // Shown again later, it may be.
    EXPECT_TRUE(s.ui.call([&] { return s.code_window->show(true, {0, 0, 1920, 1080}); }));
}

TEST_F(windows, the_message_dialog_hides_on_ok_and_closes_the_owner_only_for_errors) {
    enum action { ok_button, enter, escape, close_button };
    struct dialog_case {
        const char* name;
        int kind;
        action act;
        bool owner_closed;
        int icon;
    };
    // The kind alone decides about the owner: an error closes it by button or Escape, while
    // warnings and information leave it open. The icon column is separate because information
    // shows a value other than its kind.
    const dialog_case cases[] = {
        {"error, OK", CMessageDlg::kIconError, ok_button, true, CMessageDlg::kIconError},
        {"warning, OK", CMessageDlg::kIconWarning, ok_button, false, CMessageDlg::kIconWarning},
        {"information, Enter", CMessageDlg::kIconInformation, enter, false, 128},
        {"error, Escape", CMessageDlg::kIconError, escape, true, CMessageDlg::kIconError},
        {"warning, title bar close", CMessageDlg::kIconWarning, close_button, false,
         CMessageDlg::kIconWarning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for every case, since the error cases destroy the owner window.
        window_setup s;
        ASSERT_TRUE(s.ui.ok());
        ASSERT_TRUE(s.ui.ok());
        s.ui.call([&] {
            s.dialog->show(u"Screen sharing failed due to rendering. Stop share and try again.", c.kind,
                           s.owner->handle());
            return 0;
        });
        ASSERT_TRUE(s.ui.call([&] { return s.dialog->is_visible(); }));
        EXPECT_EQ(s.ui.call([&] { return s.dialog->title(); }), "Share iPad/iPhone");
        EXPECT_EQ(s.dialog->icon_shown(), c.icon);
        // The button's box is in the dialog's own coordinates, as click() expects, and its centre
        // is clicked.
        const ui::rect ok = s.dialog->ok_button();
        other_client x;
        switch (c.act) {
            case ok_button:
                x.click(s.dialog->handle(), ok.x + ok.width / 2, ok.y + ok.height / 2);
                break;
            case enter:
                x.key(s.dialog->handle(), XK_Return);
                break;
            case escape:
                x.key(s.dialog->handle(), XK_Escape);
                break;
            case close_button:
                x.close_button(s.dialog->handle());
                break;
        }
        // All four ways of dismissing end in a command message. The input arrives asynchronously
        // from another client, so the test waits for that message before it looks at the result.
        ASSERT_TRUE(s.dialog->wait_for(ui::wm::command));
        s.ui.call([] { return 0; });  // what the command posted to the owner has been handled
        EXPECT_FALSE(s.ui.call([&] { return s.dialog->is_visible(); }));
        // Counts the close messages as well as checking the window below, so a second close sent
        // to the owner would be noticed.
        EXPECT_EQ(s.owner->count(ui::wm::close), c.owner_closed ? 1u : 0u);
        EXPECT_EQ(s.ui.call([&] { return s.owner->is_window(); }), !c.owner_closed);
    }
}
