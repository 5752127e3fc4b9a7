/*
 * Runs the receiver's main window: a frameless popup with a child window for the picture, an
 * optional band of media text below it, and separate instruction and code windows. Calls from
 * elsewhere reach it through handle_, as messages or as tasks run by the window. Picture sizes
 * enter at on_video_size and come back as kFitContent, which resizes the window; the size message
 * that follows lays out picture and band. The room rectangle and the media lines are each guarded
 * by a lock. Counted sessions start and stop rendering. Standalone, the window also owns the core,
 * from on_create to on_destroy.
 */
#include "app/main_window.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/dpi_scaler.h"
#include "app/ui_resources.h"
#include "common/platform/util/wide_mb.h"
#include "os/ui/canvas.h"
#include "os/ui/image.h"
#include "os/ui/screen.h"

namespace {

constexpr uint32_t kFailedRenderingText = 63006;
constexpr int kBigIcon = 32;
constexpr int kSmallIcon = 16;
constexpr size_t kTitleUnits = 255;
constexpr size_t kMediaUnits = 255;
constexpr uint32_t kBandText = rgb(233, 233, 233);
constexpr uint32_t kBlack = rgb(0, 0, 0);

// Session kinds of the ends that need a start of their own kind first.
constexpr int32_t kEndOfKind1 = 5;
constexpr int32_t kEndOfKind2 = 6;
constexpr int32_t kEndEverything = 9;

// Message dialog icons by message kind: error, warning, information.
int icon_of(int32_t kind) {
    // A kind outside 1 to 3 gives 0, which sets no icon flag.
    switch (kind) {
        case 1:
            return CMessageDlg::kIconError;
        case 2:
            return CMessageDlg::kIconWarning;
        case 3:
            return CMessageDlg::kIconInformation;
        default:
            return 0;
    }
}

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    tvn::utf8_to_utf16(utf8, out);
    return out;
}

// The text cut to at most `units` UTF-16 units, never inside a surrogate pair.
std::u16string cut(std::u16string text, size_t units) {
    if (text.size() <= units) return text;
    text.resize(units);
    // A high surrogate left at the end has lost its partner, so it goes too: a cut to 255 units
    // that lands between the halves of a pair gives 254.
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
    return text;
}

}  // namespace

// ---- session counting and the listener ----

void if_main_window_impl_base::set_frame_listener(video_render_content_sink* listener) {
    main_video_render::set_frame_listener(listener);
}

// Returns true when the call changes the overall state, that is on the first start and on the end
// that stops rendering. For example, starts of kinds 1 and 2 bring the count to 2; end kind 6
// lowers it to 1 and returns false; end kind 5 then lowers it to 0, stops rendering and returns
// true.
bool if_main_window_impl_base::set_session_state(bool on, int32_t kind) {
    if (on) {
        const int32_t count = ++session_count_;
        if (count <= 0) return false;
        // A start with a positive kind drops the band and the known picture size, so the next
        // picture is measured afresh.
        if (kind > 0) reset_content_size();
        if (kind == 2) kind2_started_ = true;
        if (kind == 1) kind1_started_ = true;
        main_render_.start_rendering();
        return count == 1;
    }
    // An end whose matching start has not been seen is ignored without touching the count;
    // otherwise it would use up a session of another kind.
    if (session_count_.load() <= 0 || (kind == kEndOfKind2 && !kind2_started_) ||
        (kind == kEndOfKind1 && !kind1_started_))
        return false;
    // The earlier check and this decrement are separate steps, so two ends at the same moment can
    // both pass the check. The clamp below keeps the count from staying negative, which would make
    // the next start fail.
    int32_t left = --session_count_;
    if (left < 0) {
        session_count_ = 0;
        left = 0;
    }
    // kEndEverything goes on to the full stop whatever the count, so three open sessions end in
    // one call.
    if (left != 0 && kind != kEndEverything) return false;
    session_count_ = 0;
    reset_content_size();
    main_render_.stop_rendering();
    kind2_started_ = false;
    kind1_started_ = false;
    // The picture is cleared after rendering has stopped, so that no old picture is left for the
    // next session.
    main_render_.clear_picture();
    return true;
}

