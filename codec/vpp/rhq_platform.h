// The process-wide GPU processing platform of the pre-processing library: whether GPU
// processing may be used at all (the user's "RhqEnable" switch), the OpenCL run time loaded
// at run time, the chosen device, one context, one profiling command queue and the four
// programs built from the embedded SPIR binaries.
//
// rhqCreatePlatform (krv_vpp.h) does only the quick part on the caller's thread; everything
// slow runs on a worker thread of the platform's own one-thread pool. The worker publishes
// the ready flag with release semantics after every other write, and IsReady reads it with
// acquire semantics, so a caller that saw it non-zero sees the whole set-up. A set-up that
// fails shows only as a platform that never becomes ready (and in the error lines); nothing
// is retried. The destructor joins the worker before it touches anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "codec/util/krv_err_help.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_vpp.h"
#include "codec/vpp/rhq_cl.h"
#include "codec/vpp/rhq_device.h"
#include "codec/vpp/rhq_program.h"
#include "os/module.h"

namespace ns_rhq {

// The loaded run time and its entry-point table (an aligned block, tag 70).
class rhqLibrary {
public:
    explicit rhqLibrary(std::string path) : path_(std::move(path)) {}
    ~rhqLibrary();
    rhqLibrary(const rhqLibrary&) = delete;
    rhqLibrary& operator=(const rhqLibrary&) = delete;

    // Loads the run time and resolves every entry point by name: 0, 0xffb2fff8 when it does
    // not load, 0xffb0fff8 - (k << 16) when entry point k is missing.
    krv_result Load();
    krv_result Unload();

    const rhqEntryPoints* EntryPoints() const { return entry_points_; }

private:
    rhqEntryPoints* entry_points_ = nullptr;
    std::unique_ptr<os::module> module_;
    std::string path_;  // empty: there is no run time
};

class rhqContext {
public:
    rhqContext(rhqDevice* device, ns_util::krvCErrHelp* help) : device_(device), error_helper_(help) {}
    rhqContext(const rhqContext&) = delete;
    rhqContext& operator=(const rhqContext&) = delete;

    krv_result Create(const rhqEntryPoints* entryPoints);
    krv_result Release();

    cl_context Handle() const { return context_; }

private:
    rhqDevice* device_;
    cl_context context_ = nullptr;
    const rhqEntryPoints* entry_points_ = nullptr;
    ns_util::krvCErrHelp* error_helper_;
};

// Profiling is on: every kernel run is timed.
class rhqCommandQueue {
public:
    rhqCommandQueue(rhqDevice* device, rhqContext* context, ns_util::krvCErrHelp* help)
        : device_(device), context_(context), error_helper_(help) {}
    rhqCommandQueue(const rhqCommandQueue&) = delete;
    rhqCommandQueue& operator=(const rhqCommandQueue&) = delete;

    krv_result Create(const rhqEntryPoints* entryPoints);
    krv_result Release();
    krv_result Flush();

    cl_command_queue Handle() const { return queue_; }
    rhqDevice* Device() const { return device_; }

private:
    rhqDevice* device_;
    rhqContext* context_;
    cl_command_queue queue_ = nullptr;
    const rhqEntryPoints* entry_points_ = nullptr;
    ns_util::krvCErrHelp* error_helper_;
};

class rhqPlatformImp final : public rhqPlatform, public ns_util::krvIThreadRoutine {
public:
    // Everything empty; the error helper reports to `callback` (null: nowhere).
    explicit rhqPlatformImp(krvIEventCallBack* callback);
    // Joins the worker, then tears down in order: programs, queue, context, run time; each
    // only when the one before it was released.
    ~rhqPlatformImp() override;

    // Reads the user's switch, makes the objects and hands the set-up to the worker.
    krv_result Init();
    int IsReady() override;

    // The worker's set-up.
    krv_result Run(void* param) override;

    // Tests: waits for the worker and gives its set-up's result.
    krv_result WaitForSetUp();

    // Read by the wrappers made on a ready platform.
    rhqDevice* Device() const { return device_.get(); }
    rhqContext* Context() const { return context_.get(); }
    rhqCommandQueue* Queue() const { return queue_.get(); }
    rhqProgram* Program() const { return program_.get(); }
    const rhqEntryPoints* EntryPoints() const { return entry_points_; }
    ns_util::krvCErrHelp* ErrorHelper() const { return error_helper_.get(); }

private:
    std::unique_ptr<rhqDevice> device_;
    std::unique_ptr<rhqContext> context_;
    std::unique_ptr<rhqCommandQueue> queue_;
    std::unique_ptr<rhqProgram> program_;
    std::unique_ptr<rhqLibrary> library_;
    const rhqEntryPoints* entry_points_ = nullptr;
    std::unique_ptr<ns_util::krvCThreadMgr> worker_;
    std::atomic<int32_t> ready_{0};
    std::unique_ptr<ns_util::krvCErrHelp> error_helper_;
};

// The text of value `name` under HKEY_CURRENT_USER "Software\vexoapp": 0, 0xfe49ffbc when
// the key cannot be opened, 0xfe3fff00 when the value is missing or not a text. At most 255
// bytes are read.
krv_result rhqReadRegistryString(const char* name, std::string* text);

// Tests only: platforms made from now on choose their device by `policy` and load the run
// time at `runtimePath` (empty: there is none), instead of the product's rules and the
// system's ICD loader. No setting reaches this.
void rhqSetTestRuntime(const rhqDevicePolicy& policy, const std::string& runtimePath);
// Back to the product's rules and run time.
void rhqClearTestRuntime();

// A test's run time for its lifetime.
class rhqTestRuntimeScope {
public:
    rhqTestRuntimeScope(const rhqDevicePolicy& policy, const std::string& runtimePath) {
        rhqSetTestRuntime(policy, runtimePath);
    }
    ~rhqTestRuntimeScope() { rhqClearTestRuntime(); }
    rhqTestRuntimeScope(const rhqTestRuntimeScope&) = delete;
    rhqTestRuntimeScope& operator=(const rhqTestRuntimeScope&) = delete;
};

}  // namespace ns_rhq
