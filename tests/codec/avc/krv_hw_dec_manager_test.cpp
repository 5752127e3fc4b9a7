// The hardware decoder pool and its system check on a scripted machine and scripted cores:
// library loading, the single-adapter rule and the block list's wiring; the pool's size
// classes, entry selection, recycling, set-up, adapter matching, teardown and statistics;
// a core abandoned inside the driver across a teardown; eight wrappers at once. The real
// machine's probe is checked where it has no render node (CI).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/avc/krv_hw_dec_manager.h"
#include "codec/avc/krv_hw_request.h"
#include "codec/util/krv_err_help.h"
#include "os/hwcodec.h"

namespace ns_avc {
namespace krv_hw_dec_manager_test {

using ns_util::krv_error_number;
using ns_util::krv_failed;
using ns_util::krv_result;

constexpr uint32_t kLuid = 0x1234;

struct scripted_system final : krvIHwSystem {
    bool present[3] = {true, true, true};
    bool loaded[3] = {};
    int loads = 0;
    int os = 100;
    bool enumerates = true;
    std::vector<bool> drives = {true};
    bool display_made = true;
    std::vector<DisplayAdapter> display = {{true, true, kLuid, 0}};
    bool identifier_read = true;
    krvGpuIdentifier id{"Intel(R) HD Graphics 4000", {10, 18, 10, 4358}, 0x8086, 0x166, 0, 9};
    std::string brand = "Intel(R) Core(TM) i7-3770 CPU @ 3.40GHz";
    bool raise = false;

    bool LoadLibrary(Role role) override {
        ++loads;
        return loaded[role] = present[role];
    }
    void UnloadLibrary(Role role) override { loaded[role] = false; }
    int OsVersionCode() override { return os; }
    bool AdapterOutputs(std::vector<bool>* out) override {
        if (raise) throw std::runtime_error("driver fault");
        *out = drives;
        return enumerates;
    }
    bool DisplayAdapters(std::vector<DisplayAdapter>* out) override {
        *out = display;
        return display_made;
    }
    bool FirstAdapterIdentifier(krvGpuIdentifier* out) override {
        *out = id;
        return identifier_read;
    }
    std::string CpuBrand() override { return brand; }
    bool any_loaded() const { return loaded[0] || loaded[1] || loaded[2]; }
};

// ---- the system check

TEST(hw_system_check, libraries_adapters_and_list) {
    struct row {
        const char* what;
        void (*script)(scripted_system&);
        uint32_t error;  // 0: allowed
    };
    const row rows[] = {
        {"all there, one adapter, Intel HD 4000", [](scripted_system&) {}, 0},
        {"no video library", [](scripted_system& s) { s.present[0] = false; }, 8},
        {"neither display nor adapter library", [](scripted_system& s) { s.present[1] = s.present[2] = false; }, 8},
        {"adapter library without the display one: the list needs it",
         [](scripted_system& s) { s.present[1] = false; }, 256},
        {"two adapters drive displays", [](scripted_system& s) { s.drives = {true, true}; }, 1},
        {"only the second of two drives displays", [](scripted_system& s) { s.drives = {false, true}; }, 0},
        {"one adapter, denied chip", [](scripted_system& s) { s.id.description = "Intel(R) HD Graphics 3000"; }, 1},
        {"denied chip on an AMD GX-420", [](scripted_system& s) {
             s.id.description = "AMD Radeon(TM) R5E Graphics";
             s.brand = "AMD GX-420CA SOC";
         }, 0},
        {"no enumeration: monitors on one LUID", [](scripted_system& s) {
             s.enumerates = false;
             s.display = {{true, true, kLuid, 0}, {false, true, 9, 9}, {true, true, kLuid, 0}};
         }, 0},
        {"no driving adapter: monitors on two LUIDs", [](scripted_system& s) {
             s.drives = {false};
             s.display = {{true, true, kLuid, 0}, {true, true, kLuid + 1, 0}};
         }, 1},
        // The reference is built half by half: a half still 0 takes the next adapter's.
        {"a high half first seen on the second monitor", [](scripted_system& s) {
             s.enumerates = false;
             s.display = {{true, true, kLuid, 0}, {true, true, kLuid, 1}};
         }, 0},
        {"a monitor's LUID unreadable", [](scripted_system& s) {
             s.enumerates = false;
             s.display = {{true, false, 0, 0}};
         }, 256},
        {"no monitor anywhere passes", [](scripted_system& s) {
             s.enumerates = false;
             s.display = {{false, true, 1, 0}};
         }, 0},
        {"display object cannot be made", [](scripted_system& s) {
             s.enumerates = false;
             s.display_made = false;
         }, 256},
        {"display object without adapters", [](scripted_system& s) {
             s.enumerates = false;
             s.display.clear();
         }, 256},
        {"adapter identifier unreadable", [](scripted_system& s) { s.identifier_read = false; }, 256},
        {"exception inside", [](scripted_system& s) { s.raise = true; }, 54},
    };
    for (const row& r : rows) {
        scripted_system sys;
        r.script(sys);
        krvCHwSystemCheck check(&sys);
        const krv_result rc = check.SystemCheck();
        EXPECT_EQ(krv_failed(rc) ? krv_error_number(rc) : 0u, r.error) << r.what;
        // A passed check keeps its libraries for the cores; a failed one unloads them all.
        EXPECT_EQ(sys.any_loaded(), r.error == 0) << r.what;
    }
}

TEST(hw_system_check, missing_video_library_loads_nothing_else) {
    scripted_system sys;
    sys.present[0] = false;
    krvCHwSystemCheck check(&sys);
    check.SystemCheck();
    EXPECT_EQ(sys.loads, 1);
}

// ---- the pool

struct pool_core final : krvIHwPoolCore {
    std::atomic<int> available{1};
    uint32_t mask = 255;
    uint32_t luid_low = kLuid;
    int32_t luid_high = 0;
    krv_result setup_result = 0;
    int setup_answer = 0x20;
    int setup_asked = 0;
    int ready = 0;
    int* destroyed;

