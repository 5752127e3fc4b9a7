// How strong the receiving machine is and how busy: the share server puts the machine record
// into the "device info" of its "negotiate" command and sends the CPU load to every paired
// client in its "monitor" command.
#pragma once

#include <cstdint>
#include <string>

#include "codec/util/krv_cpu.h"
#include "os/sysinfo.h"

// Eighteen 32-bit fields; only the first two are ever set.
struct tvn_media_machine_info_t {
    static constexpr int kFields = 18;
    static constexpr int kCpuNum = 0;
    static constexpr int kCpuFreqX100 = 1;
    static constexpr int kHwInfoType = 10;  // always 0
    int32_t fields[kFields] = {};
};

class tvn_media_machine_monitor_base_t {
public:
    virtual ~tvn_media_machine_monitor_base_t() = default;

    // The record with the CPU count and the frequency x 100 truncated toward zero.
    virtual const tvn_media_machine_info_t& machine_info();
    // Percent of busy processor time since the previous call; the base knows no load.
    virtual int32_t cpu_load() { return 0; }

    int32_t cpu_count() const { return cpu_count_; }
    float cpu_ghz() const { return cpu_ghz_; }

protected:
    int32_t cpu_count_ = 2;
    float cpu_ghz_ = 2.0f;
    int32_t last_load_ = 0;
    os::system_times previous_;
    tvn_media_machine_info_t info_;
};

// Where the monitor reads its facts; tests point it at fake trees and clocks.
struct machine_monitor_sources_t {
    std::string sysfs_root = "/sys";
    std::string proc_root = "/proc";
    ns_util::krv_clock_probe clock = ns_util::krv_system_clock_probe();
};

class tvn_media_machine_monitor_director final : public tvn_media_machine_monitor_base_t {
public:
    // Measures the physical core count (all processors when the topology cannot be read) and
    // the clock rate (2.0 GHz when there is no counter); takes about 31 ms of busy waiting.
    explicit tvn_media_machine_monitor_director(const machine_monitor_sources_t& sources = {});

    // The first successful read answers 0 and keeps the times; each later one answers the busy
    // share of all processors since the read before. 0 when the times cannot be read.
    int32_t cpu_load() override;

private:
    std::string proc_root_;
    bool loaded_ = false;  // times were read once
};
