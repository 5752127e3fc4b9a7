/*
 * Routes pictures, parameters and commands to one algorithm per method id, created at first use
 * and kept until Uninit. The instance owns what its algorithms share: the thread pool, the error
 * reporter and one integer, whose addresses each new algorithm receives in Announce. Init belongs
 * before the first use, because it discards existing algorithms and makes the reporter that later
 * ones are given. The outer class only forwards to the implementation, and the entries at the end
 * create it directly or through the loader's factory.
 */
#include "codec/vpp/krv_vpp_wrapper.h"

#include <new>
#include <utility>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_cpu_model.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_trace.h"
#include "codec/util/krv_vpp_loader.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::krv_failed;

namespace {

// Control compares these two as whole words before splitting a command; split, they would read as
// command 0x70 of methods 1 and 4.
constexpr uint32_t kCommandLendPool = 0x70000001;
constexpr uint32_t kCommandSharedValue = 0x70000004;
constexpr int32_t kOddRegionsAllowed = 5;  // the cubic resampler takes any region

// The low 24 bits are the method and the top byte the parameter or command: 0x0300001d is
// parameter 3 of method 29.
constexpr int32_t MethodOf(uint32_t packed) {
    return static_cast<int32_t>(packed & 0xffffffu);
}
constexpr int32_t ParameterOf(uint32_t packed) {
    return static_cast<int32_t>(packed >> 24);
}

}  // namespace

// The flags are captured by value, so the options stay usable after this call returns.
krv_vpp_options krv_vpp_default_options(uint32_t cpu_flags) {
    krv_vpp_options options;
    options.create_algo = [cpu_flags](int32_t method) { return krvVppCreateAlgo(method, cpu_flags); };
    return options;
}

// ---- krvCVppWrapperImpl

krvCVppWrapperImpl::krvCVppWrapperImpl(krv_vpp_options options) : options_(std::move(options)) {}

krvCVppWrapperImpl::~krvCVppWrapperImpl() {
    Uninit();
}

// Calling it again starts afresh: algorithms lose their settings and a lent pool must be lent
// again. The shared value survives, since Uninit does not touch it. A null param just means no
// callback.
krv_result krvCVppWrapperImpl::Init(const krvDecoderInitParam* param, int32_t /*reserved*/) {
    Uninit();
    krvIEventCallBack* callback = param != nullptr ? param->event_callback : nullptr;
    err_help_ = std::make_unique<ns_util::krvCErrHelp>(callback, options_.clock);
    return 0;
}

krv_result krvCVppWrapperImpl::Uninit() {
    // The pool goes first: a lent one is only forgotten, and no algorithm may use it while
    // it is deleted.
    thread_mgr_.Reset();
    for (auto& [method, algo] : algos_)
        algo.reset();  // ascending method ids
    algos_.clear();
    // The reporter goes after the algorithms, which were given its raw pointer.
    err_help_.reset();
    return 0;
}

// The method may be a packed word; its top byte is dropped. Reporting does not alter the result,
// and before Init there is no reporter, so failures are only returned.
krv_result krvCVppWrapperImpl::Process(uint32_t method, krvPicture* in, krvPicture* out) {
    const krv_result result = RunAlgo(MethodOf(method), in, out);
    // Every failed picture is reported, the instance's own refusals included.
    if (err_help_ != nullptr && krv_failed(result))
        err_help_->Report(1, "[P]=%d", static_cast<int32_t>(result));
    return result;
}

// Null is tested first because CheckRegion takes references. Regions are tested before GetAlgo, so
// a refused picture never creates an algorithm.
krv_result krvCVppWrapperImpl::RunAlgo(int32_t method, krvPicture* in, krvPicture* out) {
    if (in == nullptr || out == nullptr) return rc::process_null_picture;
    if (krv_failed(CheckRegion(method, *in)) || krv_failed(CheckRegion(method, *out))) return rc::odd_region;
    krvIVppAlgoBase* algo = GetAlgo(method);
    if (algo == nullptr) return rc::process_no_algorithm;

    // The algorithm works on copies: whatever it moves stays out of the caller's records.
    // The output copy carries its own region as side data.
    krvPicture in_copy = *in;
    // The copies are shallow: samples are still written to the caller's planes, while changes to
    // the record's fields are lost on return.
    krvPicture out_copy = *out;
    // Lives on the stack for this one call, so an algorithm must not keep the side-data pointer.
    krvVppSideRegion region{out->region_x, out->region_y, out->region_width, out->region_height};
    out_copy.side_info = &region;
    out_copy.side_info_size = kKrvSideRegionTag;
    return algo->Process(&in_copy, &out_copy);
}

