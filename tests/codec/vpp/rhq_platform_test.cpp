// The GPU processing platform on the test run time: the user's switch, the product's device
// rules, loading the run time, the capability record, the set-up's failures with their codes
// and error lines, and the worker's life.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "codec/vpp/rhq_platform.h"
#include "os/registry.h"
#include "support/thread_probe.h"
#include "tests/codec/vpp/rhq_test_support.h"

namespace rhq_platform_test {

using namespace rhq_test;
using ns_rhq::rhqDevicePolicy;
using ns_util::krv_result;

// The platform_kind value that the capability record is expected to hold when the default fake
// device has been accepted under the product's rules.
constexpr int32_t kProductKind = 2;

// Shared fixture for the platform tests. Its members outlive a test's local made_platform, so the
// fake run time and the log are still there while a platform and its worker are being torn down.
class rhq_platform : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no case runs against a run time that
    // did not load, and the path is printed to show which file was tried.
    void SetUp() override { ASSERT_TRUE(fake_.loaded()) << fake_.path(); }

    // A platform on the test run time with the product's rules, its set-up finished.
    made_platform Ready(krv_result* setUp, const rhqDevicePolicy& policy = {}) {
        // The scope ends when this function returns, so the set-up is waited for inside it. Tests
        // that must meet a worker still at work open their own scope and keep it for the whole
        // test instead.
        const ns_rhq::rhqTestRuntimeScope runtime(policy, fake_.path());
        made_platform made = MakePlatform(&log_);
        // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and this
        // function returns one. Should creation give no platform, the result becomes 0xffffffff,
        // which matches none of the codes the callers expect.
        EXPECT_EQ(made.created, 0);
        *setUp = made.platform != nullptr ? made.set_up() : 0xffffffff;
        return made;
    }

    own_registry registry_;
    fake_runtime fake_;
    report_log log_;
};

// Sets the three properties that the model rules are tried with. The device type, extensions and
// OpenCL C version stay as they were after reset(), so a refusal in a case that uses this helper
// comes from name, units or driver.
void SetDevice(fake_cl_device& d, const char* name, cl_uint units, const char* driver) {
    std::strcpy(d.name, name);
    d.compute_units = units;
    std::strcpy(d.driver, driver);
}

// A text value switches the platform off when it gives no number other than zero: "0", an empty
// text and "on" are refused, while "1" and "12" pass. A DWORD or a missing value leaves it on,
// since neither yields a text to judge.
TEST_F(rhq_platform, the_user_switch_decides_whether_a_platform_is_made) {
    struct switch_case {
        const char* name;
        bool text;  // a text value, else a DWORD
        const char* value;
        // What creation returns: 0, or the refusal code 0xff96ffff cast to int because the
        // function returns a signed value.
        int created;
    };
    const switch_case cases[] = {
        {"the text 0", true, "0", static_cast<int>(0xff96ffff)},
        {"an empty text", true, "", static_cast<int>(0xff96ffff)},
        {"a text that is no number", true, "on", static_cast<int>(0xff96ffff)},
        {"the text 1", true, "1", 0},
        {"a text of 12", true, "12", 0},
        {"a DWORD 0 is not read", false, "0", 0},
        {"no value", true, nullptr, 0},
    };
    for (const switch_case& c : cases) {
        SCOPED_TRACE(c.name);
        os::registry_key key;
        ASSERT_EQ(key.open(os::reg_root::current_user, "Software\\vexoapp", true), 0);
        // The cases share one registry, so the value of the case before must go first. Otherwise
        // "no value" would still find the text that an earlier case wrote.
        key.delete_value("RhqEnable");
        if (c.value != nullptr && c.text) {
            ASSERT_EQ(key.write_text("RhqEnable", c.value), 0);
        }
        if (c.value != nullptr && !c.text) {
            // Writes zero on purpose: as a text it would switch the platform off, so a successful
            // creation shows that the type of the value matters and not just its content.
            ASSERT_EQ(key.write_dword("RhqEnable", 0), 0);
        }

        const ns_rhq::rhqTestRuntimeScope runtime({}, fake_.path());
        made_platform made = MakePlatform(&log_);
        EXPECT_EQ(made.created, c.created);
        // A refusal must also leave the out pointer null, so a caller can test either the code or
        // the pointer.
        EXPECT_EQ(made.platform != nullptr, c.created == 0);
    }
}