// Applies the same start checks as set_session_state but changes nothing, so a caller can ask
// before it ends the session.
bool if_main_window_impl_base::is_last_session(int32_t kind) {
    if ((kind == kEndOfKind2 && !kind2_started_) || (kind == kEndOfKind1 && !kind1_started_)) return false;
    return session_count_.load() == 1;
}

// ---- the window ----

CMainDlg& get_main_window() {
    // Constructed on the first call and destroyed at process exit; the language makes concurrent
    // first calls wait for one construction.
    static CMainDlg window;
    return window;
}

// The border width is scaled here once and then used for every rebuild of the hit regions.
CMainDlg::CMainDlg() : if_main_window_impl_base(this), picture_(&main_render_), border_(dpi_scale_y(5)) {}

CMainDlg::~CMainDlg() {
    // While the object is whole: its destruction handler stops the embedded core and
    // unbinds the render node (the window layer's own destructor would only see the base).
    destroy();
    // on_destroy sets core_ to null after its own release, so this covers only a core that the
    // handler did not release, and none is released twice.
    if (core_) core_->release();
}

// Has to come before create_window, because on_create is where the factory is looked at and
// called.
void CMainDlg::set_standalone(std::function<if_miravon*()> make_core) {
    make_core_ = std::move(make_core);
}

// Safe to repeat: an existing window's handle is returned as it is. A result of 0 means creation
// failed.
os::ui::window_handle CMainDlg::create_window() {
    if (window::is_window()) return window::handle();
    os::ui::create_params p;
    p.class_name = kClassName;
    p.title = "air render";
    p.styles = os::ui::style::popup | os::ui::style::double_clicks;
    // The bounds are x, y, width and height, so 1024 - 100 puts the right edge at 1024. on_create
    // then centres the window.
    p.bounds = {100, 100, 1024 - 100, 768 - 100};
    if (!window::create(p)) return 0;
    return window::handle();
}

// The work is posted, so true says that the view is a known one, not that it is already on screen.
// Without activate, the chosen view is hidden instead of shown: the picture view then hides both
// windows, and so does the instruction view.
bool CMainDlg::show_view(mv_view view, bool activate) {
    if (view != mv_view::instruction && view != mv_view::picture) return false;
    post_to_window([view, activate](CMainDlg& w) {
        if (view == mv_view::picture) {
            w.instruction_.show(false);
            if (activate) {
                w.window::show(true);
                w.activate();
            } else if (w.window::is_visible()) {
                w.window::show(false);
            }
            return;
        }
        w.window::show(false);
        if (!w.instruction_.is_window()) return;
        w.instruction_.show(activate);
        if (activate) w.instruction_.activate();
    });
    return true;
}

// Sent and not posted, so that the instruction window is prepared before the caller goes on. The
// handler reads the layout mode, so set_property with key 53 has to come first.
bool CMainDlg::prepare_instruction() {
    const os::ui::window_handle h = handle_.load();
    if (h != 0) os::ui::send_message(h, kPrepare, 0, 0);
    return true;
}

void CMainDlg::set_code(const char* text, size_t length) {
    // A code of 16 or more units is dropped whole, not shortened, and the previous code stays.
    if (text == nullptr || length >= 16) return;
    instruction_content::instance().set_code(text, length);
    repaint_instruction();
}

// Runs on the window and waits for the answer. The result stays true when no window exists, and
// also when the instruction view is visible with no rendering active, where the code window is
// left alone.
bool CMainDlg::show_code_window(bool flag) {
    bool shown = true;
    run_on_window([&] {
        if (instruction_.is_window() && instruction_.is_visible() && !video_render::rendering_active())
            return;
        os::ui::rect room;
        {
            // The rectangle is copied so that the lock is free again before password_.show runs;
            // set_room_rect would otherwise have to wait for window work.
            std::lock_guard hold(room_lock_);
            room = room_;
        }
        shown = password_.show(flag, room);
    });
    return shown;
}