// Creates the algorithm if needed, so parameters can be set before the first picture. Reading a
// parameter does the same.
krv_result krvCVppWrapperImpl::SetParam(int32_t method, int32_t id, void* value) {
    krvIVppAlgoBase* algo = GetAlgo(method);
    return algo != nullptr ? algo->SetParam(id, value) : rc::set_param_no_algorithm;
}

krv_result krvCVppWrapperImpl::SetParamPacked(uint32_t packed, void* value) {
    krvIVppAlgoBase* algo = GetAlgo(MethodOf(packed));
    return algo != nullptr ? algo->SetParam(ParameterOf(packed), value) : rc::set_param_packed_no_algorithm;
}

krv_result krvCVppWrapperImpl::GetParam(int32_t method, int32_t id, void* value) {
    krvIVppAlgoBase* algo = GetAlgo(method);
    return algo != nullptr ? algo->GetParam(id, value) : rc::get_param_no_algorithm;
}

krv_result krvCVppWrapperImpl::GetParamPacked(uint32_t packed, void* value) {
    krvIVppAlgoBase* algo = GetAlgo(MethodOf(packed));
    return algo != nullptr ? algo->GetParam(ParameterOf(packed), value) : rc::get_param_packed_no_algorithm;
}

krv_result krvCVppWrapperImpl::Control(uint32_t command, void* object, void* argument) {
    if (command == kCommandLendPool) {
        if (object == nullptr) return 0;
        // A lender without a pool, or one that cannot take this pool's size, leaves the own
        // pool in place; the algorithms hear of the pool either way.
        thread_mgr_.ShareThreadMgr(static_cast<ns_util::krvCThreadMgrWrapper*>(object));
        // Entries may be null, as GetAlgo also stores failed creations. Algorithms made later get
        // the same pool object from Announce.
        for (auto& [method, algo] : algos_)
            if (algo != nullptr) algo->SetParam(krv_vpp_param::thread_mgr, &thread_mgr_);
        return 0;
    }
    if (command == kCommandSharedValue) {
        if (object == nullptr) return rc::control_null_shared_value;
        // The value is copied into the member whose address the algorithms were given, so they
        // need no new SetParam call.
        shared_value_ = *static_cast<const int32_t*>(object);
        return 0;
    }
    krvIVppAlgoBase* algo = GetAlgo(MethodOf(command));
    if (algo == nullptr) return rc::control_no_algorithm;
    // For example, 0x03000017 goes to method 23 as command 3.
    return algo->ProcessEx(ParameterOf(command), object, argument);
}

// An odd value in any of the four sets the low bit of their OR, so 4, 2, 101, 50 is refused for
// its width. Only parity is tested here, not whether the region fits its picture.
krv_result krvCVppWrapperImpl::CheckRegion(uint32_t method, const krvPicture& p) const {
    if (MethodOf(method) == kOddRegionsAllowed) return 0;
    return ((p.region_x | p.region_y | p.region_width | p.region_height) & 1) != 0 ? rc::odd_region : 0;
}

// A failed creation is stored as null and not tried again until Uninit clears the map. The map
// keeps ownership of what is returned.
krvIVppAlgoBase* krvCVppWrapperImpl::GetAlgo(int32_t method) {
    if (const auto found = algos_.find(method); found != algos_.end()) return found->second.get();
    std::unique_ptr<krvIVppAlgoBase> algo(options_.create_algo ? options_.create_algo(method) : nullptr);
    if (algo != nullptr) Announce(algo.get());
    return algos_.emplace(method, std::move(algo)).first->second.get();
}

void krvCVppWrapperImpl::Announce(krvIVppAlgoBase* algo) {
    // The first algorithm makes the pool; later ones only raise its maximum.
    krv_result pool_rc = 0;
    // A pool failure is not fatal: the algorithm is kept and simply not told of a pool.
    if (thread_mgr_.CreateThreadMgr(thread_mgr_.DefaultThreadNum(), &pool_rc) != nullptr &&
        !krv_failed(pool_rc))
        algo->SetParam(krv_vpp_param::thread_mgr, &thread_mgr_);
    algo->SetParam(krv_vpp_param::err_help, err_help_.get());
    // The address of a member, valid for as long as this instance lives, which is longer than the
    // algorithms do.
    algo->SetParam(krv_vpp_param::shared_value, &shared_value_);
}

// ---- krvCVppWrapper

krvCVppWrapper* krvCVppWrapper::Create() {
    return Create(krv_vpp_default_options(ns_util::g_krvCpuFlags));
}

krvCVppWrapper* krvCVppWrapper::Create(krv_vpp_options options) {
    auto impl = ns_util::krv_make_unique<krvCVppWrapperImpl>(std::move(options));
    if (impl == nullptr) return nullptr;
    // If this allocation fails, the constructor does not run, and the local pointer still owns the
    // implementation and frees it.
    return new (std::nothrow) krvCVppWrapper(std::move(impl));  // the caller owns it
}

