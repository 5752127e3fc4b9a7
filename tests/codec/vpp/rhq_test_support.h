// What the GPU layer's tests share: the test run time and its script, the system's run time
// with the test rules (PoCL's CPU device), a recorder of the layer's error lines, and
// platforms made and waited for.
//
// Every test runs with a registry of its own, so that the user's "RhqEnable" never decides
// a result.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/vpp/rhq_platform.h"
#include "codec/vpp/rhq_wrapper.h"
#include "os/module.h"
#include "support/temp_dir.h"
#include "tests/codec/vpp/fake_opencl.h"

namespace rhq_test {

// The error helper's reports, in order.
class report_log final : public krvIEventCallBack {
public:
    int OnEvent(int event, const void* data) override {
        if (event == ns_util::kKrvEventError && data != nullptr) {
            lines.emplace_back(static_cast<const ns_util::krvErrorReport*>(data)->text);
        }
        return 0;
    }
    bool Has(const std::string& line) const {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }
    std::string All() const {
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        return all;
    }
    std::vector<std::string> lines;
};

inline std::string FakeRuntimePath(const char* file = "fake_opencl.so") {
    return std::string(MIRAVON_FAKE_OPENCL_DIR) + "/" + file;
}

// The test run time, loaded beside the platform's own load of it: both see one script.
class fake_runtime {
public:
    explicit fake_runtime(const char* file = "fake_opencl.so") : path_(FakeRuntimePath(file)) {
        module_ = os::module::load(path_);
        if (module_ == nullptr) return;
        state_ = static_cast<fake_cl_state*>(module_->symbol("fake_cl"));
        reset_ = reinterpret_cast<void (*)()>(module_->symbol("fake_cl_reset"));
        wait_ = reinterpret_cast<int (*)(int)>(module_->symbol("fake_cl_wait_for_held_build"));
        release_ = reinterpret_cast<void (*)()>(module_->symbol("fake_cl_release_builds"));
        memory_ = reinterpret_cast<unsigned char* (*)(cl_mem, size_t*)>(module_->symbol("fake_cl_memory"));
        reset_();
    }
    bool loaded() const { return state_ != nullptr; }
    // The defaults again, for the next case of a table.
    void reset() { reset_(); }
    const std::string& path() const { return path_; }
    fake_cl_state& state() { return *state_; }
    fake_cl_device& device() { return state_->platforms[0].devices[0]; }
    // Call `nth` (0: every call) of the entry that asks `param` (0: any) answers `status`, or
    // raises; `slot` 1 holds a second fault beside the first.
    void fail(int entry, cl_int status, int nth = 0, cl_uint param = 0, int slot = 0) {
        state_->fault[slot] = {entry, nth, param, status, 0, 0};
    }
    void raise(int entry, int nth = 0, cl_uint param = 0, int slot = 0) {
        state_->fault[slot] = {entry, nth, param, 0, 1, 0};
    }
    void heal() { state_->fault[0].entry = state_->fault[1].entry = -1; }
    bool wait_for_held_build() { return wait_(60000) != 0; }
    void release_builds() { release_(); }
    // The bytes of a buffer the fake made, null for none.
    unsigned char* memory(cl_mem buffer, size_t* size) { return memory_(buffer, size); }

private:
    std::string path_;
    std::unique_ptr<os::module> module_;
    fake_cl_state* state_ = nullptr;
    void (*reset_)() = nullptr;
    int (*wait_)(int) = nullptr;
    void (*release_)() = nullptr;
    unsigned char* (*memory_)(cl_mem, size_t*) = nullptr;
};

// A platform as rhqCreatePlatform makes it (null when creation failed, with the code).
struct made_platform {
    std::unique_ptr<ns_rhq::rhqPlatformImp> platform;
    int created = 0;
    // Waits for the set-up and gives its result.
    ns_util::krv_result set_up() { return platform->WaitForSetUp(); }
};

inline made_platform MakePlatform(report_log* log) {
    const krvDecoderInitParam param{0, nullptr, log, 0};
    rhqPlatform* out = nullptr;
    made_platform made;
    made.created = rhqCreatePlatform(&out, &param);
    made.platform.reset(static_cast<ns_rhq::rhqPlatformImp*>(out));
    return made;
}

inline ns_rhq::rhqDevicePolicy TestRules(int32_t kind) {
    ns_rhq::rhqDevicePolicy policy;
    policy.rule = ns_rhq::rhqDevicePolicy::rules::test;
    policy.platform_kind = kind;
    return policy;
}

// A registry of the test's own.
class own_registry {
public:
    own_registry() : env_("XDG_CONFIG_HOME", dir_.path()) {}

private:
    miravon::test::temp_dir dir_;
    miravon::test::scoped_env env_;
};

// The system's run time with the test rules: PoCL's CPU device where it is installed.
inline std::string SystemRuntimePath() {
    return os::system_library_path("libOpenCL.so.1");
}

// A ready platform on the test run time, and a wrapper with the library's methods on it.
class fake_fixture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake_.loaded()) << fake_.path();
        const ns_rhq::rhqTestRuntimeScope runtime({}, fake_.path());
        made_ = MakePlatform(&log_);
        ASSERT_EQ(made_.set_up(), 0u);
        ns_util::krv_result code = 1;
        wrapper_ = ns_rhq::rhqWrapper::Create(made_.platform.get(), &code);
        ASSERT_NE(wrapper_, nullptr);
        log_.lines.clear();
    }

    own_registry registry_;
    fake_runtime fake_;
    report_log log_;
    made_platform made_;
    std::unique_ptr<ns_rhq::rhqWrapper> wrapper_;
};

// A ready platform on the system's run time with the test rules, and a wrapper on it; the
// test skips where no OpenCL run time is installed.
class pocl_fixture : public testing::Test {
protected:
    // A platform of platform kind `kind` (2 moves data by mapping, 3 by transfers).
    void MakeReady(int32_t kind) {
        const std::string runtime = SystemRuntimePath();
        if (runtime.empty()) GTEST_SKIP() << "no OpenCL ICD loader (scripts/setup installs ocl-icd-libopencl1)";
        const ns_rhq::rhqTestRuntimeScope scope(TestRules(kind), runtime);
        made_ = MakePlatform(&log_);
        ASSERT_EQ(made_.created, 0);
        const ns_util::krv_result setUp = made_.set_up();
        if (setUp == 0xffc8ffd0u) GTEST_SKIP() << "no OpenCL platform (scripts/setup installs pocl-opencl-icd)";
        ASSERT_EQ(setUp, 0u) << log_.All();
        ASSERT_EQ(made_.platform->IsReady(), 1);
        ns_util::krv_result code = 1;
        wrapper_ = ns_rhq::rhqWrapper::Create(made_.platform.get(), &code);
        ASSERT_NE(wrapper_, nullptr);
    }

    own_registry registry_;
    report_log log_;
    made_platform made_;
    std::unique_ptr<ns_rhq::rhqWrapper> wrapper_;
};

}  // namespace rhq_test