TEST_F(rhq_platform, no_registry_key_leaves_gpu_processing_on) {
    std::string text;
    // The read reports its own code when there is nothing to read. Creation must take that as "not
    // switched off" and not pass it on as a failure.
    EXPECT_EQ(ns_rhq::rhqReadRegistryString("RhqEnable", &text), 0xfe49ffbcu);
    const ns_rhq::rhqTestRuntimeScope runtime({}, fake_.path());
    made_platform made = MakePlatform(&log_);
    EXPECT_EQ(made.created, 0);
    EXPECT_NE(made.platform, nullptr);
}

TEST_F(rhq_platform, a_null_out_pointer_is_refused) {
    // Refused at once with a code of its own, different from the 0xff96ffff of the user's switch.
    EXPECT_EQ(rhqCreatePlatform(nullptr, nullptr), static_cast<int>(0xffdfffbf));
}

// Runs the set-up with the default policy against one altered device or platform list per case.
// Three codes tell the refusals apart: 0xffb8ffd0 for a device that breaks a rule, 0xffc2ffd0 for
// an Intel platform without a GPU, and 0xffc8ffd0 for no Intel platform.
TEST_F(rhq_platform, product_rules_take_only_fast_new_intel_gpus) {
    struct rule_case {
        const char* name;
        void (*script)(fake_cl_state&);
        krv_result setUp;
    };
    // The 4600 passes with 20 compute units and fails with 16, whatever its driver. The 620 is
    // judged by the number before the driver text's first point: "21.20.16.4590" gives 21 and
    // passes, "20.19.15.4531" gives 20 and fails. Without a point, or without digits before it,
    // the driver is refused.
    const rule_case cases[] = {
        {"4600 with 16 compute units",
         [](fake_cl_state& s) { SetDevice(s.platforms[0].devices[0], "Intel(R) HD Graphics 4600", 16, "20.1"); },
         0xffb8ffd0},
        {"4600 with 20 compute units, any driver",
         [](fake_cl_state& s) { SetDevice(s.platforms[0].devices[0], "Intel(R) HD Graphics 4600", 20, "9"); }, 0},
        {"Iris Pro 5200, any driver",
         [](fake_cl_state& s) { SetDevice(s.platforms[0].devices[0], "Intel(R) Iris(TM) Pro 5200", 40, "1.2"); }, 0},
        {"620 with driver 21",
         [](fake_cl_state& s) { SetDevice(s.platforms[0].devices[0], "Intel(R) HD Graphics 620", 24, "21.20.16.4590"); },
         0},
        {"620 with driver 20",
         [](fake_cl_state& s) { SetDevice(s.platforms[0].devices[0], "Intel(R) HD Graphics 620", 24, "20.19.15.4531"); },
         0xffb8ffd0},
        {"620 with a driver text without a point",
         [](fake_cl_state& s) { SetDevice(s.platforms[0].devices[0], "Intel(R) HD Graphics 620", 24, "2120164590"); },
         0xffb8ffd0},
        {"620 with a driver text that starts with a point",
         [](fake_cl_state& s) { SetDevice(s.platforms[0].devices[0], "Intel(R) HD Graphics 620", 24, ".21"); },
         0xffb8ffd0},
        {"620 with driver r21 (letters skipped)",
         [](fake_cl_state& s) { SetDevice(s.platforms[0].devices[0], "Intel(R) HD Graphics 620", 24, "r21.5"); }, 0},
        {"a model not in the list",
         [](fake_cl_state& s) { SetDevice(s.platforms[0].devices[0], "Intel(R) UHD Graphics 770", 32, "31.0"); },
         0xffb8ffd0},
        {"no cl_khr_spir",
         [](fake_cl_state& s) { std::strcpy(s.platforms[0].devices[0].extensions, "cl_khr_fp16 cl_khr_gl_sharing"); },
         0xffb8ffd0},
        {"OpenCL C 1.1", [](fake_cl_state& s) { std::strcpy(s.platforms[0].devices[0].c_version, "OpenCL C 1.1 "); },
         0xffb8ffd0},
        {"only a CPU on the Intel platform",
         [](fake_cl_state& s) { s.platforms[0].devices[0].type = CL_DEVICE_TYPE_CPU; }, 0xffc2ffd0},
        {"only non-intel platforms",
         [](fake_cl_state& s) {
             // Renamed before the copy, so both entries lose the Intel name. Their device is still
             // the acceptable default one, which leaves the platform name as the sole reason for
             // the refusal.
             std::strcpy(s.platforms[0].name, "NVIDIA CUDA");
             s.platforms[1] = s.platforms[0];
             std::strcpy(s.platforms[1].name, "Portable Computing Language");
             s.platform_count = 2;
         },
         0xffc8ffd0},
        {"an INTEL platform after another",
         [](fake_cl_state& s) {
             // Copied before platform 0 is altered, so the second entry keeps the good device. The
             // first then gets another name and just 2 compute units, so a set-up that took the
             // first platform would fail. The capitals in "INTEL OpenCL" show that this spelling
             // is accepted too.
             s.platforms[1] = s.platforms[0];
             std::strcpy(s.platforms[0].name, "NVIDIA CUDA");
             s.platforms[0].devices[0].compute_units = 2;
             std::strcpy(s.platforms[1].name, "INTEL OpenCL");
             s.platform_count = 2;
         },
         0},
    };
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        // One fake serves the whole loop, so its state goes back to the default before the script
        // changes it. Without this the changes of earlier cases would add up.
        fake_.reset();
        c.script(fake_.state());
        krv_result setUp = 0;
        made_platform made = Ready(&setUp);
        // The platform object exists even when the set-up refuses the device. Refusal shows in the
        // set-up's result and in IsReady(), not in creation.
        ASSERT_NE(made.platform, nullptr);
        EXPECT_EQ(setUp, c.setUp);
        EXPECT_EQ(made.platform->IsReady(), c.setUp == 0 ? 1 : 0);
    }
}

