// Facts about the running system that the program's version-dependent branches ask for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// The Windows version code (major × 10 + minor) that the program's branches test. This
// platform answers as the newest version those branches know, 10.0, so that every
// legacy path stays off.
int version_code();

// The kernel's release text ("6.1.0-18-amd64"); empty when the system does not say.
std::string kernel_release();

// True when the machine's native architecture is a 64-bit one.
bool is_64bit_system();

// The absolute path of the running executable; empty when it cannot be read.
std::string executable_path();

// Processors the system has online (at least 1).
uint32_t processor_count();

// Processors this process may run on, by its affinity mask (at least 1): fewer than
// processor_count() under taskset or a container's CPU set.
uint32_t usable_processor_count();

// Physical processor cores: the distinct (package, core) pairs of the processors listed
// under `sysfs_root` ("/sys", or a copy a test builds). 0 when the topology cannot be read.
uint32_t processor_core_count(const std::string& sysfs_root = "/sys");

// The whole machine's processor times since boot, summed over all processors, in 100 ns
// units: idle (idle + iowait), kernel (system + irq + softirq + that idle: the kernel time
// includes the idle time, as the load formulas of the callers expect) and user (user + nice).
// Read from the "cpu" line of `proc_root`/stat; false when it cannot be read.
struct system_times {
    uint64_t idle = 0;
    uint64_t kernel = 0;
    uint64_t user = 0;
};
bool read_system_times(system_times* times, const std::string& proc_root = "/proc");

// The processor's brand text as the kernel read it from the processor ("model name" in
// /proc/cpuinfo); empty when the system does not say.
std::string cpu_brand_name();

// Whether the program draws on a display that is not this machine's own (the remote
// desktop question): true when the X display named by `display` (a DISPLAY value) is
// reached over the network, that is when it names a host ("host:10.0", and also
// "localhost:10.0", the form of forwarded displays). A local display (":0", "unix:0")
// or no display at all is not remote.
bool is_remote_display(std::string_view display);
// The fact for this process: is_remote_display of its DISPLAY, unless a test forced it.
bool is_remote_session();
// Forces is_remote_session's answer (tests); clear_remote_session_override restores the
// real one.
void force_remote_session(bool remote);
void clear_remote_session_override();

// A display adapter that the kernel drives (a DRM card).
struct gpu_adapter {
    std::string description;  // the kernel driver's name ("i915", "amdgpu"); empty when unbound
    uint32_t vendor_id = 0;   // PCI ids, 0 for an adapter that is not on PCI
    uint32_t device_id = 0;
    uint32_t subsystem_id = 0;  // subsystem device id in the upper 16 bits, its vendor in the lower
    uint32_t revision_id = 0;
    // The driver module's own version, or the kernel release for a driver that has none
    // (drivers of the kernel's tree are versioned with it).
    std::string driver_version;
};

// The display adapters under `sysfs_root` ("/sys", or a copy a test builds), in the order
// of their card numbers; empty on a machine without one.
std::vector<gpu_adapter> gpu_adapters(const std::string& sysfs_root = "/sys");

// CPU time (kernel + user) in nanoseconds consumed so far by a process (by its pid) or by
// one thread of this process (by its kernel thread id). False when it cannot be read,
// for example for a process or thread that is gone.
bool process_cpu_time_ns(int pid, uint64_t* ns);
bool thread_cpu_time_ns(uint32_t tid, uint64_t* ns);

// Binds the calling thread to one processor. False when the system refuses.
bool pin_calling_thread(uint32_t cpu);

}  // namespace os