    explicit pool_core(int* counter) : destroyed(counter) {}
    ~pool_core() override { ++*destroyed; }
    krv_result Open() override { return 0; }
    int IsAvailable() override { return available; }
    uint32_t GetSizeMask() override { return mask; }
    krv_result Setup(int api, int* actual) override {
        setup_asked = api;
        *actual = setup_answer;
        return setup_result;
    }
    void OnPoolReady() override { ++ready; }
    void AdapterLuid(uint32_t* low, int32_t* high) override { *low = luid_low, *high = luid_high; }
    krv_result SetSequence(const krvHwDecRequest*) override { return 0; }
    krv_result UpdatePictureExt(const krvHwDecRequest*) override { return 0; }
    krv_result SetDecodeControl(const krvDecodeParams*) override { return 0; }
    void SetCopyBack(int) override {}
    void SetErrorHelper(ns_util::krvCErrHelp*) override {}
    krv_result Decode(const ns_util::krvDecodeInput*, const krvNalSlot*, int, ns_util::krvPicture**, int*) override {
        return 0;
    }
    krv_result EndPicture() override { return 0; }
    krv_result Wait() override { return 0; }
    krv_result Control(uint32_t, void*, void*) override { return 0; }
};

struct pool_fixture {
    scripted_system sys;
    int64_t clock = 0;
    int made = 0;
    int destroyed = 0;
    int fail_make_at = -1;
    std::vector<pool_core*> cores;  // of the current probe
    krvCHwDecManager pool{&sys,
                          [this](int index) -> std::unique_ptr<krvIHwPoolCore> {
                              if (index == 0) cores.clear();
                              if (index == fail_make_at) return nullptr;
                              ++made;
                              auto core = std::make_unique<pool_core>(&destroyed);
                              cores.push_back(core.get());
                              return core;
                          },
                          [this] { return clock; }};
    // Wrappers are only compared as pointers.
    const void* wrapper(int n) const { return reinterpret_cast<const void*>(uintptr_t(0x1000) * (n + 1)); }