bool CMainDlg::hide_code_window() {
    post_to_window([](CMainDlg& w) { w.password_.hide(); });
    return true;
}

void CMainDlg::set_receiver_name(const char16_t* text, size_t length) {
    if (text == nullptr || length == 0) return;
    instruction_content::instance().set_receiver_name(text, length);
    repaint_instruction();
}

void CMainDlg::set_network_name(const char* utf8, size_t length) {
    if (utf8 == nullptr || length == 0) return;
    instruction_content::instance().set_network_name(utf8, length);
}

// Flag 0 restores the default title. Any other value appends the suffix once; further suffixes are
// ignored until a reset, so repeated calls cannot pile up " - " parts.
void CMainDlg::set_title_suffix(const char16_t* text, int32_t flag) {
    if (flag != 0 && text == nullptr) return;
    // Copied here because the task runs after this call may have returned, when the caller's
    // buffer can be gone.
    std::u16string suffix = text ? std::u16string(text) : std::u16string();
    post_to_window([suffix = std::move(suffix), flag](CMainDlg& w) {
        if (flag == 0) {
            w.set_title(w.kDefaultTitle);
            w.title_suffixed_ = false;
            return;
        }
        if (w.title_suffixed_) return;
        const std::u16string title = cut(to_utf16(w.title()) + u" - " + suffix, kTitleUnits);
        w.set_title(to_utf8(title));
        w.title_suffixed_ = true;
    });
}

// Lines whose text is null or empty keep what they showed before, and if all three are missing
// nothing is posted. A text of 300 units, over the limit of 255, counts as given, so it blanks its
// line.
void CMainDlg::set_media_info(const mv_media_info* info) {
    if (info == nullptr) return;
    // Stored as drawn from the top: the first text, the third, the second.
    const char* given[3] = {info->first, info->third, info->second};
    // Shared, so that copying the task copies a pointer and not three strings.
    auto texts = std::make_shared<std::array<std::u16string, 3>>();
    std::array<bool, 3> present{};
    bool any = false;
    for (int i = 0; i < 3; ++i) {
        if (given[i] == nullptr || given[i][0] == 0) continue;
        std::u16string t = to_utf16(given[i]);
        // A text longer than its line holds is shown empty.
        (*texts)[i] = t.size() > kMediaUnits ? std::u16string() : std::move(t);
        present[i] = true;
        any = true;
    }
    if (!any) return;
    post_to_window([texts, present](CMainDlg& w) {
        {
            std::lock_guard hold(w.media_lock_);
            for (int i = 0; i < 3; ++i)
                if (present[i]) w.media_lines_[i] = (*texts)[i];
        }
        w.apply_media_info();
    });
}

// Does nothing in layouts other than the normal one. The dialog opens from a posted task, so the
// caller does not wait for it.
void CMainDlg::show_message(const char16_t* text, int32_t kind) {
    if (layout_mode_.load() != kLayoutNormal || text == nullptr) return;
    std::u16string copy(text);
    post_to_window([copy = std::move(copy), kind](CMainDlg& w) {
        w.message_.show(copy, icon_of(kind), w.window::handle());
    });
}

// Measures only in the normal layout, but in every layout reports whether the instruction window
// exists; false also covers a main window not yet created.
bool CMainDlg::update_instruction_layout() {
    bool exists = false;
    run_on_window([&] {
        if (layout_mode_.load() == kLayoutNormal) instruction_.measure();
        exists = instruction_.is_window();
    });
    return exists;
}

// The rectangle is stored even when there is no window yet, for later use. The message carries no
// data: place_in_room reads room_ itself, so after several quick calls each message applies the
// newest rectangle.
bool CMainDlg::set_room_rect(const os::ui::rect* r) {
    if (r == nullptr) return false;
    {
        std::lock_guard hold(room_lock_);
        room_ = *r;
    }
    const os::ui::window_handle h = handle_.load();
    if (h != 0) os::ui::send_notify_message(h, kRoomPlace, 0, 0);
    return true;
}

