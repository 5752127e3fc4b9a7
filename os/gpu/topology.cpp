/*
 * Answers which monitors and adapters the process sees, and runs the fault and call-log hooks that
 * the device layer passes through. One process-wide state holds an optional injected topology, the
 * fault plan and the log. Each monitor query takes its own snapshot through current_topology and
 * turns an index into a handle by adding 1. One mutex guards topology and faults, another the log,
 * and no function holds both at once.
 */
#include "os/gpu/topology.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "os/sysinfo.h"
#include "os/ui/screen.h"
#include "os/ui/x_internal.h"

namespace os::gpu {
namespace {

struct injected_state {
    std::mutex lock;
    std::optional<topology> topo;
    fault_plan faults;
    // Whether a call is named to raise: every layer call asks, so the common answer (none)
    // is read without the lock.
    std::atomic<bool> raise_armed{false};
    // The active call log; read without the lock while none is.
    std::atomic<bool> log_armed{false};
    std::mutex log_lock;
    std::vector<std::string> log;
};

injected_state& injected() {
    static injected_state s;
    return s;
}

// The LUIDs of the machine's adapters: stable for the process, distinct per adapter.
constexpr uint32_t kLuidBase = 0x0000A000;

topology machine_topology() {
    topology t;
    for (const os::ui::monitor& m : os::ui::monitors())
        t.monitors.push_back({m.area, m.primary});
    // Gives the adapter built below at least one output, and makes handle 1 valid on a machine
    // without monitors.
    if (t.monitors.empty()) t.monitors.push_back({{0, 0, 1920, 1080}, true});

    adapter_info a;
    const std::vector<os::gpu_adapter> found = os::gpu_adapters();
    if (!found.empty()) {
        a.description = found.front().description;
        a.vendor_id = found.front().vendor_id;
        a.device_id = found.front().device_id;
        a.subsys_id = found.front().subsystem_id;
        a.revision = found.front().revision_id;
        a.driver_version = found.front().driver_version;
    } else {
        a.description = "llvmpipe";
        a.driver_version = "22.3.6.0";
    }
    // Fixed values, so adapters from two separate snapshots compare equal by LUID.
    a.id = {kLuidBase, 0};
    // Index 0 becomes "\\.\DISPLAY1" with handle 1, matching the 1-based handles that
    // monitor_from_rect returns.
    for (size_t i = 0; i < t.monitors.size(); ++i)
        a.outputs.push_back({"\\\\.\\DISPLAY" + std::to_string(i + 1), static_cast<monitor_handle>(i + 1)});
    t.adapters.push_back(std::move(a));
    return t;
}

// Shared area in 64 bits, so large rectangles do not overflow. Both spans must be positive, since
// two negative ones would multiply to a positive area.
int64_t overlap(const os::ui::rect& a, const os::ui::rect& b) {
    const int64_t w = std::min<int64_t>(a.right(), b.right()) - std::max(a.x, b.x);
    const int64_t h = std::min<int64_t>(a.bottom(), b.bottom()) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

topology current_topology() {
    {
        // The lock covers only the copy; the machine is queried after it is released.
        std::lock_guard<std::mutex> hold(injected().lock);
        if (injected().topo) return *injected().topo;
    }
    return machine_topology();
}

void set_topology(const topology& t) {
    std::lock_guard<std::mutex> hold(injected().lock);
    injected().topo = t;
}

void clear_topology() {
    std::lock_guard<std::mutex> hold(injected().lock);
    injected().topo.reset();
}

// With two 1920-wide monitors side by side, a rectangle at x 1800 and 400 wide shares 120 columns
// with the first and 280 with the second, so the answer is 2.
monitor_handle monitor_from_rect(const os::ui::rect& r) {
    const topology t = current_topology();
    monitor_handle best = 0;
    int64_t best_area = 0;
    for (size_t i = 0; i < t.monitors.size(); ++i) {
        // An empty rectangle counts by its corner.
        const os::ui::rect probe = r.width > 0 && r.height > 0 ? r : os::ui::rect{r.x, r.y, 1, 1};
        const int64_t a = overlap(probe, t.monitors[i].area);
        // Strictly greater: on a tie the lower index wins, and zero overlap never replaces the
        // initial 0.
        if (a > best_area) {
            best_area = a;
            best = static_cast<monitor_handle>(i + 1);
        }
    }
    return best;
}

monitor_handle primary_monitor() {
    const topology t = current_topology();
    for (size_t i = 0; i < t.monitors.size(); ++i)
        if (t.monitors[i].primary) return static_cast<monitor_handle>(i + 1);
    // No monitor is flagged primary, so the first one stands in; 0 is left for an injected
    // topology without monitors.
    return t.monitors.empty() ? 0 : 1;
}

bool monitor_area(monitor_handle m, os::ui::rect* area) {
    const topology t = current_topology();
    // Must come before the m - 1 below, which would wrap for handle 0. A null `area` makes the
    // call a plain validity test.
    if (m == 0 || m > t.monitors.size()) return false;
    if (area != nullptr) *area = t.monitors[m - 1].area;
    return true;
}

// Only the origin moves; the size stays, and any failure leaves `r` as it was.
void map_window_points(unsigned long x_window, os::ui::rect* r) {
    if (x_window == 0 || r == nullptr) return;
    os::ui::scoped_display x;
    if (x.get() == nullptr) return;
    int sx = 0, sy = 0;
    Window child = 0;
    os::ui::take_x_error();
    const bool same_screen =
        XTranslateCoordinates(x.get(), x_window, DefaultRootWindow(x.get()), r->x, r->y, &sx, &sy, &child);
    // Waits until the server has handled the request, so an error about a bad window has arrived
    // before it is read below.
    XSync(x.get(), False);
    if (same_screen && os::ui::take_x_error() == 0) {
        r->x = sx;
        r->y = sy;
    }
}

void set_faults(const fault_plan& plan) {
    std::lock_guard<std::mutex> hold(injected().lock);
    injected().faults = plan;
    // Only a named call arms the flag; the plan's other fields are read through current_faults.
    injected().raise_armed.store(!plan.raise_in.empty(), std::memory_order_release);
}

fault_plan current_faults() {
    std::lock_guard<std::mutex> hold(injected().lock);
    return injected().faults;
}

void clear_faults() {
    std::lock_guard<std::mutex> hold(injected().lock);
    injected().faults = fault_plan{};
    injected().raise_armed.store(false, std::memory_order_release);
}

call_log::call_log() {
    std::lock_guard<std::mutex> hold(injected().log_lock);
    injected().log.clear();
    injected().log_armed.store(true, std::memory_order_release);
}

call_log::~call_log() {
    // Disarming under the lock means a note_call already waiting for it sees false on its second
    // check and adds nothing.
    std::lock_guard<std::mutex> hold(injected().log_lock);
    injected().log_armed.store(false, std::memory_order_release);
    injected().log.clear();
}

size_t call_log::count(std::string_view call) const {
    std::lock_guard<std::mutex> hold(injected().log_lock);
    return static_cast<size_t>(std::count(injected().log.begin(), injected().log.end(), call));
}

std::vector<std::string> call_log::calls() const {
    std::lock_guard<std::mutex> hold(injected().log_lock);
    return injected().log;
}

void note_call(const char* call) {
    if (!injected().log_armed.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(injected().log_lock);
    // The log may have ended between the first check and taking the lock. Relaxed order is enough
    // here because the flag is written only under this lock.
    if (injected().log_armed.load(std::memory_order_relaxed)) injected().log.emplace_back(call);
}

void fault_point(const char* call) {
    // Noted before the throw, so a call that raises still appears in the log.
    note_call(call);
    if (!injected().raise_armed.load(std::memory_order_acquire)) return;
    std::string raise;
    {
        std::lock_guard<std::mutex> hold(injected().lock);
        raise = injected().faults.raise_in;
    }
    // The exception keeps the pointer, not a copy, so `call` must outlive the handler, as a string
    // literal does.
    if (raise == call) throw injected_fault{call};
}

}  // namespace os::gpu
