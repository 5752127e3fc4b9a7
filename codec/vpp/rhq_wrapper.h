// A GPU wrapper: one algorithm's view of a ready GPU processing platform, through which it
// drives GPU methods by id (0 the background extraction, 1 the colour-space conversion).
//
// The wrapper owns the methods made so far, the kernels they share (released when no method
// uses them any more) and the OpenCL buffers. Callers make it once the platform's IsReady
// answered non-zero, call InitMethod for each method they want, then per frame SetParam and
// RunMethod (and QueryBuffer to reach mapped results in place), and UninitMethod for each
// method before destroying the wrapper, which must not outlive its platform. A wrapper and
// everything in it is used by one thread at a time and takes no lock; every run is
// synchronous.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/vpp/krv_vpp.h"
#include "codec/vpp/rhq_buffer.h"
#include "codec/vpp/rhq_kernel.h"

namespace ns_rhq {

class rhqPlatformImp;
class rhqWrapper;

// One parameter of a method: what the pointer addresses (a picture or array descriptor, a
// parameter record or a value) depends on the method; for pictures and arrays the value is
// the skip-transfer flag.
struct rhqParamEntry {
    int32_t type;
    void* pointer;
    int32_t value;
};

// QueryBuffer kind 1: a host plane in, the mapped base of its buffer out.
struct rhqMappedQuery {
    void* host;
    void* mapped;
};

// QueryBuffer kind 2: the host picture's planes in (plane 0 finds the buffer), the mapped
// planes of its buffer out.
struct rhqBufferQuery {
    uint8_t* host[3];
    uint8_t* mapped[3];
};

class rhqInterface {
public:
    virtual ~rhqInterface() = default;
    virtual krv_result InitMethod(int32_t methodId) = 0;
    virtual krv_result RunMethod(int32_t methodId) = 0;
    virtual krv_result UninitMethod(int32_t methodId) = 0;
    virtual krv_result SetParam(int32_t methodId, rhqParamEntry* entries, int32_t count) = 0;
    // `unused1` and `unused2` are not read.
    virtual krv_result QueryBuffer(int32_t methodId, rhqParamEntry* request, int32_t unused1, int32_t kind,
                                   int32_t unused2) = 0;
};

// The base of the GPU methods; every operation answers 0 here. Init binds the method to its
// wrapper and the wrapper's error helper.
class rhqMethod {
public:
    virtual ~rhqMethod() = default;
    virtual krv_result Init(rhqWrapper* wrapper);
    virtual krv_result Uninit() { return 0; }
    virtual krv_result Run() { return 0; }
    virtual krv_result SetParam(rhqParamEntry* /*entries*/, int32_t /*count*/) { return 0; }
    virtual krv_result Query(rhqParamEntry* /*request*/, int32_t /*unused1*/, int32_t /*kind*/, int32_t /*unused2*/) {
        return 0;
    }

    int32_t method_id = 0;
    rhqWrapper* wrapper = nullptr;
    ns_util::krvCErrHelp* error_helper = nullptr;
};

// Who makes the method of each id, in its initial state; null where this library has none.
using rhqMethodMaker = std::unique_ptr<rhqMethod> (*)();
struct rhqMethodMakers {
    rhqMethodMaker make[2];
};
const rhqMethodMakers& rhqLibraryMethods();

class rhqMethodList {
public:
    explicit rhqMethodList(const rhqMethodMakers& makers) : makers_(makers) {}

    // The first method of that id, or a new one appended; null for an id no maker serves.
    rhqMethod* Acquire(int32_t methodId);

    std::vector<std::unique_ptr<rhqMethod>>& Methods() { return methods_; }

private:
    std::vector<std::unique_ptr<rhqMethod>> methods_;
    rhqMethodMakers makers_;
};

class rhqWrapper final : public rhqInterface {
public:
    // A wrapper on the platform's objects, or null with *code 0xfe27ffbf when the platform
    // lacks its queue, device, context, entry points or error helper. `makers` serves the
    // method ids (tests bring methods of their own).
    static std::unique_ptr<rhqWrapper> Create(rhqPlatformImp* platform, krv_result* code,
                                              const rhqMethodMakers& makers = rhqLibraryMethods());
    // Releases every buffer, then every kernel, then uninitialises every method.
    ~rhqWrapper() override;

    krv_result InitMethod(int32_t methodId) override;
    krv_result RunMethod(int32_t methodId) override;
    // Releases the kernels no other method uses, then uninitialises the method; 0.
    krv_result UninitMethod(int32_t methodId) override;
    krv_result SetParam(int32_t methodId, rhqParamEntry* entries, int32_t count) override;
    // Kinds 1 and 2 read the buffer list (no method needed); others go to the method.
    krv_result QueryBuffer(int32_t methodId, rhqParamEntry* request, int32_t unused1, int32_t kind,
                           int32_t unused2) override;

    rhqDevice* Device() const { return device_; }
    rhqContext* Context() const { return context_; }
    rhqCommandQueue* Queue() const { return queue_; }
    rhqProgram* Program() const { return program_; }
    const rhqEntryPoints* EntryPoints() const { return entry_points_; }
    ns_util::krvCErrHelp* ErrorHelper() const { return error_helper_; }
    rhqMethodList& MethodList() { return methods_; }
    rhqKernelList& KernelList() { return kernels_; }
    rhqBufferList& BufferList() { return buffers_; }

    rhqWrapper(rhqPlatformImp* platform, const rhqMethodMakers& makers);

private:
    rhqDevice* device_;
    rhqContext* context_;
    rhqCommandQueue* queue_;
    rhqProgram* program_;
    const rhqEntryPoints* entry_points_;
    ns_util::krvCErrHelp* error_helper_;
    rhqMethodList methods_;
    rhqKernelList kernels_;
    rhqBufferList buffers_;
};

// The wrapper of a platform made by rhqCreatePlatform: 0, 0xffbdffbf for a null out,
// 0xfe27ffbf for a platform of another kind or one without its pieces.
krv_result rhqCreateWrapper(rhqInterface** out, rhqPlatform* platform);

}  // namespace ns_rhq