// Loading happens in the set-up, not in creation, so a caller gets a platform and a result of 0
// even though no run time can be loaded. The failure is seen later, and the entry point table
// stays null.
TEST_F(rhq_platform, without_a_run_time_the_platform_never_becomes_ready) {
    const ns_rhq::rhqTestRuntimeScope runtime({}, "");
    made_platform made = MakePlatform(&log_);
    ASSERT_EQ(made.created, 0) << "creation only starts the set-up";
    EXPECT_EQ(made.set_up(), 0xffb2fff8u);
    EXPECT_EQ(made.platform->IsReady(), 0);
    EXPECT_EQ(made.platform->EntryPoints(), nullptr);
}

TEST_F(rhq_platform, a_run_time_without_an_entry_point_stops_at_its_code) {
    struct missing_case {
        const char* file;
        krv_result setUp;
    };
    // Each library lacks one entry point, and the two codes differ, so the result tells which
    // lookup failed. The last entry is required at load time even though nothing calls it.
    for (const missing_case& c : {missing_case{"fake_opencl_no_build.so", 0xffb0fff8},  // the first entry
                                  missing_case{"fake_opencl_no_link.so", 0xff8afff8}}) {  // the last, never called
        SCOPED_TRACE(c.file);
        fake_runtime variant(c.file);
        ASSERT_TRUE(variant.loaded());
        // Points the platform at the variant library, not at the fixture's fake_, which stays
        // loaded beside it.
        const ns_rhq::rhqTestRuntimeScope runtime({}, variant.path());
        made_platform made = MakePlatform(&log_);
        EXPECT_EQ(made.set_up(), c.setUp);
        EXPECT_EQ(made.platform->IsReady(), 0);
    }
}

