/*
 * Routes calls made by method id to method objects that are created on first use, and looks after
 * the kernels and buffers those methods work with. InitMethod, RunMethod, SetParam and the general
 * queries fetch their method through the method list and forward the call, while two query kinds
 * are answered from the buffer list alone. UninitMethod drops a method together with the kernels
 * that have no other user. The platform's objects are borrowed, so the platform must live longer
 * than the wrapper.
 */
#include "codec/vpp/rhq_wrapper.h"

#include "codec/vpp/rhq_background.h"
#include "codec/vpp/rhq_color_space_cvt.h"
#include "codec/vpp/rhq_platform.h"

namespace ns_rhq {

namespace {

constexpr krv_result kMissingPieces = 0xfe27ffbf;
constexpr krv_result kNullOut = 0xffbdffbf;
constexpr krv_result kInitUnknown = 0xff08ffba;
constexpr krv_result kRunUnknown = 0xfef8ffba;
constexpr krv_result kSetParamUnknown = 0xfee0ffba;
constexpr krv_result kQueryUnknown = 0xfeadffba;
constexpr krv_result kQueryMappedNoRecord = 0xfebdffbf;
constexpr krv_result kQueryPlanesNoRecord = 0xfed0ffbf;

constexpr int32_t kQueryMapped = 1;
constexpr int32_t kQueryPlanes = 2;

// Returns the base type so that the function's address fits the maker table.
template <class Method>
std::unique_ptr<rhqMethod> Make() {
    return std::make_unique<Method>();
}

// The position in this table is the method id, so the order must not change.
constexpr rhqMethodMakers kLibraryMethods = {{&Make<rhqBackgroundExtracton>, &Make<rhqColorSpaceCvt>}};

}  // namespace

const rhqMethodMakers& rhqLibraryMethods() {
    return kLibraryMethods;
}

// The derived methods reach the platform's objects through this pointer; a null owner clears the
// error helper as well.
krv_result rhqMethod::Init(rhqWrapper* owner) {
    wrapper = owner;
    error_helper = owner != nullptr ? owner->ErrorHelper() : nullptr;
    return 0;
}

// A method exists from the first call that names its id, so running or setting parameters before
// InitMethod reaches an object whose wrapper is still null. The returned pointer survives growth
// of the vector, which moves only the owning pointers, and ends with UninitMethod or the wrapper.
rhqMethod* rhqMethodList::Acquire(int32_t methodId) {
    for (const auto& method : methods_) {
        if (method->method_id == methodId) return method.get();
    }
    // The range test must come before the table is indexed.
    if (methodId < 0 || methodId > 1 || makers_.make[methodId] == nullptr) return nullptr;
    std::unique_ptr<rhqMethod> made = makers_.make[methodId]();
    if (made == nullptr) return nullptr;
    // Known by its id from the start, so that no other id finds it before its Init.
    made->method_id = methodId;
    methods_.push_back(std::move(made));
    return methods_.back().get();
}

// ---- rhqWrapper

rhqWrapper::rhqWrapper(rhqPlatformImp* platform, const rhqMethodMakers& makers)
    : device_(platform->Device()),
      context_(platform->Context()),
      queue_(platform->Queue()),
      program_(platform->Program()),
      entry_points_(platform->EntryPoints()),
      error_helper_(platform->ErrorHelper()),
      methods_(makers),
      kernels_(error_helper_, entry_points_),
      buffers_(queue_, device_, context_, entry_points_, error_helper_) {}

std::unique_ptr<rhqWrapper> rhqWrapper::Create(rhqPlatformImp* platform, krv_result* code,
                                               const rhqMethodMakers& makers) {
    if (platform == nullptr || platform->Queue() == nullptr || platform->Device() == nullptr ||
        platform->Context() == nullptr || platform->EntryPoints() == nullptr || platform->ErrorHelper() == nullptr) {
        *code = kMissingPieces;
        return nullptr;
    }
    *code = 0;
    // The constructor reads these pieces from the platform without testing them, so the checks
    // above have to come first.
    return std::make_unique<rhqWrapper>(platform, makers);
}

// The order is spelled out so that buffers and kernels are gone before the methods are
// uninitialised. No result is looked at, so a reported failure does not stop the later steps.
rhqWrapper::~rhqWrapper() {
    buffers_.ReleaseAll();
    for (const auto& kernel : kernels_.Kernels()) kernel->Release();
    kernels_.Kernels().clear();
    for (const auto& method : methods_.Methods()) method->Uninit();
    methods_.Methods().clear();
}

krv_result rhqWrapper::InitMethod(int32_t methodId) {
    rhqMethod* method = methods_.Acquire(methodId);
    // A repeated call runs Init again on the same object, not on a fresh one.
    return method != nullptr ? method->Init(this) : kInitUnknown;
}

krv_result rhqWrapper::RunMethod(int32_t methodId) {
    rhqMethod* method = methods_.Acquire(methodId);
    return method != nullptr ? method->Run() : kRunUnknown;
}

krv_result rhqWrapper::UninitMethod(int32_t methodId) {
    // The kernels' user marks are addressed by method id, so other ids must not get into this
    // loop.
    if (methodId == 0 || methodId == 1) {
        auto& kernels = kernels_.Kernels();
        for (auto it = kernels.begin(); it != kernels.end();) {
            if ((*it)->User(methodId) == 0) {
                ++it;
                continue;
            }
            (*it)->User(methodId) = 0;
            // A kernel used by methods 0 and 1 survives UninitMethod(0) with one mark cleared and
            // is released by UninitMethod(1).
            if ((*it)->HasUser()) {
                ++it;
                continue;
            }
            (*it)->Release();
            it = kernels.erase(it);
        }
    }
    // Searched directly, because Acquire would create a missing method just to remove it. An id
    // without a method therefore still answers 0, and a later InitMethod starts from a new object.
    auto& methods = methods_.Methods();
    for (auto it = methods.begin(); it != methods.end();) {
        if ((*it)->method_id != methodId) {
            ++it;
            continue;
        }
        (*it)->Uninit();
        it = methods.erase(it);
    }
    return 0;
}

krv_result rhqWrapper::SetParam(int32_t methodId, rhqParamEntry* entries, int32_t count) {
    rhqMethod* method = methods_.Acquire(methodId);
    return method != nullptr ? method->SetParam(entries, count) : kSetParamUnknown;
}

krv_result rhqWrapper::QueryBuffer(int32_t methodId, rhqParamEntry* request, int32_t unused1, int32_t kind,
                                   int32_t unused2) {
    if (kind == kQueryMapped) {
        if (request == nullptr || request->pointer == nullptr) return kQueryMappedNoRecord;
        auto* record = static_cast<rhqMappedQuery*>(request->pointer);
        const rhqBuffer* buffer = buffers_.FindByHost(record->host);
        // An unknown host address also answers 0, so the caller has to test the mapped pointer and
        // not the code.
        record->mapped = buffer != nullptr ? buffer->mapped : nullptr;
        return 0;
    }
    if (kind == kQueryPlanes) {
        if (request == nullptr || request->pointer == nullptr) return kQueryPlanesNoRecord;
        auto* record = static_cast<rhqBufferQuery*>(request->pointer);
        const rhqBuffer* buffer = buffers_.FindByHost(record->host[0]);
        // A buffer that is not mapped has no host address to give: its offsets alone are no
        // address a caller could read.
        uint8_t* const base = buffer != nullptr ? buffer->mapped : nullptr;
        record->mapped[0] = base;
        // Plane 0 starts at the base itself. With a base of 0x1000 and offsets of 0x400 and 0x500
        // the planes are at 0x1000, 0x1400 and 0x1500.
        record->mapped[1] = base != nullptr ? base + buffer->plane_offset[1] : nullptr;
        record->mapped[2] = base != nullptr ? base + buffer->plane_offset[2] : nullptr;
        return 0;
    }
    // Other kinds need a method, and asking creates it if it does not exist yet.
    rhqMethod* method = methods_.Acquire(methodId);
    return method != nullptr ? method->Query(request, unused1, kind, unused2) : kQueryUnknown;
}

krv_result rhqCreateWrapper(rhqInterface** out, rhqPlatform* platform) {
    if (out == nullptr) return kNullOut;
    *out = nullptr;
    krv_result code = kMissingPieces;
    // The cast gives null for a null platform or one of another class, which Create answers with
    // kMissingPieces.
    std::unique_ptr<rhqWrapper> wrapper = rhqWrapper::Create(dynamic_cast<rhqPlatformImp*>(platform), &code);
    *out = wrapper.release();
    // The caller now owns the wrapper and may delete it through rhqInterface, whose destructor is
    // virtual. After a failure *out is null.
    return code;
}

}  // namespace ns_rhq
