// What some algorithms decide from at construction (whether a costly path is worth it on
// this machine): the processor counts, the measured clock rate, the brand text and the
// CPU-flag word, plus the microsecond clock their run-time watches read. Measured once per process, on first
// use (the clock-rate measure busy-waits 1/32 s); tests put their own facts in place.
#pragma once

#include <cstdint>

namespace ns_vpp {

struct krv_vpp_cpu_facts {
    int32_t processors = 1;          // cores, as krv_get_processor_num counts them
    int32_t logical_processors = 1;  // krv_get_logical_processor_num
    float ghz = 0;                   // krv_measure_cpu_ghz: GHz in tenths, single precision
    bool has_brand = false;          // krv_get_cpu_brand succeeded
    char brand[48] = {};             // its text, zero-filled
    uint64_t (*clock_us)() = nullptr;  // the monotonic microsecond clock
    uint32_t cpu_flags = 0;            // the process's CPU-flag word (g_krvCpuFlags)
};

// The facts in force: a test's own while a krv_vpp_cpu_facts_override lives, else this
// machine's.
const krv_vpp_cpu_facts& krv_vpp_current_cpu_facts();

// Puts `facts` in place for its lifetime (tests; one at a time, not while algorithms are
// being made on other threads). A null clock in the given facts keeps the real one.
class krv_vpp_cpu_facts_override {
public:
    explicit krv_vpp_cpu_facts_override(const krv_vpp_cpu_facts& facts);
    ~krv_vpp_cpu_facts_override();
    krv_vpp_cpu_facts_override(const krv_vpp_cpu_facts_override&) = delete;
    krv_vpp_cpu_facts_override& operator=(const krv_vpp_cpu_facts_override&) = delete;

private:
    krv_vpp_cpu_facts facts_;
    const krv_vpp_cpu_facts* previous_;
};

// True when the lower-cased brand text contains `word` (lower case).
bool krv_vpp_brand_contains(const krv_vpp_cpu_facts& facts, const char* word);

}  // namespace ns_vpp
