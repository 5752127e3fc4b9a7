// Processor probes against what the kernel and util-linux report, and the clock-rate and
// clock arithmetic with counters the test drives.
#include "codec/util/krv_cpu.h"

#include "common/platform/util/clock.h"
#include "os/sysinfo.h"
#include "codec/util/toy_kernel_owner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace krv_cpu_test {

using namespace ns_util;
using miravon::test::temp_dir;
using miravon::test::write_file;

// Read by an ordinary static initialiser of this unit, before main().
const uint32_t kFlagsBeforeMain = g_krvCpuFlags;

// The feature word built from the kernel's flag names in /proc/cpuinfo. The kernel lists
// "avx" only where it enabled the YMM state, which is what the word's AVX bit means.
std::set<std::string> proc_cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line)) {
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test and a line such as "vmx flags" does not pass.
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;)
            flags.insert(w);
        // The first processor's line stands for the whole machine. A file that cannot be opened or
        // has no such line leaves the set empty.
        break;
    }
    return flags;
}

// Builds the word a correct detection should give, from the kernel's names alone. Without "mmx"
// the result is 0, which the test below treats as having nothing to compare with; otherwise the
// detected bit is always in the word.
uint32_t flags_from_proc_cpuinfo() {
    const std::set<std::string> flags = proc_cpuinfo_flags();
    if (!flags.count("mmx")) return 0;
    uint32_t word = krv_cpu::detected;
    // "pni" is the kernel's name for SSE3. AVX2 is left out of this table because it depends on
    // two names.
    const struct {
        const char* name;
        uint32_t bit;
    } kBits[] = {{"sse2", krv_cpu::sse2},    {"pni", krv_cpu::sse3},     {"ssse3", krv_cpu::ssse3},
                 {"sse4_1", krv_cpu::sse41}, {"sse4_2", krv_cpu::sse42}, {"popcnt", krv_cpu::popcnt},
                 {"avx", krv_cpu::avx}};
    for (const auto& b : kBits)
        if (flags.count(b.name)) word |= b.bit;
    // AVX2 works on the YMM registers, so its bit also needs "avx", the sign that the kernel
    // enabled their state.
    if (flags.count("avx") && flags.count("avx2")) word |= krv_cpu::avx2;
    return word;
}

// The order in which units run their dynamic initialisers is not fixed by the language. The copy
// taken in kFlagsBeforeMain therefore shows whether the word was already there for such an
// initialiser, while the later reads check that it stayed the same and that a fresh detection
// agrees.
TEST(krv_cpu, feature_word_is_set_before_main_and_matches_the_kernel) {
    const uint32_t expected = flags_from_proc_cpuinfo();
    ASSERT_NE(expected, 0u) << "no MMX in /proc/cpuinfo";
    EXPECT_EQ(kFlagsBeforeMain, expected) << std::hex << kFlagsBeforeMain << " vs " << expected;
    EXPECT_EQ(g_krvCpuFlags, expected);
    EXPECT_EQ(krv_detect_cpu_flags(), expected);
    EXPECT_NE(krv_cpuid_supported(), 0);
}

// Each row gives a feature word, the form expected for a wide and a narrow kernel, and the levels
// visited in order. In 0x100010F the bits 0x1, 0x4, 0x8 and 0x100 each add a level after plain,
// while 0x2 adds none. The wide kernel ends at "avx2" and the narrow one stays at "sse2". In
// 0x1000100 bit 0 is clear, so the narrow kernel remains "plain".
TEST(kernel_choice, plain_first_then_each_level_of_the_word_in_increasing_capability) {
    const struct {
        uint32_t word;
        const char* wide;
        const char* narrow;
        std::vector<uint32_t> levels;
    } kCases[] = {
        {0, "plain", "plain", {0}},
        {0x1000001, "sse2", "sse2", {0, 0x1}},
        {0x100010F, "avx2", "sse2", {0, 0x1, 0x4, 0x8, 0x100}},
        {0x100000F, "sse2", "sse2", {0, 0x1, 0x4, 0x8}},
        {0x100017F, "avx2", "sse2", {0, 0x1, 0x4, 0x8, 0x10, 0x100}},  // SSE3, POPCNT, AVX pick nothing
        {0x1000100, "avx2", "plain", {0, 0x100}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.word);
        const toy_kernel_owner owner(c.word);
        EXPECT_EQ(owner.wide, c.wide);
        EXPECT_EQ(owner.narrow, c.narrow);
        EXPECT_EQ(owner.levels, c.levels);
    }
}