TEST_F(rhq_platform, the_capability_record_comes_from_the_run_time) {
    // Starts at a value that is not success, so the check below cannot pass on a result that was
    // never written.
    krv_result setUp = 1;
    made_platform made = Ready(&setUp);
    ASSERT_EQ(setUp, 0u);
    // Read after the set-up has finished. The record is filled by the worker, so reading it
    // earlier would race with the writes.
    const ns_rhq::rhqDevice& d = *made.platform->Device();
    const fake_cl_device& f = fake_.device();
    EXPECT_STREQ(d.name, f.name);
    EXPECT_STREQ(d.driver_version, f.driver);
    EXPECT_EQ(d.c_version_major, 1);
    EXPECT_EQ(d.c_version_minor, 2);
    // The level is a separate scale from the version: 1.2 gives 2, as the table for rhqParseCLevel
    // below also shows.
    EXPECT_EQ(d.c_level, 2);
    EXPECT_EQ(d.compute_units, 20u);
    EXPECT_EQ(d.clock_mhz, 1250u);
    // Sizes are divided down to whole units and the remainder is dropped: 1717986918 / 1048576 is
    // 1638.4 and gives 1638, and for the largest allocation 429496729 / 1048576 is 409.6 and gives
    // 409.
    EXPECT_EQ(d.global_memory_mib, 1638u);  // 1717986918 bytes
    EXPECT_EQ(d.constant_buffer_kib, 64u);
    EXPECT_EQ(d.local_memory_kib, 64u);
    EXPECT_EQ(d.largest_allocation_mib, 409u);  // 429496729 bytes
    EXPECT_EQ(d.work_group_size, 512u);
    EXPECT_EQ(d.work_item_dimensions, 3u);
    EXPECT_EQ(d.work_item_sizes[2], 512u);
    EXPECT_EQ(d.cache_line, 64u);
    EXPECT_EQ(d.cache_size_kib, 2048u);
    EXPECT_EQ(d.unified_memory, 1u);
    // motion estimation, image from buffer, GL sharing, fp16, SPIR
    EXPECT_EQ(d.extension_flags, 0x2u | 0x800u | 0x1000u | 0x4000u | 0x8000u);
    EXPECT_EQ(d.platform_kind, kProductKind);
    EXPECT_EQ(d.is64, 1);
    EXPECT_TRUE(log_.Has("[G];S;180;")) << log_.All();
}

TEST_F(rhq_platform, extension_flags_come_from_a_plain_search_of_the_text) {
    struct extension_case {
        const char* text;
        uint32_t flags;
    };
    // Every text includes cl_khr_spir, since the product's rules refuse a device without it. That
    // is why 0x8000 is in each expected value.
    const extension_case cases[] = {
        {"cl_intel_advanced_motion_estimation cl_khr_spir", 0x1 | 0x8000},
        {"cl_khr_global_int32_base_atomics cl_khr_global_int32_extended_atomics cl_khr_spir", 0x80 | 0x100 | 0x8000},
        {"cl_khr_spir cl_amd_media_ops cl_amd_predefined_macros", 0x8000 | 0x40000 | 0x80000},
        {"cl_amd_media_ops cl_khr_spir", 0x8000},  // the AMD texts are searched with a blank before them
    };
    for (const extension_case& c : cases) {
        SCOPED_TRACE(c.text);
        fake_.reset();
        std::strcpy(fake_.device().extensions, c.text);
        krv_result setUp = 1;
        made_platform made = Ready(&setUp);
        EXPECT_EQ(made.platform->Device()->extension_flags, c.flags);
    }
}