// Only key 53 has an effect; other keys are accepted and ignored. A new mode reaches room_mode_
// with the next kPrepare message.
bool CMainDlg::set_property(int32_t key, int32_t value) {
    if (key == 53) layout_mode_ = value;
    return true;
}

// With the band height at 0 the picture may again fill the window, and the next media text can set
// up a band with a fresh measurement.
int32_t CMainDlg::reset_content_size() {
    band_height_ = 0;
    media_text_width_ = 0;
    main_render_.reset_known_size();
    return 0;
}

// From the delivery thread: the picture's size, widened to the media band when it shows.
void CMainDlg::on_video_size(int32_t& width, int32_t& height) {
    if (width <= 0 || height <= 0) return;
    const int32_t band = band_height_.load();
    const int32_t text_width = media_text_width_.load();
    if (band != 0 && text_width != 0) {
        // Keeps the proportions at the wider size: 1280x720 with a text width of 1600 becomes
        // 1600x900. Both parameters are references, so the caller gets this size back, without the
        // band, which is added only to the message.
        height = static_cast<int32_t>(static_cast<float>(height) * static_cast<float>(text_width) / width);
        width = text_width;
    }
    const os::ui::window_handle h = handle_.load();
    // Both sizes travel as 16-bit words in one parameter, so the delivery thread hands them over
    // without a lock or shared buffer.
    if (h != 0)
        os::ui::send_notify_message(h, kFitContent, 0,
                                    os::ui::make_lparam(width & 0xFFFF, (height + band) & 0xFFFF));
}

os::ui::size CMainDlg::picture_area() const {
    return picture_area_;
}

// Lines count from 1 at the top; other numbers give an empty text. The copy is made under the
// lock, so it stays valid when the texts change.
std::u16string CMainDlg::media_line(int line) const {
    if (line < 1 || line > 3) return {};
    std::lock_guard hold(media_lock_);
    return media_lines_[line - 1];
}

// Expects screen coordinates, because the regions are built from the window's screen rectangle.
int32_t CMainDlg::hit_test(int32_t x, int32_t y) const {
    for (const auto& [code, r] : hit_regions_)
        if (r.contains(x, y)) return code;
    return hit_nowhere;
}

// ---- layout arithmetic ----

os::ui::size CMainDlg::fit_size(int32_t width, int32_t height, const os::ui::rect& work, float* aspect) {
    // The window has no frame: its size is the client size.
    const int32_t w = width, h = height;
    // Taken from the unscaled size, so rounding in the result does not distort it. Width and
    // height have to be positive, as both are divided by here; fit_content checks that.
    if (aspect) *aspect = static_cast<float>(w) / static_cast<float>(h);
    double scale = 1.0;
    // The smaller factor wins, so both sides fit: 3840x2160 in a work area of 1920x1080 is halved
    // to 1920x1080.
    if (w > work.width) scale = std::min(double(work.width) / w, scale);
    if (h > work.height) scale = std::min(double(work.height) / h, scale);
    // Small pictures grow to two thirds of the work area.
    const int32_t two_thirds_w = 2 * work.width / 3, two_thirds_h = 2 * work.height / 3;
    // Only a picture below the limit on both sides grows. In a 1920x1080 work area the limit is
    // 1280x720, so 640x360 doubles to exactly that, while 1300x300 keeps its size.
    if (w < two_thirds_w && h < two_thirds_h)
        scale = std::min(double(two_thirds_h) / h, double(two_thirds_w) / w);
    return {static_cast<int32_t>(w * scale), static_cast<int32_t>(h * scale)};
}

