// The pre-processing loader over a stand-in factory, the performance monitors on an
// injected clock, the CPU model table, feature flags and the fast-path flag.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_cpu_model.h"
#include "codec/util/krv_perf_monitor.h"
#include "codec/util/krv_vpp_loader.h"

// A stand-in pre-processing object: counts what is alive and what Init saw.
class krvIVpp {
public:
    // Static, so the count can still be read after the loader has destroyed its object.
    // Constructor and destructor keep it in step, and 0 after a failure means that nothing was
    // left behind.
    static inline int alive = 0;
    // A test sets this before a call to choose what the next initialisation reports.
    static inline ns_util::krv_result next_init = 0;
    int init_calls = 0;
    const krvDecoderInitParam* params = nullptr;
    krvIVpp() { ++alive; }
    ~krvIVpp() { --alive; }
};

namespace ns_util {
namespace krv_codec_services_test {

// Three functions without captures: create, destroy and initialise. They are handed to the loader
// as a table, so the test controls the whole life of the object.
const krv_vpp_factory kStandIn = {
    [] { return new krvIVpp; },
    [](krvIVpp* o) { delete o; },
    [](krvIVpp* o, const krvDecoderInitParam* params) {
        ++o->init_calls;
        o->params = params;
        return krvIVpp::next_init;
    },
};

struct vpp_loader : testing::Test {
    void SetUp() override {
        // The factory is one setting for the whole process. The old one is kept and put back in
        // TearDown, so a test may install null without affecting later tests.
        previous = krv_set_vpp_factory(&kStandIn);
        krvIVpp::alive = 0;
        krvIVpp::next_init = 0;
    }
    void TearDown() override { krv_set_vpp_factory(previous); }
    const krv_vpp_factory* previous = nullptr;
};

TEST_F(vpp_loader, create_load_init_and_unload) {
    const krvDecoderInitParam record{};
    // Starts out as a failure, so ok can only come from Create having written it.
    krv_result error = 1;
    krvCVppLoader* loader = krvCVppLoader::Create(&error, &record);
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(error, krv_rc::ok);
    krvIVpp* first = loader->Object();
    // Create has already loaded and initialised the object once; the explicit Init below brings
    // the count to 2 on the same object.
    EXPECT_EQ(first->init_calls, 1);
    EXPECT_EQ(first->params, &record);
    EXPECT_EQ(loader->Init(&record), krv_rc::ok);
    EXPECT_EQ(first->init_calls, 2);

    EXPECT_EQ(loader->Load(&record), krv_rc::ok);  // replaces: still one object alive
    EXPECT_EQ(krvIVpp::alive, 1);
    // The low half, 0xffbf, is not 0, so this counts as a failure. Load then reports its own code
    // instead of this one and gives up the object, leaving the loader empty but usable.
    krvIVpp::next_init = 0x1234ffbf;
    EXPECT_EQ(loader->Load(&record), krv_rc::vpp_load_failed);
    EXPECT_EQ(loader->Object(), nullptr);
    EXPECT_EQ(krvIVpp::alive, 0);
    EXPECT_EQ(loader->Init(&record), krv_rc::ok) << "nothing held";

    krvIVpp::next_init = 0x12340000;  // low half 0: a success
    EXPECT_EQ(loader->Load(&record), krv_rc::ok);
    loader->Unload();
    EXPECT_EQ(krvIVpp::alive, 0);
    EXPECT_EQ(loader->Load(&record), krv_rc::ok);
    // The loader holds an object again at this point, so the count of 0 shows that its destructor
    // releases it.
    delete loader;
    EXPECT_EQ(krvIVpp::alive, 0);
}

TEST_F(vpp_loader, failed_init_or_no_factory_leaves_nothing) {
    krv_result error = 0;
    krvIVpp::next_init = 0xfdbdffbf;
    EXPECT_EQ(krvCVppLoader::Create(&error, nullptr), nullptr);
    EXPECT_EQ(error, 0xffb8ffbcu);
    EXPECT_EQ(krvIVpp::alive, 0);
    krv_set_vpp_factory(nullptr);
    // Cleared so that the code left by the first failure cannot satisfy the check below.
    error = 0;
    EXPECT_EQ(krvCVppLoader::Create(&error, nullptr), nullptr);
    EXPECT_EQ(error, krv_rc::vpp_load_failed);
}

// ---- performance monitors

uint64_t g_now = 0;
// Time moves only when a test changes g_now, so windows and waiting times come out the same on any
// machine. The unit is the microsecond: 25 s is written as 25000000.
uint64_t test_clock() {
    return g_now;
}

TEST(perf_monitor, b_charges_pictures_against_640x360) {
    // The expected totals fit a charge of 0.025 per pixel of difference from 640x360. 1280x720 has
    // 691200 pixels more, so 20000 - 17280 = 2720; 320x180 has 172800 fewer, so 1000 + 4320 =
    // 5320. At the reference size 600 is raised to 1000, and larger times stay as they are.
    struct {
        int w, h;
        int64_t time, adjusted;
        int fast, medium, slow;
    } const cases[] = {{1280, 720, 20000, 2720, 1, 0, 0},
                       {320, 180, 1000, 5320, 1, 0, 0},
                       {640, 360, 600, 1000, 1, 0, 0},
                       {640, 360, 7000, 7000, 0, 1, 0},
                       {640, 360, 50001, 50001, 0, 0, 1}};
    for (const auto& c : cases) {
        g_now = 1;
        krvCPerfMonitors m(test_clock);
        m.Update({c.w, c.h, 0}, c.time, 0);
        EXPECT_EQ(m.B().total, c.adjusted) << c.w;
        EXPECT_EQ(m.B().fast, c.fast);
        EXPECT_EQ(m.B().medium, c.medium);
        EXPECT_EQ(m.B().slow, c.slow);
    }
}

// One frame per 1.1 s window, so every update closes a window.
void windows(krvCPerfMonitors& m, int count, int64_t time, int type, krv_frame_size size = {640, 360, 0}) {
    for (int i = 0; i < count; ++i) {
        // The clock has to move before Update, so that the frame arrives after the window of the
        // previous one has run out.
        g_now += 1100000;
        m.Update(size, time, type);
    }
}

TEST(perf_monitor, b_falls_after_eleven_slow_windows_and_rises_after_twenty_three_fast) {
    g_now = 1000;
    krvCPerfMonitors m(test_clock);
    m.Update({640, 360, 0}, 100000, 0);  // starts the window and the change clock
    windows(m, 12, 100000, 0);            // 13.2 s: eleven slow windows, but too soon
    EXPECT_EQ(m.Level(0), 2);
    windows(m, 2, 100000, 0);  // 15.4 s
    EXPECT_EQ(m.Level(0), 1);
    // Both directions have a waiting time as well as a window count, so the moment of the fall is
    // kept to measure the rise against.
    const uint64_t fell_at = g_now;
    windows(m, 22, 1000, 0);  // 22 fast windows: not enough, and under 25 s
    EXPECT_EQ(m.Level(0), 1);
    windows(m, 1, 1000, 0);  // 23 of 25, 25.3 s after the fall
    EXPECT_GT(g_now - fell_at, 25000000u);
    EXPECT_EQ(m.Level(0), 2);
    windows(m, 40, 1000, 0);
    EXPECT_EQ(m.Level(0), 3);
    windows(m, 60, 1000, 0);
    EXPECT_EQ(m.Level(0), 3) << "B never rises above 3";
    // 80 windows are 88 s, enough to fall twice from 3 to 1 with time left over for a third fall
    // that must not happen.
    windows(m, 80, 100000, 0);
    EXPECT_EQ(m.Level(0), 1) << "and never falls below 1";
    EXPECT_EQ(m.Level(4), 1) << "A untouched";
}

TEST(perf_monitor, a_resets_on_a_new_size_and_stays_between_0_and_1) {
    g_now = 1000;
    krvCPerfMonitors m(test_clock);
    m.Update({1280, 720, 0}, 300000, 4);
    // Types 4 and 5 both feed A, so frames of either kind push the same level down, from 1 to 0.
    windows(m, 20, 300000, 5, {1280, 720, 0});
    EXPECT_EQ(m.Level(4), 0);
    windows(m, 20, 300000, 5, {1280, 720, 0});
    EXPECT_EQ(m.Level(5), 0);
    m.Update({720, 1280, 0}, 300000, 4);  // the same size turned: no reset
    EXPECT_EQ(m.Level(4), 0);
    m.Update({1920, 1080, 0}, 300000, 4);
    EXPECT_EQ(m.Level(4), 1);
    // The frame that brings the new size is already counted in the fresh statistics, hence 1 and
    // not 0.
    EXPECT_EQ(m.A().frames, 1);
    windows(m, 40, 1000, 4, {1920, 1080, 0});
    EXPECT_EQ(m.Level(4), 1);
    m.Update({0, 1080, 0}, 1000, 4);  // no picture: ignored
    // The size is still that of the last real picture, which shows that the frame without width
    // did not cause a reset.
    EXPECT_EQ(m.A().longer, 1920);
}

TEST(perf_monitor, process_pair_starts_at_levels_1_and_2) {
    // No level is -1, so the checks notice a call that writes nothing. The starting levels hold
    // only while nothing else in the process has updated the shared pair.
    int32_t level = -1;
    krv_perf_monitor_get_level(&level, 4);
    EXPECT_EQ(level, 1);
    krv_perf_monitor_get_level(&level, 0);
    EXPECT_EQ(level, 2);
    krv_perf_monitor_get_level(nullptr, 0);
}

// ---- CPU model table, feature flags, fast path

TEST(cpu_model, brand_texts_are_classified) {
    // When the number starts with 10 or 11, those two digits count as thousands: 1065 becomes
    // 10*1000 + 65 = 10065 and 1185 becomes 11085. From 10210 only the first four digits, 1021,
    // are used, giving 10021. The AMD rows keep the number 0.
    struct {
        const char* brand;
        krv_cpu_model_row want;  // value_a, value_b, amd, r5, r7, r9, intel, i9, xeon, i7, i5, i3, atom, y, m, u, new, n, class
    } const cases[] = {
        {"Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz", {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 8565, 5}},
        {"Intel(R) Core(TM) i7-1065G7 CPU @ 1.30GHz", {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 10065, 0}},
        {"Intel(R) Core(TM) i5-10210Y", {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 10021, 0}},
        {"Intel(R) Core(TM) i9-1185G7", {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 11085, 0}},
        {"Intel(R) Core(TM) i3-7100Y", {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 7100, 0}},
        {"Intel(R) Core(TM) i7-4810MQ", {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 4810, 0}},
        {"AMD Ryzen 5 3500U with Radeon", {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"amd RYZEN 7 PRO 4750U", {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Amd ryzen 9 5900X", {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Intel(R) Atom(TM) x5-Z8350", {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 835, 5}},
    };
    for (const auto& c : cases) {
        const krv_cpu_model_row got = krv_classify_cpu_model(c.brand, 0, 0);
        // Compares the rows as memory, so a single wrong flag fails the case; the message prints
        // the fields that help to find it.
        EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0)
            << c.brand << ": model " << got.model_number << " class " << got.class_digit << " y/m/u " << got.suffix_y
            << got.suffix_m << got.suffix_u << " new " << got.new_numbering;
    }
}

TEST(cpu_model, table_takes_three_rows_and_the_four_values_reordered) {
    // The 99 in the third place marks a value that must not reach a row: the first entry gives 11
    // and 12. The entry without a name keeps its numbers but gets no vendor flag.
    const krv_cpu_model_entry entries[4] = {{"Intel i7-8565U", 11, 99, 12},
                                            {"AMD Ryzen 7", 21, 99, 22},
                                            {nullptr, 31, 99, 32},
                                            {"Intel i3-7100U", 41, 99, 42}};
    krv_cpu_model_input input{entries, {1, 2, 3, 4}, 4};
    krv_build_cpu_model_table(&input);
    const krv_cpu_model_table& t = krv_cpu_models();
    EXPECT_EQ(t.rows[0].value_a, 11);
    EXPECT_EQ(t.rows[0].value_b, 12);
    EXPECT_EQ(t.rows[0].model_number, 8565);
    EXPECT_EQ(t.rows[1].ryzen7, 1);
    EXPECT_EQ(t.rows[2].value_b, 32);
    EXPECT_EQ(t.rows[2].intel + t.rows[2].amd, 0);
    // The input 1, 2, 3, 4 is stored with its last value moved to the front.
    const int32_t extra[4] = {4, 1, 2, 3};
    EXPECT_EQ(std::memcmp(t.extra, extra, sizeof extra), 0) << "the fourth entry wrote nothing";
}

TEST(feature_flags, absent_key_reads_as_1_and_set_replaces) {
    // Bit 0x100 is set in each answer here and the low byte carries the value, so 0x101 means 1.
    // The check needs a key that nothing else in the process has set.
    EXPECT_EQ(krv_get_feature_flag(0x7777), 0x101u);
    krv_set_feature_flag(0x7777, 0);
    EXPECT_EQ(krv_get_feature_flag(0x7777), 0x100u);
    krv_set_feature_flag(0x7777, 5);
    EXPECT_EQ(krv_get_feature_flag(0x7777), 0x105u);
}

TEST(feature_flags, fast_path_needs_sse42_or_avx2) {
    // Once masked, the three words are 0, 0xf and 0x100006f. None has bit 0x10 or 0x100, so the
    // answer is false for each, whatever other bits are set.
    for (uint32_t word : {0x0u, 0x10Fu & ~0x100u, 0x100007fu & ~0x10u})
        EXPECT_EQ(krv_is_fast_path(word), (word & 0x110) != 0) << word;
    EXPECT_FALSE(krv_is_fast_path(0x100000f));
    // Either of the two bits is enough, as this line and the next show.
    EXPECT_TRUE(krv_is_fast_path(0x1000010));
    EXPECT_TRUE(krv_is_fast_path(0x100));
    const bool* fast = nullptr;
    krv_query_fast_path(&fast);
    ASSERT_NE(fast, nullptr);
    // Compared with the flags of the machine running the test, so the check holds on a processor
    // with or without the fast path.
    EXPECT_EQ(*fast, (g_krvCpuFlags & 0x110) != 0);
}

}  // namespace
}  // namespace ns_util
