// The GPU layer on the system's run time with the test rules: PoCL's CPU device becomes
// ready, builds the four embedded programs, makes every kernel of the table, carries
// pictures up and back by both paths and runs a test kernel; its capability record is
// checked against clinfo. With the product's rules the same run time never becomes ready.
// The embedded programs are checked against LLVM's disassembler.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/vpp/rhq_wrapper.h"
#include "support/piped_process.h"
#include "tests/codec/vpp/rhq_test_pictures.h"
#include "tests/codec/vpp/rhq_test_support.h"

namespace rhq_pocl_test {

using namespace rhq_test;
using ns_util::krv_result;

// Everything a program prints, line by line.
std::vector<std::string> Output(std::vector<std::string> argv) {
    // An empty result can mean that the program never started or that it printed nothing. Callers
    // can't tell the two apart, so each one checks for the content it needs.
    miravon::test::piped_process process(std::move(argv));
    std::vector<std::string> lines;
    if (!process.running()) return lines;
    // With its input closed, a program that reads standard input sees the end at once instead of
    // waiting for data while the loop below waits for its lines.
    process.close_input();
    while (auto line = process.next_line(std::chrono::seconds(60))) lines.push_back(*line);
    return lines;
}

// Returns the first candidate this user may execute, so the order of the list is the order of
// preference. An empty string means none was found, and the tests then skip.
std::string Installed(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates)
        if (access(path.c_str(), X_OK) == 0) return path;
    return "";
}

using rhq_pocl = pocl_fixture;

TEST_F(rhq_pocl, the_test_rules_make_pocl_ready_with_the_four_programs_built) {
    MakeReady(2);
    // A skip or a fatal failure inside MakeReady only returns from MakeReady itself. Without this
    // check the body would carry on and use a platform that was never made ready.
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_TRUE(log_.Has("[G];S;180;")) << log_.All();
    EXPECT_EQ(made_.platform->Device()->platform_kind, 2);
    const ns_rhq::rhqEntryPoints* cl = made_.platform->EntryPoints();
    const ns_rhq::rhqProgram* program = made_.platform->Program();
    // List 0 holds one program and list 1 holds three, which makes the four. Get takes the list
    // first and the index within it second.
    const int perList[2] = {1, 3};
    for (int list = 0; list < 2; ++list) {
        for (int index = 0; index < perList[list]; ++index) {
            SCOPED_TRACE(testing::Message() << "program " << list << " " << index);
            cl_program built = program->Get(list, index);
            ASSERT_NE(built, nullptr);
            // The buffer is zeroed and its last byte is kept out of the query, so the text is
            // always terminated. Options longer than that make the call fail, and the assertion
            // stops the test before the comparison.
            char options[512] = {};
            ASSERT_EQ(cl->clGetProgramBuildInfo(built, made_.platform->Device()->device_id, CL_PROGRAM_BUILD_OPTIONS,
                                                sizeof(options) - 1, options, nullptr),
                      CL_SUCCESS);
            EXPECT_STREQ(options, "-cl-std=CL1.2 -cl-mad-enable -cl-fast-relaxed-math");
        }
    }
    // Index 3 is one past the last program of list 1, so Get must answer with null there.
    EXPECT_EQ(program->Get(1, 3), nullptr);
    for (int id = 0; id < ns_rhq::kRhqKernelCount; ++id) {
        SCOPED_TRACE(ns_rhq::rhqKernelName(id));
        // Kernel ids 0 to 3 are asked for from list 0 and all higher ids from list 1. A kernel
        // requested from the wrong list would not be found in that list's programs.
        EXPECT_NE(wrapper_->KernelList().Acquire(wrapper_->Program(), wrapper_->Queue(), id, id < 4 ? 0 : 1, nullptr),
                  nullptr)
            << log_.All();
    }
}

