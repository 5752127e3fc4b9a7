/*
 * Asks the processor and the operating system for features, core counts, clock rate, brand text
 * and time. Feature detection goes stepwise: that cpuid exists, then its highest leaf, then the
 * feature leaves, and a bit is set only when the steps before it allow. The clock-rate measure
 * reads its clocks through a krv_clock_probe, so one loop serves the system's clocks and a
 * caller's own. The only state kept between calls is the system clock rate, measured once.
 */
#include "codec/util/krv_cpu.h"

#include <cpuid.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/platform/util/clock.h"
#include "common/platform/util/date_time.h"
#include "common/platform/util/sys_util.h"
#include "os/sysinfo.h"

namespace ns_util {

namespace {

// The ID bit of the flags register, which a program can toggle only where cpuid exists.
constexpr uint64_t kEflagsId = 1ull << 21;

// Registers of leaf 1.
constexpr uint32_t kEdxMmx = 1u << 23;
constexpr uint32_t kEdxSse2 = 1u << 26;
constexpr uint32_t kEcxSse3 = 1u << 0;
constexpr uint32_t kEcxSsse3 = 1u << 9;
constexpr uint32_t kEcxSse41 = 1u << 19;
constexpr uint32_t kEcxSse42 = 1u << 20;
constexpr uint32_t kEcxPopcnt = 1u << 23;
constexpr uint32_t kEcxOsxsave = 1u << 27;
constexpr uint32_t kEcxAvx = 1u << 28;
// Leaf 7, sub-leaf 0.
constexpr uint32_t kEbxAvx2 = 1u << 5;
// Extended control register 0: the system saves the XMM (bit 1) and YMM (bit 2) state.
constexpr uint32_t kXcr0XmmYmm = 0x6;

// Three cpuid leaves with four 4-byte registers each.
constexpr uint32_t kBrandBytes = 48;

// Ticks per second of monotonic_ns, which counts nanoseconds; the two have to change together.
int64_t monotonic_frequency() {
    return 1000000000;
}

uint64_t monotonic_ns() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t time_stamp_counter() {
    return __rdtsc();
}

// Counts the time-stamp counter over `interval` counter ticks; the count is scaled by
// 2^shift to a second. `value` keeps its default when there is no counter.
void measure_ghz(float* value, const krv_clock_probe& probe, bool full_second) {
    const int64_t frequency = probe.frequency();
    if (frequency <= 0) return;
    uint64_t interval = uint64_t(frequency);
    int shift = 0;
    // At 1,000,000,000 ticks a second the interval becomes 31,250,000 and the count is later
    // shifted by 5, that is, times 32. A frequency below 32 would divide to zero, so it keeps the
    // full second.
    if (!full_second && interval / 32 != 0) {
        interval /= 32;
        shift = 5;
    }
    const uint64_t start = probe.tsc();
    const uint64_t deadline = probe.counter() + interval;
    while (probe.counter() < deadline) {
    }
    // In 1/32 s a 3 GHz counter advances 93,750,000 ticks; shifted by 5 that is 3,000,000,000, or
    // 3.0. The next step rounds to one decimal: 2.96 becomes 30.1, is cut to 30 and gives 3.0.
    const uint64_t ticks = (probe.tsc() - start) << shift;
    const float ghz = static_cast<float>(static_cast<double>(ticks)) / 1e9f;
    *value = std::trunc(ghz * 10.0f + 0.5f) / 10.0f;
}

}  // namespace

int krv_cpuid_supported() {
    const uint64_t before = __readeflags();
    __writeeflags(before ^ kEflagsId);
    const uint64_t after = __readeflags();
    // Puts the caller's flags back before the result is worked out.
    __writeeflags(before);
    return ((before ^ after) & kEflagsId) != 0 ? 1 : 0;
}

uint32_t krv_cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    uint32_t a, b, c, d;
    // Leaf 7 also takes a sub-leaf in ecx, so it is set to 0 explicitly and not left to chance.
    __cpuid_count(leaf, 0, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
    return a;
}

uint32_t krv_xgetbv(uint32_t index, uint32_t* low, uint32_t* high) {
    // As an instruction rather than the intrinsic, so the build needs no XSAVE target.
    uint32_t lo, hi;
    // Faults unless the system has enabled XSAVE, so callers check the OSXSAVE bit first.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    *low = lo;
    *high = hi;
    return lo;
}

void krv_emms() {
    // MMX registers overlap the x87 stack; without this, later x87 arithmetic could go wrong.
    _mm_empty();
}

uint32_t krv_detect_cpu_flags() {
    if (krv_cpuid_supported() == 0) return 0;
    uint32_t a, b, c, d;
    const uint32_t max_leaf = krv_cpuid(0, &a, &b, &c, &d);
    if (max_leaf == 0) return 0;
    krv_cpuid(1, &a, &b, &c, &d);
    if ((d & kEdxMmx) == 0) return 0;

    uint32_t word = krv_cpu::detected;
    if (d & kEdxSse2) word |= krv_cpu::sse2;
    if (c & kEcxSse3) word |= krv_cpu::sse3;
    if (c & kEcxSsse3) word |= krv_cpu::ssse3;
    if (c & kEcxSse41) word |= krv_cpu::sse41;
    if (c & kEcxSse42) word |= krv_cpu::sse42;
    if (c & kEcxPopcnt) word |= krv_cpu::popcnt;
    // xgetbv faults unless the system enabled XSAVE, which OSXSAVE tells.
    if ((c & (kEcxOsxsave | kEcxAvx)) == (kEcxOsxsave | kEcxAvx)) {
        uint32_t low, high;
        // Both state bits must be set: a value of 0x2 saves XMM alone and leaves avx out.
        if ((krv_xgetbv(0, &low, &high) & kXcr0XmmYmm) == kXcr0XmmYmm) word |= krv_cpu::avx;
    }
    if (max_leaf >= 7) {
        // Overwrites the leaf 1 registers, so tests of leaf 1 bits have to stay above.
        krv_cpuid(7, &a, &b, &c, &d);
        if ((word & krv_cpu::avx) && (b & kEbxAvx2)) word |= krv_cpu::avx2;
    }
    return word;
}

void krv_get_processor_num(int* count, const char* sysfs_root) {
    // Zero means the topology is unknown; the logical count then stands in, raised to at least 1.
    const int cores = krv_count_processor_cores(sysfs_root);
    *count = cores >= 1 ? cores : std::max(krv_get_native_processor_count(), 1);
}

void krv_get_logical_processor_num(int* count) {
    *count = std::max(static_cast<int>(os::processor_count()), 1);
}

int krv_count_processor_cores(const char* sysfs_root) {
    return static_cast<int>(os::processor_core_count(sysfs_root));
}

int krv_get_native_processor_count() {
    return static_cast<int>(os::processor_count());
}

int krv_is_wow64() {
    return 0;
}

int krv_is_vista_or_later() {
    // A version code of 61 gives 6 and so 1; 52 gives 5 and so 0.
    return os::version_code() / 10 > 5 ? 1 : 0;
}

krv_clock_probe krv_system_clock_probe() {
    return {&monotonic_frequency, &monotonic_ns, &time_stamp_counter};
}

void krv_measure_cpu_ghz(float* value) {
    // The time-stamp counter keeps its rate while the process runs, and every decoder asks
    // for it when it is made: measured once, rather than 1/32 s of spinning per decoder.
    static const float measured = [] {
        // Runs once even when several threads ask first together: the others wait for the static
        // to be initialised.
        float ghz = 0;
        krv_measure_cpu_ghz(&ghz, krv_system_clock_probe());
        return ghz;
    }();
    *value = measured;
}

void krv_measure_cpu_ghz(float* value, const krv_clock_probe& probe) {
    *value = 0.5f;
    // Returns without writing when the probe has no frequency, which is why the default is stored
    // beforehand.
    measure_ghz(value, probe, false);
}

void krv_measure_cpu_ghz_1s(float* value) {
    krv_measure_cpu_ghz_1s(value, krv_system_clock_probe());
}

void krv_measure_cpu_ghz_1s(float* value, const krv_clock_probe& probe) {
    *value = 1.0f;
    measure_ghz(value, probe, true);
}

krv_result krv_get_cpu_brand(char* buffer, int length) {
    if (buffer == nullptr) return krv_rc::brand_null_buffer;
    if (krv_cpuid_supported() == 0) return krv_rc::brand_no_cpuid;
    // A negative length counts as zero, so neither the fill nor the copy touches the buffer.
    const uint32_t room = length > 0 ? static_cast<uint32_t>(length) : 0;
    std::memset(buffer, 0, room);
    uint32_t r[4];
    // Without the brand leaves the call still succeeds and leaves the buffer zeroed.
    if (krv_cpuid(0x80000000u, &r[0], &r[1], &r[2], &r[3]) < 0x80000004u) return krv_rc::ok;
    // Three leaves of 16 bytes each, registers in eax, ebx, ecx, edx order; only as much
    // as the caller's buffer holds.
    char brand[kBrandBytes];
    for (uint32_t i = 0; i < 3; ++i) {
        krv_cpuid(0x80000002u + i, &r[0], &r[1], &r[2], &r[3]);
        std::memcpy(brand + 16 * i, r, sizeof r);
    }
    // A length of 20 gets the first 20 bytes; above 48, the zeros from the fill follow the text.
    std::memcpy(buffer, brand, std::min(room, kBrandBytes));
    return krv_rc::ok;
}

uint64_t krv_get_time_us() {
    const uint64_t counter = monotonic_ns();
    // Rounds to the nearest microsecond: 1,234,567 ns gives 1,235.
    return static_cast<uint64_t>(
        static_cast<double>(counter) * 1000000.0 / static_cast<double>(monotonic_frequency()) + 0.5);
}

uint64_t krv_get_clock_us() {
    // The integer division drops the part below a millisecond: 1,234,567 becomes 1,234,000.
    return krv_get_time_us() / 1000 * 1000;
}

uint64_t krv_get_tick_us() {
    // Widened before the multiplication, so the product is formed in 64 bits.
    return uint64_t(tvn::precise_ms()) * 1000;
}

void krv_get_local_time(krv_local_time* out) {
    tvn::date_time_t now;
    now.now_local(true);
    *out = {now.year, now.month, now.day, now.hour, now.minute, now.second, now.millisecond};
}

int krv_make_directories(const char* path) {
    // A null path creates nothing and also returns 1.
    if (path != nullptr) tvn::make_dirs(path);
    return 1;
}

bool krv_is_file(const char* path) {
    return path != nullptr && tvn::is_file(path);
}

}  // namespace ns_util