TEST_F(rhq_platform, a_long_device_name_is_kept_terminated) {
    // 300 characters are more than the record keeps. The 11 bytes copied over the start bring no
    // terminator, so the text runs on into the filler, and they hold "4600" so that the model rule
    // still accepts the device.
    std::memset(fake_.device().name, 'a', 300);
    std::memcpy(fake_.device().name, "Intel 4600 ", 11);
    krv_result setUp = 1;
    made_platform made = Ready(&setUp);
    EXPECT_EQ(setUp, 0u);
    // 255 characters and the terminator: the name is cut, not refused, and the set-up still
    // succeeds.
    EXPECT_EQ(std::strlen(made.platform->Device()->name), 255u);
}

// Needs no fixture, as the parser works on the text alone. The major version is the single digit
// before the first point and the minor is the whole number after it: "12.0" gives major 2, and
// "1.10" gives minor 10, which is above 1 and so reaches level 2.
TEST(rhq_device, the_opencl_c_level_is_read_at_the_first_point) {
    struct level_case {
        const char* text;
        int32_t level, major, minor;
    };
    const level_case cases[] = {
        {"OpenCL C 1.2 PoCL", 2, 1, 2}, {"OpenCL C 1.1", 0, 1, 1}, {"OpenCL C 1.10", 2, 1, 10},
        {"OpenCL C 2.0", 6, 2, 0},     {"OpenCL C 3.0 ", 6, 3, 0}, {"OpenCL C 12.0", 6, 2, 0},
        {".2", 0, 0, 0},               {"OpenCL C", 0, 0, 0},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.text);
        // Set to -1 so that the cases without a usable version prove that the parser writes 0 to
        // both, rather than leaving them untouched.
        int32_t major = -1, minor = -1;
        EXPECT_EQ(ns_rhq::rhqParseCLevel(c.text, &major, &minor), c.level);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
    }
}

// Fails one device query at a time, either by a returned status or by a raise. Most sites have a
// separate code for each way, such as 0xfed1ffc9 and 0xfed2ffc9 for the OpenCL C version size.
TEST_F(rhq_platform, a_failing_device_query_stops_the_set_up_with_its_code) {
    struct query_case {
        const char* name;
        cl_uint param;
        int nth;  // among the calls that ask this
        bool raise;
        krv_result setUp;
    };
    // Texts are asked for twice, first the size and then the characters, so nth 1 hits the size
    // and nth 2 the text. For the version and name texts the OpenCL status itself comes back, -30
    // as unsigned, while the extensions text has its own code.
    const query_case cases[] = {
        {"OpenCL C version size raises", CL_DEVICE_OPENCL_C_VERSION, 1, true, 0xfed2ffc9},
        {"OpenCL C version size fails", CL_DEVICE_OPENCL_C_VERSION, 1, false, 0xfed1ffc9},
        {"OpenCL C version text fails: its status", CL_DEVICE_OPENCL_C_VERSION, 2, false,
         static_cast<krv_result>(CL_INVALID_VALUE)},
        {"compute units raise", CL_DEVICE_MAX_COMPUTE_UNITS, 1, true, 0xfeaaffc9},
        {"compute units fail", CL_DEVICE_MAX_COMPUTE_UNITS, 1, false, 0xfea9ffc9},
        {"global memory fails", CL_DEVICE_GLOBAL_MEM_SIZE, 1, false, 0xfea3ffc9},
        {"work-item sizes raise", CL_DEVICE_MAX_WORK_ITEM_SIZES, 1, true, 0xfe90ffc9},
        {"double vector width fails", CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE, 1, false, 0xfe74ffc9},
        {"largest allocation fails", CL_DEVICE_MAX_MEM_ALLOC_SIZE, 1, false, 0xfe66ffc9},
        {"name text fails: its status", CL_DEVICE_NAME, 2, false, static_cast<krv_result>(CL_INVALID_VALUE)},
        {"driver size raises", CL_DRIVER_VERSION, 1, true, 0xfe52ffc9},
        {"extensions text raises", CL_DEVICE_EXTENSIONS, 2, true, 0xfe3affc9},
        {"extensions text fails", CL_DEVICE_EXTENSIONS, 2, false, 0xfe36ffc9},
        {"address bits fail", CL_DEVICE_ADDRESS_BITS, 1, false, 0xfddeffc9},
    };
    for (const query_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.reset();
        if (c.raise) {
            fake_.raise(fake_clGetDeviceInfo, c.nth, c.param);
        } else {
            // Both the count and the parameter are given, because clGetDeviceInfo serves all these
            // queries and a plain count would depend on the order in which they are made.
            fake_.fail(fake_clGetDeviceInfo, CL_INVALID_VALUE, c.nth, c.param);
        }
        krv_result setUp = 0;
        made_platform made = Ready(&setUp);
        EXPECT_EQ(setUp, c.setUp);
        EXPECT_EQ(made.platform->IsReady(), 0);
    }
}

