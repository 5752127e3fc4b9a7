/*
 * Brings the GPU layer up in the background and takes it down again. rhqCreatePlatform builds the
 * platform object, whose Init makes the device, context, queue, program and library wrappers and
 * starts a worker; there Run loads the OpenCL run time, chooses a device and then creates context,
 * queue and programs. ready_ is set last, so callers poll IsReady or block in WaitForSetUp. The
 * wrappers share one table of OpenCL functions owned by rhqLibrary.
 */
#include "codec/vpp/rhq_platform.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "codec/util/krv_memory.h"
#include "os/module.h"
#include "os/registry.h"

namespace ns_rhq {

namespace {

constexpr krv_result kNullOut = 0xffdfffbf;
constexpr krv_result kSwitchedOff = 0xff96ffff;
constexpr krv_result kNoPool = 0xff86ffee;
constexpr krv_result kNoEntryPoints = 0xff50ffbf;
constexpr krv_result kNoPlatform = 0xffc8ffd0;
constexpr krv_result kNoDevice = 0xffc2ffd0;
constexpr krv_result kUnsuitable = 0xffb8ffd0;
constexpr int kStartedLine = 180;

constexpr krv_result kRegistryNoKey = 0xfe49ffbc;
constexpr krv_result kRegistryNoText = 0xfe3fff00;
constexpr size_t kRegistryTextLimit = 255;

constexpr krv_result kNoTable = 0xffb7fff0;
constexpr krv_result kNoRunTime = 0xffb2fff8;
constexpr uint32_t kFirstMissingEntrySite = 0xffb0;
constexpr int kTableTag = 70;

// The system's OpenCL ICD loader, which finds the installed run times.
constexpr char kRunTimeFile[] = "libOpenCL.so.1";

constexpr krv_result kContextNoTable = 0xffd7ffbf;
constexpr krv_result kContextExists = 0xffd2ffbf;
constexpr krv_result kContextNoDevice = 0xffceffd0;
constexpr rhqSite kCreateContext{51, 0xffcdffc9, 0xffccffc9};
constexpr krv_result kContextNone = 0xffc4ffbf;
constexpr rhqSite kReleaseContext{62, 0xffc2ffc9, 0xffc1ffc9};

constexpr krv_result kQueueNoTable = 0xffd7ffc0;
constexpr rhqSite kReleaseOldQueue{45, 0xffd3ffc9, 0xffd2ffc9};
constexpr krv_result kQueueNoContext = 0xffceffbf;
constexpr krv_result kQueueNoDevice = 0xffcbffd0;
constexpr rhqSite kCreateQueue{55, 0xffc9ffc9, 0xffc8ffc9};
constexpr krv_result kQueueNone = 0xffc0ffbf;
constexpr rhqSite kReleaseQueue{65, 0xffbfffc9, 0xffbeffc9};
constexpr krv_result kFlushNone = 0xffb5ffbf;
constexpr rhqSite kFlushQueue{76, 0xffb4ffc9, 0xffb3ffc9};

// The run time and device rules of platforms made from now on.
struct run_time_choice {
    bool set = false;
    rhqDevicePolicy policy;
    std::string path;
};
std::mutex g_choiceLock;
run_time_choice g_choice;

// Returns a copy, so the lock is not held during set-up and a later change does not reach a
// platform already being made.
run_time_choice CurrentChoice() {
    std::lock_guard<std::mutex> hold(g_choiceLock);
    return g_choice;
}

}  // namespace

// ---- rhqLibrary

rhqLibrary::~rhqLibrary() {
    Unload();
}

// A failure can leave an empty or partly filled table behind EntryPoints(), so the result code
// decides whether it may be used; the next Load or Unload clears it.
krv_result rhqLibrary::Load() {
    Unload();
    entry_points_ = static_cast<rhqEntryPoints*>(ns_util::krv_aligned_calloc(sizeof(rhqEntryPoints), 0, kTableTag));
    if (entry_points_ == nullptr) return kNoTable;
    if (!path_.empty()) module_ = os::module::load(path_);
    if (module_ == nullptr) return kNoRunTime;
    auto* slots = reinterpret_cast<unsigned char*>(entry_points_);
    // The table is filled as a plain array of pointers, so the name list must follow the member
    // order of rhqEntryPoints. With 8-byte pointers the entry for k = 2 lands at byte 16.
    for (int k = 0; k < kRhqEntryPointCount; ++k) {
        void* entry = module_->symbol(kRhqEntryPointNames[k]);
        // The code tells which function was missing: k = 0 gives 0xffb0fff8 and k = 3 gives
        // 0xffadfff8.
        if (entry == nullptr) return (kFirstMissingEntrySite - static_cast<uint32_t>(k)) << 16 | 0xfff8u;
        std::memcpy(slots + size_t(k) * sizeof(void*), &entry, sizeof(void*));
    }
    return 0;
}

// The context, queue and device keep pointers to the table freed here, so their OpenCL objects
// must be released first.
krv_result rhqLibrary::Unload() {
    module_.reset();
    ns_util::krv_aligned_free(entry_points_);
    entry_points_ = nullptr;
    return 0;
}

// ---- rhqContext

krv_result rhqContext::Create(const rhqEntryPoints* entryPoints) {
    if (entryPoints == nullptr) return kContextNoTable;
    if (context_ != nullptr) return kContextExists;
    if (device_->device_id == nullptr) return kContextNoDevice;
    entry_points_ = entryPoints;
    cl_device_id device = device_->device_id;
    cl_context made = nullptr;
    const cl_int status = rhqGuard(kCreateContext.exception, [&] {
        cl_int error = CL_SUCCESS;
        made = entryPoints->clCreateContext(nullptr, 1, &device, nullptr, nullptr, &error);
        return error;
    });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kCreateContext.line, status, device_->driver_version);
        return kCreateContext.failure;
    }
    context_ = made;
    return 0;
}