// Turns a dragged rectangle into one that respects the minimum size and follows the picture's
// proportions. The edge that still matches the current rectangle is taken as the fixed one, so the
// minimum pushes back the edge being dragged.
os::ui::rect CMainDlg::constrain_sizing(os::ui::rect r, const os::ui::rect& current, float aspect) {
    int32_t left = r.x, top = r.y, right = r.right(), bottom = r.bottom();
    // The minimum width follows the proportions: an aspect of 1.5 gives 180.
    const int32_t min_width = static_cast<int32_t>(aspect * 120.0);
    if (right - left < min_width) {
        if (left == current.x)
            right = left + min_width;
        else
            left = right - min_width;
    }
    if (bottom - top < kMinimumHeight) {
        if (top == current.y)
            bottom = top + kMinimumHeight;
        else
            top = bottom - kMinimumHeight;
    }
    const int32_t w = right - left, h = bottom - top;
    if (w != current.width) {
        // The other dimension changes by half at each end, so the window grows around its middle.
        // With aspect 1.5, widening 600x400 to 660 needs a height of 440: d is -20, so the top
        // rises by 20 and the bottom drops by 20. A changed width takes precedence over a changed
        // height.
        const int32_t d = (current.height - static_cast<int32_t>(w / aspect)) / 2;
        top += d;
        bottom -= d;
    } else if (h != current.height) {
        const int32_t d = (current.width - static_cast<int32_t>(h * aspect)) / 2;
        left += d;
        right -= d;
    }
    return {left, top, right - left, bottom - top};
}

// The edges stop short of the corners by b, so the nine boxes do not overlap. For an 800x600
// window at the origin with b = 5, the left edge covers y from 5 to 595 and the top left corner is
// 5x5.
std::map<int32_t, os::ui::rect> CMainDlg::hit_regions(const os::ui::rect& w, int32_t b) {
    const int32_t L = w.x, T = w.y, R = w.right(), B = w.bottom();
    auto box = [](int32_t l, int32_t t, int32_t r, int32_t bo) { return os::ui::rect{l, t, r - l, bo - t}; };
    return {
        {hit_caption, box(L + b, T + b, R - b, B - b)}, {hit_left, box(L, T + b, L + b, B - b)},
        {hit_right, box(R - b, T + b, R, B - b)},       {hit_top, box(L + b, T, R - b, T + b)},
        {hit_top_left, box(L, T, L + b, T + b)},        {hit_top_right, box(R - b, T, R, T + b)},
        {hit_bottom, box(L + b, B - b, R - b, B)},      {hit_bottom_left, box(L, B - b, L + b, B)},
        {hit_bottom_right, box(R - b, B - b, R, B)},
    };
}

// ---- messages ----

intptr_t CMainDlg::on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) {
    switch (id) {
        case os::ui::wm::create:
            return on_create();
        case os::ui::wm::destroy:
            on_destroy();
            return 0;
        case os::ui::wm::close:
            on_close();
            return 0;
        case os::ui::wm::move:
            rebuild_hit_regions();
            main_render_.window_changed();
            return 0;
        case os::ui::wm::size:
            rebuild_hit_regions();
            // The masks read both words as unsigned, so a side above 32767 does not turn negative.
            layout_picture(os::ui::lparam_x(lparam) & 0xFFFF, os::ui::lparam_y(lparam) & 0xFFFF);
            return 0;
        case os::ui::wm::paint:
            paint_band();
            return 0;
        case os::ui::wm::show_window:
            visible_ = wparam != 0;
            // The display is kept awake only while the window is shown.
            if (os::ui::message_loop* l = loop()) l->keep_display_awake(wparam != 0);
            return 0;
        case os::ui::wm::left_button_down:
            mouse_down(os::ui::lparam_x(lparam), os::ui::lparam_y(lparam));
            return 0;
        case os::ui::wm::mouse_move:
            mouse_move();
            return 0;
        case os::ui::wm::left_button_up:
            mouse_up();
            return 0;
        case os::ui::wm::left_button_double_click:
            // A double click leads through kRefit to kFitContent, which fits the window to the
            // current picture area again.
            os::ui::post_message(window::handle(), kRefit, 0, 0);
            return 0;
        case kFitContent:
            // Unsigned 16-bit words: a size another process sends can be no more than
            // 65535, and a zero one is no picture to fit.
            fit_content(static_cast<int32_t>(lparam & 0xFFFF), static_cast<int32_t>((lparam >> 16) & 0xFFFF));
            return 0;
        case kClose: {
            // The loop is fetched while the window still exists, because destroy() comes before
            // quit().
            os::ui::message_loop* l = loop();
            destroy();
            if (l) l->quit(0);
            return 0;
        }
        case kRefit:
            if (video_render::rendering_active())
                os::ui::post_message(window::handle(), kFitContent, 1,
                                     os::ui::make_lparam(picture_area_.width, picture_area_.height));
            return 0;
        case kPrepare:
            instruction_.prepare(layout_mode_.load());
            // room_mode_ is fixed here and steers fit_content and place_in_room until the next
            // kPrepare. In room mode the code window is created ahead of its first use.
            room_mode_ = layout_mode_.load() == kLayoutRoom;
            if (room_mode_ && !password_.is_window()) password_.create();
            return 0;
        case kRoomPlace:
            place_in_room();
            return 0;
        case kHide:
            window::show(false);
            if (os::ui::message_loop* l = loop()) l->keep_display_awake(false);
            return 0;
        // lparam points to a function object in the frame of run_on_window, which is still waiting
        // for this message, so the pointer must not be kept.
        case kRunTask:
            (*reinterpret_cast<const std::function<void()>*>(lparam))();
            return 0;
        default:
            return default_message(id, wparam, lparam);
    }
}

