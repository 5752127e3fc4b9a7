/*
 * Turns a kernel id into an OpenCL kernel and runs it to completion. rhqKernelList::Acquire finds
 * or makes the rhqKernel, whose Create looks the function up in a program; the caller then sets
 * arguments and work sizes and calls Launch, which enqueues the run, waits, times it and feeds the
 * slow-run counter. Create has to succeed before SetArg or Launch, because both use the handle it
 * stores.
 */
#include "codec/vpp/rhq_kernel.h"

#include "codec/util/krv_memory.h"
#include "codec/vpp/rhq_device.h"
#include "codec/vpp/rhq_platform.h"
#include "codec/vpp/rhq_program.h"

namespace ns_rhq {

namespace {

// Indexed by kernel id, so the order is fixed: id 4 is Kernel_2 and id 9 is Kernel_7.
// clCreateKernel matches the function name exactly, including the mixed capitals.
constexpr const char* kKernelNames[kRhqKernelCount] = {"Kernel_1b", "kernel_1m", "kernel_1s", "kernel_1r", "Kernel_2",
                                                       "Kernel_3",  "Kernel_4",  "Kernel_5",  "Kernel_6",  "Kernel_7"};

constexpr krv_result kNoProgram = 0xffa3ffbf;
constexpr krv_result kCreateRaised = 0xffa0ffc9;
constexpr rhqSite kCountKernels{100, 0xff9cffc9, 0xff9bffc9};
constexpr rhqSite kListKernels{104, 0xff98ffc9, 0xff97ffc9};
constexpr int kKernelListTag = 102;
constexpr rhqSite kKernelName{109, 0xff93ffc9, 0xff92ffc9};
constexpr int kNotCreatedLine = 113;
constexpr krv_result kNotCreated = 0xff8dffc9;

constexpr krv_result kSetArgNullRaised = 0xff4fffc9;
constexpr rhqSite kSetArg{182, 0xff4bffc9, 0xff49ffc9};
constexpr krv_result kNoGlobalSize = 0xff69ffbf;

constexpr krv_result kLaunchNoQueue = 0xff3effbf;
constexpr krv_result kEnqueueRaised = 0xff3affc9;
constexpr krv_result kEnqueueWithLocalRaised = 0xff36ffc9;
constexpr rhqSite kLaunchName{209, 0xff2fffc9, 0xff2effc9};
constexpr int kLaunchFailedLine = 211;
constexpr krv_result kLaunchFailed = 0xff2bfff8;
constexpr krv_result kTimingFailed = 0xff28ffc9;

// A wait that fails leaves the kernel's results unknown: the run fails as a launch does.
constexpr rhqSite kWait{229, 0xff1bffc9, 0xff1affc9};
constexpr rhqSite kProfileQueued{233, 0xff17ffc9, 0xff16ffc9};
constexpr rhqSite kProfileEnd{237, 0xff13ffc9, 0xff12ffc9};
constexpr int kSlowLine = 261;
// The slow-run line prints this code, while the method returns kTooSlow, the value Launch compares
// against.
constexpr krv_result kSlowReported = 0xfefaffc9;
constexpr krv_result kTooSlow = 0xfef9ffc9;

constexpr rhqSite kReleaseEvent{223, 0xff21ffc9, 0xff20ffc9};
constexpr krv_result kReleaseNoHandle = 0xff81ffc0;
constexpr rhqSite kReleaseKernel{129, 0xff7fffc9, 0xff7effc9};

}  // namespace

const char* rhqKernelName(int kernelId) {
    return kernelId >= 0 && kernelId < kRhqKernelCount ? kKernelNames[kernelId] : nullptr;
}

rhqKernel::rhqKernel(ns_util::krvCErrHelp* help, rhqProgram* program, rhqCommandQueue* queue, int32_t kernelId,
                     int32_t programList, const rhqEntryPoints* entryPoints)
    : error_helper_(help),
      program_(program),
      queue_(queue),
      kernel_id_(kernelId),
      program_list_(programList),
      entry_points_(entryPoints) {}

const char* rhqKernel::Driver() const {
    return program_->Device()->driver_version;
}

krv_result rhqKernel::Create() {
    const char* name = rhqKernelName(kernel_id_);
    const cl_program program =
        name == nullptr ? nullptr : program_->Get(program_list_, kernel_id_ == 8 || kernel_id_ == 9 ? 1 : 0);
    if (program == nullptr) return kNoProgram;
    const rhqEntryPoints* cl = entry_points_;
    cl_kernel made = nullptr;
    // clCreateKernel reports its error through the last parameter, so the lambda returns that as
    // the status and not the handle.
    const cl_int created = rhqGuard(kCreateRaised, [&] {
        cl_int error = CL_SUCCESS;
        made = cl->clCreateKernel(program, name, &error);
        return error;
    });
    if (created == CL_SUCCESS) {
        kernel_ = made;
        return 0;
    }

    // Which kernels the program does have, for whoever reads the error line next to the
    // run time's own trace.
    cl_uint count = 0;
    cl_int status =
        rhqGuard(kCountKernels.exception, [&] { return cl->clCreateKernelsInProgram(program, 0, nullptr, &count); });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kCountKernels.line, status, Driver());
        return kCountKernels.failure;
    }
    // At least one slot is requested, so a null result means the allocation failed and not that
    // the program has no kernels.
    auto* kernels = ns_util::krv_aligned_array<cl_kernel>(count == 0 ? 1 : count, kKernelListTag);
    if (kernels == nullptr) return kListKernels.failure;
    status = rhqGuard(kListKernels.exception,
                      [&] { return cl->clCreateKernelsInProgram(program, count, kernels, nullptr); });
    krv_result rc = 0;
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kListKernels.line, status, Driver());
        rc = kListKernels.failure;
        // The array was not filled, so the loop below must not touch its entries; the array itself
        // is still freed.
        count = 0;
    }
    for (cl_uint i = 0; i < count; ++i) {
        char found[100] = {};
        // After one name query fails the rest are skipped, but the loop goes on, because
        // clCreateKernelsInProgram gave a reference to each kernel and each has to be released.
        status = rc != 0 ? CL_SUCCESS : rhqGuard(kKernelName.exception, [&] {
            return cl->clGetKernelInfo(kernels[i], CL_KERNEL_FUNCTION_NAME, sizeof(found) - 1, found, nullptr);
        });
        if (status != CL_SUCCESS) {
            rhqReportStatus(error_helper_, kKernelName.line, status, Driver());
            rc = kKernelName.failure;
        }
        rhqGuard(0, [&] { return cl->clReleaseKernel(kernels[i]); });
    }
    ns_util::krv_aligned_free(kernels);
    if (rc != 0) return rc;
    error_helper_->Report(0, "[G];E;%d;%d,%s,%s", kNotCreatedLine, 0, name, Driver());
    return kNotCreated;
}