krv_result rhqContext::Release() {
    if (context_ == nullptr) return kContextNone;
    const cl_int status = rhqGuard(kReleaseContext.exception, [&] { return entry_points_->clReleaseContext(context_); });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kReleaseContext.line, status, device_->driver_version);
        return kReleaseContext.failure;
    }
    context_ = nullptr;
    return 0;
}

// ---- rhqCommandQueue

krv_result rhqCommandQueue::Create(const rhqEntryPoints* entryPoints) {
    if (entryPoints == nullptr) return kQueueNoTable;
    entry_points_ = entryPoints;
    // Unlike the context, an old queue is replaced. If its release fails it stays in place and no
    // new one is made.
    if (queue_ != nullptr) {
        const cl_int status =
            rhqGuard(kReleaseOldQueue.exception, [&] { return entryPoints->clReleaseCommandQueue(queue_); });
        if (status != CL_SUCCESS) {
            rhqReportStatus(error_helper_, kReleaseOldQueue.line, status, device_->driver_version);
            return kReleaseOldQueue.failure;
        }
        queue_ = nullptr;
    }
    if (context_->Handle() == nullptr) return kQueueNoContext;
    if (device_->device_id == nullptr) return kQueueNoDevice;
    cl_command_queue made = nullptr;
    const cl_int status = rhqGuard(kCreateQueue.exception, [&] {
        cl_int error = CL_SUCCESS;
        // The kernels read the queued and end times of each run, which OpenCL supplies only for a
        // queue made with profiling; without the flag a launch would end as a timing failure.
        made = entryPoints->clCreateCommandQueue(context_->Handle(), device_->device_id, CL_QUEUE_PROFILING_ENABLE,
                                                 &error);
        return error;
    });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kCreateQueue.line, status, device_->driver_version);
        return kCreateQueue.failure;
    }
    queue_ = made;
    return 0;
}

krv_result rhqCommandQueue::Release() {
    if (queue_ == nullptr) return kQueueNone;
    const cl_int status = rhqGuard(kReleaseQueue.exception, [&] { return entry_points_->clReleaseCommandQueue(queue_); });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kReleaseQueue.line, status, device_->driver_version);
        return kReleaseQueue.failure;
    }
    queue_ = nullptr;
    return 0;
}

krv_result rhqCommandQueue::Flush() {
    if (queue_ == nullptr) return kFlushNone;
    const cl_int status = rhqGuard(kFlushQueue.exception, [&] { return entry_points_->clFlush(queue_); });
    if (status != CL_SUCCESS) {
        rhqReportStatus(error_helper_, kFlushQueue.line, status, device_->driver_version);
        return kFlushQueue.failure;
    }
    return 0;
}

// ---- rhqPlatformImp

rhqPlatformImp::rhqPlatformImp(krvIEventCallBack* callback)
    : error_helper_(std::make_unique<ns_util::krvCErrHelp>(callback)) {}

rhqPlatformImp::~rhqPlatformImp() {
    // The worker runs on this object and its wrappers, so it must be finished before anything is
    // torn down.
    if (worker_ != nullptr) worker_->Wait(-1);
    worker_.reset();
    ready_.store(0, std::memory_order_relaxed);
    // Each object only once the one made on it is gone; one that was never made is no reason
    // to keep the next.
    if (program_ != nullptr) {
        // Init makes program_ after device, context and queue, so those exist here. The && chain
        // stops at the first failed release and leaves the later handles alone.
        const bool programsGone = program_->Release() == 0;
        const bool queueGone = programsGone && (queue_->Handle() == nullptr || queue_->Release() == 0);
        const bool contextGone = queueGone && (context_->Handle() == nullptr || context_->Release() == 0);
        if (contextGone) library_->Unload();
    }
    // Destroyed from dependent to dependency, since they hold plain pointers to one another; the
    // error helper goes last because the others report through it.
    program_.reset();
    queue_.reset();
    context_.reset();
    device_.reset();
    library_.reset();
    error_helper_.reset();
}