TEST_F(rhq_platform, context_queue_and_program_failures_report_their_line) {
    struct site_case {
        const char* name;
        int entry;
        bool raise;
        krv_result setUp;
        const char* line;
    };
    // The number after E is the high half of the negated code: 0xffccffc9 negated is 0x00330037,
    // and 0x33 is 51. A returned status is printed as it is, -6 here. A raise prints a code of its
    // own, -3276855 or 0xffcdffc9, though the set-up ends with the same result both ways.
    const site_case cases[] = {
        {"context fails", fake_clCreateContext, false, 0xffccffc9, "[G];E;51;-6,20.19.15.4531"},
        {"context raises", fake_clCreateContext, true, 0xffccffc9, "[G];E;51;-3276855,20.19.15.4531"},
        {"queue fails", fake_clCreateCommandQueue, false, 0xffc8ffc9, "[G];E;55;-6,20.19.15.4531"},
        {"queue raises", fake_clCreateCommandQueue, true, 0xffc8ffc9, "[G];E;55;-3538999,20.19.15.4531"},
        {"program fails", fake_clCreateProgramWithBinary, false, 0xff02ffc9, "[G];E;253;-6,20.19.15.4531"},
    };
    for (const site_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.reset();
        // The log belongs to the fixture and gathers lines across cases. Has() could otherwise be
        // satisfied by a line from an earlier one.
        log_.lines.clear();
        if (c.raise) {
            fake_.raise(c.entry);
        } else {
            fake_.fail(c.entry, CL_OUT_OF_HOST_MEMORY);
        }
        krv_result setUp = 0;
        made_platform made = Ready(&setUp);
        EXPECT_EQ(setUp, c.setUp);
        EXPECT_TRUE(log_.Has(c.line)) << log_.All();
        EXPECT_EQ(made.platform->IsReady(), 0);
        // Destroyed before the count, since a failed set-up may leave earlier objects to the
        // platform: when the program fails, the context and queue have already been made.
        made.platform.reset();
        EXPECT_EQ(fake_.state().live_objects, 0) << "everything made is released";
    }
}

// Runs the set-up once for each address width and tells the embedded sets apart by the sizes of
// the binaries handed to the run time.
TEST_F(rhq_platform, programs_are_built_from_the_set_of_the_devices_address_width) {
    struct width_case {
        cl_uint bits;
        bool is64;
    };
    for (const width_case& c : {width_case{64, true}, width_case{32, false}}) {
        SCOPED_TRACE(c.bits);
        fake_.reset();
        fake_.device().address_bits = c.bits;
        krv_result setUp = 1;
        made_platform made = Ready(&setUp);
        ASSERT_EQ(setUp, 0u);
        const fake_cl_state& s = fake_.state();
        EXPECT_EQ(s.queue_properties, static_cast<cl_command_queue_properties>(CL_QUEUE_PROFILING_ENABLE));
        EXPECT_EQ(s.builds, 4);
        EXPECT_STREQ(s.build_options, "-cl-std=CL1.2 -cl-mad-enable -cl-fast-relaxed-math");
        EXPECT_EQ(s.bitcode_binaries, 4);
        const ns_rhq::rhqProgramSet& set = ns_rhq::rhq_embedded_programs(c.is64);
        // Fatal, because the checks below index the recorded sizes of all four binaries.
        ASSERT_EQ(s.binaries, 4);
        EXPECT_EQ(s.binary_sizes[0], set.background.size);
        // The background program comes first and the three conversion programs follow, so
        // conversion i is binary 1 + i. The build failure tests count on the same order.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(s.binary_sizes[1 + i], set.conversion[i].size);
        EXPECT_EQ(made.platform->Device()->is64, c.is64 ? 1 : 0);
        made.platform.reset();
        EXPECT_EQ(fake_.state().live_objects, 0);
    }
    // Guards the size checks above: were the two sets equally large, choosing the wrong one could
    // go unnoticed.
    EXPECT_NE(ns_rhq::rhq_embedded_programs(true).background.size, ns_rhq::rhq_embedded_programs(false).background.size);
}