krv_result rhqKernel::SetArg(const void* value, uint32_t index, uint32_t size) {
    // clSetKernelArg copies the bytes, so the caller's value needs to live only for this call.
    const cl_int status = rhqGuard(value == nullptr ? kSetArgNullRaised : kSetArg.exception, [&] {
        return entry_points_->clSetKernelArg(kernel_, index, value != nullptr ? size : 0, value);
    });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kSetArg.line, status, Driver());
        return kSetArg.failure;
    }
    return 0;
}

krv_result rhqKernel::SetWorkSize(const uint32_t* global, const uint32_t* local) {
    if (global == nullptr) return kNoGlobalSize;
    // The count tells the enqueue how many leading sizes to read, so unused dimensions must be
    // zeros at the end: {1920, 1080, 0} gives 2 dimensions.
    work_dimensions_ = 0;
    for (int i = 0; i < 3; ++i) {
        global_[i] = global[i];
        if (global[i] != 0) ++work_dimensions_;
    }
    if (local != nullptr) {
        for (int i = 0; i < 3; ++i) local_[i] = local[i];
        local_size_set_ = 1;
    }
    return 0;
}

krv_result rhqKernel::Launch() {
    if (queue_->Handle() == nullptr) return kLaunchNoQueue;
    const rhqEntryPoints* cl = entry_points_;
    const size_t global[3] = {global_[0], global_[1], global_[2]};
    const size_t local[3] = {local_[0], local_[1], local_[2]};
    // With no local size set, null lets the run time pick the work-group size. The event written
    // here is what WaitAndTime waits on, times and releases.
    const cl_int status = rhqGuard(local_size_set_ != 0 ? kEnqueueWithLocalRaised : kEnqueueRaised, [&] {
        return cl->clEnqueueNDRangeKernel(queue_->Handle(), kernel_, work_dimensions_, nullptr, global,
                                          local_size_set_ != 0 ? local : nullptr, 0, nullptr, &event_);
    });
    if (status != CL_SUCCESS) {
        char name[128] = {};
        const cl_int named = rhqGuard(kLaunchName.exception, [&] {
            return cl->clGetKernelInfo(kernel_, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name, nullptr);
        });
        if (named != CL_SUCCESS) {
            rhqReportStatus(error_helper_, kLaunchName.line, named, Driver());
            return kLaunchName.failure;
        }
        error_helper_->Report(0, "[G];E;%d;%d,%s,%s", kLaunchFailedLine, status, name, Driver());
        return kLaunchFailed;
    }
    const krv_result timed = WaitAndTime();
    if (timed == kTooSlow) return timed;  // the caller falls back to the CPU on this code
    return timed != 0 ? kTimingFailed : 0;
}