// Success means set-up has started, not that it worked: the run time is loaded on the worker. An
// early return leaves worker_ null, which the destructor and WaitForSetUp allow for.
krv_result rhqPlatformImp::Init() {
    std::string enable;
    // A missing or unreadable value leaves the layer on. Text that atoi turns into 0 switches it
    // off, which includes a word such as off as well as 0.
    if (rhqReadRegistryString("RhqEnable", &enable) == 0 && std::atoi(enable.c_str()) == 0) return kSwitchedOff;

    const run_time_choice choice = CurrentChoice();
    const rhqDevicePolicy policy = choice.set ? choice.policy : rhqDevicePolicy{};
    device_ = std::make_unique<rhqDevice>(error_helper_.get(), policy);
    context_ = std::make_unique<rhqContext>(device_.get(), error_helper_.get());
    queue_ = std::make_unique<rhqCommandQueue>(device_.get(), context_.get(), error_helper_.get());
    program_ = std::make_unique<rhqProgram>(context_.get(), device_.get(), error_helper_.get());
    library_ = std::make_unique<rhqLibrary>(choice.set ? choice.path : os::system_library_path(kRunTimeFile));

    worker_ = ns_util::krvCThreadMgr::Create(1, true);
    if (worker_ == nullptr) return kNoPool;
    return worker_->Run(this, nullptr);
}

// The acquire pairs with the release store in Run: a caller that reads 1 also sees the objects set
// up before it. It stays 0 when set-up fails.
int rhqPlatformImp::IsReady() {
    return ready_.load(std::memory_order_acquire);
}

// The steps build on one another, and the first failure ends the run with its code, which
// WaitForSetUp passes on. What was made until then is left for the destructor.
krv_result rhqPlatformImp::Run(void* /*param*/) {
    krv_result rc = library_->Load();
    if (ns_util::krv_failed(rc)) return rc;
    if (library_->EntryPoints() == nullptr) return kNoEntryPoints;
    entry_points_ = library_->EntryPoints();
    device_->SetEntryPoints(entry_points_);

    const cl_platform_id platform = device_->ChoosePlatform();
    if (platform == nullptr) return kNoPlatform;
    if (!device_->ChooseDevice(platform)) return kNoDevice;
    if (ns_util::krv_failed(rc = device_->QueryInfo())) return rc;
    if (!device_->IsSuitable()) return kUnsuitable;
    error_helper_->Report(0, "[G];S;%d;", kStartedLine);

    if (ns_util::krv_failed(rc = context_->Create(entry_points_))) return rc;
    if (ns_util::krv_failed(rc = queue_->Create(entry_points_))) return rc;
    if (ns_util::krv_failed(rc = program_->Create(entry_points_))) return rc;
    ready_.store(1, std::memory_order_release);
    return 0;
}

krv_result rhqPlatformImp::WaitForSetUp() {
    // With no worker there is no result to fetch, so 0 here does not prove the layer is ready;
    // IsReady does.
    if (worker_ == nullptr) return 0;
    worker_->Wait(-1);
    return worker_->GetResult();
}

// ---- the switch and the test run time

krv_result rhqReadRegistryString(const char* name, std::string* text) {
    text->clear();
    os::registry_key key;
    if (key.open(os::reg_root::current_user, "Software\\vexoapp", false) != os::reg_result::ok) return kRegistryNoKey;
    os::reg_type type{};
    std::vector<uint8_t> data;
    const int rc = key.read_value(name, &type, &data);
    key.close();
    // A value of 255 bytes is accepted and one of 256 refused, as is one that is not text.
    if (rc != os::reg_result::ok || type != os::reg_type::text || data.size() > kRegistryTextLimit) {
        return kRegistryNoText;
    }
    const auto* chars = reinterpret_cast<const char*>(data.data());
    // Stops at the first zero byte or at the end of the data, so a value stored without a
    // terminator is read within its bounds.
    text->assign(chars, strnlen(chars, data.size()));
    return 0;
}

void rhqSetTestRuntime(const rhqDevicePolicy& policy, const std::string& runtimePath) {
    std::lock_guard<std::mutex> hold(g_choiceLock);
    g_choice = {true, policy, runtimePath};
}

void rhqClearTestRuntime() {
    std::lock_guard<std::mutex> hold(g_choiceLock);
    g_choice = {};
}

}  // namespace ns_rhq

// ---- the library's entry

int rhqCreatePlatform(rhqPlatform** out, const krvDecoderInitParam* param) {
    if (out == nullptr) return static_cast<int>(ns_rhq::kNullOut);
    *out = nullptr;
    auto platform = std::make_unique<ns_rhq::rhqPlatformImp>(param != nullptr ? param->event_callback : nullptr);
    const ns_rhq::krv_result rc = platform->Init();
    // On failure the unique_ptr destroys the platform and *out stays null. On success the caller
    // owns it, while set-up may still be running.
    if (ns_util::krv_failed(rc)) return static_cast<int>(rc);
    *out = platform.release();
    return static_cast<int>(rc);
}