TEST(krv_cpu, processor_count_is_cores_else_logical_processors_never_zero) {
    temp_dir fake;
    // Writes one processor's topology records under the temporary root, in the layout that sysfs
    // uses, so that the core count can be checked without depending on the machine.
    const auto cpu = [&](const std::string& name, const char* package, const char* core) {
        const std::string topology = fake / ("devices/system/cpu/" + name + "/topology");
        std::filesystem::create_directories(topology);
        write_file(topology + "/physical_package_id", package);
        write_file(topology + "/core_id", core);
    };
    // cpu0 and cpu1 share package 0 and core 0, and cpu2 is core 1 of the same package. The
    // distinct pairs are (0,0) and (0,1), so three logical processors count as two cores.
    cpu("cpu0", "0", "0");
    cpu("cpu1", "0", "0");
    cpu("cpu2", "0", "1");
    temp_dir no_topology;

    const int logical = static_cast<int>(os::processor_count());
    const struct {
        const char* name;
        std::string root;
        int expect;
    } kCases[] = {
        {"two cores, three threads", fake.path(), 2},
        {"no core records", no_topology.path(), logical},
        {"unreadable", no_topology / "missing", logical},
        {"this machine", "/sys", os::processor_core_count() > 0 ? int(os::processor_core_count()) : logical},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Starting at -1 makes a call that writes nothing fail both checks.
        int count = -1;
        krv_get_processor_num(&count, c.root.c_str());
        EXPECT_EQ(count, c.expect);
        EXPECT_GE(count, 1);
    }
    int count = 0;
    krv_get_logical_processor_num(&count);
    EXPECT_EQ(count, logical);
    // The core counter itself reports 0 when there are no records; replacing that by the logical
    // count is seen only through krv_get_processor_num.
    EXPECT_EQ(krv_count_processor_cores(no_topology.path().c_str()), 0);
}

