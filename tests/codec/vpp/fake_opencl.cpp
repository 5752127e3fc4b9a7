// The test OpenCL run time; see fake_opencl.h. Handles are pointers to the fake's own
// objects; platforms and devices point into the script.
#include "tests/codec/vpp/fake_opencl.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
// The one block of state between a test and the entry points. A test writes its script here
// (platforms, devices, faults, holds), the entry points answer from it, and they leave their
// counts and last arguments in it for the test to read. Run fake_cl_reset before the first OpenCL
// call, since a zeroed state has no platform and its fault slots name entry 0.
__attribute__((visibility("default"))) fake_cl_state fake_cl;
}

namespace {

// Guards g_buildHeld and the hand-over between a held build and the test thread. The rest of
// fake_cl is used without it.
std::mutex g_buildLock;
// Serves two waits: the test waits for a build to arrive, and the build waits to be let go. Each
// side notifies all and each waiter checks its own predicate again.
std::condition_variable g_buildChanged;
// Set when a build stops at the hold and cleared only by fake_cl_reset, so it stays true after the
// build has been released.
bool g_buildHeld = false;

// Base of whatever a created handle points to. The virtual destructor lets Release delete through
// it without knowing the kind. Handles are cast straight from void* to object*, so object must
// stay the first and only base, at the same address as the derived object.
struct object {
    virtual ~object() = default;
};
// A buffer's storage. It is sized once in clCreateBuffer and never resized, so pointers from
// clEnqueueMapBuffer and fake_cl_memory hold until the buffer is released.
struct memory final : object {
    std::vector<uint8_t> bytes;
};
// Keeps its name for clGetKernelInfo and the launched callback. Names longer than 63 characters
// are cut by SetText.
struct kernel final : object {
    char name[64] = {};
};
// Becomes built only through a successful clBuildProgram. Both ways of creating kernels refuse a
// program without it.
struct program final : object {
    bool built = false;
};

// Creates every counted object. Release takes the count down again, so live_objects returns to its
// earlier value once everything created since has been released.
template <class T>
T* Make() {
    ++fake_cl.live_objects;
    return new T;
}
// For contexts, queues and events, which need only an identity and a place in the count.
struct plain final : object {};

// Shared by all release calls. There is no reference count: the first release destroys the object,
// and the handle must not be used afterwards. A null handle is refused and leaves the count alone.
cl_int Release(void* handle) {
    if (handle == nullptr) return CL_INVALID_VALUE;
    --fake_cl.live_objects;
    delete static_cast<object*>(handle);
    return CL_SUCCESS;
}

// Counts the call and fires the fault when it matches: true with *status set when the call
// must answer that instead; raises when the fault says so.
bool Fault(int entry, cl_uint param, cl_int* status) {
    // Counted before the faults are looked at, so calls that fail or raise are included.
    ++fake_cl.calls[entry];
    for (fake_cl_fault& f : fake_cl.fault) {
        // A fault with param 0 matches whatever parameter the call has. An entry of -1 matches no
        // call, which is how a slot is switched off.
        if (f.entry != entry || (f.param != 0 && f.param != param)) continue;
        ++f.matched;
        // With nth = 2 the first match only raises matched to 1, the second fires, and the third
        // passes again. With nth = 0 each match fires.
        if (f.nth != 0 && f.matched != f.nth) continue;
        // The exception leaves through the OpenCL entry point itself, with *status not written.
        // The match has been counted by then.
        if (f.raise != 0) throw fake_cl_raise{};
        *status = f.status;
        // The first slot that fires ends the search, so later slots do not count this call as a
        // match.
        return true;
    }
    // *status is left untouched here. Callers that go on to use it must therefore set it to
    // CL_SUCCESS beforehand.
    return false;
}

// Ends the calls that return a handle or a pointer. On failure it returns null and does not free
// `made`, so callers create the object only once the status is known to be good.
template <class T>
T* Handle(cl_int* errcode, cl_int status, T* made) {
    if (errcode != nullptr) *errcode = status;
    return status == CL_SUCCESS ? made : nullptr;
}

// The query protocol of the clGet…Info calls: the size is reported first, even when the room then
// proves too small, and a null `out` asks for the size alone.
cl_int Answer(const void* value, size_t size, size_t room, void* out, size_t* sizeOut) {
    if (sizeOut != nullptr) *sizeOut = size;
    if (out == nullptr) return CL_SUCCESS;
    if (room < size) return CL_INVALID_VALUE;
    std::memcpy(out, value, size);
    return CL_SUCCESS;
}

// The size includes the terminating zero: "OpenCL C 1.2 " has 13 characters and reports 14.
cl_int AnswerText(const char* text, size_t room, void* out, size_t* sizeOut) {
    return Answer(text, std::strlen(text) + 1, room, out, sizeOut);
}

// Clearing the whole field and copying at most size - 1 characters keeps the last byte zero, so
// text that is too long is cut but still terminated. The size must be at least 1.
void SetText(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

}  // namespace

extern "C" {

// Clears the script and the records, then describes one platform with one GPU. Objects still alive
// are not freed although their count goes to 0, so handles should be released before a reset or
// their later release will upset the new count.
__attribute__((visibility("default"))) void fake_cl_reset() {
    std::memset(&fake_cl, 0, sizeof(fake_cl));
    fake_cl.platform_count = 1;
    fake_cl_platform& p = fake_cl.platforms[0];
    SetText(p.name, sizeof(p.name), "Intel(R) OpenCL");
    p.device_count = 1;
    fake_cl_device& d = p.devices[0];
    SetText(d.name, sizeof(d.name), "Intel(R) HD Graphics 4600");
    SetText(d.driver, sizeof(d.driver), "20.19.15.4531");
    // The trailing space belongs to the standard form, where a vendor part, empty here, follows
    // the version number.
    SetText(d.c_version, sizeof(d.c_version), "OpenCL C 1.2 ");
    SetText(d.extensions, sizeof(d.extensions),
            "cl_intel_motion_estimation cl_khr_fp16 cl_khr_gl_sharing cl_khr_spir cl_khr_image2d_from_buffer");
    d.type = CL_DEVICE_TYPE_GPU;
    d.compute_units = 20;
    d.clock_mhz = 1250;
    d.global_memory = 1717986918ull;
    d.constant_buffer = 65536;
    d.local_memory = 65536;
    d.work_group_size = 512;
    d.work_item_dimensions = 3;
    d.work_item_sizes[0] = d.work_item_sizes[1] = d.work_item_sizes[2] = 512;
    const cl_uint widths[6] = {1, 1, 1, 1, 1, 1};
    std::memcpy(d.vector_widths, widths, sizeof(widths));
    d.cache_line = 64;
    d.cache_size = 2097152;
    d.unified_memory = CL_TRUE;
    // A quarter of global_memory, rounded down: 1717986918 / 4 = 429496729.5.
    d.max_allocation = 429496729ull;
    d.address_bits = 64;
    // The clearing above leaves 0 in these fields, which is a usable entry index, so both slots
    // have to be switched off explicitly.
    fake_cl.fault[0].entry = fake_cl.fault[1].entry = -1;
    SetText(fake_cl.build_log, sizeof(fake_cl.build_log), "");
    // The run time that event profiling reports, in nanoseconds: 1 ms.
    fake_cl.run_ns = 1000000;
    std::lock_guard<std::mutex> hold(g_buildLock);
    g_buildHeld = false;
}

// Returns 1 as soon as a build has stopped at the hold, or at once if one already has since the
// last reset, and 0 when the time runs out. It lets a test be sure that another thread is inside
// clBuildProgram before it goes on.
__attribute__((visibility("default"))) int fake_cl_wait_for_held_build(int ms) {
    std::unique_lock<std::mutex> hold(g_buildLock);
    return g_buildChanged.wait_for(hold, std::chrono::milliseconds(ms), [] { return g_buildHeld; }) ? 1 : 0;
}

// Direct access to a buffer's bytes, past the call counts and the faults. A null buffer gives a
// null pointer and size 0.
__attribute__((visibility("default"))) unsigned char* fake_cl_memory(cl_mem buffer, size_t* size) {
    auto* m = reinterpret_cast<memory*>(buffer);
    *size = m != nullptr ? m->bytes.size() : 0;
    return m != nullptr ? m->bytes.data() : nullptr;
}

// The flag is cleared under the lock so that a build between testing it and going to sleep cannot
// miss the notification.
__attribute__((visibility("default"))) void fake_cl_release_builds() {
    std::lock_guard<std::mutex> hold(g_buildLock);
    fake_cl.hold_builds = 0;
    g_buildChanged.notify_all();
}

// ---- platforms and devices

cl_int clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
    cl_int status;
    if (Fault(fake_clGetPlatformIDs, 0, &status)) return status;
    // The full count, even when num_entries has room for fewer.
    if (num_platforms != nullptr) *num_platforms = static_cast<cl_uint>(fake_cl.platform_count);
    if (platforms == nullptr) return num_platforms != nullptr ? CL_SUCCESS : CL_INVALID_VALUE;
    for (cl_uint i = 0; i < num_entries && i < static_cast<cl_uint>(fake_cl.platform_count); ++i) {
        // The handle is the address of the script's own entry. It is not in live_objects, and
        // later changes to the script show through it.
        platforms[i] = reinterpret_cast<cl_platform_id>(&fake_cl.platforms[i]);
    }
    // Reached only when a list was asked for. With no platforms, a count-only query has already
    // returned CL_SUCCESS with a count of 0.
    return fake_cl.platform_count == 0 ? -1001 /* CL_PLATFORM_NOT_FOUND_KHR */ : CL_SUCCESS;
}

cl_int clGetPlatformInfo(cl_platform_id platform, cl_platform_info param_name, size_t param_value_size,
                         void* param_value, size_t* param_value_size_ret) {
    cl_int status;
    if (Fault(fake_clGetPlatformInfo, param_name, &status)) return status;
    if (param_name != CL_PLATFORM_NAME) return CL_INVALID_VALUE;
    const auto* p = reinterpret_cast<const fake_cl_platform*>(platform);
    return AnswerText(p->name, param_value_size, param_value, param_value_size_ret);
}

cl_int clGetDeviceIDs(cl_platform_id platform, cl_device_type device_type, cl_uint num_entries,
                      cl_device_id* devices, cl_uint* num_devices) {
    cl_int status;
    if (Fault(fake_clGetDeviceIDs, 0, &status)) return status;
    auto* p = reinterpret_cast<fake_cl_platform*>(platform);
    cl_uint found = 0;
    for (int i = 0; i < p->device_count; ++i) {
        // The type is a bit mask, so a request for several types, or for all, finds any device
        // that shares a bit with it.
        if ((p->devices[i].type & device_type) == 0) continue;
        // Counting goes on when the list is full: with three matching devices and num_entries 1,
        // one handle is written and 3 is reported.
        if (devices != nullptr && found < num_entries) devices[found] = reinterpret_cast<cl_device_id>(&p->devices[i]);
        ++found;
    }
    if (num_devices != nullptr) *num_devices = found;
    return found == 0 ? CL_DEVICE_NOT_FOUND : CL_SUCCESS;
}

cl_int clGetDeviceInfo(cl_device_id device, cl_device_info param_name, size_t param_value_size, void* param_value,
                       size_t* param_value_size_ret) {
    cl_int status;
    if (Fault(fake_clGetDeviceInfo, param_name, &status)) return status;
    const auto* d = reinterpret_cast<const fake_cl_device*>(device);
    // Takes the size from the field's own type, so each field in fake_cl_device must have the
    // width that OpenCL gives to its query.
    const auto answer = [&](const auto& value) {
        return Answer(&value, sizeof(value), param_value_size, param_value, param_value_size_ret);
    };
    switch (param_name) {
        case CL_DEVICE_NAME: return AnswerText(d->name, param_value_size, param_value, param_value_size_ret);
        case CL_DRIVER_VERSION: return AnswerText(d->driver, param_value_size, param_value, param_value_size_ret);
        case CL_DEVICE_OPENCL_C_VERSION:
            return AnswerText(d->c_version, param_value_size, param_value, param_value_size_ret);
        case CL_DEVICE_EXTENSIONS:
            return AnswerText(d->extensions, param_value_size, param_value, param_value_size_ret);
        case CL_DEVICE_MAX_COMPUTE_UNITS: return answer(d->compute_units);
        case CL_DEVICE_MAX_CLOCK_FREQUENCY: return answer(d->clock_mhz);
        case CL_DEVICE_GLOBAL_MEM_SIZE: return answer(d->global_memory);
        case CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE: return answer(d->constant_buffer);
        case CL_DEVICE_LOCAL_MEM_SIZE: return answer(d->local_memory);
        case CL_DEVICE_MAX_WORK_GROUP_SIZE: return answer(d->work_group_size);
        case CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS: return answer(d->work_item_dimensions);
        // The lambda takes its argument by reference, so the array does not decay to a pointer and
        // all its elements are copied.
        case CL_DEVICE_MAX_WORK_ITEM_SIZES: return answer(d->work_item_sizes);
        case CL_DEVICE_NATIVE_VECTOR_WIDTH_CHAR: return answer(d->vector_widths[0]);
        case CL_DEVICE_NATIVE_VECTOR_WIDTH_SHORT: return answer(d->vector_widths[1]);
        case CL_DEVICE_NATIVE_VECTOR_WIDTH_INT: return answer(d->vector_widths[2]);
        case CL_DEVICE_NATIVE_VECTOR_WIDTH_LONG: return answer(d->vector_widths[3]);
        case CL_DEVICE_NATIVE_VECTOR_WIDTH_FLOAT: return answer(d->vector_widths[4]);
        case CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE: return answer(d->vector_widths[5]);
        case CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE: return answer(d->cache_line);
        case CL_DEVICE_GLOBAL_MEM_CACHE_SIZE: return answer(d->cache_size);
        case CL_DEVICE_HOST_UNIFIED_MEMORY: return answer(d->unified_memory);
        case CL_DEVICE_MAX_MEM_ALLOC_SIZE: return answer(d->max_allocation);
        case CL_DEVICE_ADDRESS_BITS: return answer(d->address_bits);
        default: return CL_INVALID_VALUE;
    }
}

// ---- context and queue

cl_context clCreateContext(const cl_context_properties*, cl_uint num_devices, const cl_device_id* devices,
                           void(CL_CALLBACK*)(const char*, const void*, size_t, void*), void*, cl_int* errcode_ret) {
    cl_int status = CL_SUCCESS;
    // The fault is asked first, and its status is not overwritten by the argument check. The other
    // create calls keep the same order.
    if (!Fault(fake_clCreateContext, 0, &status) && (num_devices != 1 || devices == nullptr)) {
        status = CL_INVALID_VALUE;
    }
    // The object is made only on success, so a refused call leaves live_objects as it was.
    return Handle(errcode_ret, status, status == CL_SUCCESS ? reinterpret_cast<cl_context>(Make<plain>()) : nullptr);
}

cl_context clCreateContextFromType(const cl_context_properties*, cl_device_type,
                                   void(CL_CALLBACK*)(const char*, const void*, size_t, void*), void*,
                                   cl_int* errcode_ret) {
    // Counted by index without going through Fault, so a scripted fault has no effect here. The
    // other calls that only count and refuse work the same way.
    ++fake_cl.calls[3];
    return Handle<_cl_context>(errcode_ret, CL_INVALID_OPERATION, nullptr);
}

cl_int clReleaseContext(cl_context context) {
    cl_int status;
    // A release that is made to fail keeps the object alive and counted.
    if (Fault(fake_clReleaseContext, 0, &status)) return status;
    return Release(context);
}

cl_int clGetContextInfo(cl_context, cl_context_info, size_t, void*, size_t*) {
    ++fake_cl.calls[15];
    return CL_INVALID_OPERATION;
}

cl_command_queue clCreateCommandQueue(cl_context context, cl_device_id device, cl_command_queue_properties properties,
                                      cl_int* errcode_ret) {
    cl_int status = CL_SUCCESS;
    if (!Fault(fake_clCreateCommandQueue, 0, &status) && (context == nullptr || device == nullptr)) {
        status = CL_INVALID_VALUE;
    }
    // Recorded even when the call fails.
    fake_cl.queue_properties = properties;
    return Handle(errcode_ret, status,
                  status == CL_SUCCESS ? reinterpret_cast<cl_command_queue>(Make<plain>()) : nullptr);
}

cl_int clReleaseCommandQueue(cl_command_queue queue) {
    cl_int status;
    if (Fault(fake_clReleaseCommandQueue, 0, &status)) return status;
    return Release(queue);
}

cl_int clGetCommandQueueInfo(cl_command_queue, cl_command_queue_info, size_t, void*, size_t*) {
    ++fake_cl.calls[14];
    return CL_INVALID_OPERATION;
}

cl_int clFlush(cl_command_queue) {
    cl_int status;
    if (Fault(fake_clFlush, 0, &status)) return status;
    return CL_SUCCESS;
}

cl_int clFinish(cl_command_queue) {
    // Nothing is ever pending, because each enqueue call does its work before it returns.
    ++fake_cl.calls[35];
    return CL_SUCCESS;
}

// ---- programs

cl_program clCreateProgramWithBinary(cl_context, cl_uint num_devices, const cl_device_id*, const size_t* lengths,
                                     const unsigned char** binaries, cl_int* binary_status, cl_int* errcode_ret) {
    cl_int status = CL_SUCCESS;
    if (!Fault(fake_clCreateProgramWithBinary, 0, &status) && (num_devices != 1 || lengths == nullptr)) {
        status = CL_INVALID_VALUE;
    }
    if (binary_status != nullptr) *binary_status = status;
    if (status != CL_SUCCESS) return Handle<_cl_program>(errcode_ret, status, nullptr);
    const int n = fake_cl.binaries++;
    // Sizes are kept for the first eight binaries only, while the counter runs on.
    if (n < 8) fake_cl.binary_sizes[n] = lengths[0];
    static const unsigned char kMagic[4] = {'B', 'C', 0xc0, 0xde};
    // The length is tested first so that the comparison does not read past a binary shorter than
    // four bytes.
    if (lengths[0] >= 4 && std::memcmp(binaries[0], kMagic, 4) == 0) ++fake_cl.bitcode_binaries;
    return Handle(errcode_ret, status, reinterpret_cast<cl_program>(Make<program>()));
}

cl_program clCreateProgramWithSource(cl_context, cl_uint, const char**, const size_t*, cl_int* errcode_ret) {
    ++fake_cl.calls[6];
    return Handle<_cl_program>(errcode_ret, CL_INVALID_OPERATION, nullptr);
}

#ifndef FAKE_CL_WITHOUT_BUILD
cl_int clBuildProgram(cl_program p, cl_uint, const cl_device_id*, const char* options,
                      void(CL_CALLBACK*)(cl_program, void*), void*) {
    {
        // The lock covers only the hold. It is given up during the wait, which lets
        // fake_cl_release_builds in, and released before the build itself is recorded.
        std::unique_lock<std::mutex> hold(g_buildLock);
        if (fake_cl.hold_builds != 0) {
            g_buildHeld = true;
            g_buildChanged.notify_all();
            g_buildChanged.wait(hold, [] { return fake_cl.hold_builds == 0; });
        }
    }
    // Counted after the hold, so a build that is still held does not show in builds yet.
    const int build = ++fake_cl.builds;
    SetText(fake_cl.build_options, sizeof(fake_cl.build_options), options != nullptr ? options : "");
    cl_int status;
    if (Fault(fake_clBuildProgram, 0, &status)) return status;
    // Builds are numbered from 1: failing_build = 2 fails the second build only, and 0 fails none.
    if (build == fake_cl.failing_build) return CL_BUILD_PROGRAM_FAILURE;
    reinterpret_cast<program*>(p)->built = true;
    return CL_SUCCESS;
}
#endif

cl_int clGetProgramBuildInfo(cl_program, cl_device_id, cl_program_build_info param_name, size_t param_value_size,
                             void* param_value, size_t* param_value_size_ret) {
    cl_int status;
    if (Fault(fake_clGetProgramBuildInfo, param_name, &status)) return status;
    if (param_name != CL_PROGRAM_BUILD_LOG) return CL_INVALID_VALUE;
    // One log for all programs, whether or not they were built.
    return AnswerText(fake_cl.build_log, param_value_size, param_value, param_value_size_ret);
}

cl_int clGetProgramInfo(cl_program, cl_program_info, size_t, void*, size_t*) {
    ++fake_cl.calls[21];
    return CL_INVALID_OPERATION;
}

cl_int clReleaseProgram(cl_program program) {
    cl_int status;
    if (Fault(fake_clReleaseProgram, 0, &status)) return status;
    return Release(program);
}

cl_int clCompileProgram(cl_program, cl_uint, const cl_device_id*, const char*, cl_uint, const cl_program*,
                        const char**, void(CL_CALLBACK*)(cl_program, void*), void*) {
    ++fake_cl.calls[37];
    return CL_INVALID_OPERATION;
}

#ifndef FAKE_CL_WITHOUT_LINK
cl_program clLinkProgram(cl_context, cl_uint, const cl_device_id*, const char*, cl_uint, const cl_program*,
                         void(CL_CALLBACK*)(cl_program, void*), void*, cl_int* errcode_ret) {
    ++fake_cl.calls[38];
    return Handle<_cl_program>(errcode_ret, CL_INVALID_OPERATION, nullptr);
}
#endif

// ---- kernels

cl_kernel clCreateKernel(cl_program p, const char* kernel_name, cl_int* errcode_ret) {
    cl_int status = CL_SUCCESS;
    // Without a fault the program is checked first, then its build, and the name last, so an
    // unbuilt program is reported as such even when the name is the missing one.
    if (!Fault(fake_clCreateKernel, 0, &status)) {
        if (p == nullptr) status = CL_INVALID_PROGRAM;
        else if (!reinterpret_cast<program*>(p)->built) status = CL_INVALID_PROGRAM_EXECUTABLE;
        else if (std::strcmp(kernel_name, fake_cl.missing_kernel) == 0) status = CL_INVALID_KERNEL_NAME;
    }
    if (status != CL_SUCCESS) return Handle<_cl_kernel>(errcode_ret, status, nullptr);
    kernel* made = Make<kernel>();
    SetText(made->name, sizeof(made->name), kernel_name);
    return Handle(errcode_ret, status, reinterpret_cast<cl_kernel>(made));
}

cl_int clCreateKernelsInProgram(cl_program p, cl_uint num_kernels, cl_kernel* kernels, cl_uint* num_kernels_ret) {
    cl_int status;
    if (Fault(fake_clCreateKernelsInProgram, 0, &status)) return status;
    if (p == nullptr || !reinterpret_cast<program*>(p)->built) return CL_INVALID_PROGRAM_EXECUTABLE;
    static const char* const kNames[2] = {"Kernel_a", "Kernel_b"};
    // Set before the room is checked, so a caller with too small an array still learns the count.
    if (num_kernels_ret != nullptr) *num_kernels_ret = 2;
    if (kernels == nullptr) return CL_SUCCESS;
    // Checked before anything is made, so a refused call leaves no kernels behind to release.
    if (num_kernels < 2) return CL_INVALID_VALUE;
    for (int i = 0; i < 2; ++i) {
        kernel* made = Make<kernel>();
        SetText(made->name, sizeof(made->name), kNames[i]);
        kernels[i] = reinterpret_cast<cl_kernel>(made);
    }
    return CL_SUCCESS;
}

cl_int clGetKernelInfo(cl_kernel k, cl_kernel_info param_name, size_t param_value_size, void* param_value,
                       size_t* param_value_size_ret) {
    cl_int status;
    if (Fault(fake_clGetKernelInfo, param_name, &status)) return status;
    if (param_name != CL_KERNEL_FUNCTION_NAME || k == nullptr) return CL_INVALID_VALUE;
    return AnswerText(reinterpret_cast<kernel*>(k)->name, param_value_size, param_value, param_value_size_ret);
}

cl_int clGetKernelWorkGroupInfo(cl_kernel, cl_device_id, cl_kernel_work_group_info, size_t, void*, size_t*) {
    ++fake_cl.calls[32];
    return CL_INVALID_OPERATION;
}

cl_int clSetKernelArg(cl_kernel k, cl_uint arg_index, size_t arg_size, const void*) {
    cl_int status;
    // The argument index is the fault's parameter, so a fault can pick out one argument. Index 0
    // cannot be picked out alone, since param 0 matches every argument.
    if (Fault(fake_clSetKernelArg, arg_index, &status)) return status;
    if (k == nullptr) return CL_INVALID_KERNEL;
    // Only the last call's index and size are kept; the argument's value is not looked at.
    fake_cl.last_arg_index = arg_index;
    fake_cl.last_arg_size = arg_size;
    return CL_SUCCESS;
}

cl_int clReleaseKernel(cl_kernel k) {
    cl_int status;
    if (Fault(fake_clReleaseKernel, 0, &status)) return status;
    return Release(k);
}

cl_int clEnqueueNDRangeKernel(cl_command_queue, cl_kernel k, cl_uint work_dim, const size_t*,
                              const size_t* global_work_size, const size_t* local_work_size, cl_uint, const cl_event*,
                              cl_event* event) {
    cl_int status;
    if (Fault(fake_clEnqueueNDRangeKernel, 0, &status)) return status;
    if (k == nullptr || work_dim < 1 || work_dim > 3) return CL_INVALID_WORK_DIMENSION;
    fake_cl.last_work_dim = work_dim;
    for (int i = 0; i < 3; ++i) {
        fake_cl.last_global[i] = global_work_size[i];
        fake_cl.last_local[i] = local_work_size != nullptr ? local_work_size[i] : 0;
    }
    // Tells a launch without a local size from one whose local sizes are zero, as last_local holds
    // zeros in both cases.
    fake_cl.last_local_given = local_work_size != nullptr;
    // An event is made only when asked for. It counts as a live object until clReleaseEvent.
    if (event != nullptr) *event = reinterpret_cast<cl_event>(Make<plain>());
    // The callback stands in for the kernel's work. It runs before the enqueue call returns and
    // after the sizes are recorded, so it can read them.
    if (fake_cl.launched != nullptr) fake_cl.launched(reinterpret_cast<kernel*>(k)->name);
    return CL_SUCCESS;
}

// ---- events

cl_int clWaitForEvents(cl_uint, const cl_event*) {
    cl_int status;
    if (Fault(fake_clWaitForEvents, 0, &status)) return status;
    return CL_SUCCESS;
}

cl_int clGetEventProfilingInfo(cl_event, cl_profiling_info param_name, size_t param_value_size, void* param_value,
                               size_t* param_value_size_ret) {
    cl_int status;
    if (Fault(fake_clGetEventProfilingInfo, param_name, &status)) return status;
    const cl_ulong queued = 5000;
    // The end lies run_ns after every other time: with the default 1000000 it is 1005000 against
    // 5000, so end minus start gives exactly run_ns.
    const cl_ulong value = param_name == CL_PROFILING_COMMAND_END ? queued + fake_cl.run_ns : queued;
    return Answer(&value, sizeof(value), param_value_size, param_value, param_value_size_ret);
}

cl_int clReleaseEvent(cl_event event) {
    cl_int status;
    if (Fault(fake_clReleaseEvent, 0, &status)) return status;
    return Release(event);
}

// ---- buffers

cl_mem clCreateBuffer(cl_context context, cl_mem_flags, size_t size, void*, cl_int* errcode_ret) {
    cl_int status = CL_SUCCESS;
    if (!Fault(fake_clCreateBuffer, 0, &status) && (context == nullptr || size == 0)) status = CL_INVALID_BUFFER_SIZE;
    if (status != CL_SUCCESS) return Handle<_cl_mem>(errcode_ret, status, nullptr);
    memory* made = Make<memory>();
    // Zero-filled, so a read before any write gives a known result. A host pointer passed by the
    // caller is ignored.
    made->bytes.assign(size, 0);
    return Handle(errcode_ret, status, reinterpret_cast<cl_mem>(made));
}

cl_int clReleaseMemObject(cl_mem buffer) {
    cl_int status;
    if (Fault(fake_clReleaseMemObject, 0, &status)) return status;
    return Release(buffer);
}

void* clEnqueueMapBuffer(cl_command_queue, cl_mem buffer, cl_bool, cl_map_flags map_flags, size_t offset, size_t size,
                         cl_uint, const cl_event*, cl_event*, cl_int* errcode_ret) {
    cl_int status = CL_SUCCESS;
    auto* m = reinterpret_cast<memory*>(buffer);
    // The range may end exactly at the buffer's end: of 16 bytes, offset 8 with size 8 is accepted
    // and size 9 is refused.
    if (!Fault(fake_clEnqueueMapBuffer, 0, &status) &&
        (m == nullptr || size == 0 || offset + size > m->bytes.size())) {
        status = CL_INVALID_VALUE;
    }
    // The flags and the size are recorded for refused calls too.
    fake_cl.last_map_flags = map_flags;
    fake_cl.last_map_size = size;
    // The pointer leads into the buffer's own bytes, so writes through it take effect at once and
    // unmapping has nothing to copy back.
    return Handle<void>(errcode_ret, status, status == CL_SUCCESS ? m->bytes.data() + offset : nullptr);
}

cl_int clEnqueueUnmapMemObject(cl_command_queue, cl_mem buffer, void* mapped, cl_uint, const cl_event*, cl_event*) {
    cl_int status;
    if (Fault(fake_clEnqueueUnmapMemObject, 0, &status)) return status;
    return buffer == nullptr || mapped == nullptr ? CL_INVALID_VALUE : CL_SUCCESS;
}

cl_int clEnqueueWriteBuffer(cl_command_queue, cl_mem buffer, cl_bool, size_t offset, size_t size, const void* ptr,
                            cl_uint, const cl_event*, cl_event*) {
    cl_int status;
    if (Fault(fake_clEnqueueWriteBuffer, 0, &status)) return status;
    auto* m = reinterpret_cast<memory*>(buffer);
    if (m == nullptr || ptr == nullptr || size == 0 || offset + size > m->bytes.size()) return CL_INVALID_VALUE;
    // Copied before the call returns, whatever the blocking flag says, so the caller may reuse its
    // memory straight away.
    std::memcpy(m->bytes.data() + offset, ptr, size);
    return CL_SUCCESS;
}

cl_int clEnqueueReadBuffer(cl_command_queue, cl_mem buffer, cl_bool, size_t offset, size_t size, void* ptr, cl_uint,
                           const cl_event*, cl_event*) {
    cl_int status;
    if (Fault(fake_clEnqueueReadBuffer, 0, &status)) return status;
    auto* m = reinterpret_cast<memory*>(buffer);
    if (m == nullptr || ptr == nullptr || size == 0 || offset + size > m->bytes.size()) return CL_INVALID_VALUE;
    // Also immediate: it sees all earlier writes, including those made through a mapping that is
    // still open.
    std::memcpy(ptr, m->bytes.data() + offset, size);
    return CL_SUCCESS;
}

cl_int clEnqueueCopyBuffer(cl_command_queue, cl_mem, cl_mem, size_t, size_t, size_t, cl_uint, const cl_event*,
                           cl_event*) {
    ++fake_cl.calls[7];
    return CL_INVALID_OPERATION;
}

cl_int clEnqueueFillBuffer(cl_command_queue, cl_mem, const void*, size_t, size_t, size_t, cl_uint, const cl_event*,
                           cl_event*) {
    ++fake_cl.calls[34];
    return CL_INVALID_OPERATION;
}

}  // extern "C"
