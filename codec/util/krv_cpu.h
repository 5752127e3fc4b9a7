// What the codec asks of the machine: the processor's features (to pick SIMD kernels), its
// core count and clock rate (to size thread pools and pick fast paths), its brand text, a
// microsecond clock, and a few system helpers of the same family.
#pragma once

#include <cstdint>

#include "codec/util/krv_result.h"

namespace ns_util {

// Bits of the CPU-feature word.
namespace krv_cpu {
inline constexpr uint32_t sse2 = 0x1;
inline constexpr uint32_t sse3 = 0x2;
inline constexpr uint32_t ssse3 = 0x4;
inline constexpr uint32_t sse41 = 0x8;
inline constexpr uint32_t sse42 = 0x10;
inline constexpr uint32_t popcnt = 0x20;
inline constexpr uint32_t avx = 0x40;    // the CPU has it and the system saves the YMM state
inline constexpr uint32_t avx2 = 0x100;  // only together with avx
inline constexpr uint32_t detected = 0x1000000;
}  // namespace krv_cpu

// The order in which every kernel owner fills its slots: first each slot takes its plain
// kernel (level 0), then each level the word has, in increasing capability, overwrites the
// slots it has kernels for, so the last passing level wins. SSE3, POPCNT and AVX pick no
// kernel by themselves; AVX only gates AVX2.
inline constexpr uint32_t kKrvKernelLevels[] = {krv_cpu::sse2, krv_cpu::ssse3, krv_cpu::sse41, krv_cpu::sse42,
                                                krv_cpu::avx2};

// Calls install(level) for level 0, then for each level of kKrvKernelLevels in `flags`.
template <class Install>
void krv_choose_kernels(uint32_t flags, Install&& install) {
    install(0u);
    for (const uint32_t level : kKrvKernelLevels)
        if (flags & level) install(level);
}

// The feature word of this process's processor: computed with krv_detect_cpu_flags before
// main() runs (before any other static initialiser of the program), never written after.
// Kernel tables read it once when their owner is built.
extern uint32_t g_krvCpuFlags;

// ---- processor primitives

int krv_cpuid_supported();  // non-zero when the flags register's ID bit can be toggled
// cpuid with sub-leaf 0; stores the four registers and returns eax.
uint32_t krv_cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
// Reads extended control register `index`; returns its low word.
uint32_t krv_xgetbv(uint32_t index, uint32_t* low, uint32_t* high);
void krv_emms();  // leaves the MMX state clean after MMX kernels
// The feature word: 0 without cpuid, without leaf 1 or without MMX; else `detected` and the
// bits the processor reports. AVX counts only when the system saves the XMM and YMM state,
// AVX2 only together with AVX.
uint32_t krv_detect_cpu_flags();

// ---- processor counts

// Physical cores where the system says, else the logical processors; never below 1.
// `sysfs_root` lets tests offer a topology of their own.
void krv_get_processor_num(int* count, const char* sysfs_root = "/sys");
void krv_get_logical_processor_num(int* count);                  // at least 1
int krv_count_processor_cores(const char* sysfs_root = "/sys");  // 0 when unknown
int krv_get_native_processor_count();
int krv_is_wow64();           // 0: this is a native 64-bit process
int krv_is_vista_or_later();  // 1: the system answers as a current version

// ---- clock rate

// Where the clock-rate measure reads its time: a performance counter with its frequency
// (0 when there is none) and the processor's time-stamp counter.
struct krv_clock_probe {
    int64_t (*frequency)();
    uint64_t (*counter)();
    uint64_t (*tsc)();
};
krv_clock_probe krv_system_clock_probe();

// The clock rate in GHz with one decimal, from the time-stamp counter over 1/32 s (busy,
// on the calling thread). Stays 0.5 when there is no counter. The system's clock is measured
// on the first call only; later calls answer that value at once.
void krv_measure_cpu_ghz(float* value);
void krv_measure_cpu_ghz(float* value, const krv_clock_probe& probe);
// The same over one full second; stays 1.0 when there is no counter.
void krv_measure_cpu_ghz_1s(float* value);
void krv_measure_cpu_ghz_1s(float* value, const krv_clock_probe& probe);

// ---- brand text

// Zero-fills `length` bytes, then stores the processor's 48-byte brand text (cut to
// `length`). 0, brand_null_buffer or brand_no_cpuid.
krv_result krv_get_cpu_brand(char* buffer, int length);

// ---- clocks and time

uint64_t krv_get_time_us();  // the monotonic clock in microseconds
uint64_t krv_get_tick_us();  // the millisecond tick × 1000; wraps with the tick

// A clock in microseconds that callers hand in, so that ageing and pacing can be tested
// without waiting.
using krv_clock_fn = uint64_t (*)();
// The encoder's default clock: the monotonic clock cut to whole milliseconds (the resolution
// its timing rules are written for), without the 32-bit tick's wrap.
uint64_t krv_get_clock_us();

struct krv_local_time {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
};
void krv_get_local_time(krv_local_time* out);

// ---- files

int krv_make_directories(const char* path);  // creates what is missing along the path; 1
bool krv_is_file(const char* path);          // exists and is not a directory

}  // namespace ns_util