// Text made only of spaces becomes empty: the first erase removes everything, and the second then
// starts at npos + 1, which is 0.
std::string trimmed(const char* text) {
    std::string s(text);
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

TEST(krv_cpu, brand_text_fills_48_bytes_and_never_writes_past_the_buffer) {
    char full[64];
    // The filler differs from both zero and ordinary padding, so the loop below can tell that
    // bytes 48 to 63 were actively cleared.
    std::memset(full, 0x55, sizeof full);
    ASSERT_EQ(krv_get_cpu_brand(full, sizeof full), krv_rc::ok);
    for (size_t i = 48; i < sizeof full; ++i)
        EXPECT_EQ(full[i], 0) << "byte " << i;
    // These lengths cover an empty buffer, a cut in the middle of the text and both sides of the
    // 48-byte limit. The result must be a plain prefix of the full text, so a short buffer gets no
    // terminator in its last byte.
    for (const int length : {0, 1, 10, 47, 48}) {
        SCOPED_TRACE(length);
        char cut[64];
        std::memset(cut, 0x55, sizeof cut);
        ASSERT_EQ(krv_get_cpu_brand(cut, length), krv_rc::ok);
        EXPECT_EQ(std::memcmp(cut, full, length), 0);
        for (size_t i = length; i < sizeof cut; ++i)
            ASSERT_EQ(cut[i], 0x55) << "written past the buffer at " << i;
    }
    EXPECT_EQ(krv_get_cpu_brand(nullptr, 48), krv_rc::brand_null_buffer);
}

TEST(krv_cpu, brand_text_is_the_kernels_model_name) {
    // Only 48 bytes are offered to the call, so the zeroed 49th byte remains as the terminator
    // that trimmed() needs.
    char full[49] = {};
    ASSERT_EQ(krv_get_cpu_brand(full, 48), krv_rc::ok);
    // The kernel read the same leaves at boot, unless a hypervisor shows the kernel one
    // processor and user space another (the emulated models check the text as well).
    const std::string kernel = os::cpu_brand_name();
    if (!kernel.empty() && trimmed(full) != kernel && proc_cpuinfo_flags().count("hypervisor")) {
        GTEST_SKIP() << "the hypervisor shows user space \"" << trimmed(full) << "\" and the kernel \""
                     << kernel << "\"";
    }
    if (!kernel.empty()) {
        EXPECT_EQ(trimmed(full), kernel);
    }
}

// A counter that leaps to any deadline at once, and a time-stamp counter that advances by
// a set amount per reading.
uint64_t g_tsc = 0;
// These values are shared by the fake counters and must be set before each measurement. The
// running totals are never reset, since only differences between readings matter.
uint64_t g_tsc_step = 0;
uint64_t g_counter = 0;
int64_t g_frequency = 0;
int64_t fake_frequency() {
    return g_frequency;
}
uint64_t fake_counter() {
    return g_counter += uint64_t(g_frequency);  // past any deadline of a second or less
}
uint64_t fake_tsc() {
    return g_tsc += g_tsc_step;
}

// Feeds the measurement a known tick rate and checks the rounded result in GHz. For 3.19e9 Hz the
// short form sees 99687500 ticks, which times 32 is 3.19e9 again and rounds to 3.2. With a
// frequency of 0 the tick rate is ignored and fixed results of 0.5 and 1.0 are expected.
TEST(krv_cpu, clock_rate_is_rounded_to_one_decimal_from_the_counters) {
    const krv_clock_probe probe{&fake_frequency, &fake_counter, &fake_tsc};
    const struct {
        const char* name;
        int64_t frequency;
        double hz;
        bool full_second;
        float expect;
    } kCases[] = {
        {"3.19 GHz", 1000000000, 3.19e9, false, 3.2f},
        {"3.14 GHz", 1000000000, 3.14e9, false, 3.1f},
        {"2.96 GHz over a second", 10000000, 2.96e9, true, 3.0f},
        {"counter slower than 32 Hz: no scaling", 16, 1.24e9, false, 1.2f},
        {"no counter", 0, 3e9, false, 0.5f},
        {"no counter, full second", 0, 3e9, true, 1.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        g_frequency = c.frequency;
        // The short form is expected to wait a 32nd of a second and scale up. At a frequency of 16
        // the division gives 0, so the step has to be the whole rate instead.
        const bool scaled = !c.full_second && c.frequency / 32 != 0;
        g_tsc_step = static_cast<uint64_t>(scaled ? c.hz / 32 : c.hz);
        float ghz = -1;
        if (c.full_second) {
            krv_measure_cpu_ghz_1s(&ghz, probe);
        } else {
            krv_measure_cpu_ghz(&ghz, probe);
        }
        EXPECT_FLOAT_EQ(ghz, c.expect);
    }

    // Without a probe the real counters are used, so only a plausible range can be checked.
    float real = 0;
    krv_measure_cpu_ghz(&real);
    EXPECT_GE(real, 0.5f);
    EXPECT_LE(real, 10.0f);
}

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
}

TEST(krv_cpu, microsecond_clocks_follow_the_system_clocks) {
    const uint64_t before = monotonic_ns();
    const uint64_t us = krv_get_time_us();
    const uint64_t after = monotonic_ns();
    EXPECT_GE(us, before / 1000);
    // The upper bound rounds up because the clock read may be truncated differently: 1500 ns
    // allows up to 2 us.
    EXPECT_LE(us, (after + 999) / 1000);

    // The encoder's clock: the same monotonic clock in whole milliseconds.
    const uint64_t clock_before = monotonic_ns();
    const uint64_t clock_us = krv_get_clock_us();
    const uint64_t clock_after = monotonic_ns();
    EXPECT_EQ(clock_us % 1000, 0u);
    // The lower bound is cut to whole milliseconds just as the clock is. A reading of 1999999 ns
    // gives 1000 us, where a plain division by 1000 would give 1999 and reject a correct value.
    EXPECT_GE(clock_us, clock_before / 1000000 * 1000);
    EXPECT_LE(clock_us, (clock_after + 999) / 1000);

    const uint64_t tick_before = tvn::precise_ms();
    const uint64_t tick_us = krv_get_tick_us();
    const uint64_t tick_after = tvn::precise_ms();
    EXPECT_EQ(tick_us % 1000, 0u);
    EXPECT_GE(tick_us, tick_before * 1000);
    EXPECT_LE(tick_us, tick_after * 1000);

    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    krv_local_time t{};
    krv_get_local_time(&t);
    // The year is the full calendar year, while tm counts from 1900. The month runs from 1 to 12,
    // unlike the zero-based tm_mon.
    EXPECT_EQ(t.year, local.tm_year + 1900);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_LT(t.millisecond, 1000);
}

TEST(krv_cpu, system_helpers) {
    temp_dir dir;
    const std::string deep = dir / "a/b/c";
    // One call must create all three missing levels. It also provides the directory "a" that the
    // file written below needs.
    EXPECT_EQ(krv_make_directories(deep.c_str()), 1);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    write_file(dir / "a/file", "x");
    EXPECT_TRUE(krv_is_file((dir / "a/file").c_str()));
    EXPECT_FALSE(krv_is_file(deep.c_str()));
    EXPECT_FALSE(krv_is_file((dir / "missing").c_str()));

    EXPECT_EQ(krv_is_vista_or_later(), 1);
    EXPECT_EQ(krv_is_wow64(), 0);
}

}  // namespace