// What the receiver itself gets on a machine without an Intel GPU: the product's rules on
// the system's run time pass every listed platform over, and the CPU does the work.
TEST_F(rhq_pocl, the_product_rules_on_the_system_run_time_pass_over_platforms_not_intel) {
    const std::string clinfo = Installed({"/usr/bin/clinfo"});
    if (clinfo.empty()) GTEST_SKIP() << "no clinfo (scripts/setup installs it)";
    // Whether a system run time was found decides which of the two error codes set_up must return
    // further down.
    const bool loader = !SystemRuntimePath().empty();
    for (const std::string& line : Output({clinfo, "--raw"})) {
        if (line.find("CL_PLATFORM_NAME") == std::string::npos) continue;
        std::string name = line;
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char can hold for bytes above 127.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The product's rules could accept an Intel platform, and then the failure expected below
        // would not be certain, so the test steps aside.
        if (name.find("intel") != std::string::npos) GTEST_SKIP() << "an Intel platform is listed: " << line;
    }
    made_ = MakePlatform(&log_);
    ASSERT_EQ(made_.created, 0);
    // Creation itself succeeds and only the set-up fails, with one code when a run time is there
    // to be asked and another when there is none.
    EXPECT_EQ(made_.set_up(), loader ? 0xffc8ffd0u : 0xffb2fff8u) << log_.All();
    EXPECT_EQ(made_.platform->IsReady(), 0);
    EXPECT_FALSE(log_.Has("[G];S;180;")) << log_.All();
}

TEST_F(rhq_pocl, the_capability_record_matches_clinfo) {
    const std::string clinfo = Installed({"/usr/bin/clinfo"});
    if (clinfo.empty()) GTEST_SKIP() << "no clinfo (scripts/setup installs it)";
    MakeReady(2);
    if (IsSkipped() || HasFatalFailure()) return;
    // "[POCL/0]  CL_DEVICE_NAME  pthread-...": the first device of the first platform.
    std::map<std::string, std::string> raw;
    std::string first;
    for (const std::string& line : Output({clinfo, "--raw"})) {
        if (line.empty() || line[0] != '[') continue;
        const size_t close = line.find(']');
        const std::string device = line.substr(0, close + 1);
        // The tag ends in the device number, so "[POCL/0]" passes while the lines of a second
        // device, "[POCL/1]", are dropped.
        if (device.find("/0]") == std::string::npos) continue;
        // The part before the slash, "[POCL" in the example, is remembered from the first matching
        // line. Device 0 of any other platform then fails the next comparison.
        if (first.empty()) first = device.substr(0, device.find('/'));
        if (device.substr(0, device.find('/')) != first) continue;
        std::istringstream fields(line.substr(close + 1));
        std::string key;
        fields >> key;
        std::string value;
        // Skipping the padding first and then reading the rest of the line keeps values with
        // spaces whole, such as device names and the extension list.
        std::getline(fields >> std::ws, value);
        // emplace leaves an existing entry alone, so the first value printed for a key is the one
        // that counts.
        raw.emplace(key, value);
    }
    ASSERT_TRUE(raw.count("CL_DEVICE_NAME")) << "clinfo printed no device";
    // The lookup throws if clinfo did not print the key, which fails the test instead of comparing
    // against a made-up zero.
    const auto number = [&](const char* key) { return std::stoull(raw.at(key)); };
    const ns_rhq::rhqDevice& d = *made_.platform->Device();
    EXPECT_EQ(d.name, raw.at("CL_DEVICE_NAME"));
    EXPECT_EQ(d.driver_version, raw.at("CL_DRIVER_VERSION"));
    EXPECT_EQ(d.compute_units, number("CL_DEVICE_MAX_COMPUTE_UNITS"));
    EXPECT_EQ(d.clock_mhz, number("CL_DEVICE_MAX_CLOCK_FREQUENCY"));
    // clinfo prints bytes while the record holds MiB, so the value is shifted by 20: 8589934592
    // bytes become 8192. The KiB fields below shift by 10 in the same way, and both round down.
    EXPECT_EQ(d.global_memory_mib, number("CL_DEVICE_GLOBAL_MEM_SIZE") >> 20);
    EXPECT_EQ(d.largest_allocation_mib, number("CL_DEVICE_MAX_MEM_ALLOC_SIZE") >> 20);
    EXPECT_EQ(d.local_memory_kib, number("CL_DEVICE_LOCAL_MEM_SIZE") >> 10);
    EXPECT_EQ(d.constant_buffer_kib, number("CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE") >> 10);
    EXPECT_EQ(d.cache_size_kib, number("CL_DEVICE_GLOBAL_MEM_CACHE_SIZE") >> 10);
    EXPECT_EQ(d.cache_line, number("CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE"));
    EXPECT_EQ(d.work_group_size, number("CL_DEVICE_MAX_WORK_GROUP_SIZE"));
    EXPECT_EQ(d.work_item_dimensions, number("CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS"));
    EXPECT_EQ(d.native_vector_widths[0], number("CL_DEVICE_NATIVE_VECTOR_WIDTH_CHAR"));
    EXPECT_EQ(d.native_vector_widths[5], number("CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE"));
    EXPECT_EQ(d.unified_memory, raw.at("CL_DEVICE_HOST_UNIFIED_MEMORY") == "CL_TRUE" ? 1u : 0u);
    EXPECT_EQ(d.is64, number("CL_DEVICE_ADDRESS_BITS") == 64 ? 1 : 0);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // and whatever follows the version is ignored.
    EXPECT_EQ(raw.at("CL_DEVICE_OPENCL_C_VERSION").rfind("OpenCL C 1.2", 0), 0u) << "PoCL 3.1's level";
    EXPECT_EQ(d.c_level, 2);

    // The extension bits from clinfo's list, one name at a time.
    const std::pair<uint32_t, const char*> bits[] = {
        {0x1, "cl_intel_advanced_motion_estimation"}, {0x2, "cl_intel_motion_estimation"},
        {0x4, "cl_intel_d3d11_nv12_media_sharing"}, {0x8, "cl_intel_dx9_media_sharing"},
        {0x10, "cl_khr_d3d10_sharing"}, {0x20, "cl_khr_d3d11_sharing"}, {0x40, "cl_khr_depth_images"},
        {0x80, "cl_khr_global_int32_base_atomics"}, {0x100, "cl_khr_global_int32_extended_atomics"},
        {0x200, "cl_khr_local_int32_base_atomics"}, {0x400, "cl_khr_local_int32_extended_atomics"},
        {0x800, "cl_khr_image2d_from_buffer"}, {0x1000, "cl_khr_gl_sharing"}, {0x2000, "cl_khr_gl_event"},
        {0x4000, "cl_khr_fp16"}, {0x8000, "cl_khr_spir"},
    };
    // The extensions come as one string separated by spaces. Splitting it into whole names keeps a
    // longer name that merely begins with "cl_khr_spir" from setting that bit.
    std::istringstream names(raw.at("CL_DEVICE_EXTENSIONS"));
    const std::vector<std::string> listed{std::istream_iterator<std::string>(names), {}};
    uint32_t expected = 0;
    for (const auto& [bit, name] : bits)
        for (const std::string& n : listed)
            if (n == name) expected |= bit;
    // Only the low 16 bits are compared, because the table above covers just 0x1 to 0x8000.
    EXPECT_EQ(d.extension_flags & 0xffffu, expected);
    // At least one bit has to be set in the expected value, otherwise the comparison above could
    // pass with zero on both sides.
    EXPECT_NE(expected & 0x8000u, 0u) << "PoCL 3.1 lists cl_khr_spir";
}