krv_result krvCVppWrapper::Init(const krvDecoderInitParam* param, int32_t reserved) {
    // Without an implementation each forwarding call returns a code of its own, so the code tells
    // which call failed.
    return impl_ ? impl_->Init(param, reserved) : rc::wrapper_init_no_impl;
}

krv_result krvCVppWrapper::Uninit() {
    return impl_ ? impl_->Uninit() : rc::wrapper_uninit_no_impl;
}

krv_result krvCVppWrapper::Process(uint32_t method, krvPicture* in, krvPicture* out) {
    return impl_ ? impl_->Process(method, in, out) : rc::wrapper_process_no_impl;
}

krv_result krvCVppWrapper::SetParam(int32_t method, int32_t id, void* value) {
    return impl_ ? impl_->SetParam(method, id, value) : rc::wrapper_set_param_no_impl;
}

krv_result krvCVppWrapper::SetParamPacked(uint32_t packed, void* value) {
    return impl_ ? impl_->SetParamPacked(packed, value) : rc::wrapper_set_param_packed_no_impl;
}

krv_result krvCVppWrapper::GetParam(int32_t method, int32_t id, void* value) {
    return impl_ ? impl_->GetParam(method, id, value) : rc::wrapper_get_param_no_impl;
}

krv_result krvCVppWrapper::GetParamPacked(uint32_t packed, void* value) {
    return impl_ ? impl_->GetParamPacked(packed, value) : rc::wrapper_get_param_packed_no_impl;
}

krv_result krvCVppWrapper::Control(uint32_t command, void* object, void* argument) {
    return impl_ ? impl_->Control(command, object, argument) : rc::wrapper_control_no_impl;
}

krv_result krvCVppWrapper::CheckRegion(uint32_t method, const krvPicture& picture) const {
    return impl_ ? impl_->CheckRegion(method, picture) : rc::wrapper_check_region_no_impl;
}

// May create the algorithm. The pointer is borrowed and dangles after Uninit or another Init.
krvIVppAlgoBase* krvCVppWrapper::GetAlgo(int32_t method) {
    return impl_ ? impl_->GetAlgo(method) : nullptr;
}

// ---- the loader's seam

namespace {

// The lambdas capture nothing and so convert to plain function pointers. The object is created,
// initialised and destroyed as krvIVpp, so the loader never needs the concrete class.
const ns_util::krv_vpp_factory kLoaderFactory = {
    [] { return static_cast<krvIVpp*>(krvCVppWrapper::Create()); },
    [](krvIVpp* object) { krvDestroyInterface(object); },
    [](krvIVpp* object, const krvDecoderInitParam* param) { return object->Init(param, 0); },
};

}  // namespace

void krv_vpp_install_loader() {
    // The factory has static storage, so its address stays good for the life of the program.
    ns_util::krv_set_vpp_factory(&kLoaderFactory);
}

}  // namespace ns_vpp

// ---- entries

int krvCreateVpp(krvIVpp** out) {
    if (out == nullptr) return static_cast<int32_t>(ns_vpp::krv_vpp_rc::create_null_out);
    *out = ns_vpp::krvCVppWrapper::Create();
    return *out != nullptr ? 0 : ns_util::krvMapErrorCode(ns_vpp::krv_vpp_rc::create_failed);
}

// Tracing is set before creation so that it already covers it. A null sink leaves the current
// trace setting alone. The returned object still needs Init.
krvIVpp* krvCreateVppEx(int32_t mask, krvITraceCallBack* sink) {
    if (sink != nullptr) ns_util::krv_set_trace(static_cast<uint32_t>(mask), sink);
    return ns_vpp::krvCVppWrapper::Create();
}

// These settings belong to the process, not to an instance. Unknown types and null arguments to
// types 2 and 4 are ignored, and the result is 0 in every case.
int krvVppSetOption(int32_t type, void* value, void** out) {
    switch (type) {
        case 1:
            ns_util::krv_set_trace(0xffffffffu, static_cast<krvITraceCallBack*>(value));
            break;
        case 2:
            if (out != nullptr) {
                const bool* fast = nullptr;
                // The caller receives the address of the flag, not its value; the const is cast
                // away only to fit the void pointer and does not permit writing.
                ns_util::krv_query_fast_path(&fast);
                *out = const_cast<bool*>(fast);
            }
            break;
        case 4:
            if (value != nullptr) {
                const auto* entry = static_cast<const ns_vpp::krvVppMethodFlag*>(value);
                ns_util::krv_set_feature_flag(static_cast<uint32_t>(entry->method), entry->flag);
            }
            break;
        default:
            break;
    }
    return 0;
}