TEST_F(rhq_platform, a_program_that_fails_to_build_reports_the_text_before_its_first_error) {
    struct build_case {
        const char* name;
        int nth;  // the failing build: 1 the background program, 2 to 4 the conversion programs
        const char* driver;
        const char* log;
        const char* line;
    };
    // The fields after 341 are the build status -11, the log's text before "error", the program's
    // place and the driver. The place is "0 0" for the background program and "1 i" for conversion
    // i, so build 4 gives "1 2". A log without "error" gives an empty text, not the whole log.
    const build_case cases[] = {
        {"a location before the error", 2, "21.2", "prog.cl:12:3: error: no such type",
         "[G];E;341;-11,prog.cl:12:3: ,1 0,21.2"},
        {"a log that starts with the error", 1, "21.2", "error: no kernels", "[G];E;341;-11,,0 0,21.2"},
        {"a log without an error", 4, "21.2", "warning: slow", "[G];E;341;-11,,1 2,21.2"},
        {"a long prefix, cut to 31", 3, "9", "/very/long/path/to/the/kernel/source.cl:1:1: error: x",
         "[G];E;341;-11,/very/long/path/to/the/kernel/s,1 1,9"},
    };
    for (const build_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.reset();
        log_.lines.clear();
        std::strcpy(fake_.device().driver, c.driver);
        std::strcpy(fake_.state().build_log, c.log);
        fake_.state().failing_build = c.nth;
        krv_result setUp = 0;
        made_platform made = Ready(&setUp);
        // One code for any failing program, so only the reported line tells which one it was. Here
        // the line number is not in the code: 0xfea7ffc9 negated has 344 in its high half, not
        // 341.
        EXPECT_EQ(setUp, 0xfea7ffc9u);
        EXPECT_TRUE(log_.Has(c.line)) << log_.All();
        // The failing build is counted too, so a failure at build 2 leaves the count at 2 and the
        // programs after it are not tried.
        EXPECT_EQ(fake_.state().builds, c.nth) << "the first failure ends the build";
        EXPECT_EQ(made.platform->IsReady(), 0);
    }
}

// When the log of a failed build cannot be fetched, that second failure takes over: the set-up
// ends with the code of the log query and not with 0xfea7ffc9.
TEST_F(rhq_platform, a_build_log_that_cannot_be_read_reports_its_own_line) {
    struct log_case {
        const char* name;
        int nth;  // of the log queries: 1 its size, 2 its text
        bool raise;
        krv_result setUp;
        const char* line;
    };
    // Size and text have their own codes, and the line number is again the high half of the
    // negated code: 0xfebdffc9 gives 322 and 0xfeb6ffc9 gives 329. The raise prints -20381751,
    // which is 0xfec8ffc9, yet returns the same code as the failed size query.
    const log_case cases[] = {
        {"its size fails", 1, false, 0xfebdffc9, "[G];E;322;-30,20.19.15.4531"},
        {"its size raises", 1, true, 0xfebdffc9, "[G];E;322;-20381751,20.19.15.4531"},
        {"its text fails", 2, false, 0xfeb6ffc9, "[G];E;329;-30,20.19.15.4531"},
    };
    for (const log_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.reset();
        log_.lines.clear();
        // The log is wanted only after a failed build, so the first build must fail for the
        // scripted query failure to be met.
        fake_.state().failing_build = 1;
        if (c.raise) {
            fake_.raise(fake_clGetProgramBuildInfo, c.nth);
        } else {
            fake_.fail(fake_clGetProgramBuildInfo, CL_INVALID_VALUE, c.nth);
        }
        krv_result setUp = 0;
        made_platform made = Ready(&setUp);
        EXPECT_EQ(setUp, c.setUp);
        EXPECT_TRUE(log_.Has(c.line)) << log_.All();
    }
}