intptr_t CMainDlg::on_create() {
    // Stored first, because show_message and the other posting calls drop their work while handle_
    // is 0, including the failure message below.
    handle_ = window::handle();
    window::center();
    instruction_.create(window::handle(), window_rect());
    const os::ui::size client = client_size();
    picture_.create(window::handle(), "air render", {0, 0, client.width, client.height}, 0);
    // The renderer needs the picture window, so that is created first. If binding fails, no core
    // is created and the window stays up with an error message.
    if (!main_render_.bind_window(picture_.handle())) {
        char16_t text[512] = {};
        mv_load_res_string(kFailedRenderingText, text, 512);
        show_message(text, 1);
    } else if (make_core_) {
        core_ = make_core_();
        if (core_) {
            // The core is initialised and started before its parameters and display mode are set.
            core_->init(nullptr);
            core_->start(0);
            // Hiding the last session shows the instruction view.
            const uint8_t allowed = 1;
            core_->set_params(62, &allowed, 1);
            core_->set_display_mode(1);
        }
    }
    const auto big = load_program_icon(kBigIcon, kBigIcon);
    const auto small = load_program_icon(kSmallIcon, kSmallIcon);
    if (big || small) set_icons(big.get(), small.get());
    window::set_property(kPropertyOpen, 1);
    rebuild_hit_regions();
    return 0;
}

// Takes things down in dependency order: the core is stopped while the render window is still
// bound, and the renderer is unbound after that. handle_ is cleared near the end, and from then on
// posted and sent work is dropped.
void CMainDlg::on_destroy() {
    if (password_.is_window()) password_.destroy();
    window::remove_property(kPropertyClosed);
    window::remove_property(kPropertyOpen);
    if (core_) {
        // Hide, then close every render window, then stop.
        mv_command_record hide;
        hide.kind = static_cast<int32_t>(mv_command_kind::hide_window);
        core_->command(&hide);
        mv_command_record close;
        close.kind = static_cast<int32_t>(mv_command_kind::destroy_window);
        core_->command(&close);
        core_->stop();
        core_->uninit();
        core_->release();
        // Keeps the destructor from releasing the core a second time.
        core_ = nullptr;
    }
    main_render_.unbind_window();
    handle_ = 0;
    visible_ = false;
}

// Unless standalone, closing only hides the window and marks it with a property, so it can be
// shown again. Standalone, closing destroys it and ends the message loop.
void CMainDlg::on_close() {
    if (!standalone()) {
        window::set_property(kPropertyClosed, 1);
        window::show(false);
        return;
    }
    os::ui::message_loop* l = loop();
    destroy();
    if (l) l->quit(0);
}

