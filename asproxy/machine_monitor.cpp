#include "asproxy/machine_monitor.h"

const tvn_media_machine_info_t& tvn_media_machine_monitor_base_t::machine_info() {
    info_.fields[tvn_media_machine_info_t::kCpuNum] = cpu_count_;
    info_.fields[tvn_media_machine_info_t::kCpuFreqX100] = static_cast<int32_t>(cpu_ghz_ * 100.0f);
    return info_;
}

tvn_media_machine_monitor_director::tvn_media_machine_monitor_director(
    const machine_monitor_sources_t& sources)
    : proc_root_(sources.proc_root) {
    const uint32_t cores = os::processor_core_count(sources.sysfs_root);
    cpu_count_ = static_cast<int32_t>(cores != 0 ? cores : os::processor_count());
    // Without a counter the measurement has nothing to go on; keep the 2.0 GHz default rather
    // than the codec's own fallback.
    if (sources.clock.frequency() > 0) ns_util::krv_measure_cpu_ghz(&cpu_ghz_, sources.clock);
}

int32_t tvn_media_machine_monitor_director::cpu_load() {
    os::system_times now;
    if (!os::read_system_times(&now, proc_root_)) return 0;
    if (!loaded_) {
        loaded_ = true;
        previous_ = now;
        last_load_ = 0;
        return 0;
    }
    // Kernel time includes idle time, so busy = total - idle.
    const uint64_t total = (now.kernel - previous_.kernel) + (now.user - previous_.user);
    const uint64_t idle = now.idle - previous_.idle;
    int32_t load = 0;
    if (total > 0 && total >= idle) load = static_cast<int32_t>((total - idle) * 100 / total);
    previous_ = now;
    last_load_ = load;
    return load;
}