TEST_F(rhq_platform, destroying_the_platform_while_it_builds_waits_for_the_worker) {
    // Set before the platform is made, because creation starts the worker and it could otherwise
    // run past the builds before the hold takes effect.
    fake_.state().hold_builds = 1;
    const ns_rhq::rhqTestRuntimeScope runtime({}, fake_.path());
    made_platform made = MakePlatform(&log_);
    ASSERT_EQ(made.created, 0);
    ASSERT_TRUE(fake_.wait_for_held_build()) << "the worker reached the build";

    // Holds the destroying thread's id for the probe; 0 means that the thread has not started yet.
    std::atomic<uint32_t> destroyer{0};
    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        // Stored before the reset, which blocks: afterwards the waiting loop below would not learn
        // the id until the destruction was over.
        destroyer = static_cast<uint32_t>(gettid());
        made.platform.reset();
        destroyed = true;
    });
    // The destroying thread blocks on the worker: asleep and not done.
    while (destroyer == 0) std::this_thread::yield();
    // A deadline keeps the test from hanging if the thread never falls asleep. The loop then just
    // ends, and the checks below still decide the outcome.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (miravon::test::thread_state(destroyer) != 'S' && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(destroyed);
    // A held build is not counted yet, so 0 shows that the worker is still stopped in its first
    // one.
    EXPECT_EQ(fake_.state().builds, 0);
    // Must come before the join. The destroying thread waits for the worker and the worker waits
    // for this release, so joining first would never return.
    fake_.release_builds();
    destroying.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(fake_.state().builds, 4) << "the worker finished its set-up first";
    EXPECT_EQ(fake_.state().live_objects, 0) << "then everything was released";
}

TEST_F(rhq_platform, the_ready_flag_publishes_the_whole_set_up) {
    // The hold keeps the worker inside the set-up, so the reader can begin to poll well before the
    // flag may be raised.
    fake_.state().hold_builds = 1;
    const ns_rhq::rhqTestRuntimeScope runtime({}, fake_.path());
    made_platform made = MakePlatform(&log_);
    ASSERT_EQ(made.created, 0);
    rhqPlatform* const platform = made.platform.get();
    // A thread that polls from the start, and meets the worker only through the flag: once it
    // sees the flag it sees the whole record, which the worker wrote after the poll began.
    std::thread reader([&] {
        // Bounded so that the join below returns even if the flag is never set.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (platform->IsReady() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        // A fatal check in a lambda leaves just the lambda. That is enough here: the reads below,
        // which need a finished set-up, are skipped.
        ASSERT_EQ(platform->IsReady(), 1);
        EXPECT_STREQ(made.platform->Device()->name, "Intel(R) HD Graphics 4600");
        EXPECT_NE(made.platform->Queue()->Handle(), nullptr);
        EXPECT_NE(made.platform->Program()->Get(1, 2), nullptr);
    });
    // Kept in a variable and not asserted: leaving the test here would destroy a thread that is
    // still joinable, which ends the whole program.
    const bool held = fake_.wait_for_held_build();
    EXPECT_TRUE(held) << "the worker reached the build";
    if (held) {
        EXPECT_EQ(platform->IsReady(), 0) << "not while the programs are built";
    }
    // Done whether or not the build was held, since the reader waits for a flag that the worker
    // cannot raise while its builds are stopped.
    fake_.release_builds();
    reader.join();
    // Asked for after the release, as the result is there only once the worker has gone through
    // its builds.
    EXPECT_EQ(made.set_up(), 0u);
}

}  // namespace