void CMainDlg::fit_content(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return;
    os::ui::monitor m;
    if (!os::ui::monitor_from_rect(window_rect(), &m)) return;
    if (room_mode_) {
        // In room mode the picture's size does not matter: the window takes the whole monitor, not
        // just the work area.
        move_resize(m.area);
        return;
    }
    const os::ui::size s = fit_size(width, height, m.work_area, &aspect_);
    const os::ui::rect current = window_rect();
    // An unchanged size returns early, so a window the user has moved is not centred again by each
    // picture of the same size. The aspect has been updated by then, ready for sizing by mouse.
    if (s.width <= 0 || s.height <= 0 || (s.width == current.width && s.height == current.height)) return;
    if (move_resize({current.x, current.y, s.width, s.height})) window::center();
}

void CMainDlg::place_in_room() {
    os::ui::rect room;
    {
        std::lock_guard hold(room_lock_);
        room = room_;
    }
    if (room_mode_) {
        move_resize(room);
        return;
    }
    // Outside room mode only the room's corner is used: the window moves there, keeps its size and
    // is then centred.
    move(room.x, room.y);
    window::center();
}

// The band is taken from the bottom: a client height of 800 with a band of 140 leaves 660 for the
// picture. A size message can arrive before the child window exists, hence the check.
void CMainDlg::layout_picture(int32_t width, int32_t height) {
    if (picture_.is_window()) {
        picture_area_ = {width, height - band_height_.load()};
        picture_.move_resize({0, 0, picture_area_.width, picture_area_.height});
        invalidate();
    }
    main_render_.window_changed();
}

void CMainDlg::paint_band() {
    if (band_height_.load() <= 0) return;
    os::ui::canvas* c = paint_canvas();
    if (c == nullptr) return;
    c->fill({0, 0, c->width(), c->height()}, kBlack);
    const auto font = make_ui_font(c, -dpi_scale_y(30), true, true);
    if (!font) return;
    // The picture area ends where the band begins, so the three lines sit at scaled offsets of 20,
    // 60 and 100 below it.
    const int32_t bottom = picture_area_.height;
    const int offsets[3] = {dpi_scale_y(20), dpi_scale_y(60), dpi_scale_y(100)};
    std::lock_guard hold(media_lock_);
    for (int i = 0; i < 3; ++i)
        c->draw_text(*font, to_utf8(media_lines_[i]), 100, bottom + offsets[i], kBandText);
}

// Sets up the band when the first text arrives; with a band already there it only repaints, and
// the measured width stays until reset_content_size. The lines have to be stored before this runs,
// as the width comes from them.
void CMainDlg::apply_media_info() {
    const os::ui::size picture = picture_.is_window() ? picture_.client_size() : os::ui::size{};
    if (picture.width <= 0 || picture.height <= 0) return;
    // No band yet: the picture reaches the window's bottom.
    if (client_size().height == picture.height) {
        band_height_ = kBandHeight;
        media_text_width_ = measure_media_text();
        const int32_t text_width = media_text_width_.load();
        // Gives the picture the text's width and adds the band: 1280x720 with a text width of 1600
        // makes 900 plus kBandHeight. The product is formed in 64 bits so it cannot overflow. A
        // failed measurement gives width 0, which fit_content ignores.
        const int32_t height =
            static_cast<int32_t>(int64_t(text_width) * picture.height / picture.width) + kBandHeight;
        os::ui::post_message(window::handle(), kFitContent, 0, os::ui::make_lparam(text_width, height));
    }
    invalidate();
}

// The 1x1 image only provides a canvas to measure on. The font has to match the one in paint_band,
// or the width would not suit the drawn text. The result includes twice a scaled 100 as margin.
int32_t CMainDlg::measure_media_text() {
    auto scratch = os::ui::image::create(1, 1);
    if (!scratch) return 0;
    os::ui::canvas c(*scratch);
    const auto font = make_ui_font(&c, -dpi_scale_y(30), true, true);
    if (!font) return 0;
    int32_t widest = 0;
    std::lock_guard hold(media_lock_);
    for (const auto& line : media_lines_)
        widest = std::max(widest, c.measure_text(*font, to_utf8(line)).width);
    return widest + 2 * dpi_scale_x(100);
}

