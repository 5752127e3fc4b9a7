// The test OpenCL run time (fake_opencl.cpp, built as fake_opencl.so): a shared object that
// exports the 39 entry points the GPU layer loads, answering from a script the test writes
// and recording what it was asked. A test reaches the script by loading the same file
// (symbol "fake_cl"); fake_cl_reset() puts the defaults back: one platform "Intel(R) OpenCL"
// with one GPU, an "Intel(R) HD Graphics 4600" of 20 compute units that the product's rules
// take, and everything succeeding.
//
// Buffers are host memory: a map gives their bytes, reads and writes copy them, so the map
// and transfer paths carry data here too. A fault makes one call (or every call) of one
// entry point answer a status or raise a C++ exception, which the layer's guard must catch.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <cstddef>
#include <cstdint>

struct fake_cl_device {
    char name[512];
    char driver[512];
    char c_version[64];
    char extensions[1024];
    cl_device_type type;
    cl_uint compute_units;
    cl_uint clock_mhz;
    cl_ulong global_memory;
    cl_ulong constant_buffer;
    cl_ulong local_memory;
    size_t work_group_size;
    cl_uint work_item_dimensions;
    size_t work_item_sizes[3];
    cl_uint vector_widths[6];
    cl_uint cache_line;
    cl_ulong cache_size;
    cl_bool unified_memory;
    cl_ulong max_allocation;
    cl_uint address_bits;
};

struct fake_cl_platform {
    char name[256];
    int device_count;
    fake_cl_device devices[2];
};

// Entry points by their index in the layer's table.
enum fake_cl_entry : int {
    fake_clBuildProgram = 0,
    fake_clCreateBuffer = 1,
    fake_clCreateCommandQueue = 2,
    fake_clCreateKernel = 4,
    fake_clCreateProgramWithBinary = 5,
    fake_clEnqueueMapBuffer = 8,
    fake_clEnqueueNDRangeKernel = 9,
    fake_clEnqueueReadBuffer = 10,
    fake_clEnqueueUnmapMemObject = 11,
    fake_clEnqueueWriteBuffer = 12,
    fake_clFlush = 13,
    fake_clGetDeviceIDs = 16,
    fake_clGetDeviceInfo = 17,
    fake_clGetPlatformIDs = 18,
    fake_clGetPlatformInfo = 19,
    fake_clGetProgramBuildInfo = 20,
    fake_clReleaseCommandQueue = 22,
    fake_clReleaseContext = 23,
    fake_clReleaseEvent = 24,
    fake_clReleaseKernel = 25,
    fake_clReleaseMemObject = 26,
    fake_clReleaseProgram = 27,
    fake_clSetKernelArg = 28,
    fake_clWaitForEvents = 29,
    fake_clCreateContext = 30,
    fake_clGetKernelInfo = 31,
    fake_clGetEventProfilingInfo = 33,
    fake_clCreateKernelsInProgram = 36,
    fake_cl_entries = 39,
};

struct fake_cl_fault {
    int entry;      // -1: no fault
    int nth;        // the nth matching call from the reset or the last fault set (1 = the next); 0: every one
    cl_uint param;  // queries: only calls that ask this (0: any)
    cl_int status;  // answered instead of the call's own
    int raise;      // raise instead of answering
    int matched;    // matching calls so far (the fake's count)
};

struct fake_cl_state {
    // The script.
    int platform_count;
    fake_cl_platform platforms[3];
    fake_cl_fault fault[2];  // two faults at once, in different calls
    int failing_build;          // this clBuildProgram call (1 = the first) fails; 0: none
    char build_log[512];        // what a failed build logs
    char missing_kernel[64];    // clCreateKernel of this name fails
    cl_ulong run_ns;            // every launch's end - queued
    int hold_builds;            // clBuildProgram waits for fake_cl_release_builds()
    // Called after every launch that succeeds, with the kernel's name: a test gives a kernel
    // its effect on the buffers (fake_cl_memory).
    void (*launched)(const char* kernel);
    // The record.
    int calls[fake_cl_entries];
    int live_objects;  // contexts, queues, programs, kernels, buffers and events not released
    char build_options[512];
    int builds;
    int binaries;                  // programs made from binaries
    size_t binary_sizes[8];        // in the order they were made
    int bitcode_binaries;          // of them, those that start with LLVM's bitcode magic
    cl_uint last_arg_index;
    size_t last_arg_size;
    cl_uint last_work_dim;
    size_t last_global[3];
    size_t last_local[3];
    int last_local_given;
    cl_map_flags last_map_flags;
    size_t last_map_size;
    cl_command_queue_properties queue_properties;
};

extern "C" {
extern fake_cl_state fake_cl;
void fake_cl_reset();
// Blocks until a build is being held (1) or `ms` milliseconds passed (0).
int fake_cl_wait_for_held_build(int ms);
void fake_cl_release_builds();
// The bytes of a buffer the fake made (null for none), *size their count.
unsigned char* fake_cl_memory(cl_mem buffer, size_t* size);
}

// What a raising call throws.
struct fake_cl_raise {};