TEST_F(rhq_pocl, both_paths_carry_a_picture_up_and_back_byte_for_byte) {
    struct path_case {
        const char* name;
        int32_t kind;
    };
    for (const path_case& c : {path_case{"map, platform kind 2", 2}, path_case{"transfer, platform kind 3", 3}}) {
        SCOPED_TRACE(c.name);
        // The second pass needs a platform of the other kind, so the wrapper is dropped first,
        // then the platform, and MakeReady builds both anew.
        wrapper_.reset();
        made_.platform.reset();
        MakeReady(c.kind);
        if (IsSkipped() || HasFatalFailure()) return;
        test_picture picture(kI420, 1280, 720);
        // The kind doubles as the seed, so the two passes carry different pictures.
        picture.fill_random(static_cast<uint32_t>(c.kind));
        const std::vector<uint8_t> sent = picture.bytes;
        int32_t changed = 0;
        ns_rhq::rhqBuffer* buffer = wrapper_->BufferList().AcquirePicture(&picture.desc, 4, &changed);
        ASSERT_NE(buffer, nullptr);
        const bool mapping = made_.platform->Device()->platform_kind == 2;
        if (mapping) {
            // The copy has to sit between Map and Unmap, since the mapped memory is only valid
            // there. Direction 1 carries the picture up to the buffer and direction 2 brings it
            // back.
            ASSERT_EQ(buffer->Map(CL_MAP_WRITE), 0u);
            ASSERT_EQ(buffer->CopyMapped(1), 0u);
            ASSERT_EQ(buffer->Unmap(), 0u);
        } else {
            ASSERT_EQ(buffer->Transfer(1), 0u);
        }
        // Clearing the host copy makes sure that a read back which does nothing is noticed, as the
        // old bytes would otherwise still match.
        std::fill(picture.bytes.begin(), picture.bytes.end(), 0);
        if (mapping) {
            ASSERT_EQ(buffer->Map(CL_MAP_READ), 0u);
            ASSERT_EQ(buffer->CopyMapped(2), 0u);
            ASSERT_EQ(buffer->Unmap(), 0u);
        } else {
            ASSERT_EQ(buffer->Transfer(2), 0u);
        }
        // A plain truth test keeps a failure from printing both vectors; a 1280 by 720 I420
        // picture has 1,382,400 samples.
        EXPECT_TRUE(picture.bytes == sent);
    }
}