// The regions hold screen coordinates, so they have to be rebuilt on moves as well as on size
// changes.
void CMainDlg::rebuild_hit_regions() {
    window_rect_ = window_rect();
    hit_regions_ = hit_regions(window_rect_, border_);
}

// The window has no frame: its surface moves it and a thin border sizes it.
void CMainDlg::mouse_down(int32_t x, int32_t y) {
    const os::ui::rect r = window_rect();
    const int32_t code = hit_test(r.x + x, r.y + y);
    if (code == hit_nowhere) return;
    int32_t cx, cy;
    if (!os::ui::cursor_position(&cx, &cy)) return;
    // The distance from cursor to window corner stays constant during a move: grabbed at 250,140
    // with the window at 200,100 it is 50,40, so a cursor at 300,150 puts the window at 250,110.
    drag_x_ = cx - r.x;
    drag_y_ = cy - r.y;
    dragging_ = true;
    // 0 stands for moving; any other value names the edge or corner being dragged.
    sizing_edge_ = code == hit_caption ? 0 : code;
    // With the mouse captured, moves and the button release still arrive when the cursor leaves
    // the window.
    capture_mouse(true);
}

void CMainDlg::mouse_move() {
    if (!dragging_) return;
    int32_t cx, cy;
    if (!os::ui::cursor_position(&cx, &cy)) return;
    const os::ui::rect current = window_rect();
    if (sizing_edge_ == 0) {
        if (drag_x_ != 0 || drag_y_ != 0) move(cx - drag_x_, cy - drag_y_);
        return;
    }
    // Only the sides that belong to the grabbed edge follow the cursor; a corner changes two of
    // them.
    int32_t left = current.x, top = current.y, right = current.right(), bottom = current.bottom();
    if (sizing_edge_ == hit_left || sizing_edge_ == hit_top_left || sizing_edge_ == hit_bottom_left)
        left = cx;
    if (sizing_edge_ == hit_right || sizing_edge_ == hit_top_right || sizing_edge_ == hit_bottom_right)
        right = cx;
    if (sizing_edge_ == hit_top || sizing_edge_ == hit_top_left || sizing_edge_ == hit_top_right) top = cy;
    if (sizing_edge_ == hit_bottom || sizing_edge_ == hit_bottom_left || sizing_edge_ == hit_bottom_right)
        bottom = cy;
    const os::ui::rect sized = constrain_sizing({left, top, right - left, bottom - top}, current, aspect_);
    if (sized.width > 0 && sized.height > 0 && !(sized == current)) move_resize(sized);
}

// Clears the drag state even when no drag was under way, so a stray release does no harm.
void CMainDlg::mouse_up() {
    if (dragging_) capture_mouse(false);
    dragging_ = false;
    drag_x_ = drag_y_ = 0;
    sizing_edge_ = 0;
}

void CMainDlg::repaint_instruction() {
    const os::ui::window_handle h = instruction_.handle();
    // Posted to the instruction window's own handle, so the repaint is requested there and not
    // from the calling thread.
    if (h != 0) os::ui::post_window_task(h, [](os::ui::window& w) { w.invalidate(); });
}

// Hands over the address of fn, so the message has to be handled before send_message returns; a
// posted one would find the object gone. False means that fn has not run, and callers keep their
// preset results.
bool CMainDlg::run_on_window(const std::function<void()>& fn) {
    const os::ui::window_handle h = handle_.load();
    if (h == 0) return false;
    return os::ui::send_message(h, kRunTask, 0, reinterpret_cast<intptr_t>(&fn));
}

// Does not wait, and silently drops the work when there is no window. The task owns fn, so
// whatever fn captures has to be held by value.
void CMainDlg::post_to_window(std::function<void(CMainDlg&)> fn) {
    const os::ui::window_handle h = handle_.load();
    if (h == 0) return;
    os::ui::post_window_task(h, [this, fn = std::move(fn)](os::ui::window&) { fn(*this); });
}
