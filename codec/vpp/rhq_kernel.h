// The OpenCL kernels the GPU methods launch, made once per kernel id and shared by the
// methods of one wrapper, with their launch and its timing watchdog.
//
// Every launch waits for its own completion and is timed from the queue's profiling
// counters. A run of 15 ms or more is slow; 31 slow runs in a row, and every slow run after
// them until one is fast again, fail the launch so that the caller can fall back to the
// CPU.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/vpp/rhq_cl.h"

namespace ns_rhq {

class rhqProgram;
class rhqCommandQueue;

// Kernel ids: 0-3 the background extraction's modes, 4-9 the conversions.
inline constexpr int kRhqKernelCount = 10;
// The kernel name of an id, or null.
const char* rhqKernelName(int kernelId);

class rhqKernel {
public:
    static constexpr float kSlowRunMs = 15.0f;
    static constexpr int32_t kSlowRunsAllowed = 30;

    rhqKernel(ns_util::krvCErrHelp* help, rhqProgram* program, rhqCommandQueue* queue, int32_t kernelId,
              int32_t programList, const rhqEntryPoints* entryPoints);
    rhqKernel(const rhqKernel&) = delete;
    rhqKernel& operator=(const rhqKernel&) = delete;

    // Makes the kernel from its program (the second of its list for ids 8 and 9).
    krv_result Create();
    // A null value passes size 0.
    krv_result SetArg(const void* value, uint32_t index, uint32_t size);
    // Global sizes x, y, z; local sizes or null. The work dimensions are the non-zero global
    // sizes.
    krv_result SetWorkSize(const uint32_t* global, const uint32_t* local);
    // Enqueues, waits and times the run.
    krv_result Launch();
    krv_result ReleaseEvent();
    krv_result Release();

    int32_t Id() const { return kernel_id_; }
    cl_kernel Handle() const { return kernel_; }
    int32_t& User(int index) { return users_[index]; }
    bool HasUser() const { return users_[0] != 0 || users_[1] != 0; }
    float LastRunMs() const { return last_run_ms_; }
    int32_t SlowCount() const { return slow_count_; }
    uint32_t WorkDimensions() const { return work_dimensions_; }

private:
    krv_result WaitAndTime();
    const char* Driver() const;

    ns_util::krvCErrHelp* error_helper_;
    rhqProgram* program_;
    rhqCommandQueue* queue_;
    int32_t kernel_id_;
    int32_t program_list_;
    cl_kernel kernel_ = nullptr;
    int32_t users_[2] = {};
    int32_t local_size_set_ = 0;
    uint32_t global_[3] = {};
    uint32_t local_[3] = {};
    uint32_t work_dimensions_ = 0;
    cl_event event_ = nullptr;
    float last_run_ms_ = 0;
    const rhqEntryPoints* entry_points_;
    int32_t slow_ = 0;
    int32_t slow_count_ = 0;
};

class rhqKernelList {
public:
    rhqKernelList(ns_util::krvCErrHelp* help, const rhqEntryPoints* entryPoints)
        : error_helper_(help), entry_points_(entryPoints) {}

    // The kernel of that id (created 0, users unchanged), or a new one for list
    // `userIndex`, flagged for that user (created 1); null when it cannot be made.
    rhqKernel* Acquire(rhqProgram* program, rhqCommandQueue* queue, int32_t kernelId, int32_t userIndex,
                       int32_t* created);

    std::vector<std::unique_ptr<rhqKernel>>& Kernels() { return kernels_; }

private:
    std::vector<std::unique_ptr<rhqKernel>> kernels_;
    ns_util::krvCErrHelp* error_helper_;
    const rhqEntryPoints* entry_points_;
};

}  // namespace ns_rhq