TEST_F(rhq_pocl, a_test_kernel_runs_with_its_arguments_and_work_size) {
    MakeReady(3);
    if (IsSkipped() || HasFatalFailure()) return;
    std::ifstream file(RHQ_TEST_PROGRAM, std::ios::binary);
    const std::vector<uint8_t> bitcode{std::istreambuf_iterator<char>(file), {}};
    ASSERT_FALSE(bitcode.empty()) << RHQ_TEST_PROGRAM;
    // This holds only a pointer and a size, so the bitcode vector has to outlive its use.
    const ns_rhq::rhqBinary binary{bitcode.data(), bitcode.size()};
    // The one test module fills all four places of the set, so the program is complete and the
    // kernel is found in whichever list it is looked up.
    const ns_rhq::rhqProgramSet set{binary, {binary, binary, binary}};
    ns_rhq::rhqPlatformImp& p = *made_.platform;
    ns_rhq::rhqProgram program(p.Context(), p.Device(), p.ErrorHelper());
    ASSERT_EQ(program.CreateFrom(p.EntryPoints(), set), 0u) << log_.All();
    ns_rhq::rhqKernel kernel(p.ErrorHelper(), &program, p.Queue(), 4, 1, p.EntryPoints());
    ASSERT_EQ(kernel.Create(), 0u) << log_.All();

    test_picture source(kRgb24, 40, 30);
    source.fill_random(7);
    test_picture target(kRgb24, 40, 30);
    int32_t changed = 0;
    ns_rhq::rhqBuffer* in = wrapper_->BufferList().AcquirePicture(&source.desc, 4, &changed);
    ns_rhq::rhqBuffer* out = wrapper_->BufferList().AcquirePictureByHandle(&target.desc, 4, &changed);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    // Only the source is sent up. The target's bytes must come from the kernel's own writes.
    ASSERT_EQ(in->Transfer(1), 0u);

    const int32_t zero = 0;
    // A row of 40 pixels at 3 bytes each takes 120 bytes. The size passed as argument 10 counts
    // its width in bytes too, hence 120 by 30 and not 40 by 30.
    const int32_t pitch = 120;
    const cl_int2 size = {{120, 30}};
    const int32_t add = 3;
    // OpenCL refuses to launch a kernel with an unset argument. These six zeros and the six calls
    // below cover indexes 0 to 11 without a gap.
    for (uint32_t index : {1u, 2u, 4u, 6u, 7u, 9u}) ASSERT_EQ(kernel.SetArg(&zero, index, 4), 0u);
    ASSERT_EQ(kernel.SetArg(&in->buffer, 0, sizeof(cl_mem)), 0u);
    ASSERT_EQ(kernel.SetArg(&pitch, 3, 4), 0u);
    ASSERT_EQ(kernel.SetArg(&out->buffer, 5, sizeof(cl_mem)), 0u);
    ASSERT_EQ(kernel.SetArg(&pitch, 8, 4), 0u);
    ASSERT_EQ(kernel.SetArg(&size, 10, sizeof(size)), 0u);
    ASSERT_EQ(kernel.SetArg(&add, 11, 4), 0u);
    // OpenCL 1.2 wants each global size to be a multiple of the local one. 128 by 32 covers the
    // 120 by 30 area and splits into 16 by 4 groups of 8 by 8.
    const uint32_t global[3] = {128, 32, 0};
    const uint32_t local[3] = {8, 8, 0};
    ASSERT_EQ(kernel.SetWorkSize(global, local), 0u);
    ASSERT_EQ(kernel.Launch(), 0u) << log_.All();
    ASSERT_EQ(out->Transfer(2), 0u);
    for (size_t i = 0; i < source.bytes.size(); ++i) {
        // The sum is cut back to a byte, so it wraps as the kernel's must: a source byte of 254
        // gives 257, which is stored as 1.
        ASSERT_EQ(target.bytes[i], static_cast<uint8_t>(source.bytes[i] + 3)) << "byte " << i;
    }
    EXPECT_GE(kernel.LastRunMs(), 0.0f);
    // The kernel was made from the program, so it is released first.
    EXPECT_EQ(kernel.Release(), 0u);
    EXPECT_EQ(program.Release(), 0u);
}

