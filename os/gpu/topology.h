// What the graphics layer believes the machine to be: adapters with their LUIDs, ids and
// driver versions, the outputs each adapter drives and the monitors they show, and the
// faults that tests inject into the device layer. Real hardware here is one software
// renderer, so multi-adapter machines, flip-model refusals, occlusion and device removal
// are described to the layer rather than found: the back-end choice and recovery code above
// runs unchanged on either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/ui/geometry.h"

namespace os::gpu {

using hresult = int32_t;

struct luid {
    uint32_t low = 0;
    int32_t high = 0;
    bool operator==(const luid&) const = default;
};

// A monitor handle: 1 + the monitor's index in the topology, 0 for none.
using monitor_handle = uintptr_t;

struct monitor_info {
    os::ui::rect area;
    bool primary = false;
};

struct output_info {
    std::string device_name;  // "\\.\DISPLAY1" style, as outputs are named elsewhere
    monitor_handle monitor = 0;
};

struct adapter_info {
    std::string description;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint32_t subsys_id = 0;
    uint32_t revision = 0;
    luid id;
    std::string driver_version;  // four dotted numbers
    std::vector<output_info> outputs;
};

struct topology {
    std::vector<monitor_info> monitors;
    std::vector<adapter_info> adapters;  // the first is the default adapter
};

// The vendor and device of the system's software-only adapter.
constexpr uint32_t kBasicRenderVendor = 0x1414;
constexpr uint32_t kBasicRenderDevice = 0x8C;

// The topology in force: the one a test set, else the machine's: the monitors from RandR
// (one 1920 × 1080 monitor without a display) all shown by one adapter, the first display
// adapter the kernel drives (its PCI ids, kernel driver name and version) or, without one,
// the software renderer.
topology current_topology();
// Replaces the machine's topology for the process until cleared.
void set_topology(const topology& t);
void clear_topology();

// The monitor holding most of `r` (screen coordinates), 0 when it touches none.
monitor_handle monitor_from_rect(const os::ui::rect& r);
monitor_handle primary_monitor();
bool monitor_area(monitor_handle m, os::ui::rect* area);
// Moves `r` from a window's client coordinates to the screen's: through the X server for a
// real window, unchanged for window 0 (a view without a window draws in screen space).
void map_window_points(unsigned long x_window, os::ui::rect* r);

// Faults the device layer injects. Calls are named by their Direct3D method names
// ("Present", "CreatePixelShader", ...).
struct fault_plan {
    bool reject_feature_level_11_1 = false;  // device creation listing 11_1 → E_INVALIDARG
    uint32_t max_feature_level = 0xb100;     // 0xa000 / 0xa100: a 10_x device, no compute
    bool refuse_flip_discard = false;        // swap chains of FLIP_DISCARD → DXGI_ERROR_INVALID_CALL
    bool refuse_flip_model = false;          // FLIP_SEQUENTIAL refused too
    hresult device_creation_result = 0;      // nonzero: every device creation answers this
    hresult present_result = 0;              // what each present answers (0: normal)
    hresult test_present_result = 0;         // what a PRESENT_TEST present answers
    std::string raise_in;                    // this call raises (an injected_fault is thrown)
};

// Thrown by a call named in fault_plan::raise_in: the layer's stand-in for a structured
// exception inside a driver, caught by the guarded-call wrappers.
struct injected_fault {
    const char* call;
};

void set_faults(const fault_plan& plan);
fault_plan current_faults();
void clear_faults();
// Throws injected_fault when `call` is the injected one; every layer call checks here.
void fault_point(const char* call);

// Records the names of the layer calls made while it lives, in order and from every thread,
// so that a test can tell which calls a path made (a frame drawn without any Map, say).
// One log at a time.
class call_log {
public:
    call_log();
    ~call_log();
    call_log(const call_log&) = delete;
    call_log& operator=(const call_log&) = delete;

    size_t count(std::string_view call) const;
    std::vector<std::string> calls() const;
};
// Notes a call in the active log; fault_point notes every call it checks.
void note_call(const char* call);

// Sets a topology and a fault plan for a scope and restores the machine's on exit.
class injection_scope {
public:
    injection_scope() = default;
    ~injection_scope() {
        clear_faults();
        clear_topology();
    }
    injection_scope(const injection_scope&) = delete;
    injection_scope& operator=(const injection_scope&) = delete;
};

}  // namespace os::gpu