// Measures from the moment the command was queued to its end, so time spent waiting in the queue
// counts too. Needs a queue made with profiling enabled.
krv_result rhqKernel::WaitAndTime() {
    const rhqEntryPoints* cl = entry_points_;
    cl_int status = rhqGuard(kWait.exception, [&] { return cl->clWaitForEvents(1, &event_); });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kWait.line, status, Driver());
        ReleaseEvent();
        return kWait.failure;
    }
    cl_ulong queued = 0;
    cl_ulong end = 0;
    status = rhqGuard(kProfileQueued.exception, [&] {
        return cl->clGetEventProfilingInfo(event_, CL_PROFILING_COMMAND_QUEUED, sizeof(queued), &queued, nullptr);
    });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kProfileQueued.line, status, Driver());
        ReleaseEvent();  // an untimed run's event is released all the same
        return kProfileQueued.failure;
    }
    status = rhqGuard(kProfileEnd.exception, [&] {
        return cl->clGetEventProfilingInfo(event_, CL_PROFILING_COMMAND_END, sizeof(end), &end, nullptr);
    });
    // Both counters have been asked for by now, so releasing before the status check covers
    // success and failure alike.
    ReleaseEvent();
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kProfileEnd.line, status, Driver());
        return kProfileEnd.failure;
    }
    // The counters are in nanoseconds: a difference of 20,000,000 becomes 20 ms. Exactly 15 ms
    // already counts as slow.
    last_run_ms_ = static_cast<float>(static_cast<double>(end - queued) * 0.000001);
    if (last_run_ms_ < kSlowRunMs) {
        slow_ = 0;
        slow_count_ = 0;
        return 0;
    }
    // The first slow run starts the count at 1. The 30th in a row brings it to 30 and still
    // passes, the 31st makes it 31 and fails; a fast run sets it back to 0.
    if (slow_ == 0) {
        slow_ = 1;
        slow_count_ = 1;
        return 0;
    }
    if (++slow_count_ <= kSlowRunsAllowed) return 0;
    error_helper_->Report(0, "[G];E;%d;%d,%d", kSlowLine, static_cast<int>(kSlowReported), slow_count_);
    return kTooSlow;
}

// The handle is cleared only after a successful release. WaitAndTime ignores this result, so a
// failed release is reported without failing the run.
krv_result rhqKernel::ReleaseEvent() {
    const cl_int status = rhqGuard(kReleaseEvent.exception, [&] { return entry_points_->clReleaseEvent(event_); });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kReleaseEvent.line, status, Driver());
        return kReleaseEvent.failure;
    }
    event_ = nullptr;
    return 0;
}

// Has to be called before the object goes, since rhqKernel has no destructor that gives the handle
// back. After a failure the handle stays, so the call can be repeated.
krv_result rhqKernel::Release() {
    if (kernel_ == nullptr) return kReleaseNoHandle;
    const cl_int status = rhqGuard(kReleaseKernel.exception, [&] { return entry_points_->clReleaseKernel(kernel_); });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kReleaseKernel.line, status, Driver());
        return kReleaseKernel.failure;
    }
    kernel_ = nullptr;
    return 0;
}

// Matches on the id alone: an existing kernel is returned whatever program, queue or user is
// passed. The pointer stays valid while the list grows, because the vector holds owning pointers
// and not the kernels themselves.
rhqKernel* rhqKernelList::Acquire(rhqProgram* program, rhqCommandQueue* queue, int32_t kernelId, int32_t userIndex,
                                  int32_t* created) {
    if (created != nullptr) *created = 0;
    for (const auto& kernel : kernels_) {
        if (kernel->Id() == kernelId) return kernel.get();
    }
    // The index picks the program list and also the slot in users_, which has two entries.
    if (userIndex < 0 || userIndex > 1) return nullptr;
    auto kernel = std::make_unique<rhqKernel>(error_helper_, program, queue, kernelId, userIndex, entry_points_);
    // A kernel that fails here is dropped and never enters the list, so a later call tries again.
    if (ns_util::krv_failed(kernel->Create())) return nullptr;
    kernel->User(userIndex) = 1;
    kernels_.push_back(std::move(kernel));
    if (created != nullptr) *created = 1;
    return kernels_.back().get();
}

}  // namespace ns_rhq