TEST(rhq_programs, the_embedded_programs_are_spir_modules_with_their_kernels) {
    const std::string disassembler = Installed({"/usr/bin/llvm-dis-14", "/usr/bin/llvm-dis"});
    if (disassembler.empty()) GTEST_SKIP() << "no llvm-dis (scripts/setup installs llvm)";
    struct program_case {
        const ns_rhq::rhqBinary& (*pick)(const ns_rhq::rhqProgramSet&);
        std::vector<std::string> kernels;
    };
    const program_case programs[] = {
        {[](const ns_rhq::rhqProgramSet& s) -> const ns_rhq::rhqBinary& { return s.background; },
         {"Kernel_1b", "kernel_1m", "kernel_1s", "kernel_1r"}},
        {[](const ns_rhq::rhqProgramSet& s) -> const ns_rhq::rhqBinary& { return s.conversion[0]; },
         {"Kernel_2", "Kernel_3", "Kernel_4", "Kernel_5"}},
        {[](const ns_rhq::rhqProgramSet& s) -> const ns_rhq::rhqBinary& { return s.conversion[1]; },
         {"Kernel_6", "Kernel_7"}},
        {[](const ns_rhq::rhqProgramSet& s) -> const ns_rhq::rhqBinary& { return s.conversion[2]; },
         {"Kernel_8", "Kernel_9", "Kernel_10", "Kernel_11"}},
    };
    miravon::test::temp_dir dir;
    for (const bool is64 : {true, false}) {
        for (const program_case& c : programs) {
            const ns_rhq::rhqBinary& binary = c.pick(ns_rhq::rhq_embedded_programs(is64));
            SCOPED_TRACE(testing::Message() << (is64 ? "spir64 " : "spir ") << c.kernels[0]);
            const std::string path = dir / "program.bc";
            // The same path is rewritten for every module. That works because Output reads the
            // disassembler to its end before the next round starts.
            miravon::test::write_file(path, std::vector<uint8_t>(binary.data, binary.data + binary.size));
            std::string triple;
            std::vector<std::string> defined;
            for (const std::string& line : Output({disassembler, path, "-o", "-"})) {
                if (line.rfind("target triple = ", 0) == 0) triple = line;
                const size_t at = line.find("spir_kernel void @");
                // Only definitions count, so a mere declaration is passed over. From "define
                // spir_kernel void @Kernel_2(" the text between the @ and the bracket is kept,
                // giving "Kernel_2".
                if (line.rfind("define ", 0) == 0 && at != std::string::npos) {
                    const size_t name = at + std::strlen("spir_kernel void @");
                    defined.push_back(line.substr(name, line.find('(', name) - name));
                }
            }
            EXPECT_EQ(triple, is64 ? "target triple = \"spir64-unknown-unknown\"" : "target triple = \"spir-unknown-unknown\"");
            // The vectors are compared in order and by exact spelling, so a missing, extra,
            // renamed or moved kernel fails. Empty output from the disassembler fails here and on
            // the triple as well.
            EXPECT_EQ(defined, c.kernels);
        }
    }
}

}  // namespace