    void ready() {
        ASSERT_EQ(pool.StartProbe(), 0u);
        ASSERT_TRUE(pool.IsReady());
    }
    // The index of the entry whose core came back, -1 for none.
    int acquire(int w, int width, int height, uint32_t flags = 0x20, int new_sequence = 1,
                uint32_t luid = kLuid, krv_result* rc = nullptr) {
        krvHwDecRequest request{};
        request.width = width;
        request.height = height;
        request.newSequence = new_sequence;
        request.flags = flags;
        request.adapterLuidLow = luid;
        krvIHwDecodeCore* core = nullptr;
        const krv_result r = pool.Acquire(wrapper(w), &request, &core);
        if (rc) *rc = r;
        for (int i = 0; i < krvCHwDecManager::kEntries; ++i)
            if (core && core == pool.Entry(i).decoder) return i;
        return core ? -2 : -1;
    }
};

TEST(hw_pool, size_classes_and_areas) {
    struct row {
        int w, h, size_class;
        bool served;
    };
    const row rows[] = {
        {320, 240, 0, false},   {1920, 1080, 2, true}, {2048, 1080, 2, false}, {480, 270, 1, true},
        {640, 368, 1, true},    {641, 369, 2, true},   {1000, 300, 1, true},   {700, 200, 0, false},
        {1920, 1088, 2, true},  {479, 270, 0, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(krvHwSizeClass(r.w, r.h), r.size_class) << r.w << "x" << r.h;
        pool_fixture f;
        f.ready();
        EXPECT_EQ(f.acquire(0, r.w, r.h) >= 0, r.served) << r.w << "x" << r.h;
    }
}

TEST(hw_pool, probe_makes_four_ready_cores_once) {
    pool_fixture f;
    f.ready();
    EXPECT_EQ(f.made, 4);
    for (pool_core* c : f.cores)
        EXPECT_EQ(c->ready, 1);
    EXPECT_EQ(f.pool.StartProbe(), 0u);  // later calls do nothing
    EXPECT_EQ(f.made, 4);
    EXPECT_TRUE(f.pool.LibrariesLoaded());
}

TEST(hw_pool, probe_failures) {
    {  // An old system: error 1, nothing loaded, and the pool stays failed.
        pool_fixture f;
        f.sys.os = 52;
        EXPECT_EQ(krv_error_number(f.pool.StartProbe()), 1u);
        EXPECT_FALSE(f.pool.IsReady());
        EXPECT_EQ(f.sys.loads, 0);
        EXPECT_EQ(krv_error_number(f.pool.Register(f.wrapper(0))), 8u);
        EXPECT_EQ(krv_error_number(f.pool.Unregister(f.wrapper(0))), 8u);
    }
    {  // A core that cannot be made: 16, the made ones destroyed, the libraries unloaded.
        pool_fixture f;
        f.fail_make_at = 2;
        EXPECT_EQ(krv_error_number(f.pool.StartProbe()), 16u);
        EXPECT_EQ(f.destroyed, 2);
        EXPECT_FALSE(f.sys.any_loaded());
        EXPECT_FALSE(f.pool.IsReady());
    }
    {  // The system check's code passes through.
        pool_fixture f;
        f.sys.present[0] = false;
        EXPECT_EQ(krv_error_number(f.pool.StartProbe()), 8u);
        EXPECT_EQ(f.made, 0);
    }
}

TEST(hw_pool, wrappers_share_the_four_entries) {
    pool_fixture f;
    f.ready();
    const int a = f.acquire(0, 1280, 720), b = f.acquire(1, 1280, 720);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_GE(f.acquire(2, 640, 480), 0);
    EXPECT_GE(f.acquire(3, 640, 480), 0);
    EXPECT_EQ(f.acquire(4, 640, 480), -1);  // all owned, none recycled: no core, no error
}

TEST(hw_pool, recycled_entries_go_by_size_then_oldest_stamp) {
    pool_fixture f;
    f.ready();
    for (int w = 0; w < 4; ++w)
        ASSERT_EQ(f.acquire(w, w < 2 ? 1280 : 1920, w < 2 ? 720 : 1080), w);
    for (int w = 0; w < 4; ++w)
        f.pool.ReleaseInUse(f.wrapper(w));
    const int64_t stamps[4] = {30, 10, 40, 20};
    for (int w = 0; w < 4; ++w) {
        f.clock = stamps[w];
        ASSERT_EQ(f.pool.MarkRecycle(f.wrapper(w), 0), 0u);
    }
    // Same size first (entries 2 and 3: the older, 3), else the oldest of any size (1).
    EXPECT_EQ(f.acquire(5, 1920, 1080), 3);
    EXPECT_EQ(f.acquire(6, 800, 600), 1);
    // An entry in use is never recycled; cancelling takes an entry out of recycling.
    f.pool.MarkRecycle(f.wrapper(0), 1);
    EXPECT_EQ(f.acquire(7, 800, 600), 2);
    EXPECT_EQ(f.acquire(8, 800, 600), -1);
}

TEST(hw_pool, new_sequence_prefers_a_free_entry_of_its_size_then_its_own) {
    pool_fixture f;
    f.ready();
    ASSERT_EQ(f.acquire(0, 1280, 720), 0);
    ASSERT_EQ(f.acquire(1, 640, 480), 1);
    ASSERT_EQ(f.acquire(2, 1280, 720), 2);
    ASSERT_EQ(f.pool.Unregister(f.wrapper(2)), 0u);  // entry 2 free, keyed 1280x720
    EXPECT_EQ(f.acquire(0, 1280, 720), 2);
    // Now wrapper 0 owns 2 and entries 0 (1280x720) and 3 (never used) are free: its own
    // entry comes before a free entry of another size, a free one of its size before both.
    EXPECT_EQ(f.acquire(0, 1280, 720), 0);
    EXPECT_EQ(f.acquire(0, 1024, 576), 0);  // keeps its own, now keyed 1024x576
    EXPECT_EQ(f.acquire(0, 1280, 720), 2);  // entry 2 is free and keyed 1280x720
}

// Cores serving exactly a picture's class come first; a core whose mask leaves the class out
// never serves it.
TEST(hw_pool, exact_size_masks_first_and_foreign_masks_never) {
    pool_fixture f;
    f.ready();
    f.cores[0]->mask = 1;  // the mask is tested against the class number itself
    f.cores[3]->mask = 2;
    EXPECT_EQ(f.acquire(0, 1280, 720), 3);   // class 2: the exact free entry
    EXPECT_EQ(f.acquire(1, 1280, 720), 1);   // then the first free compatible one
    EXPECT_EQ(f.acquire(2, 1280, 720), 2);
    EXPECT_EQ(f.acquire(3, 1280, 720), -1);  // entry 0 is free but serves class 1 only
    EXPECT_EQ(f.acquire(3, 640, 480), 0);
}

TEST(hw_pool, continuing_pictures_take_the_held_core_once) {
    pool_fixture f;
    f.ready();
    const int e = f.acquire(0, 1280, 720);
    ASSERT_GE(e, 0);
    EXPECT_EQ(f.acquire(0, 1280, 720, 0x20, 0), -1);  // still in use
    f.pool.ReleaseInUse(f.wrapper(0));
    EXPECT_EQ(f.acquire(0, 1280, 720, 0x20, 0), e);
    EXPECT_EQ(f.acquire(1, 1280, 720, 0x20, 0), -1);  // holds nothing
}

TEST(hw_pool, interfaces_and_adapters) {
    {
        pool_fixture f;
        f.ready();
        krv_result rc = 0;
        EXPECT_EQ(f.acquire(0, 1280, 720, 0, 1, kLuid, &rc), -1);
        EXPECT_EQ(krv_error_number(rc), 1u);  // no interface, no copy-back
        EXPECT_GE(f.acquire(0, 1280, 720, 1, 1, kLuid, &rc), 0);  // copy-back: Direct3D 11
        EXPECT_EQ(f.cores[0]->setup_asked, 0x20);
        EXPECT_EQ(f.pool.SetupApi(), 0x20);
        EXPECT_EQ(f.acquire(1, 1280, 720, 0x10, 1, kLuid, &rc), -1);
        EXPECT_EQ(krv_error_number(rc), 8u);  // Direct3D 9 only after a Direct3D 11 set-up
        EXPECT_EQ(f.acquire(1, 1280, 720, 0x30, 1, kLuid, &rc), -1);
        EXPECT_EQ(krv_error_number(rc), 8u);
    }
    {  // Another adapter: no core, unless copy-back or bit 31 waives the match.
        pool_fixture f;
        f.ready();
        EXPECT_EQ(f.acquire(0, 1280, 720, 0x20, 1, kLuid + 1), -1);
        EXPECT_GE(f.acquire(1, 1280, 720, 0x21, 1, kLuid + 1), 0);
        EXPECT_GE(f.acquire(2, 1280, 720, 0x80000020u, 1, kLuid + 1), 0);
    }
    {  // A set-up that falls back to Direct3D 9 serves both kinds of request.
        pool_fixture f;
        f.ready();
        for (pool_core* c : f.cores)
            c->setup_answer = 0x10;
        EXPECT_GE(f.acquire(0, 1280, 720, 0x20), 0);
        EXPECT_GE(f.acquire(1, 1280, 720, 0x10), 0);
    }
}

TEST(hw_pool, failed_setup_leaves_the_pool_unusable_until_teardown) {
    pool_fixture f;
    f.ready();
    f.pool.Register(f.wrapper(0));
    f.cores[2]->setup_result = KRV_ERROR(77);
    krv_result rc = 0;
    EXPECT_EQ(f.acquire(0, 1280, 720, 0x20, 1, kLuid, &rc), -1);
    EXPECT_EQ(krv_error_number(rc), 77u);
    EXPECT_EQ(f.destroyed, 4);
    EXPECT_EQ(f.acquire(0, 1280, 720, 0x20, 1, kLuid, &rc), -1);
    EXPECT_EQ(krv_error_number(rc), 8u);
    // The last wrapper leaves: torn down, and the next Init probes and sets up afresh.
    EXPECT_EQ(f.pool.Unregister(f.wrapper(0)), 0u);
    EXPECT_FALSE(f.sys.any_loaded());
    f.ready();
    EXPECT_EQ(f.made, 8);
    EXPECT_GE(f.acquire(0, 1280, 720), 0);
}

TEST(hw_pool, statistics_lines_once_between_teardowns) {
    struct sink final : krvIEventCallBack {
        std::vector<std::string> lines;
        int OnEvent(int, const void* data) override {
            lines.push_back(static_cast<const ns_util::krvErrorReport*>(data)->text);
            return 0;
        }
    } events;
    ns_util::krvCErrHelp help(&events);
    pool_fixture f;
    f.ready();
    f.pool.ReportInitStats(nullptr);  // no sink: nothing, and not counted
    ASSERT_GE(f.acquire(0, 1280, 720), 0);
    for (int i = 0; i < 3; ++i) {
        f.pool.ReportInitStats(&help);
        f.pool.ReportSetupStats(&help);
    }
    ASSERT_EQ(events.lines.size(), 2u);
    EXPECT_EQ(events.lines[0], "[hwD-is]=0");
    EXPECT_EQ(events.lines[1], "[hwD-ws]=32,0");
    f.pool.Unregister(f.wrapper(0));
    f.ready();
    f.pool.ReportInitStats(&help);
    EXPECT_EQ(events.lines.size(), 3u);
}

// A core given up after a worker time-out may still be inside the video libraries when the
// pool is torn down: the libraries must stay loaded until that call has returned (and, as
// nothing says when, for as long as the process lives).
TEST(hw_pool, libraries_outlive_a_core_abandoned_inside_the_driver) {
    pool_fixture f;
    f.ready();
    ASSERT_GE(f.acquire(0, 1280, 720), 0);
    pool_core* stuck = f.cores[1];
    std::promise<void> entered, driver_returns;
    std::atomic<bool> returned_into_loaded_code{false};
    std::thread worker([&] {
        entered.set_value();
        driver_returns.get_future().wait();  // the "driver" call
        returned_into_loaded_code = f.sys.loaded[krvIHwSystem::kVideoLibrary];
    });
    entered.get_future().wait();
    stuck->available = 0;  // the pool's view after the time-out
    ASSERT_EQ(f.pool.Unregister(f.wrapper(0)), 0u);
    EXPECT_EQ(f.destroyed, 3);  // the abandoned core is left alive
    driver_returns.set_value();
    worker.join();
    EXPECT_TRUE(returned_into_loaded_code);
    // A later lifetime still keeps them: the next probe finds them loaded.
    f.ready();
    f.pool.Register(f.wrapper(0));
    f.pool.Unregister(f.wrapper(0));
    EXPECT_TRUE(f.sys.loaded[krvIHwSystem::kVideoLibrary]);
    delete stuck;
}

// Eight wrapper threads acquire, release, recycle and leave at once; every lent core is
// held by one wrapper at a time.
TEST(hw_pool, eight_wrappers_at_once) {
    pool_fixture f;
    f.ready();
    for (int w = 0; w < 8; ++w)
        f.pool.Register(f.wrapper(w));
    std::atomic<int> holders[krvCHwDecManager::kEntries] = {};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                const int e = f.acquire(w, 1280, 720, 0x20, i % 5 == 0 ? 1 : 0);
                if (e >= 0) {
                    if (holders[e].fetch_add(1) != 0) overlap = true;
                    holders[e].fetch_sub(1);
                    f.pool.ReleaseInUse(f.wrapper(w));
                }
                if (i % 7 == 0) f.pool.MarkRecycle(f.wrapper(w), i % 2);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(overlap);
    for (int w = 0; w < 8; ++w)
        EXPECT_EQ(f.pool.Unregister(f.wrapper(w)), 0u);
    EXPECT_FALSE(f.pool.IsReady());  // the last one tore the pool down
    EXPECT_EQ(f.destroyed, 4);
}

// ---- this machine

TEST(hw_pool, machine_without_a_render_node_probes_once_to_256) {
    const std::vector<std::string> nodes = os::hwcodec::render_nodes();
    for (const std::string& n : nodes)
        if (!n.empty()) GTEST_SKIP() << "this machine has the render node " << n;
    if (!os::hwcodec::load(os::hwcodec::library::va)) GTEST_SKIP() << "libva.so.2 is not installed here";
    krvCHwDecManager pool(krv_machine_hw_system(), nullptr);
    EXPECT_EQ(krv_error_number(pool.StartProbe()), 256u);
    EXPECT_FALSE(pool.IsReady());
    EXPECT_FALSE(pool.LibrariesLoaded());
    EXPECT_EQ(pool.StartProbe(), 0u);  // once per pool lifetime
    // libva's own tool finds no device either.
    if (std::system("command -v vainfo >/dev/null 2>&1") == 0) {
        EXPECT_NE(std::system("vainfo --display drm >/dev/null 2>&1"), 0);
    }
}

}  // namespace
}  // namespace ns_avc
